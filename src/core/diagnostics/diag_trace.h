#pragma once
// The program's one diagnostic log: redacted JSON lines in the trace folder,
// plus the crash log written when the program cannot start.
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/json.h"

namespace pv::diag_trace {

inline constexpr const char* _TRACE_FILENAME = "system-audio-trace.log";
inline constexpr std::int64_t _TRACE_MAX_BYTES = 2 * 1024 * 1024;
inline constexpr const char* _TRACE_DIR_ENV = "PARLOVANCE_DIAGNOSTICS_DIR";
inline constexpr const char* CRASH_LOG_FILENAME = "crash.log";
inline constexpr std::size_t EXCEPTION_FRAME_LIMIT = 30;

// Appends one cleaned record and forwards it to the crash-service hook.
// Any thread, any time; never throws.
void trace_event(std::string_view component, std::string_view event, const Json& payload = Json::object(),
                 const std::exception* exc = nullptr) noexcept;

// trace_event with a "code" (blank -> "UNEXPECTED_ERROR") and, with an
// exception, its "error_type", diagnostics fields and "exception_frames".
void trace_exception(std::string_view component, std::string_view event, std::string_view code,
                     const std::exception* exc = nullptr, const Json& payload = Json::object()) noexcept;

// Rewrites crash.log (or target_path) with the cleaned error and traceback.
// Returns the path written; failures reach the caller.
QString write_crash_log(const std::exception& exc, const QString& target_path = {}, const QString& traceback_text = {});

// The trace folder, created when missing; throws when it cannot be created.
QString trace_dir();
QString crash_log_path();

// The crash-service layer installs this to receive every cleaned event.
using ForwardHook = std::function<void(std::string_view component, std::string_view event, const Json& payload,
                                       const std::exception* exc)>;
void set_forward_hook(ForwardHook hook);

// The crash-service layer installs this to add an exception's safe facts
// (types, causes, codes) to a traced record; without it a record keeps its
// own fields and the exception's frames only.
using ExceptionFieldsHook = Json (*)(const std::exception* exc);
void set_exception_fields_hook(ExceptionFieldsHook hook);
// Makes the common helpers' failure reports trace_exception records.
void install_failure_report_hook();

// Bare function name from a compiler function signature ("" when none).
std::string bare_function_name(const char* function_name);

// Local time of a moment since 1970 as "yyyy-MM-ddTHH:mm:ss.zzz". The time zone is
// read again when the moment's minute differs from the last call's.
std::string _local_timestamp(std::int64_t msecs_since_epoch);

// Moves the log to "<log>.1" once it holds 2 MiB or more; never throws.
void _rotate_trace_if_needed(const QString& target) noexcept;

// Frame records {"module", "function", "line"} of an exception, outermost
// first, at most 30; empty for an exception that carries no frames.
Json exception_frames(const std::exception& exc);

// ---- redaction ----

inline constexpr const char* _REDACTED = "<redacted>";
inline constexpr const char* _REDACTED_USER_CONTENT = "<redacted:user-content>";
inline constexpr const char* _REDACTED_PATH_PREFIX = "<redacted:path";
inline constexpr const char* _REDACTED_FILENAME_PREFIX = "<redacted:filename";
// Written instead of a text whose redaction failed.
inline constexpr const char* REDACTION_FAILED_PLACEHOLDER = "<redaction-failed>";

// A cleaned copy of a payload value: user content, paths, file names,
// secrets and unknown identifiers removed by key name; texts cleaned as
// free text; numbers and booleans kept.
Json sanitize_trace_payload(const Json& value, std::string_view key_name = {});
// Free text with key-shaped and long tokens, drive and POSIX paths and the
// user's folders replaced.
QString sanitize_log_text(const QString& text);
QString sanitize_log_text(const Json& value);
// sanitize_log_text, or the fixed placeholder when cleaning fails.
QString sanitize_log_text_or_placeholder(const QString& text) noexcept;

std::string _normalized_key(std::string_view key);
bool _is_user_content_key(const std::string& normalized_key);
bool _is_path_key(const std::string& normalized_key);
bool _is_filename_key(const std::string& normalized_key);
bool _is_secret_key(const std::string& normalized_key);
QString _redacted_with_extension(const QString& prefix, const Json& value);
Json _redact_path_value(const Json& value, bool filename_only = false);
QString _sanitize_string(const QString& text);

}  // namespace pv::diag_trace
