/*
 * Finds the product version once and keeps it for the rest of the process. APP_VERSION calls
 * settle, which on first use gathers the sources, reads the version from the embedded record or
 * the release file, and stores it under a lock. Later calls return the stored text, and a failed
 * read stores nothing.
 */
#include "main/app_version.h"

#include <QDir>
#include <QFile>
#include <mutex>

#include "core/config/embedded_runtime_config.h"
#include "core/config/runtime_settings.h"

namespace pv::app_version {
namespace {

// Empty until settled. As a function-local static it is built on first use, so callers do not
// depend on static initialization order.
std::optional<QString>& settled_version() {
  static std::optional<QString> version;
  return version;
}

std::mutex& settle_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Sources process_sources() {
  Sources sources;
  sources.packaged = runtime_settings::is_packaged_runtime(QString());
  sources.embedded_record = embedded_runtime_config::EMBEDDED_RUNTIME_CONFIG();
  sources.project_root = runtime_settings::_project_root();
  return sources;
}

QString read_version(const Sources& sources) {
  Json value;
  if (sources.packaged) {
    // The order matters: the optional must hold a value before it is dereferenced, and be an
    // object before its key is looked up.
    if (!sources.embedded_record || !sources.embedded_record->is_object() ||
        !sources.embedded_record->contains("app_version"))
      throw Error("app_version_missing", "The build configuration has no app_version");
    value = sources.embedded_record->at("app_version");
  } else {
    const QString path = QDir(sources.project_root).filePath(QLatin1String(PRODUCT_RELEASE_FILENAME));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      throw Error("product_release_unreadable",
                  "Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    const std::optional<Json> document = json::try_parse(file.readAll().toStdString());
    if (!document || !document->is_object())
      throw Error("product_release_invalid", path.toStdString() + " is not a JSON object");
    if (!document->contains("version")) throw Error("product_release_invalid", path.toStdString() + " has no version");
    value = document->at("version");
  }
  const QString version = runtime_settings::_text(value);
  if (version.isEmpty()) throw Error("app_version_empty", EMPTY_VERSION_MESSAGE);
  return version;
}

void settle() {
  std::lock_guard guard(settle_lock());
  // Checked and filled under the lock, so threads arriving together cause one read. If it throws,
  // the value stays empty and the next call tries again.
  if (!settled_version()) settled_version() = read_version(process_sources());
}

const QString& APP_VERSION() {
  settle();
  // Read without the lock: once set, the value is not changed again, so the reference stays valid.
  return *settled_version();
}

}  // namespace pv::app_version
