#pragma once
// The program's one diagnostic log: redacted JSON lines in the trace folder,
// plus the crash log written when the program cannot start.
#include <QString>
#include <exception>
#include <functional>
#include <string_view>

#include "core/common/json.h"

namespace pv::diag_trace {

// Appends one cleaned record and forwards it to the crash-service hook.
// Any thread, any time; never throws.
void trace_event(std::string_view component, std::string_view event,
                 const Json& payload = Json::object(), const std::exception* exc = nullptr) noexcept;

// trace_event with a "code" (blank -> "UNEXPECTED_ERROR") and, with an
// exception, its "error_type", diagnostics fields and "exception_frames".
void trace_exception(std::string_view component, std::string_view event, std::string_view code,
                     const std::exception* exc = nullptr,
                     const Json& payload = Json::object()) noexcept;

// Rewrites crash.log (or target_path) with the cleaned error and traceback.
// Returns the path written; failures reach the caller.
QString write_crash_log(const std::exception& exc, const QString& target_path = {},
                        const QString& traceback_text = {});

// The trace folder, created when missing; throws when it cannot be created.
QString trace_dir();
QString crash_log_path();

// The crash-service layer installs this to receive every cleaned event.
using ForwardHook = std::function<void(std::string_view component, std::string_view event,
                                       const Json& payload, const std::exception* exc)>;
void set_forward_hook(ForwardHook hook);

}  // namespace pv::diag_trace
