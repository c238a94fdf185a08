#pragma once
// libdw and libelf, opened at run time for the first symbolised frame:
// only fault reports need them.
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include "core/common/library_table.h"

namespace pv::dw_library {

#define PV_LIBDW_ENTRIES(X)       \
  X(dwfl_begin)                   \
  X(dwfl_end)                     \
  X(dwfl_report_elf)              \
  X(dwfl_report_end)              \
  X(dwfl_build_id_find_elf)       \
  X(dwfl_standard_find_debuginfo) \
  X(dwfl_offline_section_address) \
  X(dwfl_module_getelf)           \
  X(dwfl_module_addrname)         \
  X(dwfl_module_getsrc)           \
  X(dwfl_lineinfo)

#define PV_LIBELF_ENTRIES(X) \
  X(elf_getphdrnum)          \
  X(gelf_getphdr)

struct Api {
  PV_LIBDW_ENTRIES(PV_LIBRARY_ENTRY)
  PV_LIBELF_ENTRIES(PV_LIBRARY_ENTRY)
};

// Both libraries' entry points, loaded on the first call and kept; throws
// LibraryLoadError when either is missing (a later call tries again).
const Api& api();

}  // namespace pv::dw_library
