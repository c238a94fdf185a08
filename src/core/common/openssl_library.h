#pragma once
// OpenSSL (libcrypto, libssl), opened at run time on first use: the start
// needs none of it (digests and random bytes come from Qt and the kernel,
// AES from the cipher library already in the process).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/common/library_table.h"

namespace pv::openssl_library {

#define PV_LIBCRYPTO_ENTRIES(X) \
  X(BIO_new_mem_buf)            \
  X(BIO_free)                   \
  X(ERR_clear_error)            \
  X(EVP_MD_CTX_new)             \
  X(EVP_MD_CTX_free)            \
  X(EVP_DigestVerifyInit)       \
  X(EVP_DigestVerify)           \
  X(EVP_sha256)                 \
  X(EVP_PKEY_free)              \
  X(PEM_read_bio_PUBKEY)        \
  X(PEM_read_bio_X509)          \
  X(X509_free)                  \
  X(X509_STORE_add_cert)        \
  X(X509_get_default_cert_file)

#define PV_LIBSSL_ENTRIES(X)          \
  X(TLS_client_method)                \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_get_cert_store)           \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_load_verify_locations)

struct Crypto {
  PV_LIBCRYPTO_ENTRIES(PV_LIBRARY_ENTRY)
};

struct Ssl {
  PV_LIBSSL_ENTRIES(PV_LIBRARY_ENTRY)
};

// The tables, loaded on the first call and kept. Throw LibraryLoadError
// when the library or one of its entry points is missing (a later call
// tries again).
const Crypto& crypto();
const Ssl& ssl();

}  // namespace pv::openssl_library
