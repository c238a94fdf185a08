// Where the settings store keeps its files.
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>

#include "core/common/error.h"
#include "core/settings/auth_storage.h"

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

void ensure_parent_dir(const QString& path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty()) return;
  const qsizetype cut = trimmed.lastIndexOf(u'/');
  if (cut < 0) return;  // a bare file name has no folder part
  const QString folder = cut == 0 ? QStringLiteral("/") : trimmed.left(cut);
  if (QFileInfo(folder).isDir()) return;
  if (!QDir().mkpath(folder)) {
    Json attrs = Json::object();
    attrs["errno"] = errno ? errno : EACCES;
    throw Error("mkdir_failed", "Could not create folder " + QFileInfo(folder).fileName().toStdString(), attrs);
  }
}

}  // namespace pv::auth_storage
