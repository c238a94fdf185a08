#include "core/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/common/error.h"
#include "core/common/posix_file.h"
#include "platform/file_system.h"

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

constexpr char NAMED_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int NAMED_RANDOM_CHARS = 8;

using StepHook = std::function<void(const char*, const QString&)>;

std::mutex& step_hook_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const StepHook>& step_hook() {
  static std::shared_ptr<const StepHook> hook;
  return hook;
}

void note_step(const char* step, const QByteArray& path) {
  std::shared_ptr<const StepHook> hook;
  {
    std::lock_guard lock(step_hook_lock());
    hook = step_hook();
  }
  if (hook) (*hook)(step, QFile::decodeName(path));
}

int create_default_temp(const QFileInfo& info, QByteArray& tmp_path) {
  tmp_path = QFile::encodeName(info.absoluteFilePath()) + ".XXXXXX.tmp";
  return ::mkstemps(tmp_path.data(), 4);
}

// Exclusive creation under a caller-chosen name; a name already taken is
// never reused, another random part is drawn.
int create_named_temp(const QString& dir, const QString& prefix, const QString& suffix, QByteArray& tmp_path) {
  constexpr int ATTEMPTS = 10000;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    QString random;
    for (int i = 0; i < NAMED_RANDOM_CHARS; ++i)
      random += QLatin1Char(NAMED_ALPHABET[QRandomGenerator::global()->bounded(int(sizeof NAMED_ALPHABET - 1))]);
    tmp_path = QFile::encodeName(dir + QLatin1Char('/') + prefix + random + suffix);
    const int fd = ::open(tmp_path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

mode_t default_mode() { return 0666 & ~file_system::process_umask(); }

// The names this writer gives its temporary files for target under options.
QRegularExpression temporary_pattern(const QFileInfo& target, const WriteOptions& options) {
  if (options.temp_prefix.isEmpty())
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(target.fileName()) +
                              QStringLiteral("\\.[A-Za-z0-9]{6}\\.tmp$"));
  return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(options.temp_prefix) +
                            QStringLiteral("[a-z0-9_]{%1}").arg(NAMED_RANDOM_CHARS) +
                            QRegularExpression::escape(options.temp_suffix) + QStringLiteral("$"));
}

}  // namespace

bool sync_directory(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) note_step("sync-folder", QFile::encodeName(dir));
  return ok;
}

void write_atomic(const QString& path, const QByteArray& data, bool create_parent, std::optional<mode_t> mode) {
  WriteOptions options;
  options.create_parent = create_parent;
  options.mode = mode;
  write_atomic(path, data, options);
}

namespace {

// Where a write of path with options lands.
QString written_path(const QString& path, const WriteOptions& options) {
  if (!options.through_own_link) return path;
  return posix_file::own_link_target(path).value_or(path);
}

}  // namespace

void write_atomic(const QString& path, const QByteArray& data, const WriteOptions& options) {
  const QFileInfo info(written_path(path, options));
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
  note_step("fsync", tmp_path);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_path.constData());
    fail(path, "close", err);
  }
  note_step("close", tmp_path);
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
  note_step("rename", QFile::encodeName(info.absoluteFilePath()));
  sync_directory(dir);
}

int remove_stale_temporaries(const QString& target, const WriteOptions& options) {
  const QFileInfo info(written_path(target, options));
  const QRegularExpression pattern = temporary_pattern(info, options);
  const QDir dir(info.absolutePath());
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!pattern.match(name).hasMatch()) continue;
    const QByteArray native = QFile::encodeName(dir.filePath(name));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < STALE_TEMPORARY_SECONDS) continue;
    if (::unlink(native.constData()) == 0) ++removed;
  }
  return removed;
}

void sync_and_close(int fd, const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw posix_file::os_error(err, path);
  }
  note_step("fsync", native);
  if (::close(fd) != 0) throw posix_file::os_error(errno, path);
  note_step("close", native);
}

void rename_into_place(const QString& from, const QString& to) {
  const QByteArray target = QFile::encodeName(QFileInfo(to).absoluteFilePath());
  if (::rename(QFile::encodeName(from).constData(), target.constData()) != 0) throw posix_file::os_error(errno, from);
  note_step("rename", target);
  sync_directory(QFileInfo(to).absolutePath());
}

void set_step_hook_for_testing(std::function<void(const char* step, const QString& path)> hook) {
  std::lock_guard lock(step_hook_lock());
  step_hook() = hook ? std::make_shared<const StepHook>(std::move(hook)) : nullptr;
}

}  // namespace pv::atomic_file
