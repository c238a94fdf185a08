/*
 * Judges what lies at a store's name with lstat, so a link counts as a link, and moves aside what
 * cannot serve. The file and folder calls share free_name, which sorts the entry with found_at and
 * passes a misfit to posix_file::clear_planted or move_aside; the socket call moves folders only.
 * A second part keeps a list of such moves as a JSON array in a file: keep_untold merges new moves
 * into it, and take_kept_untold reads it and then deletes it.
 */
#include "core/common/own_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/failure_report.h"
#include "core/common/json_writer.h"

namespace pv::own_names {
namespace {

enum class Found { NOTHING, USABLE, OTHER };

// The kept list's bound: a notice names the first only.
constexpr std::int64_t UNTOLD_MAX_BYTES = 256 * 1024;
constexpr size_t UNTOLD_MAX_MOVES = 200;

// A file that cannot be read or is no array gives an empty list; a malformed item is skipped
// alone.
std::vector<posix_file::SetAside> read_untold(const QString& path) {
  std::vector<posix_file::SetAside> moves;
  const std::optional<QByteArray> stored = posix_file::read_own(path, UNTOLD_MAX_BYTES).data;
  if (!stored) return moves;
  const std::optional<Json> parsed = json::try_parse(stored->toStdString());
  if (!parsed || !parsed->is_array()) return moves;
  for (const Json& item : *parsed) {
    // value() yields null for a missing key, so both keys are known to exist when item[...] reads
    // them; on a const object a missing key there is undefined.
    if (!item.is_object() || !item.value("path", Json()).is_string() || !item.value("set_aside_to", Json()).is_string())
      continue;
    moves.push_back({QString::fromStdString(item["path"].get<std::string>()),
                     QString::fromStdString(item["set_aside_to"].get<std::string>())});
  }
  return moves;
}

// What lies at path: nothing, an entry of the wanted kind we may use, or
// something else. access() answers for root too, who may open mode 000.
Found found_at(const QString& path, bool folder) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (::lstat(native.constData(), &st) != 0) return errno == ENOENT ? Found::NOTHING : Found::OTHER;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Found::OTHER;
  const int wanted = folder ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
  // Just EACCES condemns the entry; a read-only file system (EROFS) leaves it USABLE.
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
  // clear_planted leaves a regular file where it is, so a file without access, and whatever
  // misfits a folder's name, is moved here. The second look catches an entry that took the name
  // meanwhile.
  return move_aside(path) && found_at(path, folder) == Found::NOTHING;
}

}  // namespace

bool free_file_name(const QString& path, bool keep_own_link) {
  // Asked first, because found_at calls every link OTHER.
  if (keep_own_link && posix_file::own_link_target(path)) return true;
  return free_name(path, /*folder=*/false);
}

void free_database_names(const QString& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) free_file_name(path + QLatin1String(suffix));
}

bool free_folder_name(const QString& path) { return free_name(path, /*folder=*/true); }

bool free_socket_name(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  return move_aside(path);
}

void keep_untold(const QString& path, const std::vector<posix_file::SetAside>& moves) {
  if (moves.empty()) return;
  std::vector<posix_file::SetAside> kept = read_untold(path);
  kept.insert(kept.end(), moves.begin(), moves.end());
  // Drops the middle, keeping the first move and the last 199: of 205, indexes 1 to 5 go.
  if (kept.size() > UNTOLD_MAX_MOVES) kept.erase(kept.begin() + 1, kept.end() - (UNTOLD_MAX_MOVES - 1));
  Json list = Json::array();
  for (const posix_file::SetAside& m : kept) list.push_back(Json{{"path", m.path}, {"set_aside_to", m.set_aside_to}});
  try {
    atomic_file::write_atomic(path, json_writer::dump_bytes(list), /*create_parent=*/true, 0600);
  } catch (const std::exception& e) {
    failure_report::report("own_file", "untold_set_aside.keep_failed", "OWN_FILE_UNTOLD_KEEP_FAILED", &e,
                           Json{{"moves", kept.size()}});
  }
}

std::vector<posix_file::SetAside> take_kept_untold(const QString& path) {
  if (!posix_file::lexists(path)) return {};
  std::vector<posix_file::SetAside> kept = read_untold(path);
  // Removed even when nothing could be read from it.
  QFile::remove(path);
  return kept;
}

}  // namespace pv::own_names
