/*
 * Builds one table of libdw and libelf entry points in a function-local static, so callers share a
 * single load.
 */
#include "core/diagnostics/dw_library.h"

namespace pv::dw_library {

const Api& api() {
  static const Api loaded = [] {
    Api made = library_table::load_table<Api>(
        QStringLiteral("libdw.so.1"),
        [](Api& table, const DynamicLibrary& library) { PV_LIBDW_ENTRIES(PV_LIBRARY_RESOLVE) });
    // Already mapped as libdw's own dependency.
    const DynamicLibrary* elf = &library_table::keep_loaded(QStringLiteral("libelf.so.1"));
    // The resolving macro relies on the names `table` and `library`.
    const DynamicLibrary& library = *elf;
    Api& table = made;
    PV_LIBELF_ENTRIES(PV_LIBRARY_RESOLVE)
    return made;
  }();
  return loaded;
}

}  // namespace pv::dw_library
