#pragma once
// Installer download and verification helpers.
#include <QString>

#include "core/common/json.h"

namespace pv::silent_updater {

// The canonical SHA-256 text (64 lower-case hexadecimal digits), or "" when
// the value is not one. Surrounding blanks and upper case are accepted.
QString normalize_sha256(const Json& value);

}  // namespace pv::silent_updater
