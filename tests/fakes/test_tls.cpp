/*
 * Builds a throwaway certificate authority and a server certificate with OpenSSL, and offers P-256
 * keys, their PEM text and ES256 signatures to tests. TestTls makes the authority before the
 * server certificate, since the second takes its issuer name and signature from the first. The
 * authority's PEM then travels one of two ways: straight into http_sessions for clients in this
 * process, or through a file and an environment variable for the request child. Setup steps that
 * go through check() throw when they fail.
 */
#include "fakes/test_tls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include <QFile>

#include "core/net/child_http.h"
#include "core/net/http_sessions.h"
#include "support/temp_env.h"

namespace pv::fakes {
namespace {

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied here and the
// caller can free the BIO afterwards.
QByteArray bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return QByteArray(data, static_cast<qsizetype>(n));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

// value is in OpenSSL's configuration syntax. "hash" is computed from the public key of cert and
// "keyid:always" from the issuer's subject key identifier, so both must be set before this runs.
// X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, and issuer_key must then be the certificate's own
// key; otherwise the result is a server certificate signed by issuer.
X509Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509Ptr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

}  // namespace

EvpKeyPtr make_p256_key() {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

QByteArray private_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  QByteArray out = bio_bytes(bio);
  BIO_free(bio);
  return out;
}

QByteArray public_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  QByteArray out = bio_bytes(bio);
  BIO_free(bio);
  return out;
}

QByteArray es256_sign_der(EVP_PKEY* key, const QByteArray& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  check(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  // With no buffer this call only gives the largest possible size. A DER ECDSA signature varies in
  // length, so the second call reports the real one and the array is cut to it.
  check(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) == 1,
        "sign size");
  QByteArray sig(static_cast<qsizetype>(len), '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size())) == 1,
        "sign");
  EVP_MD_CTX_free(ctx);
  sig.resize(static_cast<qsizetype>(len));
  return sig;
}

// A function-local static is built once even when threads race; if the constructor throws, the
// next call tries again.
const TestTls& TestTls::instance() {
  static const TestTls tls;
  return tls;
}

TestTls::TestTls() {
  _ca_key = make_p256_key();
  _ca_cert = make_cert(_ca_key.get(), "Parlovance Test CA", nullptr, _ca_key.get(), 1);
  _server_key = make_p256_key();
  _server_cert = make_cert(_server_key.get(), "localhost", _ca_cert.get(), _ca_key.get(), 2);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, _ca_cert.get());
  _ca_pem = bio_bytes(bio);
  BIO_free(bio);
}

ScopedTrustTestCa::ScopedTrustTestCa() { http_sessions::set_extra_trusted_ca_for_tests(TestTls::instance().ca_pem()); }
ScopedTrustTestCa::~ScopedTrustTestCa() { http_sessions::set_extra_trusted_ca_for_tests({}); }

// A short write throws as well as a failed open. The child reads the variable and the file when it
// starts, so both must still be in place then.
RequestsProvider trusting_request_child(testing::ScopedEnv& env, const QString& ca_file) {
  QFile authority(ca_file);
  if (!authority.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      authority.write(TestTls::instance().ca_pem()) != TestTls::instance().ca_pem().size())
    throw std::runtime_error("cannot write " + ca_file.toStdString());
  authority.close();
  env.set("PV_TRUSTED_CA_FILE", ca_file);
  return child_http::requests_provider(QStringLiteral(PV_FAKES_DIR "/trusting_http_child"));
}

}  // namespace pv::fakes
