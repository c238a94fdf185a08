// The protected state: installation secret and update data, kept for this
// user only.
#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "core/settings/fernet.h"
#include "core/settings/secure_store.h"
#include "platform/file_system.h"

namespace pv {
namespace {

constexpr const char* UPDATE_KEYS[] = {"signed_update_bundle", "update_policy", "mandatory_update_lock"};

constexpr char SET_ASIDE_TAG[] = "unreadable-";

bool blank_secret(const Json& value) { return loose_value::text_form(value).trimmed().isEmpty(); }

[[noreturn]] void state_unavailable(const char* code, const std::string& message, const QString& path, int err) {
  Json attrs = Json::object();
  attrs["path"] = path.toStdString();
  attrs["key_path"] = secure_store::key_file().toStdString();
  if (err) attrs["errno"] = err;
  throw SettingsStoreError(code, message + " Nothing was changed.", attrs);
}

// Reads one protected-state file: the stored object over default_state, or
// nullopt when the file is missing or no key of ours opens it. With strict,
// a key file that is missing or unreadable and an I/O error are thrown as
// SettingsStoreError instead, so that a passing fault of the environment is
// never taken for a lost state. as_written, when given, receives the file's
// own object when it is in the format written today (else stays null).
std::optional<Json> read_state_file(const QString& path, const Json& default_state, bool strict,
                                    Json* as_written = nullptr) {
  if (path.isEmpty() || !auth_storage::entry_exists(path)) return std::nullopt;
  // Never through a link nor waiting on a FIFO. What is planted at the name
  // is refused and left in place: taken for a lost state, it would set the
  // user's settings aside.
  const posix_file::OwnRead stored_file =
      posix_file::read_own(path, auth_storage::SECURE_STATE_MAX_BYTES, /*set_aside=*/false);
  if (stored_file.missing) return std::nullopt;
  const QByteArray bytes = stored_file.data.value_or(QByteArray());
  const int read_err = stored_file.data ? 0 : stored_file.error;
  if (read_err) {
    if (!strict || read_err == ENOENT) return std::nullopt;
    // What read_own refuses to read and leaves in place.
    if (read_err == EINVAL)
      state_unavailable("secure_state_read_failed",
                        "Something other than the protected state file (a link, folder, pipe or device) lies at " +
                            path.toStdString() + ".",
                        path, read_err);
    state_unavailable(
        "secure_state_read_failed",
        "The protected state file " + path.toStdString() + " could not be read: " + std::strerror(read_err) + ".", path,
        read_err);
  }
  if (bytes.isEmpty()) return std::nullopt;
  const bool current_format = secure_store::is_current_format(bytes);
  QByteArray plain;
  try {
    plain = secure_store::unprotect_bytes(bytes);
  } catch (const ProtectionError& e) {
    if (!strict || e.code() == secure_store::REFUSED) return std::nullopt;
    const bool missing = e.code() == secure_store::KEY_MISSING;
    const std::string reason = missing ? " is missing" : std::string(" could not be read (") + e.what() + ")";
    state_unavailable(missing ? "secure_state_key_missing" : "secure_state_key_unreadable",
                      "The protection key file " + secure_store::key_file().toStdString() + reason +
                          ", so the protected state file " + path.toStdString() + " cannot be opened.",
                      path, e.attributes().value("errno", 0));
  }
  const auto stored = json::try_parse(plain.toStdString());
  if (!stored || !stored->is_object()) return std::nullopt;
  if (as_written && current_format) *as_written = *stored;
  Json merged = default_state;
  for (const auto& [key, value] : stored->items()) merged[key] = value;
  return merged;
}

QString set_aside_stamp(const auth_storage::UtcTime& now) {
  return QString(auth_storage::format_datetime(now)).left(19).remove(u'-').remove(u':') + QStringLiteral("Z");
}

// Files set aside from path, newest first.
QStringList set_aside_copies(const QString& path) {
  const QFileInfo info(path);
  QFileInfoList found = QDir(info.absolutePath())
                            .entryInfoList({info.fileName() + QLatin1Char('.') + SET_ASIDE_TAG + QLatin1Char('*')},
                                           QDir::Files | QDir::Hidden | QDir::NoSymLinks);
  std::sort(found.begin(), found.end(), [](const QFileInfo& a, const QFileInfo& b) {
    const QDateTime ma = a.lastModified(), mb = b.lastModified();
    return ma != mb ? ma > mb : a.fileName() > b.fileName();
  });
  QStringList paths;
  for (const QFileInfo& f : found) paths << f.absoluteFilePath();
  return paths;
}

// A protected state in today's format that the present key refuses: whole,
// but locked with another key (one from another computer).
bool locked_with_other_key(const QString& path, const Json& default_state) {
  const posix_file::OwnRead stored =
      posix_file::read_own(path, auth_storage::SECURE_STATE_MAX_BYTES, /*set_aside=*/false);
  if (!stored.data || !secure_store::is_current_format(*stored.data)) return false;
  // Shorter than any state this program writes: cut short, not locked.
  if (stored.data->size() < secure_store::protect_bytes(QByteArray::fromStdString(default_state.dump())).size())
    return false;
  try {
    secure_store::unprotect_bytes(*stored.data);
    return false;
  } catch (const ProtectionError& e) {
    return e.code() == secure_store::REFUSED;
  }
}

bool opens_under(const QString& path, const QByteArray& key) {
  const posix_file::OwnRead stored = posix_file::read_own(path, auth_storage::SETTINGS_FILE_MAX_BYTES);
  if (!stored.data) return false;
  try {
    fernet::decrypt(key, *stored.data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

QString AuthManager::_set_aside_tag() const { return QLatin1String(SET_ASIDE_TAG) + set_aside_stamp(_utc_now()); }

std::recursive_mutex& AuthManager::storage_write_lock() {
  static std::recursive_mutex lock;
  return lock;
}

QString AuthManager::_generate_install_secret() {
  const QByteArray raw = digest::random_bytes(32);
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
  try {
    return read_state_file(path, default_state, /*strict=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json AuthManager::_load_secure_state() {
  const Json default_state = _default_secure_state();
  const QString primary = get_secure_state_path();
  std::optional<Json> record;
  // What the primary file holds, when it is ours as written today: a start
  // that changes nothing writes nothing, so that a full disk does not stop it.
  Json stored;
  for (const QString& candidate : _secure_state_candidate_paths()) {
    Json as_written;
    record = read_state_file(candidate, default_state, /*strict=*/candidate == primary, &as_written);
    if (record) {
      if (candidate == primary) stored = std::move(as_written);
      break;
    }
  }
  if (!record) {
    // Only a state that our key cannot open counts as lost. A state set
    // aside earlier that it does open (the key was away for a while) comes
    // back; otherwise a new secret must never be written over settings it
    // cannot read, and the user must not be locked out for good.
    const bool state_exists = auth_storage::entry_exists(primary);
    const bool settings_exist =
        auth_storage::entry_exists(_config_file) || auth_storage::entry_exists(get_backup_path());
    if (state_exists || settings_exist) record = _restore_set_aside_secure_state(default_state);
    if (!record && state_exists) {
      _settings_key_damaged = secure_store::take_damaged_key_set_aside();
      _settings_locked_by_other_key = !_settings_key_damaged && locked_with_other_key(primary, default_state);
    }
    if (!record && (state_exists || settings_exist))
      _recover_from_lost_secure_state(
          state_exists ? QStringLiteral("secure_state_unreadable") : QStringLiteral("secure_state_missing"), true);
    if (!record) record = default_state;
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
    _secure_state_on_disk = std::move(stored);
  }
  // Deferred, the settings' first save writes it before the settings it keys.
  if (!_options.defer_first_writes) _save_secure_state();
  return state;
}

std::optional<Json> AuthManager::_restore_set_aside_secure_state(const Json& default_state) {
  const QString primary = get_secure_state_path();
  QString chosen;
  std::optional<Json> record;
  for (const QString& copy : set_aside_copies(primary)) {
    record = read_state_file(copy, default_state, /*strict=*/false);
    if (record && !blank_secret((*record)["install_secret"])) {
      chosen = copy;
      break;
    }
    record.reset();
  }
  if (!record) return std::nullopt;

  const QByteArray key = _encryption_key_for(loose_value::text_form((*record)["install_secret"]));
  const QString tag = _set_aside_tag();
  Json payload = Json::object();
  payload["restored_from"] = chosen.toStdString();
  try {
    // What is in place now belongs to the other key: it goes aside in turn,
    // so that key finds it again the same way.
    QStringList settings_files;
    for (const QString& path : {_config_file, get_backup_path()})
      if (!path.isEmpty() && !settings_files.contains(path)) settings_files << path;
    for (const QString& path : settings_files)
      if (auth_storage::entry_exists(path) && !opens_under(path, key)) file_system::set_aside(path, tag);
    if (auth_storage::entry_exists(primary)) file_system::set_aside(primary, tag);
    file_system::move_without_replacing(chosen, primary);
    // The settings this secret wrote are the newest set-aside copies it opens.
    Json restored = Json::array();
    for (const QString& path : settings_files) {
      if (auth_storage::entry_exists(path)) continue;
      for (const QString& copy : set_aside_copies(path)) {
        if (!opens_under(copy, key)) continue;
        file_system::move_without_replacing(copy, path);
        restored.push_back(copy.toStdString());
        break;
      }
    }
    payload["restored_settings"] = restored;
  } catch (const std::system_error& e) {
    Json attrs = Json::object();
    attrs["errno"] = e.code().value();
    attrs["path"] = chosen.toStdString();
    throw SettingsStoreError(
        "secure_state_restore_failed",
        "The protected state set aside in " + chosen.toStdString() + " could not be put back: " + e.what(), attrs);
  }
  diag_trace::trace_event("auth_storage", "secure_state.restored", payload);
  return record;
}

void AuthManager::_recover_from_lost_secure_state(const QString& reason, bool include_state) {
  const QString tag = _set_aside_tag();
  int moved = 0;
  for (const QString& path : {get_secure_state_path(), _config_file, get_backup_path()}) {
    if (!auth_storage::entry_exists(path) || (!include_state && path == get_secure_state_path())) continue;
    try {
      _settings_set_aside.push_back({path, file_system::set_aside(path, tag)});
    } catch (const std::system_error& e) {
      Json attrs = Json::object();
      attrs["errno"] = e.code().value();
      attrs["path"] = path.toStdString();
      throw SettingsStoreError("secure_state_unreadable", "Existing protected state could not be loaded.", attrs);
    }
    ++moved;
  }
  Json payload = Json::object();
  payload["reason"] = reason.toStdString();
  payload["set_aside_count"] = moved;
  payload["other_key"] = _settings_locked_by_other_key;
  diag_trace::trace_event("auth_storage", "secure_state.reset", payload);
  _settings_reset_reason = reason;
}

void AuthManager::_save_secure_state() {
  std::lock_guard storage(storage_write_lock());
  const Json state = secure_state();
  {
    // Nothing changed: nothing is written, so a full disk costs nothing here.
    std::lock_guard lock(_state_mutex);
    if (_secure_state_on_disk == state) return;
  }
  const QString path = get_secure_state_path();
  auth_storage::ensure_parent_dir(path);
  secure_store::save_protected_json(path, state);
  std::lock_guard lock(_state_mutex);
  _secure_state_on_disk = state;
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

void AuthManager::keep_protected_value(const std::string& key, Json value) {
  std::lock_guard storage(storage_write_lock());
  {
    std::lock_guard lock(_state_mutex);
    if (value.is_null())
      _secure_state.erase(key);
    else
      _secure_state[key] = std::move(value);
  }
  _save_secure_state();
}

}  // namespace pv
