#include "core/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>

#include "core/common/error.h"

namespace pv::atomic_file {
namespace {

[[noreturn]] void fail(const QString& path, const char* step, int err) {
  Json attrs = Json::object();
  attrs["errno"] = err;
  attrs["step"] = step;
  throw Error("atomic_write_failed",
              std::string("Could not write ") + QFileInfo(path).fileName().toStdString() + " (" + step +
                  "): " + std::strerror(err),
              attrs);
}

int create_default_temp(const QFileInfo& info, QByteArray& tmp_path) {
  tmp_path = QFile::encodeName(info.absoluteFilePath()) + ".XXXXXX.tmp";
  return ::mkstemps(tmp_path.data(), 4);
}

// Exclusive creation under a caller-chosen name; a name already taken is
// never reused, another random part is drawn.
int create_named_temp(const QString& dir, const QString& prefix, const QString& suffix, QByteArray& tmp_path) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  constexpr int ATTEMPTS = 10000;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    QString random;
    for (int i = 0; i < 8; ++i)
      random += QLatin1Char(ALPHABET[QRandomGenerator::global()->bounded(int(sizeof ALPHABET - 1))]);
    tmp_path = QFile::encodeName(dir + QLatin1Char('/') + prefix + random + suffix);
    const int fd = ::open(tmp_path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

mode_t default_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool sync_directory(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void write_atomic(const QString& path, const QByteArray& data, bool create_parent, std::optional<mode_t> mode) {
  WriteOptions options;
  options.create_parent = create_parent;
  options.mode = mode;
  write_atomic(path, data, options);
}

void write_atomic(const QString& path, const QByteArray& data, const WriteOptions& options) {
  const QFileInfo info(path);
  const QString dir = info.absolutePath();
  if (options.create_parent && !QDir().mkpath(dir)) fail(path, "mkdir", errno ? errno : EACCES);

  QByteArray tmp_path;
  const int fd = options.temp_prefix.isEmpty()
                     ? create_default_temp(info, tmp_path)
                     : create_named_temp(dir, options.temp_prefix, options.temp_suffix, tmp_path);
  if (fd < 0) fail(path, "create", errno);
  auto cleanup = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(tmp_path.constData());
    fail(path, step, err);
  };
  if (::fchmod(fd, options.mode.value_or(default_mode())) != 0) cleanup("chmod", errno);
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup("write", errno);
    }
    p += n;
    left -= n;
  }
  if (::fsync(fd) != 0) cleanup("fsync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_path.constData());
    fail(path, "close", err);
  }
  if (options.before_replace) {
    try {
      options.before_replace();
    } catch (...) {
      ::unlink(tmp_path.constData());
      throw;
    }
  }
  if (::rename(tmp_path.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
    const int err = errno;
    ::unlink(tmp_path.constData());
    fail(path, "rename", err);
  }
  sync_directory(dir);
}

}  // namespace pv::atomic_file
