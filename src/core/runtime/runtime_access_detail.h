#pragma once
// Helpers shared by the source files of RuntimeAccessManager.
#include <QString>
#include <cstdint>

#include "core/common/json.h"

namespace pv::runtime_access::detail {

// dir + "/" + name.
QString join(const QString& dir, const QString& name);
// A manifest value read as an integer: 0 for missing, null, false and
// empties, fractions dropped, decimal text converted; anything else throws a
// pv::Error that is not a RuntimeAccessError.
std::int64_t integer_of(const Json& value);
// Backslashes turned into forward slashes, leading and trailing slashes removed.
QString forward_relpath(QString path);
// A manifest path read as text, its slashes forward, "." and ".." folded:
// two names of one file compare equal.
QString normalized_relpath(const Json& value);
double wall_seconds();
// Wall-clock seconds since t0 with three decimals.
QString elapsed_since(double t0);

}  // namespace pv::runtime_access::detail
