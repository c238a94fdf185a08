/*
 * Works out whether the running version has an update and whether it is mandatory, and keeps the
 * answers in two records of the manager's secure state. An online check turns the signed payload
 * into an answer and stores both the update policy and the mandatory lock from it. When that check
 * throws or yields no payload, the stored state answers instead, asked in a fixed order: the lock,
 * the signed payload the manager holds, then the stored policy while it is fresh. Versions are
 * compared again on each read, so a record written before an installation stops applying once the
 * new version runs.
 */
#include "core/updates/update_service.h"

#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/connectivity.h"
#include "core/net/url_safety.h"
#include "core/settings/auth_manager.h"
#include "core/updates/silent_updater.h"

namespace pv {
namespace {

using auth_storage::is_version_lower;

QString text(const Json& object, const char* key) { return loose_value::member_text(object, key); }

QString trimmed(const Json& object, const char* key) { return text(object, key).trimmed(); }

// A missing key reads as false and a real boolean as itself. A value of another type counts as
// true unless loose_value finds it empty, so a loosely typed record still gives an answer.
bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  return it->is_boolean() ? it->get<bool>() : !loose_value::tests_empty(*it);
}

// Overlays a stored record (when it is an object) on an empty form.
Json overlay(Json base, const Json& stored) {
  // A stored value that is not an object leaves the blank form as it is, so the form's keys are
  // there to index whatever was stored. Where both have a key, the stored value wins.
  if (stored.is_object())
    for (const auto& [key, value] : stored.items()) base[key] = value;
  return base;
}

// A lock without a minimum falls back on the version it was made for: minimum "" and version
// "2.0.0" give a floor of 2.0.0.
QString lock_floor(const Json& lock) {
  const QString floor = trimmed(lock, "min_supported_version");
  return floor.isEmpty() ? trimmed(lock, "version") : floor;
}

// The error's "reason" attribute as text; "" when it has none.
QString reason_attribute(const std::exception* exc) {
  // The cast gives null both for a null pointer and for an exception that is not an Error, so
  // either one yields an empty reason.
  const auto* error = dynamic_cast<const Error*>(exc);
  return error ? loose_value::member_text(error->attributes(), "reason") : QString();
}

}  // namespace

namespace update_service {
QString _error_reason(const std::exception* exc, const QString& fallback) {
  QString reason = reason_attribute(exc);
  if (reason.isEmpty()) reason = fallback;
  if (reason.isEmpty()) reason = QStringLiteral("error");
  return reason.trimmed();
}
}  // namespace update_service

Json UpdateService::_empty_update_policy() {
  return Json{{"version", ""},          {"url", ""},
              {"installer_sha256", ""}, {"has_update", false},
              {"is_mandatory", false},  {"min_supported_version", ""},
              {"checked_at", ""}};
}

// Differs from the policy form by current_version, which lets the lock be judged later for a
// caller that passes no version.
Json UpdateService::_empty_mandatory_update_lock() {
  return Json{{"version", ""},          {"url", ""},
              {"installer_sha256", ""}, {"has_update", false},
              {"is_mandatory", false},  {"min_supported_version", ""},
              {"current_version", ""},  {"checked_at", ""}};
}

Json UpdateService::_build_update_response(const QString& latest_raw, const QString& min_raw,
                                           const std::optional<QString>& download_url, const QString& current_version,
                                           const QString& installer_sha256) const {
  const QString latest = latest_raw.trimmed();
  const QString min_supported = min_raw.trimmed();
  // The two tests are independent. With 1.4.0 running, latest 2.0.0 and minimum 1.2.0, only
  // below_latest holds and the update is optional; with a minimum of 1.5.0 both hold and it is
  // mandatory.
  const bool below_latest = is_version_lower(current_version, latest);
  const bool below_min = is_version_lower(current_version, min_supported);
  Json answer = Json::object();
  answer["has_update"] = below_min || below_latest;
  // With no latest version named, the minimum is offered instead, so a mandatory answer still says
  // which version to install.
  answer["version"] = latest.isEmpty() ? min_supported : latest;
  answer["url"] = url_safety::normalize_https_url(download_url.value_or(QString()));
  answer["installer_sha256"] = silent_updater::normalize_sha256(Json(installer_sha256));
  answer["is_mandatory"] = below_min;
  answer["min_supported_version"] = min_supported;
  answer["current_version"] = current_version;
  return answer;
}

Json UpdateService::_build_update_response_from_signed_payload(const Json& payload,
                                                               const QString& current_version) const {
  std::optional<QString> url;
  if (payload.contains("url")) url = text(payload, "url");
  return _build_update_response(text(payload, "version"), text(payload, "min_supported_version"), url, current_version,
                                text(payload, "installer_sha256"));
}

// The lock record is replaced on each call. When the current version or the floor is blank, or the
// version has reached the floor, the empty form is stored, which lifts an earlier lock. With save
// false the caller has to save the secure state itself.
void UpdateService::_cache_mandatory_update_lock(const Json& response, bool save) {
  const QString current = trimmed(response, "current_version");
  const QString floor = trimmed(response, "min_supported_version");
  Json lock = _empty_mandatory_update_lock();
  if (!current.isEmpty() && !floor.isEmpty() && is_version_lower(current, floor)) {
    const QString version = trimmed(response, "version");
    lock["version"] = version.isEmpty() ? floor : version;
    lock["url"] = url_safety::normalize_https_url(text(response, "url"));
    lock["installer_sha256"] = silent_updater::normalize_sha256(Json(text(response, "installer_sha256")));
    lock["has_update"] = true;
    lock["is_mandatory"] = true;
    lock["min_supported_version"] = floor;
    lock["current_version"] = current;
    lock["checked_at"] = auth_storage::format_datetime(_manager._utc_now());
  }
  _manager.set_secure_state_value("mandatory_update_lock", std::move(lock));
  if (save) _manager._save_secure_state();
}

// Returns the filled lock while it holds and the empty policy otherwise, so callers tell the two
// apart by is_mandatory. A blank argument is replaced by the version stored with the lock.
Json UpdateService::_mandatory_update_lock_response(const QString& current_version) {
  Json lock = overlay(_empty_mandatory_update_lock(), _manager.secure_state_value("mandatory_update_lock"));
  const QString floor = lock_floor(lock);
  QString current = current_version;
  if (current.isEmpty()) current = text(lock, "current_version");
  current = current.trimmed();
  // With the floor or the version blank nothing can be compared, and the stored record stays
  // untouched. With a floor of 1.5.0, version 1.4.0 keeps the lock, while 1.5.0 is no longer lower
  // and clears it.
  if (!floor.isEmpty() && !current.isEmpty()) {
    if (is_version_lower(current, floor)) {
      const QString version = trimmed(lock, "version");
      lock["has_update"] = true;
      lock["is_mandatory"] = true;
      lock["version"] = version.isEmpty() ? floor : version;
      lock["url"] = url_safety::normalize_https_url(text(lock, "url"));
      lock["min_supported_version"] = floor;
      lock["current_version"] = current;
      return lock;
    }
    // The update has been installed: lift the lock.
    _manager.set_secure_state_value("mandatory_update_lock", _empty_mandatory_update_lock());
    _manager._save_secure_state();
  }
  return _empty_update_policy();
}

void UpdateService::_cache_update_policy(const Json& response) {
  const QString version = trimmed(response, "version");
  const QString floor = trimmed(response, "min_supported_version");
  const QString current = trimmed(response, "current_version");
  Json policy = Json::object();
  policy["version"] = version.isEmpty() ? floor : version;
  policy["url"] = url_safety::normalize_https_url(text(response, "url"));
  policy["installer_sha256"] = silent_updater::normalize_sha256(Json(text(response, "installer_sha256")));
  policy["has_update"] = flag(response, "has_update");
  // Worked out from the versions here, whereas has_update is taken over from the response.
  policy["is_mandatory"] = !current.isEmpty() && !floor.isEmpty() && is_version_lower(current, floor);
  policy["min_supported_version"] = floor;
  policy["checked_at"] = auth_storage::format_datetime(_manager._utc_now());
  _manager.set_secure_state_value("update_policy", std::move(policy));
  // Passing false leaves the lock in memory, so the single save below writes both records
  // together.
  _cache_mandatory_update_lock(response, false);
  _manager._save_secure_state();
}

// A time that cannot be parsed counts as stale. The stamp may lie ahead of the clock by the
// allowed skew and behind it by the time to live, both ends included: under a 24-hour limit, a
// 23-hour-old stamp is fresh and a 25-hour-old one is not.
bool UpdateService::_is_update_policy_fresh(const Json& checked_at) const {
  const auto checked = auth_storage::parse_datetime(checked_at);
  if (!checked) return false;
  using std::chrono::seconds;
  const auto now = _manager._utc_now();
  return *checked <= now + seconds(AuthManager::SIGNED_BUNDLE_MAX_FUTURE_SKEW_SECONDS) &&
         now - *checked <= seconds(AuthManager::UPDATE_POLICY_TTL_SECONDS);
}

Json UpdateService::get_cached_update_policy(const QString& current_version) {
  Json lock = _mandatory_update_lock_response(current_version);
  if (flag(lock, "is_mandatory")) return lock;

  if (const auto payload = _manager._get_signed_update_payload(current_version)) {
    Json answer = _build_update_response_from_signed_payload(*payload, current_version);
    // The stamp is the payload's own issue time, not the time of this read, so reading it again
    // does not make it look newer.
    answer["checked_at"] = text(*payload, "issued_at");
    _cache_mandatory_update_lock(answer, true);
    return answer;
  }

  Json policy = overlay(_empty_update_policy(), _manager.secure_state_value("update_policy"));
  // A stale policy is wiped and saved at once. After that the lock alone can still report an
  // update.
  if (!_is_update_policy_fresh(policy["checked_at"])) {
    _manager.set_secure_state_value("update_policy", _empty_update_policy());
    _manager._save_secure_state();
    return _mandatory_update_lock_response(current_version);
  }
  policy["url"] = url_safety::normalize_https_url(text(policy, "url"));
  const QString min_supported = trimmed(policy, "min_supported_version");
  const QString latest = trimmed(policy, "version");
  // The stored flags are overwritten for the version asked about: a policy saved under 1.4.0 for
  // 2.0.0 no longer offers an update once 2.0.0 asks.
  policy["has_update"] = !latest.isEmpty() && is_version_lower(current_version, latest);
  policy["is_mandatory"] = !min_supported.isEmpty() && is_version_lower(current_version, min_supported);
  if (flag(policy, "is_mandatory")) return policy;
  lock = _mandatory_update_lock_response(current_version);
  return flag(lock, "is_mandatory") ? lock : policy;
}

std::optional<Json> UpdateService::check_for_updates(const QString& current_version) {
  bool failed = false;
  QString connectivity_reason;
  try {
    Json request = Json::object();
    request["current_version"] = current_version;
    const Json bundle = _manager._call_signed_policy(QStringLiteral("update"), request);
    // No payload without an exception means failed stays false. The stored state is then asked,
    // and its answer goes out only if it offers something.
    if (const auto payload = _manager._cache_signed_update_bundle(bundle, current_version)) {
      Json answer = _build_update_response_from_signed_payload(*payload, current_version);
      answer["source"] = "online";
      _cache_update_policy(answer);
      return answer;
    }
  } catch (const std::exception& e) {
    failed = true;
    Json payload = Json::object();
    payload["reason"] = update_service::_error_reason(&e, QStringLiteral("signed_update_unavailable"));
    diag_trace::trace_event("update", "signed_check_failed", payload, &e);
    connectivity_reason =
        QString::fromStdString(connectivity::connectivity_issue(reason_attribute(&e).toStdString(), &e));
    if (connectivity_reason.isEmpty()) connectivity_reason = QStringLiteral("service_unavailable");
  }
  Json cached = get_cached_update_policy(current_version);
  // After a failure the stored answer is returned even when it offers no update, because it also
  // carries the reason the caller needs to explain the offline state.
  if (failed) {
    cached["source"] = "cached_offline";
    cached["connectivity_reason"] = connectivity_reason;
    return cached;
  }
  if (flag(cached, "has_update") || flag(cached, "is_mandatory")) return cached;
  return std::nullopt;
}

}  // namespace pv
