#pragma once
// JSON texts nested far deeper than any file the program writes: copying or
// writing such a value recurses once per level.
#include <QByteArray>
#include <cstddef>
#include <string_view>

namespace pv::testing {

inline constexpr std::size_t HOSTILE_DEPTH = 100000;

// levels arrays, one inside the other; with a key, the value of that key in
// an otherwise plain object.
inline QByteArray nested_arrays(std::size_t levels, std::string_view key = {}) {
  QByteArray out;
  if (!key.empty()) out += "{\"" + QByteArray(key.data(), static_cast<qsizetype>(key.size())) + "\": ";
  out += QByteArray(static_cast<qsizetype>(levels), '[');
  out += QByteArray(static_cast<qsizetype>(levels), ']');
  if (!key.empty()) out += "}";
  return out;
}

}  // namespace pv::testing
