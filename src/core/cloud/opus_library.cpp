/*
 * Loads libopus on first use and hands out one shared, read-only table of its functions.
 */
#include "core/cloud/opus_library.h"

namespace pv::opus_library {

const Api& api() {
  static const Api table = library_table::load_table<Api>(
      QStringLiteral("libopus.so.0"),
      [](Api& table, const DynamicLibrary& library) { PV_OPUS_ENTRIES(PV_LIBRARY_RESOLVE) });
  return table;
}

}  // namespace pv::opus_library
