#include "fakes/fake_signed_policy_endpoint.h"

namespace pv::fakes {

FakeSignedPolicyEndpoint::FakeSignedPolicyEndpoint(std::string kid) : _kid(std::move(kid)), _key(make_p256_key()) {
  serve_signed();
}

runtime_settings::SignedPolicySettings FakeSignedPolicyEndpoint::settings(const QString& public_key) const {
  runtime_settings::SignedPolicySettings s;
  s.public_key = public_key;
  s.policy_url = QString::fromStdString(url(PATH));
  s.app_env = QStringLiteral("prod");
  return s;
}

signed_policy::PublicKeyTable FakeSignedPolicyEndpoint::key_table() const {
  return {{_kid, public_key_pem(_key.get()).toStdString()}};
}

void FakeSignedPolicyEndpoint::set_payload(const Json& payload) {
  std::lock_guard lock(_payload_mutex);
  _payload = payload;
}

Json FakeSignedPolicyEndpoint::sign(const Json& payload) const {
  const QByteArray der = es256_sign_der(_key.get(), signed_policy::canonical_json_bytes(payload));
  const QByteArray signature = der.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return Json{{"algorithm", "ES256"}, {"kid", _kid}, {"payload", payload}, {"signature", signature.toStdString()}};
}

void FakeSignedPolicyEndpoint::serve_signed() {
  route("POST", PATH, [this](const RecordedRequest& request) {
    Json payload;
    {
      std::lock_guard lock(_payload_mutex);
      payload = _payload;
    }
    const auto body = json::try_parse(request.body);
    if (!body || !body->is_object()) return ScriptedReply::json(400, R"({"error":"bad request"})");
    for (const char* echoed : {"kind", "current_version"})
      if (!payload.contains(echoed) && body->contains(echoed)) payload[echoed] = (*body)[echoed];
    return ScriptedReply::json(200, sign(payload).dump());
  });
}

}  // namespace pv::fakes
