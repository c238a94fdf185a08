/*
 * Resolves libzip's entry points into one function-local static, so simultaneous first callers
 * share a single load.
 */
#include "core/export/zip_library.h"

namespace pv::zip_library {

const Api& api() {
  static const Api table = library_table::load_table<Api>(
      QStringLiteral(PV_LIBZIP_SONAME),
      [](Api& table, const DynamicLibrary& library) { PV_LIBZIP_ENTRIES(PV_LIBRARY_RESOLVE) });
  return table;
}

}  // namespace pv::zip_library
