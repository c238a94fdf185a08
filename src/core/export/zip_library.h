#pragma once
// libzip, opened at run time for the first Word package (it also pulls in
// libcrypto, which nothing else at start needs).
#include <zip.h>

#include "core/common/library_table.h"

namespace pv::zip_library {

#define PV_LIBZIP_ENTRIES(X)  \
  X(zip_error_init)           \
  X(zip_error_strerror)       \
  X(zip_source_buffer_create) \
  X(zip_source_buffer)        \
  X(zip_source_keep)          \
  X(zip_source_free)          \
  X(zip_source_stat)          \
  X(zip_source_open)          \
  X(zip_source_read)          \
  X(zip_source_close)         \
  X(zip_source_error)         \
  X(zip_stat_init)            \
  X(zip_open_from_source)     \
  X(zip_get_error)            \
  X(zip_file_add)             \
  X(zip_set_file_compression) \
  X(zip_file_set_mtime)       \
  X(zip_close)                \
  X(zip_discard)

struct Api {
  PV_LIBZIP_ENTRIES(PV_LIBRARY_ENTRY)
};

// The table, loaded on the first call and kept; throws LibraryLoadError
// when the library or an entry point is missing (a later call tries again).
const Api& api();

}  // namespace pv::zip_library
