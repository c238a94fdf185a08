// The last known cloud transcription quota of the current account. Kept in
// memory only; replaced whole under `_quota_mutex`, never changed in place.
#include "core/cloud/cloud_transcription_service.h"
#include "core/common/loose_value.h"
#include "core/settings/auth_manager.h"

namespace pv {
namespace {

using namespace std::chrono;

// Missing, null and false give ""; anything else its text.
QString entry_text(const Json& snapshot, const char* key) {
  if (!snapshot.is_object()) return {};
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return {};
  return loose_value::display_text(*it);
}

// Missing, null, false and zero give 0; nothing when it does not convert.
std::optional<std::int64_t> entry_int(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  if (it == snapshot.end() || loose_value::tests_empty(*it)) return 0;
  return loose_value::integer_reading(*it);
}

auth_storage::UtcTime first_of_next_month(auth_storage::UtcTime now) {
  const year_month_day today{floor<days>(now)};
  const year_month next = year_month{today.year(), today.month()} + months{1};
  return auth_storage::UtcTime{sys_days{next / 1}};
}

}  // namespace

bool AuthManager::is_current_cloud_quota(const Json& snapshot) const {
  const QString key = entry_text(snapshot, "_account_key_hash");
  if (key.isEmpty()) return false;
  return key == account_key_hash();
}

void AuthManager::update_cloud_transcription_quota(const Json& snapshot) {
  Json data = snapshot.is_object() ? snapshot : Json::object();
  if (!data.empty() && !is_current_cloud_quota(data)) return;
  std::lock_guard lock(_quota_mutex);
  _cloud_transcription_quota_snapshot = std::move(data);
}

Json AuthManager::get_cloud_transcription_quota() {
  Json snapshot = _options.quota_call ? _options.quota_call() : _cloud_transcription_service->quota();
  if (!snapshot.is_object()) snapshot = Json::object();
  snapshot["source"] = "online";
  update_cloud_transcription_quota(snapshot);
  return snapshot;
}

Json AuthManager::cloud_transcription_quota_snapshot() {
  Json snapshot;
  {
    std::lock_guard lock(_quota_mutex);
    snapshot = _cloud_transcription_quota_snapshot;
  }
  if (!snapshot.empty() && !is_current_cloud_quota(snapshot)) {
    std::lock_guard lock(_quota_mutex);
    _cloud_transcription_quota_snapshot = Json::object();
    return Json::object();
  }
  return snapshot;
}

void AuthManager::mark_cloud_transcription_quota_exhausted(const Json& quota) {
  if (!is_current_cloud_quota(quota)) return;
  Json snapshot = cloud_transcription_quota_snapshot();
  for (const auto& [key, value] : quota.items()) snapshot[key] = value;
  if (entry_text(snapshot, "resets_at").trimmed().isEmpty())
    snapshot["resets_at"] = auth_storage::format_datetime(first_of_next_month(_utc_now()));
  snapshot["available"] = false;
  snapshot["seconds_remaining"] = 0;
  snapshot["reason"] = "quota_exceeded";
  update_cloud_transcription_quota(snapshot);
}

bool AuthManager::is_cloud_transcription_quota_exhausted() {
  const Json snapshot = cloud_transcription_quota_snapshot();
  const auto it = snapshot.find("resets_at");
  if (it != snapshot.end()) {
    if (const auto reset = auth_storage::parse_datetime(*it); reset && *reset <= _utc_now()) {
      update_cloud_transcription_quota(Json::object());
      return false;
    }
  }
  if (entry_text(snapshot, "reason").trimmed().toLower() == QLatin1String("quota_exceeded")) return true;
  const auto limit = entry_int(snapshot, "limit_seconds");
  const auto remaining = entry_int(snapshot, "seconds_remaining");
  if (!limit || !remaining) return false;
  return std::max<std::int64_t>(0, *limit) > 0 && std::max<std::int64_t>(0, *remaining) == 0;
}

}  // namespace pv
