#pragma once
// Applications that dictation modes link to: the application record, its
// cleaning and the identity keys that compare an application picked from a
// list with the one that has the focus. Stateless; any thread.
//
// On Linux an application's program is an absolute path of any name (no
// ".exe" suffix to test), compared case-sensitively like the file system.
#include <QString>
#include <cstdint>
#include <map>
#include <set>

#include "core/common/json.h"

namespace pv::desktop_apps {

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

// Desktop files are a few KB; anything larger is not one.
inline constexpr std::int64_t MAX_DESKTOP_FILE_BYTES = 256 * 1024;

struct InstalledApplications {
  Json apps = Json::array();
  // The Icon= value of each entry, by the id the entry has in apps (the
  // first entry of an id wins).
  std::map<QString, QString> icon_names;
};

// The installed applications from the XDG desktop entries
// ($XDG_DATA_HOME and $XDG_DATA_DIRS "applications" folders), cleaned and
// sorted by folded name, read once. An entry's id is its StartupWMClass,
// else its desktop-file id without ".desktop"; its executable is the
// resolved program (none for Flatpak and Snap entries, which are listed by
// id alone). Only regular files up to MAX_DESKTOP_FILE_BYTES are read; any
// other entry is skipped. Throws pv::Error "apps_folder_unavailable" when no
// applications folder exists. Slow: call it off the GUI thread.
InstalledApplications read_installed_applications();
// The apps of read_installed_applications.
Json installed_applications();
// The picture file of an icon name: an absolute path as it is (when it is a
// file), else the largest PNG or SVG of that name in the hicolor themes of
// $XDG_DATA_HOME and $XDG_DATA_DIRS (a scalable one counts as largest), then
// /usr/share/pixmaps; "" when none is installed.
QString find_icon_file(const QString& icon_name);

// The active window, 0 when there is none.
std::uint64_t foreground_window();
// The window's process, 0 when unknown.
std::int64_t window_process_id(std::uint64_t hwnd);
// Keys of a running process: "exe:" of its program file; empty when it
// cannot be read.
std::set<QString> process_application_keys(std::int64_t pid);
// "app:" and the window's class folded, or "" without one. The class is
// what desktop entries name as StartupWMClass.
QString window_application_key(std::uint64_t hwnd);

}  // namespace pv::desktop_apps
