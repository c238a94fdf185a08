// Construction, shutdown, model source and the account layer of the store.
#include "core/settings/auth_manager.h"


#include "core/cloud/cloud_transcription_service.h"
#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/config/runtime_settings.h"
#include "core/updates/signed_policy_client.h"
#include "core/updates/update_service.h"

namespace pv {
namespace {

// Domain labels of the installation's cloud account credential.
constexpr char ACCOUNT_KEY_LABEL[] = "parlovance-cloud-account-v1";
// Put in front of the key before hashing, so the result differs from a plain SHA-256 of the key.
// Changing the label changes every account hash.
constexpr char ACCOUNT_HASH_LABEL[] = "parlovance-cloud-account-hash-v1:";

}  // namespace

// The order of steps matters: the protected state is loaded before the settings, whose encryption
// key comes from the installation secret it holds. The update service and the broker client keep
// to this object and are built from it, so it can be neither copied nor moved.
AuthManager::AuthManager(const QString& config_file, AuthManagerOptions options) : _options(std::move(options)) {
  const runtime_settings::SignedPolicySettings policy = runtime_settings::get_signed_policy_settings();
  _app_env = policy.app_env;
  _config_file = _resolve_config_path(config_file);
  _config_needs_rewrite = false;
  // Asked before anything is saved, because the save at the end would create the very file whose
  // absence marks a first launch.
  _is_first_launch = !_has_persisted_config();
  _backend = _options.requests ? create_signed_policy_client(policy, _options.requests)
                               : create_signed_policy_client(policy);
  if (!_options.defer_first_writes) remove_stale_temporaries();
  _load_secure_state();
  _update_service = std::make_unique<UpdateService>(*this);
  _settings = load_settings();
  _cloud_transcription_service =
      _options.requests ? std::make_unique<CloudTranscriptionService>(
                              *this, runtime_settings::get_transcription_broker_settings(), _options.requests)
                        : std::make_unique<CloudTranscriptionService>(*this);
  {
    std::lock_guard lock(_quota_mutex);
    _cloud_transcription_quota_snapshot = Json::object();
  }
  _ensure_ui_language();
  // Comes last, so one save covers whatever the earlier steps marked for rewriting.
  if (_config_needs_rewrite && !_options.defer_first_writes) save_settings();
}

AuthManager::~AuthManager() = default;

// Each client has its own try block, so a failure in the first does not keep the second from being
// closed, and no exception leaves this method.
void AuthManager::close() {
  try {
    if (_cloud_transcription_service) _cloud_transcription_service->close();
  } catch (...) {
  }
  try {
    if (_backend) _backend->close();
  } catch (...) {
  }
}

AppSettings AuthManager::settings() const {
  std::lock_guard lock(_settings_mutex);
  return _settings;
}

// The callback runs with the mutex held, and the mutex is not re-entrant: calling settings(),
// selected_model_source() or update_settings() from inside it would deadlock.
void AuthManager::update_settings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(_settings_mutex);
  change(_settings);
}

QString AuthManager::selected_model_source() const {
  std::lock_guard lock(_settings_mutex);
  return _settings.model_source;
}

bool AuthManager::set_model_source(const std::optional<QString>& source) {
  // Null or empty means "local", and " Cloud " is read as "cloud". A string of spaces only is not
  // empty here; it trims to nothing, matches no source and is refused.
  const QString requested = (!source || source->isEmpty()) ? QStringLiteral("local") : source->trimmed().toLower();
  if (requested != QLatin1String("local") && requested != QLatin1String("cloud") &&
      requested != QLatin1String("byok_openai"))
    return false;
  // Nothing to send a capture to: a source build given no broker address.
  if (requested == QLatin1String("cloud") && !runtime_settings::has_transcription_broker()) return false;
  QString previous;
  bool refused = false;
  // The key check and the switch happen under one lock, so no other thread can clear the key or
  // its verified flag between them.
  update_settings([&](AppSettings& s) {
    if (requested == QLatin1String("byok_openai") &&
        (s.openai_api_key.trimmed().isEmpty() || !s.openai_api_key_verified)) {
      refused = true;
      return;
    }
    previous = s.model_source;
    s.model_source = requested;
  });
  if (refused) return false;
  // Saving waits until the lock is released. Choosing the source already in use writes nothing and
  // returns true.
  if (requested != previous && !save_settings()) {
    update_settings([&](AppSettings& s) {
      // Goes back only if the source is still the one set here; a choice another thread made
      // during the save is kept.
      if (s.model_source == requested) s.model_source = previous;
    });
    return false;
  }
  return true;
}

Json AuthManager::get_cached_update_policy(const QString& current_version) {
  return _update_service->get_cached_update_policy(current_version);
}

std::optional<Json> AuthManager::check_for_updates(const QString& current_version) {
  return _update_service->check_for_updates(current_version);
}

// An injected clock takes the place of the system clock, so time-dependent results can be
// reproduced.
auth_storage::UtcTime AuthManager::_utc_now() const {
  const Clock& clock = _options.clock ? *_options.clock : Clock::system();
  return auth_storage::to_utc_time(clock.wall_now());
}

// The account is the installation: its credential is derived one-way from
// the installation secret, so the secret itself never leaves the machine.
QString AuthManager::current_account_key() const {
  const QString secret = loose_value::text_form(secure_state_value("install_secret")).trimmed();
  // Without a secret the account key is empty, account_key_hash() is empty too, and asking for an
  // access token throws.
  if (secret.isEmpty()) return {};
  return QString::fromLatin1(
      digest::hmac_sha256(secret.toUtf8(), ACCOUNT_KEY_LABEL)
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The key is trimmed as in cloud_transcription_access_token(), so surrounding spaces do not change
// the hash. An empty key gives an empty string, not the hash of the label alone.
QString AuthManager::account_key_hash(const QString& account_key) const {
  const QString key = account_key.trimmed();
  if (key.isEmpty()) return {};
  return digest::sha256_hex(QByteArray(ACCOUNT_HASH_LABEL) + key.toUtf8());
}

// The account key itself serves as the token, so the result must be handled as a credential.
QString AuthManager::cloud_transcription_access_token(bool /*force_refresh*/, const QString& account_key) {
  // The credential is derived afresh on every call, so a refresh is the same
  // derivation; nothing is cached that could go stale.
  const QString key = account_key.trimmed();
  if (key.isEmpty())
    throw CloudTranscriptionError("cloud_account_unavailable", 0, QStringLiteral("No cloud account is available."));
  return key;
}

}  // namespace pv
