#pragma once
// Applications that dictation modes link to: the application record, its
// cleaning and the identity keys that compare an application picked from a
// list with the one that has the focus. Stateless; any thread.
//
// On Linux an application's program is an absolute path of any name (no
// ".exe" suffix to test), compared case-sensitively like the file system.
#include <QString>
#include <set>

#include "core/common/json.h"

namespace pv::application_records {


inline constexpr int MAX_APPLICATION_ID_CHARS = 256;
inline constexpr int MAX_APPLICATION_NAME_CHARS = 128;

// The lexically normalised absolute path of a program, or "" when the value
// is not an absolute path to a file.
QString executable_identity(const Json& path);
// The same identity under Windows path rules, for records written on
// Windows: a drive-rooted or UNC path ending in ".exe" (any letter case),
// separators as backslashes, "." and ".." resolved, lower-cased; else "".
QString windows_executable_identity(const Json& path);
// "app:<id trimmed and case-folded>" and "exe:<executable identity>", each
// when not empty.
std::set<QString> application_keys(const Json& app);
// Cleaned {"id", "name", "executable"} records; records without a name or
// keys, or sharing a key with an earlier record, are dropped.
Json normalize_applications(const Json& raw);

}  // namespace pv::application_records
