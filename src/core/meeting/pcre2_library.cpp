/*
 * Loads the PCRE2 entry points on first use and hands out the same table afterwards.
 */
#include "core/meeting/pcre2_library.h"

namespace pv::pcre2_library {

const Api& api() {
  static const Api table = library_table::load_table<Api>(
      QStringLiteral("libpcre2-32.so.0"),
      [](Api& table, const DynamicLibrary& library) { PV_PCRE2_ENTRIES(PV_LIBRARY_RESOLVE) });
  return table;
}

}  // namespace pv::pcre2_library
