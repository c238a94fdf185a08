#pragma once
// Certificates and keys made at test time: a certificate authority, a server
// certificate for 127.0.0.1 and "localhost" signed by it, and P-256 signing
// keys for signed-bundle tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <string>

#include "core/net/http_sessions.h"

namespace pv::testing {
class ScopedEnv;
}

namespace pv::fakes {

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A fresh P-256 key pair.
EvpKeyPtr make_p256_key();
QByteArray private_key_pem(EVP_PKEY* key);  // PKCS#8 PEM
QByteArray public_key_pem(EVP_PKEY* key);   // SubjectPublicKeyInfo PEM
// DER ECDSA signature with SHA-256 over data.
QByteArray es256_sign_der(EVP_PKEY* key, const QByteArray& data);

// The process's test certificate authority and its server certificate,
// made once on first use.
class TestTls {
 public:
  static const TestTls& instance();
  const QByteArray& ca_pem() const { return _ca_pem; }
  X509* server_certificate() const { return _server_cert.get(); }
  EVP_PKEY* server_key() const { return _server_key.get(); }

 private:
  TestTls();
  EvpKeyPtr _ca_key;
  X509Ptr _ca_cert;
  EvpKeyPtr _server_key;
  X509Ptr _server_cert;
  QByteArray _ca_pem;
};

// Makes HTTP clients created from now on trust the test authority; undone
// on destruction.
class ScopedTrustTestCa {
 public:
  ScopedTrustTestCa();
  ~ScopedTrustTestCa();
  ScopedTrustTestCa(const ScopedTrustTestCa&) = delete;
  ScopedTrustTestCa& operator=(const ScopedTrustTestCa&) = delete;
};

// The program's request child (tests' stand-in build) trusting the test
// authority as ScopedTrustTestCa makes this process's clients trust it: the
// authority is written to ca_file and named to the child through env.
RequestsProvider trusting_request_child(testing::ScopedEnv& env, const QString& ca_file);

}  // namespace pv::fakes
