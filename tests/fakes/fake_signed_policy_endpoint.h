#pragma once
// The signed-policy endpoint on loopback HTTPS: POST
// "/functions/v1/signed-policy" answers with an ES256 bundle over the set
// payload, signed with a key pair made at test time. The request's "kind"
// and "current_version" are echoed into the payload unless it sets them.
// script() on the same path replaces the signed answer (errors, bad bodies);
// serve_signed() brings it back.
#include <mutex>
#include <string>

#include "core/common/json.h"
#include "core/config/runtime_settings.h"
#include "core/updates/signed_policy.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"

namespace pv::fakes {

class FakeSignedPolicyEndpoint : public HttpsTestServer {
 public:
  static constexpr const char* PATH = "/functions/v1/signed-policy";

  explicit FakeSignedPolicyEndpoint(std::string kid = "test-policy-20250101-es256-v1");
  // Stops serving before the key and payload the route reads are destroyed.
  ~FakeSignedPolicyEndpoint() override { stop(); }

  // The endpoint record for the client, with the given client key.
  runtime_settings::SignedPolicySettings settings(const QString& public_key = {}) const;
  const std::string& kid() const { return _kid; }
  // The verification table with this endpoint's key under its kid, for
  // signed_policy::set_public_keys_for_testing.
  signed_policy::PublicKeyTable key_table() const;

  void set_payload(const Json& payload);
  // A bundle of the payload, signed with this endpoint's key.
  Json sign(const Json& payload) const;
  void serve_signed();

 private:
  std::string _kid;
  EvpKeyPtr _key;
  mutable std::mutex _payload_mutex;
  Json _payload = Json::object();
};

}  // namespace pv::fakes
