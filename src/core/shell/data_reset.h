#pragma once
// Erasing the user's data: a request leaves a marker, and the next start,
// before any store opens its files, resets the settings (keeping the schema
// version and the interface language), asks for the first-run onboarding
// again and empties the user's data folders. A reset runs at most once per
// request: the marker records the attempt before anything is wiped, and a
// marker that cannot be replaced leaves everything untouched.
#include <QString>
#include <QStringList>

namespace pv {
class SettingsAccess;
}

namespace pv::data_reset {

inline constexpr const char* RESET_MARKER_FILENAME = "reset-pending.json";
inline const QStringList PRESERVED_SETTINGS = {"config_schema_version", "ui_lang"};

// The marker in the roaming user data folder.
QString _marker_path();
// The folders a reset empties, in order: the local user data folder (which
// also holds the scratch audio folder) and "Parlovance" in this user's
// temporary folder.
QStringList reset_folders();

// Writes the marker; file-system errors reach the caller (pv::Error).
void request_data_reset();
// Carries out a pending reset; false when none is pending, when the marker
// cannot be replaced or removed ("data_reset", "marker_locked"), or when an
// earlier start already carried this request out ("already_applied"). A
// failed settings save or a folder that cannot be listed is traced
// ("data_reset", "incomplete") and not retried; the other folders are still
// emptied.
bool apply_pending_data_reset(SettingsAccess& auth_manager);

// Deletes every entry of path (links are removed, never followed) and
// returns how many could not be deleted; 0 for a missing folder. Throws
// std::system_error when the folder cannot be listed.
int _empty_directory(const QString& path);

}  // namespace pv::data_reset
