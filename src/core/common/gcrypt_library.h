#pragma once
// libgcrypt, which every Qt desktop process has already loaded (Qt's D-Bus
// library pulls it in through libsystemd), as one table shared by the
// cipher and digest modules: opened through the same loader as the other
// run-time libraries, so a process without it loads it on first use.
#include <gcrypt.h>

#include "core/common/library_table.h"

namespace pv::gcrypt_library {

#define PV_GCRYPT_ENTRIES(X)  \
  X(gcry_check_version)       \
  X(gcry_control)             \
  X(gcry_cipher_open)         \
  X(gcry_cipher_close)        \
  X(gcry_cipher_ctl)          \
  X(gcry_cipher_setkey)       \
  X(gcry_cipher_setiv)        \
  X(gcry_cipher_authenticate) \
  X(gcry_cipher_encrypt)      \
  X(gcry_cipher_decrypt)      \
  X(gcry_cipher_gettag)       \
  X(gcry_cipher_checktag)     \
  X(gcry_md_open)             \
  X(gcry_md_close)            \
  X(gcry_md_setkey)           \
  X(gcry_md_write)            \
  X(gcry_md_read)

struct Table {
  PV_GCRYPT_ENTRIES(PV_LIBRARY_ENTRY)
};

// The table, loaded and initialised once; throws LibraryLoadError when the
// library is missing, lacks an entry or is too old (then tried again at the
// next call).
const Table& table();

}  // namespace pv::gcrypt_library
