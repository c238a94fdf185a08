#pragma once
// Data kept on disk for the current user only. In place of the Windows
// data-protection service: AES-256-GCM under a random per-user key that lives
// in a 0600 file inside a 0700 folder outside the application's data folder.
// The key is bound to the user id and the machine id, so a protected file
// copied to another user or machine does not open. The fixed entropy value is
// authenticated as associated data; it is never the key.
#include <QByteArray>
#include <QString>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {
// Protecting or unprotecting failed (wrong user, machine or entropy, damaged
// data, unusable key file). Carries "errno" in its attributes where one applies.
PV_DECLARE_ERROR(ProtectionError);
}  // namespace pv

namespace pv::secure_store {

// Application-specific entropy: 18 ASCII letters and digits.
inline constexpr char ENTROPY[] = "ParlovanceState004";

// Folder of the per-user key: $XDG_STATE_HOME (else ~/.local/state) joined
// with "parlovance-keyring".
QString key_dir();

// Protects data for the current user under ENTROPY (or the given entropy).
QByteArray protect_bytes(const QByteArray& data, const QByteArray& entropy = ENTROPY);
// Reverses protect_bytes; throws ProtectionError when the data cannot be opened.
QByteArray unprotect_bytes(const QByteArray& data, const QByteArray& entropy = ENTROPY);

// Writes data as compact ASCII JSON, protected, to path atomically (0600);
// creates the folder. The previous file stays intact on any failure.
void save_protected_json(const QString& path, const Json& data);

}  // namespace pv::secure_store
