#pragma once
// The settings store and account layer: one per run. It owns the live
// settings record, the protected state (installation secret, update data),
// the signed-policy client, the update service, the broker client and the
// last known cloud quota. Its methods are split over one source file per
// concern: auth_manager.cpp (construction, model source, account),
// auth_manager_quota.cpp, auth_storage_*.cpp (files, protected state,
// preferences, migration) and auth_signed_policy.cpp (signed update bundles).
//
// Locks: `_settings_mutex` guards the live record (readers get copies,
// writers change it through update_settings); `_state_mutex` guards the
// protected state; `_quota_mutex` guards the quota snapshot. Every file write
// of the store holds the process-wide re-entrant storage_write_lock().
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/cloud_account.h"
#include "core/common/clock.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/common/posix_file.h"
#include "core/config/settings.h"
#include "core/net/http_sessions.h"
#include "core/settings/auth_storage.h"
#include "core/settings/settings_access.h"
#include "core/updates/signed_policy.h"

namespace pv {

// Existing settings or protected state that cannot be read, or a protection
// key that is missing or unreadable while a protected state exists (codes
// "secure_state_key_missing", "secure_state_key_unreadable",
// "secure_state_read_failed"); attributes name the files.
PV_DECLARE_ERROR(SettingsStoreError);

class CloudTranscriptionService;
class SignedPolicyClient;
class UpdateService;

// Test seams of the store; the defaults are the real services.
struct AuthManagerOptions {
  // Clock of `_utc_now` (quota resets, update freshness).
  const Clock* clock = nullptr;
  // Replaces the signed-policy request (kind, request fields) -> bundle.
  std::function<Json(const QString& kind, const Json& payload)> signed_policy_call;
  // Replaces the broker's quota request.
  std::function<Json()> quota_call;
  // The HTTP road of the signed-policy and broker requests (the quota among
  // them); empty: in this process.
  RequestsProvider requests;
  // The signature check of signed bundles; empty: in this process.
  signed_policy::SignatureCheck signature_check;
  // The construction writes nothing: what it would write (a new home's key,
  // protected state, settings and language file) waits for
  // write_deferred_settings(), so that a start can show its window first.
  // Nor does it remove what interrupted writes left behind: that waits for
  // remove_stale_temporaries().
  bool defer_first_writes = false;
};

class AuthManager : public CloudAccount, public SettingsAccess, public ProtectedState {
 public:
  static constexpr std::array<const char*, 5> SUPPORTED_UI_LANGS{"en", "fr", "es", "de", "it"};
  static constexpr const char* INSTALL_PREFERENCES_FILENAME = "install-preferences.json";
  static constexpr int CONFIG_SCHEMA_VERSION = auth_storage::CONFIG_SCHEMA_VERSION;
  static constexpr int SECURE_STATE_VERSION = 4;
  static constexpr int SIGNED_BUNDLE_MAX_FUTURE_SKEW_SECONDS = 300;
  static constexpr int UPDATE_POLICY_TTL_SECONDS = 86400;
  static constexpr const char* UI_PREFERENCES_FILENAME = "ui-preferences.json";
  static constexpr const char* LEGACY_APPDATA_DIRNAME = "ParlovanceLegacy";

  // Builds the store: reads the configuration, the protected state and the
  // settings, applies the install preferences and writes back what must be.
  // Throws the first error of any step; makes no network request.
  explicit AuthManager(const QString& config_file = QStringLiteral("config.json"), AuthManagerOptions options = {});
  ~AuthManager() override;
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Closes the broker's and the signed-policy client's HTTP sessions.
  void close();

  // --- Members set during construction (read-only afterwards) --------------
  const QString& app_env() const { return _app_env; }
  const QString& config_file() const { return _config_file; }
  bool is_first_launch() const { return _is_first_launch; }
  const QString& installation_mode() const { return _installation_mode; }
  bool config_needs_rewrite() const { return _config_needs_rewrite; }
  // Why the settings started from defaults although settings files existed:
  // "secure_state_missing", "secure_state_unreadable" or
  // "install_secret_missing"; empty otherwise.
  const QString& settings_reset_reason() const { return _settings_reset_reason; }
  // Whether that reset came from a protected state that is whole but locked
  // with another protection key (one from another computer).
  bool settings_locked_by_other_key() const { return _settings_locked_by_other_key; }
  // The settings were reset because the key file was damaged and set aside.
  bool settings_key_damaged() const { return _settings_key_damaged; }
  // The files this construction set aside because it could not read them
  // (the reset's, or a damaged settings file read from its backup instead).
  const std::vector<posix_file::SetAside>& settings_set_aside() const { return _settings_set_aside; }
  CloudTranscriptionService& cloud_transcription_service() { return *_cloud_transcription_service; }
  SignedPolicyClient* backend() { return _backend.get(); }

  // --- The live settings ---------------------------------------------------
  // A copy of the live record.
  AppSettings settings() const override;
  // Changes the live record under its lock; persist with save_settings.
  void update_settings(const std::function<void(AppSettings&)>& change) override;
  // Writes the record to the primary file and the backup, then the interface
  // language file. True when everything was written; otherwise whether the
  // primary file was replaced. Never throws; failures are traced.
  bool save_settings() override;
  // Whether the last failed save failed for want of space; cleared by a
  // save that works.
  bool last_save_failed_for_space() const { return _save_failed_for_space.load(); }
  // Told, on the saving thread, of each save that did not replace the
  // primary file, with whether the disk was full.
  void set_save_failure_listener(std::function<void(bool disk_full)> listener);
  // Writes what a construction with defer_first_writes left unwritten, each
  // file once; nothing when nothing differs from the disk. Never throws;
  // failures are traced and a failed settings save is told as any other.
  void write_deferred_settings();
  // Removes what interrupted writes of the store's files left behind (only
  // files old enough to be no write in progress: any thread, any time).
  void remove_stale_temporaries() const;

  QString selected_model_source() const;
  // Selects "local", "cloud" or "byok_openai" (empty: "local") and saves it;
  // false when refused or when the primary file could not be written.
  bool set_model_source(const std::optional<QString>& source);

  // --- Updates -------------------------------------------------------------
  Json get_cached_update_policy(const QString& current_version = QString());
  // nullopt when a refused bundle left nothing worth offering.
  std::optional<Json> check_for_updates(const QString& current_version);

  // --- Account layer (the broker clients call these) -----------------------
  QString current_account_key() const override;
  QString account_key_hash(const QString& account_key) const override;
  QString account_key_hash() const { return account_key_hash(current_account_key()); }
  QString cloud_transcription_access_token(bool force_refresh, const QString& account_key) override;
  QString cloud_transcription_access_token(bool force_refresh = false) {
    return cloud_transcription_access_token(force_refresh, current_account_key());
  }

  // --- Cloud transcription quota ------------------------------------------
  Json get_cloud_transcription_quota();
  bool is_current_cloud_quota(const Json& snapshot) const;
  void update_cloud_transcription_quota(const Json& snapshot);
  void mark_cloud_transcription_quota_exhausted(const Json& quota) override;
  Json cloud_transcription_quota_snapshot();
  bool is_cloud_transcription_quota_exhausted();

  // --- Storage locations ---------------------------------------------------
  QString _env_suffix() const;
  QString _build_scoped_filename(const QString& filename) const;
  QString _appdata_dir() const;
  QString _legacy_appdata_dir() const;
  QString _resolve_config_path(const QString& config_file) const;
  QString _runtime_config_path(const QString& config_file) const;
  QString _config_backup_path(const QString& config_file) const;
  QString get_backup_path() const;
  QString _legacy_backup_path() const;
  QStringList _config_candidate_paths() const;
  bool _has_persisted_config() const;
  QString get_secure_state_path() const;
  QString _legacy_secure_state_path() const;
  QStringList _secure_state_candidate_paths() const;
  QString get_ui_preferences_path() const;
  QString _install_preferences_path() const;

  // --- Protected state -----------------------------------------------------
  static QString _generate_install_secret();
  // One candidate file: default overlaid with the stored object; nullopt when
  // it is missing, empty or cannot be opened, decoded or parsed.
  static std::optional<Json> _load_dpapi_json(const QString& path, const Json& default_state);
  static Json _default_secure_state();
  Json _load_secure_state();
  // Writes the protected state; throws when it cannot.
  void _save_secure_state();
  // A copy of the protected state, or of one of its entries (null when absent).
  Json secure_state() const;
  Json secure_state_value(const std::string& key) const;
  // Replaces one entry of the protected state (not saved).
  void set_secure_state_value(const std::string& key, Json value);
  Json protected_value(const std::string& key) const override { return secure_state_value(key); }
  void keep_protected_value(const std::string& key, Json value) override;

  // --- Time ----------------------------------------------------------------
  auth_storage::UtcTime _utc_now() const;

  // --- Settings file -------------------------------------------------------
  QByteArray _get_encryption_key();
  // The settings key of an installation secret.
  static QByteArray _encryption_key_for(const QString& secret);
  QByteArray _encrypt_data(const Json& data);
  static Json _decrypt_with_key(const QByteArray& encrypted_bytes, const QByteArray& key);
  Json _decrypt_data(const QByteArray& encrypted_bytes);
  Json _default_config() const;
  AppSettings load_settings();

  // --- Install preferences and interface language --------------------------
  Json _consume_install_preferences();
  // Removes the installer's file read with that digest; one that stays is
  // marked as read in the protected state.
  void _remove_install_preferences(const std::string& digest);
  // The installer's file left for the deferred writes, once its settings are saved.
  void _remove_saved_install_preferences();
  void _ensure_ui_language();
  void _save_ui_preferences();
  void _save_ui_preferences(const QString& ui_lang);
  // save_settings(), or with defer_first_writes only marked for later.
  void _save_settings_now_or_later();

  // --- Signed update bundles -----------------------------------------------
  Json _call_signed_policy(const QString& kind, const Json& payload);
  std::optional<Json> _verified_update_payload(const Json& bundle, const QString& current_version) const;
  std::optional<Json> _get_signed_update_payload(const QString& current_version) const;
  std::optional<Json> _cache_signed_update_bundle(const Json& bundle, const QString& current_version);

  // The one re-entrant lock around every file write of the store.
  static std::recursive_mutex& storage_write_lock();

 private:
  // Sets the settings files (and, with include_state, the protected state
  // file) aside under a time-stamped name so the store starts afresh.
  void _recover_from_lost_secure_state(const QString& reason, bool include_state);
  // Puts back the newest set-aside protected state that the present key
  // opens, with the set-aside settings its secret reads; what it replaces is
  // set aside. nullopt when there is none.
  std::optional<Json> _restore_set_aside_secure_state(const Json& default_state);
  // "unreadable-<UTC time>": the tag of what the store sets aside now.
  QString _set_aside_tag() const;
  static bool is_supported_ui_lang(const QString& lang);

  AuthManagerOptions _options;
  QString _app_env;
  QString _config_file;
  std::atomic<bool> _config_needs_rewrite = false;
  // The language file is missing and waits for write_deferred_settings().
  std::atomic<bool> _ui_preferences_pending = false;
  // The digest of the installer's file read but left for the deferred
  // writes; guarded by storage_write_lock().
  std::optional<std::string> _install_preferences_to_remove;
  std::atomic<bool> _save_failed_for_space = false;
  // Guards _save_failure_listener.
  mutable std::mutex _listener_mutex;
  std::function<void(bool disk_full)> _save_failure_listener;
  bool _is_first_launch = false;
  QString _installation_mode;
  QString _settings_reset_reason;
  bool _settings_locked_by_other_key = false;
  bool _settings_key_damaged = false;
  std::vector<posix_file::SetAside> _settings_set_aside;

  std::unique_ptr<SignedPolicyClient> _backend;
  std::unique_ptr<UpdateService> _update_service;
  std::unique_ptr<CloudTranscriptionService> _cloud_transcription_service;

  mutable std::mutex _settings_mutex;
  AppSettings _settings;

  mutable std::mutex _state_mutex;
  Json _secure_state = Json::object();
  // What the protected state file holds as far as this store knows (null:
  // unknown); a save of the same state writes nothing. Under _state_mutex.
  Json _secure_state_on_disk;

  mutable std::mutex _quota_mutex;
  Json _cloud_transcription_quota_snapshot = Json::object();
};

}  // namespace pv
