#pragma once
// Erasing the user's data: a request leaves a marker, and the next start,
// before any store opens its files, resets the settings (keeping the schema
// version and the interface language), asks for the first-run onboarding
// again and empties the user's data folders. A reset runs at most once per
// request: the marker records the attempt before anything is wiped, and a
// marker that cannot be replaced leaves everything untouched.
//
// The marker lies in the settings folder, which users sync between machines
// and restore from backups, so its name alone proves nothing: it carries a
// random token that the request also keeps in the protected state, whose key
// never leaves this installation. Anything else at the marker's name (other
// content, a link, FIFO or folder) is moved aside and erases nothing.
#include <QString>
#include <QStringList>

namespace pv {
class ProtectedState;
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

// The protected state's entry that holds the pending request's token.
inline constexpr const char* TOKEN_STATE_KEY = "data_reset_token";
// More than any marker the request writes.
inline constexpr int MARKER_MAX_BYTES = 4096;

// Keeps a new token in the protected state, then writes the marker holding
// it; errors of either reach the caller (pv::Error, std::system_error).
void request_data_reset(ProtectedState& state);

// What a start found at the marker's name.
struct Outcome {
  bool applied = false;  // this installation's request was carried out
  bool refused = false;  // a marker it did not write: nothing was erased
  // The refused marker is the bare request an earlier version wrote, which
  // carries no proof of the computer it was made on.
  bool earlier_version = false;
  QString set_aside_to;  // where the refused marker now lies ("" when it stayed)
};

// Carries out a pending reset. Nothing happens when no marker is there, when
// the marker cannot be replaced or removed ("data_reset", "marker_locked"),
// or when an earlier start already carried this request out
// ("already_applied"). A marker whose token is not the one kept in the
// protected state is refused ("refused") and moved aside as
// "<marker>.planted"; an earlier version's request is refused the same way
// and told as such. A kept token with no marker is forgotten
// ("token_cleared"). A failed settings save or a folder that cannot be
// listed is traced ("data_reset", "incomplete") and not retried; the other
// folders are still emptied.
Outcome apply_pending_data_reset(SettingsAccess& settings, ProtectedState& state);

// Deletes every entry of path (links are removed, never followed) and
// returns how many could not be deleted; 0 for a missing folder. Throws
// std::system_error when the folder cannot be listed.
int _empty_directory(const QString& path);

}  // namespace pv::data_reset
