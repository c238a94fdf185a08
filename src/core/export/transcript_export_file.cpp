// Storing a finished export: the project's atomic writer with the export's
// own temporary name and the caller's last-moment veto.
#include <QDir>
#include <QFileInfo>
#include <string>

#include "core/common/atomic_file.h"
#include "core/common/error.h"
#include "core/export/transcript_export.h"

namespace pv::transcript_export {
namespace {

constexpr char TEMP_PREFIX[] = ".parlovance-export-";

// Index of the first surrogate that is not half of a pair, or -1.
qsizetype unpaired_surrogate(const QString& text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      return i;
    }
  }
  return -1;
}

}  // namespace

void write_export_file(const QString& destination_path, const QByteArray& content,
                       const std::function<void()>& before_replace) {
  // An empty path names the working folder itself, which the rename then
  // refuses; it is never taken as a file name inside that folder.
  const QString destination = QDir::cleanPath(QDir::current().absoluteFilePath(destination_path));
  atomic_file::WriteOptions options;
  options.create_parent = true;
  options.temp_prefix = QLatin1String(TEMP_PREFIX);
  options.temp_suffix = export_common::file_extension(QFileInfo(destination).fileName());
  options.before_replace = before_replace;
  atomic_file::write_atomic(destination, content, options);
}

void write_export_file(const QString& destination_path, const QString& content,
                       const std::function<void()>& before_replace) {
  // Qt's encoder would quietly write U+FFFD for an unpaired surrogate.
  if (const qsizetype at = unpaired_surrogate(content); at >= 0) {
    throw Error("encoding_error",
                "The export text cannot be stored as UTF-8: unpaired surrogate at " + std::to_string(at));
  }
  write_export_file(destination_path, content.toUtf8(), before_replace);
}

}  // namespace pv::transcript_export
