#pragma once
// Crash-service side of diagnostics. For now only the safe facts about an
// exception that the trace writer merges into its records.
#include <exception>

#include "core/common/json.h"

namespace pv::desktop_observability {

// Short codes: lower-case ASCII letters, digits, ".", "_" and "-".
inline constexpr const char* _CODE_PATTERN = "^[a-z0-9][a-z0-9._-]{0,95}$";

// Flat map of safe facts about an exception and its chain of causes (at
// most 8, none twice): type names, the innermost own frame, integer OS and
// library codes, short codes, the HTTP status and attached action and
// diagnostic fields. Never copies a message or a path. Empty for null.
Json exception_diagnostics(const std::exception* error);

// Stand-in for the crash service's field filter: scalar fields with plain
// names only, texts cut to 120 characters.
Json _safe_diagnostic_data(const Json& payload);

// The dotted unit name of a source file ("src/core/audio/engine.cpp" ->
// "core.audio.engine"); "" outside the source tree.
std::string source_unit_name(const char* file_name);
// Bare function name from a compiler function signature ("" when none).
std::string bare_function_name(const char* function_name);

}  // namespace pv::desktop_observability
