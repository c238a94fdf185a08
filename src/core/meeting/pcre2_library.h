#pragma once
// PCRE2's 32-bit library, opened at run time for the first meeting pattern:
// no start needs it. Entries carry the width suffix that <pcre2.h> adds to
// every name it declares.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include "core/common/library_table.h"

namespace pv::pcre2_library {

#define PV_PCRE2_ENTRIES(X)                  \
  X(pcre2_compile_32)                        \
  X(pcre2_get_error_message_32)              \
  X(pcre2_jit_compile_32)                    \
  X(pcre2_code_free_32)                      \
  X(pcre2_match_data_create_from_pattern_32) \
  X(pcre2_match_data_free_32)                \
  X(pcre2_match_32)                          \
  X(pcre2_get_ovector_pointer_32)            \
  X(pcre2_get_ovector_count_32)              \
  X(pcre2_pattern_info_32)

struct Api {
  PV_PCRE2_ENTRIES(PV_LIBRARY_ENTRY)
};

// The table, loaded on the first call and kept; throws LibraryLoadError
// when the library or an entry point is missing (a later call tries again).
const Api& api();

}  // namespace pv::pcre2_library
