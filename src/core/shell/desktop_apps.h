#pragma once
// The applications installed on this desktop and the focused window's
// application, as the records of the catalogue's application_records.
#include <QString>
#include <cstdint>
#include <map>
#include <set>

#include "core/catalog/application_records.h"
#include "core/common/json.h"

namespace pv::desktop_apps {

// The records live in the catalogue; re-exported so callers keep one name.
using namespace ::pv::application_records;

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
// "app:" and a window's class folded, or "" without one. The class is
// what desktop entries name as StartupWMClass.
QString class_application_key(const QString& window_class);

}  // namespace pv::desktop_apps
