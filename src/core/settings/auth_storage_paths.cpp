// Where the settings store keeps its files.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>
#include <cstring>

#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "core/settings/auth_manager.h"
#include "core/settings/auth_storage.h"
#include "platform/file_system.h"

namespace pv::auth_storage {

QString env_suffix(const QString& app_env) {
  if (app_env.isEmpty() || app_env == QLatin1String("prod")) return {};
  static const QRegularExpression unsafe(QStringLiteral("[^a-z0-9_-]+"));
  QString cleaned = app_env.toLower();
  cleaned.replace(unsafe, QStringLiteral("-"));
  while (cleaned.startsWith(u'-')) cleaned.remove(0, 1);
  while (cleaned.endsWith(u'-')) cleaned.chop(1);
  return cleaned.isEmpty() ? QString() : QStringLiteral(".") + cleaned;
}

std::pair<QString, QString> split_extension(const QString& name) {
  qsizetype lead = 0;
  while (lead < name.size() && name.at(lead) == u'.') ++lead;
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot < lead) return {name, QString()};
  return {name.left(dot), name.mid(dot)};
}

QString build_scoped_filename(const QString& filename, const QString& app_env) {
  QString name = filename.trimmed();
  if (name.isEmpty()) name = QStringLiteral("config.json");
  const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  if (cut >= 0) name = name.mid(cut + 1);
  auto [stem, ext] = split_extension(name);
  if (ext.isEmpty()) ext = QStringLiteral(".json");
  const QString suffix = env_suffix(app_env);
  if (!suffix.isEmpty() && !stem.endsWith(suffix)) stem += suffix;
  return stem + ext;
}

QStringList unique_normalized_paths(const QStringList& paths) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& raw : paths) {
    const QString trimmed = raw.trimmed();
    if (trimmed.isEmpty()) continue;
    const QString normalized = QDir::cleanPath(trimmed);
    if (seen.contains(normalized)) continue;
    seen.insert(normalized);
    out.append(normalized);
  }
  return out;
}

bool entry_exists(const QString& path) {
  if (path.isEmpty()) return false;
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  const int err = errno;
  Json attrs = Json::object();
  attrs["errno"] = err;
  throw Error("stat_failed", std::string("Could not look up a store file: ") + std::strerror(err), attrs);
}

void ensure_parent_dir(const QString& path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty()) return;
  const qsizetype cut = trimmed.lastIndexOf(u'/');
  if (cut < 0) return;  // a bare file name has no folder part
  const QString folder = cut == 0 ? QStringLiteral("/") : trimmed.left(cut);
  // The store's files hold the user's keys and choices: the folder is
  // theirs alone (an existing one is tightened).
  try {
    file_system::make_private_folder(folder);
  } catch (const std::system_error& e) {
    Json attrs = Json::object();
    attrs["errno"] = e.code().value();
    throw Error("mkdir_failed", "Could not create folder " + QFileInfo(folder).fileName().toStdString(), attrs);
  }
}

}  // namespace pv::auth_storage

// --- AuthManager: the store's file locations --------------------------------

namespace pv {
namespace {
QString join(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }
}  // namespace

QString AuthManager::_env_suffix() const { return auth_storage::env_suffix(_app_env); }

QString AuthManager::_build_scoped_filename(const QString& filename) const {
  return auth_storage::build_scoped_filename(filename, _app_env);
}

QString AuthManager::_appdata_dir() const { return runtime_settings::get_user_data_dir(false); }

QString AuthManager::_legacy_appdata_dir() const {
  const QString appdata = qEnvironmentVariable("APPDATA").trimmed();
  return appdata.isEmpty() ? QString() : join(appdata, QString::fromLatin1(LEGACY_APPDATA_DIRNAME));
}

QString AuthManager::_resolve_config_path(const QString& config_file) const {
  return join(_appdata_dir(), _build_scoped_filename(config_file));
}

QString AuthManager::_runtime_config_path(const QString& config_file) const {
  return join(runtime_settings::get_runtime_base_dir(), _build_scoped_filename(config_file));
}

QString AuthManager::_config_backup_path(const QString& config_file) const {
  auto [stem, ext] = auth_storage::split_extension(_build_scoped_filename(config_file));
  if (ext.isEmpty()) ext = QStringLiteral(".json");
  return join(_appdata_dir(), stem + QStringLiteral(".backup") + ext);
}

QString AuthManager::get_backup_path() const { return _config_backup_path(_config_file); }

QString AuthManager::_legacy_backup_path() const {
  const QString legacy = _legacy_appdata_dir();
  if (legacy.isEmpty()) return {};
  return join(legacy, QStringLiteral("sysconf") + _env_suffix() + QStringLiteral(".enc"));
}

QStringList AuthManager::_config_candidate_paths() const {
  return auth_storage::unique_normalized_paths(
      {_config_file, get_backup_path(), _runtime_config_path(_config_file), _legacy_backup_path()});
}

bool AuthManager::_has_persisted_config() const {
  for (const QString& candidate : _config_candidate_paths())
    if (QFileInfo::exists(candidate)) return true;
  return false;
}

QString AuthManager::get_secure_state_path() const {
  return join(_appdata_dir(), QStringLiteral("secure_state") + _env_suffix() + QStringLiteral(".bin"));
}

QString AuthManager::_legacy_secure_state_path() const {
  const QString legacy = _legacy_appdata_dir();
  if (legacy.isEmpty()) return {};
  return join(legacy, QStringLiteral("secure_state") + _env_suffix() + QStringLiteral(".bin"));
}

QStringList AuthManager::_secure_state_candidate_paths() const {
  return auth_storage::unique_normalized_paths(
      {get_secure_state_path(), _legacy_secure_state_path(),
       join(runtime_settings::get_runtime_base_dir(), _build_scoped_filename(QStringLiteral("secure_state.bin")))});
}

QString AuthManager::get_ui_preferences_path() const {
  return join(_appdata_dir(), QString::fromLatin1(UI_PREFERENCES_FILENAME));
}

QString AuthManager::_install_preferences_path() const {
  return join(runtime_settings::get_runtime_base_dir(), QString::fromLatin1(INSTALL_PREFERENCES_FILENAME));
}

}  // namespace pv
