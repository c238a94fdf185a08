#include "core/common/gcrypt_library.h"

#include <string>

namespace pv::gcrypt_library {
namespace {

// GCM needs 1.6.
constexpr char MINIMUM_VERSION[] = "1.6.0";

Table load() {
  const Table loaded = library_table::load_table<Table>(
      QStringLiteral("libgcrypt.so.20"),
      [](Table& table, const DynamicLibrary& library) { PV_GCRYPT_ENTRIES(PV_LIBRARY_RESOLVE) });
  if (loaded.gcry_check_version(MINIMUM_VERSION) == nullptr)
    throw LibraryLoadError(std::string("libgcrypt is older than ") + MINIMUM_VERSION);
  // Whoever initialises first decides; we need no secure memory (as libsystemd).
  if (!loaded.gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    loaded.gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    loaded.gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  return loaded;
}

}  // namespace

const Table& table() {
  static const Table loaded = load();  // retried after a failure
  return loaded;
}

}  // namespace pv::gcrypt_library
