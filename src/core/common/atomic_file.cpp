#include "core/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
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
              std::string("Could not write ") + QFileInfo(path).fileName().toStdString() + " (" +
                  step + "): " + std::strerror(err),
              attrs);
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

void write_atomic(const QString& path, const QByteArray& data, bool create_parent,
                  std::optional<mode_t> mode) {
  const QFileInfo info(path);
  const QString dir = info.absolutePath();
  if (create_parent && !QDir().mkpath(dir)) fail(path, "mkdir", errno ? errno : EACCES);

  QByteArray tmpl = QFile::encodeName(info.absoluteFilePath()) + ".XXXXXX.tmp";
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) fail(path, "create", errno);
  const QByteArray tmp_path = tmpl;
  auto cleanup = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(tmp_path.constData());
    fail(path, step, err);
  };
  if (::fchmod(fd, mode.value_or(default_mode())) != 0) cleanup("chmod", errno);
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
  if (::rename(tmp_path.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
    const int err = errno;
    ::unlink(tmp_path.constData());
    fail(path, "rename", err);
  }
  sync_directory(dir);
}

}  // namespace pv::atomic_file
