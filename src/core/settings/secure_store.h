#pragma once
// Data kept on disk for the current user only. In place of the Windows
// data-protection service: AES-256-GCM under a random per-user key that lives
// in a 0600 file inside a 0700 folder outside the application's data folder.
// The key comes from that file alone, so another user's data does not open
// while a home folder restored on a reinstalled machine still does. Data
// written by the first format, whose key also took in the user id and the
// machine id, is still read. The fixed entropy value is authenticated as
// associated data; it is never the key.
#include <QByteArray>
#include <QString>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {
// Protecting or unprotecting failed. Carries "errno" in its attributes where
// one applies; its code says why (the constants below).
PV_DECLARE_ERROR(ProtectionError);
}  // namespace pv

namespace pv::secure_store {

// The key file does not exist.
inline constexpr char KEY_MISSING[] = "protection_key_missing";
// The key file exists but cannot be used (I/O error, wrong size, not a
// private file of this user).
inline constexpr char KEY_UNREADABLE[] = "protection_key_unreadable";
// The key is there but does not open the data: another key, other entropy,
// damaged data, or data that was never protected.
inline constexpr char REFUSED[] = "protection_refused";

// Application-specific entropy: 18 ASCII letters and digits.
inline constexpr char ENTROPY[] = "ParlovanceState004";

// Folder of the per-user key: $XDG_STATE_HOME (else ~/.local/state) joined
// with "parlovance-keyring".
QString key_dir();
// The key file inside key_dir().
QString key_file();

// Whether a key file of the wrong length (empty or cut short) was moved
// aside, as "<key file>.damaged-<time>", for a new key since the last ask.
bool take_damaged_key_set_aside();

// Whether data was protected in the current format (older formats are read
// and should be written again).
bool is_current_format(const QByteArray& data);

// Protects data for the current user under ENTROPY (or the given entropy).
QByteArray protect_bytes(const QByteArray& data, const QByteArray& entropy = ENTROPY);
// Reverses protect_bytes; throws ProtectionError when the data cannot be opened.
QByteArray unprotect_bytes(const QByteArray& data, const QByteArray& entropy = ENTROPY);

// Writes data as compact ASCII JSON, protected, to path atomically (0600);
// creates the folder. The previous file stays intact on any failure.
void save_protected_json(const QString& path, const Json& data);

}  // namespace pv::secure_store
