#include "core/engine/server_output_log.h"

#include <QDir>

namespace pv {

ServerOutputLog::ServerOutputLog(const QString& folder, std::int64_t max_bytes)
    : _path(QDir(folder).filePath(QLatin1String(FILENAME))), _max_bytes(std::max<std::int64_t>(max_bytes, 1024)) {
  if (folder.isEmpty() || !QDir().mkpath(folder)) return;
  const QString previous = QDir(folder).filePath(QLatin1String(PREVIOUS_FILENAME));
  if (QFile::exists(_path)) {
    QFile::remove(previous);
    QFile::rename(_path, previous);
  }
  _file.setFileName(_path);
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  _file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void ServerOutputLog::append(const QByteArray& line) noexcept {
  try {
    std::lock_guard guard(_lock);
    if (!_file.isOpen()) return;
    const QByteArray bytes = line + '\n';
    if (_size + bytes.size() > _max_bytes) _keep_newest_half();
    if (!_file.isOpen()) return;
    // A full disk loses lines, never the server.
    if (_file.write(bytes) == bytes.size()) _size += bytes.size();
    _file.flush();
  } catch (...) {
  }
}

void ServerOutputLog::_keep_newest_half() {
  _file.close();
  QByteArray kept;
  {
    QFile old(_path);
    if (old.open(QIODevice::ReadOnly)) {
      const std::int64_t size = old.size();
      old.seek(std::max<std::int64_t>(0, size - _max_bytes / 2));
      kept = old.readAll();
      // From a whole line on.
      if (size > _max_bytes / 2) {
        const qsizetype newline = kept.indexOf('\n');
        kept = newline < 0 ? QByteArray() : kept.mid(newline + 1);
      }
    }
  }
  _size = 0;
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  if (_file.write(kept) == kept.size()) _size = kept.size();
}

}  // namespace pv
