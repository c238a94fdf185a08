// The encrypted settings file: a Fernet token of the settings document, keyed
// by the installation secret, written to the primary file and its backup.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <string>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/disk_space.h"
#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "core/settings/fernet.h"
#include "platform/file_system.h"

namespace pv {
namespace {

// Settings files hold the user's keys (encrypted); keep them private anyway.
constexpr mode_t SETTINGS_FILE_MODE = 0600;
constexpr char CONFIG_TEMP_PREFIX[] = ".parlovance-config-";

atomic_file::WriteOptions settings_write_options() {
  atomic_file::WriteOptions options;
  options.mode = SETTINGS_FILE_MODE;
  options.temp_prefix = QLatin1String(CONFIG_TEMP_PREFIX);
  options.through_own_link = true;
  return options;
}

// What is planted at a settings name is set aside and reads as no settings
// there; only a link the user keeps there to a file of theirs is read.
QByteArray read_all(const QString& path) {
  const posix_file::OwnRead stored = posix_file::read_own(path, auth_storage::SETTINGS_FILE_MAX_BYTES);
  if (stored.data) return *stored.data;
  if (stored.missing || !stored.set_aside_to.isEmpty()) return {};
  Json attrs = Json::object();
  attrs["errno"] = stored.error;
  throw Error("read_failed", "Could not read the settings file.", attrs);
}

}  // namespace

QByteArray AuthManager::_get_encryption_key() {
  QString secret;
  {
    std::lock_guard storage(storage_write_lock());
    secret = loose_value::text_form(secure_state_value("install_secret")).trimmed();
    if (secret.isEmpty()) {
      secret = _generate_install_secret();
      set_secure_state_value("install_secret", secret);
      _save_secure_state();
    }
  }
  return _encryption_key_for(secret);
}

QByteArray AuthManager::_encryption_key_for(const QString& secret) {
  return digest::sha256(secret.trimmed().toUtf8()).toBase64(QByteArray::Base64UrlEncoding);
}

QByteArray AuthManager::_encrypt_data(const Json& data) {
  return fernet::encrypt(_get_encryption_key(), json_writer::dump_bytes(data, json_writer::python_default()));
}

Json AuthManager::_decrypt_with_key(const QByteArray& encrypted_bytes, const QByteArray& key) {
  return json::parse(fernet::decrypt(key, encrypted_bytes));
}

Json AuthManager::_decrypt_data(const QByteArray& encrypted_bytes) {
  return _decrypt_with_key(encrypted_bytes, _get_encryption_key());
}

void AuthManager::remove_stale_temporaries() const {
  // Writes cut short (the process killed mid-save) leave their temporary
  // files behind; nothing else would ever remove them.
  for (const QString& target : {_config_file, get_backup_path()}) {
    if (target.isEmpty()) continue;
    atomic_file::remove_stale_temporaries(target, settings_write_options());
    atomic_file::remove_stale_temporaries(target);  // named after the file by earlier versions
  }
  for (const QString& target : {get_ui_preferences_path(), get_secure_state_path()})
    if (!target.isEmpty()) atomic_file::remove_stale_temporaries(target);
}

Json AuthManager::_default_config() const { return AppSettings::defaults(CONFIG_SCHEMA_VERSION).to_dict(); }

AppSettings AuthManager::load_settings() {
  std::optional<Json> loaded;
  QString loaded_from;
  bool primary_unreadable = false;
  const QString primary = QDir::cleanPath(_config_file);
  for (const QString& candidate : _config_candidate_paths()) {
    if (candidate.isEmpty() || !QFileInfo::exists(candidate)) continue;
    try {
      const QByteArray bytes = read_all(candidate);
      if (bytes.isEmpty()) continue;
      Json value = _decrypt_data(bytes);
      if (!value.is_object()) throw Error("not_an_object", "The settings document is not an object.");
      loaded = std::move(value);
      loaded_from = candidate;
      break;
    } catch (const std::exception& e) {
      if (QDir::cleanPath(candidate) == primary) primary_unreadable = true;
      Json payload = Json::object();
      payload["path"] = candidate.toStdString();
      diag_trace::trace_exception("auth_storage", "config.load_candidate_failed", "AUTH_CONFIG_LOAD_FAILED", &e,
                                  payload);
    }
  }
  // Read from another copy, the damaged file is kept aside, not written over.
  if (loaded && primary_unreadable) {
    try {
      _settings_set_aside.push_back({_config_file, file_system::set_aside(_config_file, _set_aside_tag())});
      diag_trace::trace_event("auth_storage", "config.unreadable_set_aside",
                              Json{{"path", _config_file.toStdString()}, {"read_from", loaded_from.toStdString()}});
    } catch (const std::system_error& e) {
      diag_trace::trace_event("auth_storage", "config.unreadable_set_aside_failed",
                              Json{{"path", _config_file.toStdString()}, {"errno", e.code().value()}});
    }
  }
  Json document;
  if (loaded) {
    auto [migrated_doc, migrated] = auth_storage::_migrate_config(std::move(*loaded));
    // The defaults are made only for a document that lacks a key: making
    // them runs every value rule twice, on the way to the start's bubble.
    const auto& names = AppSettings::field_names();
    if (std::any_of(names.begin(), names.end(),
                    [&](std::string_view name) { return !migrated_doc.contains(std::string(name)); })) {
      const Json default_config = _default_config();
      for (const auto& [key, value] : default_config.items()) {
        if (migrated_doc.contains(key)) continue;
        migrated_doc[key] = value;
        migrated = true;
      }
    }
    _config_needs_rewrite = migrated || QDir::cleanPath(loaded_from) != QDir::cleanPath(_config_file);
    document = std::move(migrated_doc);
  } else {
    // Nothing is changed: the files may come from another computer, whose
    // key the user can still bring. The message names them.
    QStringList unreadable;
    for (const QString& path : {_config_file, get_backup_path()})
      if (!path.isEmpty() && auth_storage::entry_exists(path)) unreadable << path;
    if (!unreadable.isEmpty()) {
      Json attrs = Json::object();
      attrs["path"] = unreadable.front().toStdString();
      if (unreadable.size() > 1) attrs["backup_path"] = unreadable.back().toStdString();
      const std::string named = unreadable.size() > 1 ? "the settings file " + unreadable.front().toStdString() +
                                                            " and its backup " + unreadable.back().toStdString()
                                                      : "the settings file " + unreadable.front().toStdString();
      throw SettingsStoreError("settings_unreadable",
                               "Existing settings could not be loaded: " + named + " could not be read.", attrs);
    }
    // A first start: the defaults as made, not read back through their own
    // document, which ran every value rule twice more before the bubble.
    _config_needs_rewrite = true;
    return AppSettings::defaults(CONFIG_SCHEMA_VERSION);
  }
  return AppSettings::from_dict(document, CONFIG_SCHEMA_VERSION);
}

bool AuthManager::save_settings() {
  std::lock_guard storage(storage_write_lock());
  bool primary_saved = false;
  try {
    Json document;
    QString ui_lang;
    {
      std::lock_guard lock(_settings_mutex);
      _settings.config_schema_version = CONFIG_SCHEMA_VERSION;
      document = _settings.to_dict();
      ui_lang = _settings.ui_lang;
    }
    // The secret that keys them is on disk before the settings are.
    _save_secure_state();
    const QByteArray token = _encrypt_data(document);
    for (const QString& target : {_config_file, get_backup_path()}) {
      if (target.isEmpty()) continue;
      auth_storage::ensure_parent_dir(target);
      // What took the settings file's place during the run is moved aside
      // and told, and the settings (the modes, the speeds record) are saved
      // again in a file of their own; the user's own link stays.
      own_names::free_file_name(target, /*keep_own_link=*/true);
      atomic_file::write_atomic(QFileInfo(target).absoluteFilePath(), token, settings_write_options());
      if (target == _config_file) primary_saved = true;
    }
    _save_ui_preferences(ui_lang);
    _ui_preferences_pending = false;
    _remove_saved_install_preferences();
    _config_needs_rewrite = false;
    _save_failed_for_space = false;
    return true;
  } catch (const std::exception& e) {
    const bool disk_full = disk_space::is_disk_full(e);
    Json payload = Json::object();
    payload["phase"] = primary_saved ? "backup" : "primary";
    payload["disk_full"] = disk_full;
    diag_trace::trace_exception("auth_storage", "config.save_failed", "AUTH_CONFIG_SAVE_FAILED", &e, payload);
    if (primary_saved) return true;
    _save_failed_for_space = disk_full;
    std::function<void(bool)> listener;
    {
      std::lock_guard lock(_listener_mutex);
      listener = _save_failure_listener;
    }
    if (listener) {
      try {
        listener(disk_full);
      } catch (const std::exception& told) {
        diag_trace::trace_exception("auth_storage", "config.save_failure_listener_failed", "", &told);
      }
    }
    return false;
  }
}

void AuthManager::write_deferred_settings() {
  std::lock_guard storage(storage_write_lock());
  if (_config_needs_rewrite) {
    save_settings();
    return;
  }
  try {
    _save_secure_state();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("auth_storage", "secure_state.save_failed", "AUTH_SECURE_STATE_SAVE_FAILED", &e);
  }
  if (_ui_preferences_pending.exchange(false) && !QFileInfo::exists(get_ui_preferences_path()))
    _save_ui_preferences();
  _remove_saved_install_preferences();
}

void AuthManager::set_save_failure_listener(std::function<void(bool disk_full)> listener) {
  std::lock_guard lock(_listener_mutex);
  _save_failure_listener = std::move(listener);
}

}  // namespace pv
