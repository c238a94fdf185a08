#include "core/engine/server_output_log.h"

#include <unistd.h>

#include <cstdio>

#include <QDir>

#include "core/common/posix_file.h"

namespace pv {

ServerOutputLog::ServerOutputLog(const QString& folder, std::int64_t max_bytes)
    : _path(QDir(folder).filePath(QLatin1String(FILENAME))), _max_bytes(std::max<std::int64_t>(max_bytes, 1024)) {
  if (folder.isEmpty() || !QDir().mkpath(folder)) return;
  const QString previous = QDir(folder).filePath(QLatin1String(PREVIOUS_FILENAME));
  try {
    // Only a log of ours becomes the previous one; anything else planted at
    // the name is moved aside, and the new file is made without following
    // a link there.
    posix_file::clear_planted(previous);
    posix_file::clear_planted(_path);
    std::error_code error;
    if (const auto status = posix_file::stat(_path, error, /*follow_links=*/false); status && status->regular())
      std::rename(QFile::encodeName(_path).constData(), QFile::encodeName(previous).constData());
    const int fd = posix_file::create_fresh(_path, 0600);
    if (!_file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) ::close(fd);
  } catch (const std::exception&) {
    // The server runs without its log.
  }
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

// Through the open file only: the name may lead elsewhere by now.
void ServerOutputLog::_keep_newest_half() {
  _file.flush();
  const std::int64_t size = _file.size();
  QByteArray kept;
  if (_file.seek(std::max<std::int64_t>(0, size - _max_bytes / 2))) kept = _file.readAll();
  // From a whole line on.
  if (size > _max_bytes / 2) {
    const qsizetype newline = kept.indexOf('\n');
    kept = newline < 0 ? QByteArray() : kept.mid(newline + 1);
  }
  _size = 0;
  if (!_file.resize(0) || !_file.seek(0)) {
    _file.close();
    return;
  }
  if (_file.write(kept) == kept.size()) _size = kept.size();
}

}  // namespace pv
