// The protected state: installation secret and update data, kept for this
// user only.
#include <openssl/rand.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "core/settings/secure_store.h"

namespace pv {
namespace {

constexpr const char* UPDATE_KEYS[] = {"signed_update_bundle", "update_policy", "mandatory_update_lock"};

bool blank_secret(const Json& value) { return loose_value::text_form(value).trimmed().isEmpty(); }

}  // namespace

std::recursive_mutex& AuthManager::storage_write_lock() {
  static std::recursive_mutex lock;
  return lock;
}

QString AuthManager::_generate_install_secret() {
  QByteArray raw(32, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1)
    throw Error("random_failed", "The system random source failed.");
  return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Json AuthManager::_default_secure_state() {
  Json state = Json::object();
  state["version"] = SECURE_STATE_VERSION;
  state["install_secret"] = _generate_install_secret();
  for (const char* key : UPDATE_KEYS) state[key] = Json::object();
  return state;
}

std::optional<Json> AuthManager::_load_dpapi_json(const QString& path, const Json& default_state) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return std::nullopt;
    const auto stored = json::try_parse(secure_store::unprotect_bytes(bytes).toStdString());
    if (!stored || !stored->is_object()) return std::nullopt;
    Json merged = default_state;
    for (const auto& [key, value] : stored->items()) merged[key] = value;
    return merged;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json AuthManager::_load_secure_state() {
  const Json default_state = _default_secure_state();
  std::optional<Json> record;
  for (const QString& candidate : _secure_state_candidate_paths()) {
    record = _load_dpapi_json(candidate, default_state);
    if (record) break;
  }
  if (!record) {
    // A lost or unreadable state must not lock the user out for good, and a
    // new secret must never be written over settings it cannot read.
    const bool state_exists = auth_storage::entry_exists(get_secure_state_path());
    const bool settings_exist =
        auth_storage::entry_exists(_config_file) || auth_storage::entry_exists(get_backup_path());
    if (state_exists || settings_exist)
      _recover_from_lost_secure_state(
          state_exists ? QStringLiteral("secure_state_unreadable") : QStringLiteral("secure_state_missing"), true);
    record = default_state;
  }
  Json& state = *record;
  if (!state.contains("install_secret") || blank_secret(state["install_secret"])) {
    // A new secret cannot read the settings the lost one wrote.
    if (auth_storage::entry_exists(_config_file) || auth_storage::entry_exists(get_backup_path()))
      _recover_from_lost_secure_state(QStringLiteral("install_secret_missing"), false);
    state["install_secret"] = _generate_install_secret();
  }
  state["version"] = SECURE_STATE_VERSION;
  for (const char* key : UPDATE_KEYS)
    if (!state.contains(key)) state[key] = Json::object();
  {
    std::lock_guard lock(_state_mutex);
    _secure_state = state;
  }
  _save_secure_state();
  return state;
}

void AuthManager::_recover_from_lost_secure_state(const QString& reason, bool include_state) {
  const QString stamp =
      QString(auth_storage::format_datetime(_utc_now())).left(19).remove(u'-').remove(u':') + QStringLiteral("Z");
  int moved = 0;
  for (const QString& path : {get_secure_state_path(), _config_file, get_backup_path()}) {
    if (!auth_storage::entry_exists(path) || (!include_state && path == get_secure_state_path())) continue;
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
      target = path + QStringLiteral(".unreadable-") + stamp + QStringLiteral("-") + QString::number(n);
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
      const int err = errno;
      Json attrs = Json::object();
      attrs["errno"] = err;
      throw Error("secure_state_unreadable", "Existing protected state could not be loaded.", attrs);
    }
    ++moved;
  }
  Json payload = Json::object();
  payload["reason"] = reason.toStdString();
  payload["set_aside_count"] = moved;
  diag_trace::trace_event("auth_storage", "secure_state.reset", payload);
  _settings_reset_reason = reason;
}

void AuthManager::_save_secure_state() {
  std::lock_guard storage(storage_write_lock());
  const QString path = get_secure_state_path();
  auth_storage::ensure_parent_dir(path);
  secure_store::save_protected_json(path, secure_state());
}

Json AuthManager::secure_state() const {
  std::lock_guard lock(_state_mutex);
  return _secure_state;
}

Json AuthManager::secure_state_value(const std::string& key) const {
  std::lock_guard lock(_state_mutex);
  auto it = _secure_state.find(key);
  return it == _secure_state.end() ? Json() : *it;
}

void AuthManager::set_secure_state_value(const std::string& key, Json value) {
  std::lock_guard lock(_state_mutex);
  _secure_state[key] = std::move(value);
}

}  // namespace pv
