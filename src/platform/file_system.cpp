#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

namespace pv::file_system {
namespace {

constexpr int MAX_SET_ASIDE_ATTEMPTS = 1000;

// umask() can only be read by setting it; doing so while other threads
// create files would leave those open to everyone, so it happens once here.
mode_t read_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(line + 6, &end, 8);
      std::fclose(status);
      if (end != line + 6) return static_cast<mode_t>(mask & 0777);
      status = nullptr;
      break;
    }
    if (status) std::fclose(status);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Reads the umask during static initialisation, before any thread exists.
[[maybe_unused]] const mode_t STARTUP_UMASK = process_umask();

bool lexists(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 || errno != ENOENT;
}

// rename(2) that never replaces: 0, or the errno (EEXIST when `to` is taken).
int move_no_replace(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE: check first, the best it allows.
  if (lexists(to)) return EEXIST;
  return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

}  // namespace

mode_t process_umask() {
  static const mode_t mask = read_umask();
  return mask;
}

QString set_aside(const QString& path, const QString& tag, const SetAsideOptions& options) {
  const QByteArray from = QFile::encodeName(path);
  std::vector<QByteArray> companions;
  for (const QString& suffix : options.companions) {
    const QByteArray name = QFile::encodeName(path + suffix);
    if (lexists(name)) companions.push_back(QFile::encodeName(suffix));
  }
  const QString stem = path + QLatin1Char('.') + tag;
  for (int attempt = 0; attempt < MAX_SET_ASIDE_ATTEMPTS; ++attempt) {
    const QString target =
        attempt == 0 ? stem : stem + QLatin1Char('-') + QString::number(options.first_counter + attempt - 1);
    const QByteArray to = QFile::encodeName(target);
    bool companion_taken = false;
    for (const QByteArray& suffix : companions) companion_taken = companion_taken || lexists(to + suffix);
    if (companion_taken) continue;
    if (const int err = move_no_replace(from, to)) {
      if (err == EEXIST) continue;
      throw std::system_error(err, std::generic_category(), "set aside " + path.toStdString());
    }
    // The siblings follow under the same name; one that lost a race for its
    // name brings the others back so the set stays together.
    std::vector<const QByteArray*> moved;
    int failure = 0;
    for (const QByteArray& suffix : companions) {
      failure = move_no_replace(from + suffix, to + suffix);
      if (failure == ENOENT) {  // gone meanwhile: nothing to keep
        failure = 0;
        continue;
      }
      if (failure) break;
      moved.push_back(&suffix);
    }
    if (!failure) return target;
    for (const QByteArray* suffix : moved) move_no_replace(to + *suffix, from + *suffix);
    move_no_replace(to, from);
    if (failure != EEXIST) throw std::system_error(failure, std::generic_category(), "set aside " + path.toStdString());
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name to set aside " + path.toStdString());
}

void move_without_replacing(const QString& from, const QString& to) {
  if (const int err = move_no_replace(QFile::encodeName(from), QFile::encodeName(to)))
    throw std::system_error(err, std::generic_category(), "move " + from.toStdString() + " to " + to.toStdString());
}

namespace {

// fchmod/chmod to the private mode when the entry is ours and open to others.
void tighten(const struct stat& st, mode_t private_mode, const std::function<int(mode_t)>& change) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  change(private_mode);
}

}  // namespace

void make_private_folder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  std::vector<QByteArray> missing;
  for (QByteArray p = native; !p.isEmpty() && p != "/";) {
    struct stat st {};
    if (::stat(p.constData(), &st) == 0) break;
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot reach " + p.toStdString());
    missing.push_back(p);
    const qsizetype slash = p.lastIndexOf('/');
    if (slash <= 0) break;
    p.truncate(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->constData(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + it->toStdString());
  struct stat st {};
  if (::stat(native.constData(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot reach " + native.toStdString());
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), native.toStdString());
  if ((st.st_mode & S_ISVTX) == 0)
    tighten(st, 0700, [&](mode_t mode) { return ::chmod(native.constData(), mode); });
}

void make_private_file(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  tighten(st, 0600, [&](mode_t mode) { return ::chmod(native.constData(), mode); });
}

void create_private_file(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // Only a file that was missing gets a descriptor: closing one on a file
  // that is open elsewhere in the process drops all its POSIX locks there.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) tighten(st, 0600, [&](mode_t mode) { return ::fchmod(fd, mode); });
    ::close(fd);
    return;
  }
  if (errno == EEXIST) make_private_file(path);
}

}  // namespace pv::file_system
