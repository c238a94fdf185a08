#include "core/common/openssl_library.h"

namespace pv::openssl_library {

// A throwing initialiser leaves a table unmade, so the next call retries.
const Crypto& crypto() {
  static const Crypto table = library_table::load_table<Crypto>(
      QStringLiteral("libcrypto.so.3"),
      [](Crypto& table, const DynamicLibrary& library) { PV_LIBCRYPTO_ENTRIES(PV_LIBRARY_RESOLVE) });
  return table;
}

const Ssl& ssl() {
  static const Ssl table = library_table::load_table<Ssl>(
      QStringLiteral("libssl.so.3"),
      [](Ssl& table, const DynamicLibrary& library) { PV_LIBSSL_ENTRIES(PV_LIBRARY_RESOLVE) });
  return table;
}

}  // namespace pv::openssl_library
