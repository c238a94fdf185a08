#include "core/common/own_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>

#include "core/common/failure_report.h"
#include "core/common/posix_file.h"

namespace pv::own_names {
namespace {

enum class Found { NOTHING, USABLE, OTHER };

// What lies at path: nothing, an entry of the wanted kind we may use, or
// something else. access() answers for root too, who may open mode 000.
Found found_at(const QString& path, bool folder) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (::lstat(native.constData(), &st) != 0) return errno == ENOENT ? Found::NOTHING : Found::OTHER;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Found::OTHER;
  const int wanted = folder ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
  if (::access(native.constData(), wanted) != 0 && errno == EACCES) return Found::OTHER;
  return Found::USABLE;
}

// What clear_planted keeps (a file we may not open, anything at a folder's
// name) moved aside the same way, and reported as it reports.
bool move_aside(const QString& path) {
  Json fields{{"path", path.toStdString()}};
  try {
    fields["set_aside_to"] = posix_file::set_aside_planted(path).toStdString();
  } catch (const std::system_error& e) {
    fields["errno"] = e.code().value();
    failure_report::report("own_file", "own_file.set_aside_failed", "OWN_FILE_PLANTED", &e, fields);
    return false;
  }
  failure_report::report("own_file", "own_file.set_aside", "OWN_FILE_PLANTED", nullptr, fields);
  return true;
}

bool free_name(const QString& path, bool folder) {
  const Found found = found_at(path, folder);
  if (found != Found::OTHER) return true;
  // Anything but a regular file at a file's name: the shared road.
  struct stat st {};
  if (!folder && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
    return posix_file::clear_planted(path);
  return move_aside(path) && found_at(path, folder) == Found::NOTHING;
}

}  // namespace

bool free_file_name(const QString& path) { return free_name(path, /*folder=*/false); }

void free_database_names(const QString& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) free_file_name(path + QLatin1String(suffix));
}

bool free_folder_name(const QString& path) { return free_name(path, /*folder=*/true); }

bool free_socket_name(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  return move_aside(path);
}

}  // namespace pv::own_names
