#pragma once
// Where the program's files live, which runtime configuration it runs with
// (build record, environment files, process environment) and the service
// endpoint records derived from it.
#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {
// Missing or inconsistent backend configuration; the message is the whole text.
PV_DECLARE_ERROR(RuntimeConfigError);
// An environment file exists but cannot be read or is not UTF-8.
PV_DECLARE_ERROR(EnvFileError);
}  // namespace pv

namespace pv::runtime_settings {

inline constexpr const char* _APPDATA_DIR_NAME = "Parlovance";
inline constexpr const char* _DEV_APPDATA_DIR_NAME = "ParlovanceDev";
inline constexpr const char* _ENV_FILENAME = ".env.local";
// File name of the development entry: the executable of a development build.
inline constexpr const char* DEVELOPMENT_ENTRY_NAME = "parlovance";

// ---- folder layout and runtime identity (nothing cached) ----

// True for the packaged program: the build marker, else an entry path ending
// in ".exe". A given entry_path (even empty) replaces the process's own.
bool is_packaged_runtime(const std::optional<QString>& entry_path = std::nullopt);
// Absolute folder of the installed program (the project root in development).
QString get_runtime_base_dir();
// The folder whose "runtime" subfolder holds the runtime package: the
// runtime base folder, except in a source build without a package there,
// where it is the executable's folder (the build puts its package there).
QString get_runtime_package_base_dir();
// The folder of the running executable.
QString get_program_dir();
// A development instance keeps its data in "ParlovanceDev".
bool is_development_instance();
// The per-user data folder (roaming, or local when prefer_local); not created.
QString get_user_data_dir(bool prefer_local = false);

QString _runtime_base_dir();
QString _project_root();
// APPDATA / LOCALAPPDATA in preference order, else the XDG folder, else the
// runtime base folder.
QString _user_data_root(bool prefer_local = false);
// First element of the process's argument list ("" when missing).
QString process_entry_path();

// ---- runtime configuration values (two write-once caches) ----

using RuntimeValues = std::map<QString, QString>;

// The ten configuration keys, in their fixed order.
const std::vector<QString>& configuration_keys();

// A copy of the runtime values; throws EnvFileError when a present
// environment file cannot be read (nothing is cached then).
RuntimeValues load_runtime_env();
// The sanitised application environment name ("prod", "dev", ...).
QString get_app_env(const QString& default_value = QStringLiteral("prod"));

QString _sanitize_env_name(const Json& raw_value, const QString& default_value = QStringLiteral("prod"));
bool _coerce_bool(const Json& value, bool default_value = false);
// A copy of the normalised build record: empty, or its 13 fields.
Json _load_embedded_runtime_config();
bool _allow_implicit_env_file();
std::vector<QString> _candidate_env_paths(bool allow_implicit_env_file);
RuntimeValues _parse_env_file(const QString& path);
RuntimeValues _load_external_runtime_values(bool allow_env_file, bool allow_process_env);

// A value "as text": null and "" give "", others their text form, trimmed.
QString _text(const Json& value);

// ---- service endpoint settings ----

struct ObservabilitySettings {
  QString dsn;
  QString environment;
  QString git_commit;
};

struct BrokerSettings {
  QString base_url;
  QString transcription_url;
  QString assistant_url;
  QString meeting_url;
  QString quota_url;
};

struct SignedPolicySettings {
  QString public_key;
  QString policy_url;
  QString app_env;
};

inline constexpr const char* _DEFAULT_TRANSCRIPTION_BROKER_URL = "https://broker.parlovance.app";
inline constexpr const char* _DEV_TRANSCRIPTION_BROKER_URL = "https://broker-dev.parlovance.app";
inline constexpr const char* SIGNED_POLICY_PATH = "/functions/v1/signed-policy";

ObservabilitySettings get_desktop_observability_settings();
// The build knows the product's own services: a packaged build whose build
// record names their backend. Any other build asks no host of its own
// accord, only those it is given.
bool has_product_services();
// Empty addresses in a build without the product's services given no
// broker address.
BrokerSettings get_transcription_broker_settings();
// The build has a transcription broker address.
bool has_transcription_broker();
// The build has a policy service address, so updates can be checked.
bool has_update_service();
// Throws RuntimeConfigError when the backend configuration is half set, or
// missing from a build with the product's services; any other build
// without one gets an empty policy_url (no service).
SignedPolicySettings get_signed_policy_settings();

// ---- test seams (reset with pv::cache_registry::reset_all) ----

struct RuntimeOverrides {
  std::optional<bool> packaged_marker;
  // Outer optional: override present; inner: the build has a record at all.
  std::optional<std::optional<Json>> build_record;
  std::optional<QString> entry_path;
  std::optional<QString> executable_path;
  std::optional<QString> project_root;
};
void set_overrides_for_testing(const RuntimeOverrides& overrides);

}  // namespace pv::runtime_settings
