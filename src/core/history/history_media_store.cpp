/*
 * Keeps one private folder with the WAV recordings of history items, named after the item and
 * addressed by bare file name. Names coming in pass _safe_filename and resolve before they are
 * used as paths, and a new recording is measured, copied under a temporary name and then renamed
 * into place. Files without an item are deleted or moved to subfolders, from which parked ones can
 * return and held ones expire. The object stores only the root path, so the folder itself is the
 * state that the methods share.
 */
#include "core/history/history_media_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/own_names.h"
#include "core/common/text_utils.h"
#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "core/history/history_text.h"
#include "core/history/sqlite_storage.h"
#include "platform/file_system.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

constexpr qint64 COPY_CHUNK_BYTES = 1048576;
constexpr const char* UNSALVAGED_FOLDER = "salvage-pending";
// expire_held cuts this prefix off to read the time stamp behind it, and held_dirs searches by it.
// Folders made under another prefix would no longer be found or expire.
constexpr const char* HELD_PREFIX = "held-";

fs::path fs_path(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

// Takes the error number as an argument, so that building the message cannot disturb errno. The
// message names the file without its folder.
[[noreturn]] void file_error(const char* code, const QString& path, int err) {
  throw HistoryFileError(
      code, std::string(code) + ": " + QFileInfo(path).fileName().toStdString() + ": " + std::strerror(err),
      Json{{"errno", err}});
}

}  // namespace

HistoryMediaStore::HistoryMediaStore(const QString& root_dir)
    : _root_dir(QDir::cleanPath(QFileInfo(root_dir).absoluteFilePath())) {
  // What lies at the folder's name instead (a file, a FIFO, a link) is set
  // aside, so that the history keeps its recordings.
  own_names::free_folder_name(_root_dir);
  try {
    // The folder must exist before the listing below. That listing is best effort: an error ends
    // the loop without a throw, and the store stays usable.
    file_system::make_private_folder(_root_dir);
  } catch (const std::system_error& e) {
    throw HistoryFileError("media_folder_unavailable", std::string("cannot create the media folder: ") + e.what(),
                           Json{{"errno", e.code().value()}});
  }
  // Recordings stored before they were kept private.
  std::error_code ec;
  for (fs::directory_iterator it(fs_path(_root_dir), ec), end; !ec && it != end; it.increment(ec))
    file_system::make_private_file(QFile::decodeName(it->path().c_str()));
}

QString HistoryMediaStore::default_root(const QString& database_path) {
  const QString absolute = QDir::cleanPath(QFileInfo(database_path).absoluteFilePath());
  const qsizetype slash = absolute.lastIndexOf('/');
  const QString name = absolute.mid(slash + 1);
  // The extension starts at the last dot, unless only dots precede it.
  const qsizetype dot = name.lastIndexOf('.');
  // Looks for a character other than a dot before the last dot. "history.db" gives
  // "history-media", while ".history" has no extension and gives ".history-media".
  bool has_extension = false;
  for (qsizetype i = 0; i < dot && !has_extension; ++i) has_extension = name[i] != '.';
  const QString stem = has_extension ? name.left(dot) : name;
  return absolute.left(slash + 1) + stem + "-media";
}

// An empty result means refused. Separators are refused rather than cut off, so a path never turns
// into the name of some other recording. The extension test ignores case, but the name keeps its
// spelling.
QString HistoryMediaStore::_safe_filename(const QString& filename) {
  const QString name = text_utils::trimmed(filename);
  if (name.isEmpty()) return {};
  if (name.contains('/') || name.contains('\\')) return {};
  if (name.size() >= 2 && name[1] == ':') return {};  // a drive prefix such as "C:"
  if (!name.toLower().endsWith(QLatin1String(".wav"))) return {};
  return name;
}

// Keeps letters and digits only, reading surrogate pairs as one character so that letters outside
// the basic plane survive whole. An identifier with nothing left gets a random name, which differs
// on each call.
QString HistoryMediaStore::_safe_identifier(const QString& item_id) {
  QString safe;
  for (qsizetype i = 0; i < item_id.size();) {
    const qsizetype begin = i;
    const QChar c = item_id.at(i++);
    char32_t cp = c.unicode();
    if (c.isHighSurrogate() && i < item_id.size() && item_id.at(i).isLowSurrogate())
      cp = QChar::surrogateToUcs4(c, item_id.at(i++));
    if (text_utils::is_alnum(cp)) safe += item_id.mid(begin, i - begin);
  }
  if (safe.isEmpty()) return history::new_uuid_hex();
  if (safe == item_id) return safe;
  // Dropped characters would let "a-b" and "ab" share one file.
  return safe + "-" + digest::sha256_hex(item_id.toUtf8()).left(8);
}

QString HistoryMediaStore::resolve(const QString& filename) const {
  const QString name = _safe_filename(filename);
  if (name.isEmpty()) return {};
  const QString candidate = QDir::cleanPath(_root_dir + '/' + name);
  // A second barrier behind the name test: the cleaned path must lie directly in the root folder.
  // Whether the file exists is not looked at.
  if (QFileInfo(candidate).absolutePath() != _root_dir) return {};
  return candidate;
}

HistoryMediaStore::Saved HistoryMediaStore::save_path(const QString& item_id, const QString& wav_path) const {
  const QString source = QFileInfo(wav_path).absoluteFilePath();
  // Measuring comes first, so a file that is not a valid recording throws before anything is
  // written to the media folder.
  const history_media::WaveformBars bars = history_media::inspect_history_wav_path(source);
  const QString filename = _safe_identifier(item_id) + ".wav";
  const QString target = resolve(filename);
  // The temporary file lies in the same folder because rename replaces in one step only within a
  // file system. After a crash, cleanup_orphans knows it by the ".wav.tmp-" in its name.
  const QString temporary = target + ".tmp-" + history::new_uuid_hex();
  const QByteArray temporary_name = QFile::encodeName(temporary);
  try {
    // The content is synced before the rename and the folder after it. Without the first sync, a
    // power loss could leave the final name on an incomplete file.
    history_media::copy_file_in_blocks(source, temporary, COPY_CHUNK_BYTES, /*sync=*/true, {}, "media_copy_failed",
                                       0600);
    if (::rename(temporary_name.constData(), QFile::encodeName(target).constData()) != 0)
      file_error("media_copy_failed", target, errno);
    atomic_file::sync_directory(_root_dir);
  } catch (...) {
    ::unlink(temporary_name.constData());
    throw;
  }
  return Saved{filename, bars.duration_seconds, bars.bars};
}

bool HistoryMediaStore::delete_file(const QString& filename) const {
  const QString path = resolve(filename);
  if (path.isEmpty()) return false;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is refused and not followed. A missing
  // file gives false as well.
  if (!fs::is_regular_file(fs::symlink_status(fs_path(path), ec))) return false;
  return ::unlink(QFile::encodeName(path).constData()) == 0;
}

QString HistoryMediaStore::set_aside(const QStringList& keep) const {
  file_system::SetAsideOptions options;
  options.first_counter = 1;
  QString target;
  try {
    // Order matters: the whole folder moves away, an empty one takes its place, and only then can
    // take_back bring the kept recordings home, since resolve points into the new folder. The
    // caller receives the path of the old one.
    target = file_system::set_aside(_root_dir, "corrupt-" + sqlite_storage::local_file_timestamp(), options);
  } catch (const std::system_error& e) {
    throw HistoryFileError("media_set_aside_failed", e.code().message(), Json{{"errno", e.code().value()}});
  }
  try {
    file_system::make_private_folder(_root_dir);
  } catch (const std::system_error& e) {
    throw HistoryFileError("media_folder_unavailable", e.what(), Json{{"errno", e.code().value()}});
  }
  take_back(target, keep);
  return target;
}

// Moves file by file and goes on after a failure, so one lost recording does not cost the others.
// Names that _safe_filename refuses are passed over.
void HistoryMediaStore::take_back(const QString& aside, const QStringList& names) const {
  for (const QString& name : names) {
    const QString safe = _safe_filename(name);
    if (safe.isEmpty()) continue;
    try {
      file_system::move_without_replacing(QDir(aside).filePath(safe), resolve(safe));
    } catch (const std::system_error&) {
      // Missing in the old folder too: the item stays without its recording.
    }
  }
}

QString HistoryMediaStore::unsalvaged_dir() const { return _root_dir + '/' + UNSALVAGED_FOLDER; }

void HistoryMediaStore::park_unsalvaged(const QStringList& keep) const {
  const QSet<QString> kept(keep.begin(), keep.end());
  const QString folder = unsalvaged_dir();
  own_names::free_folder_name(folder);
  try {
    file_system::make_private_folder(folder);
  } catch (const std::system_error& e) {
    throw HistoryFileError("media_folder_unavailable", e.what(), Json{{"errno", e.code().value()}});
  }
  std::error_code ec;
  for (fs::directory_iterator it(fs_path(_root_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // Both tests are needed, as is_regular_file follows links. Subfolders, including the parking
    // folder itself, are skipped here too.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const QString name = QFile::decodeName(it->path().filename().c_str());
    if (!name.toLower().endsWith(QLatin1String(".wav")) || kept.contains(name)) continue;
    try {
      file_system::move_without_replacing(_root_dir + '/' + name, folder + '/' + name);
    } catch (const std::system_error&) {
      // Already parked under that name: this one stays where it is.
    }
  }
  // A move changes two folders, so both are synced, the one that received the files first.
  atomic_file::sync_directory(folder);
  atomic_file::sync_directory(_root_dir);
}

void HistoryMediaStore::unpark_unsalvaged() const {
  const QDir folder(unsalvaged_dir());
  if (!QFileInfo(folder.path()).isDir() || QFileInfo(folder.path()).isSymLink()) return;
  // Hidden names are listed too, or a recording whose name starts with a dot would stay behind.
  // Files without the .wav extension are not taken back.
  take_back(folder.path(), folder.entryList(QDir::Files | QDir::Hidden | QDir::System));
  // rmdir removes only an empty folder, so whatever could not return is kept together with the
  // folder.
  if (!QDir(_root_dir).rmdir(UNSALVAGED_FOLDER)) {
    // A name already taken in the folder kept its file there.
  }
}

int HistoryMediaStore::cleanup_orphans(const QStringList& referenced_filenames, bool hold) const {
  QSet<QString> referenced;
  for (const QString& name : referenced_filenames) {
    const QString safe = _safe_filename(name);
    // The listed names are normalised as in resolve, so surrounding blanks do not turn a recording
    // in use into an orphan. The comparison with the disk is case-sensitive.
    if (!safe.isEmpty()) referenced.insert(safe);
  }
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator entries(fs_path(_root_dir), ec);
  if (ec) throw HistoryFileError("media_folder_unlistable", ec.message(), Json{{"errno", ec.value()}});
  QString held;
  int count = 0;
  for (const fs::directory_entry& entry : entries) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const QString name = QFile::decodeName(entry.path().filename().c_str());
    const QString lower = name.toLower();
    const bool orphan = lower.endsWith(QLatin1String(".wav")) && !referenced.contains(name);
    const bool leftover = lower.contains(QLatin1String(".wav.tmp-"));
    if (!orphan && !leftover) continue;
    const auto modified = fs::last_write_time(entry.path(), entry_ec);
    // Files younger than a day (86400 seconds) stay. This covers a copy still being written by
    // save_path and a recording whose item is not yet among the referenced names.
    if (entry_ec || now - modified < std::chrono::seconds(history_media::STALE_HISTORY_TEMP_SECONDS)) continue;
    if (orphan && hold) {
      // The folder is made for the first orphan only, so a sweep with nothing to hold leaves no
      // empty folder. All orphans of one call share it.
      if (held.isEmpty()) {
        held = _root_dir + '/' + HELD_PREFIX + sqlite_storage::local_file_timestamp();
        try {
          file_system::make_private_folder(held);
        } catch (const std::system_error& e) {
          throw HistoryFileError("media_folder_unavailable", e.what(), Json{{"errno", e.code().value()}});
        }
      }
      try {
        file_system::move_without_replacing(_root_dir + '/' + name, held + '/' + name);
        ++count;
      } catch (const std::system_error&) {
        // Held already under that name: this one stays where it is.
      }
    } else if (orphan) {
      if (delete_file(name)) ++count;
    } else if (fs::remove(entry.path(), entry_ec) && !entry_ec) {
      ++count;
    }
  }
  if (!held.isEmpty()) {
    atomic_file::sync_directory(held);
    atomic_file::sync_directory(_root_dir);
  }
  // Held files count like deleted ones; files that could not be moved or removed do not.
  return count;
}

QStringList HistoryMediaStore::held_dirs() const {
  QStringList found;
  // Sorting by name puts the folders in order of their time stamps, oldest first. Links are left
  // out, so expire_held does not delete through one.
  for (const QString& name :
       QDir(_root_dir).entryList({QString::fromLatin1(HELD_PREFIX) + '*'}, QDir::Dirs | QDir::NoSymLinks, QDir::Name))
    found << _root_dir + '/' + name;
  return found;
}

void HistoryMediaStore::expire_held(int hold_days) const {
  const QDateTime cutoff = QDateTime::currentDateTime().addDays(-hold_days);
  for (const QString& folder : held_dirs()) {
    // The name says when the folder was made; one that does not say is kept.
    const QString stamp = QFileInfo(folder).fileName().mid(static_cast<qsizetype>(std::strlen(HELD_PREFIX)));
    // The first 15 characters are eight date digits, a hyphen and six time digits; anything after
    // them is ignored. The stamp is read as local time, like the cutoff.
    const QDateTime made = QDateTime::fromString(stamp.left(15), QStringLiteral("yyyyMMdd-HHmmss"));
    if (made.isValid() && made < cutoff) QDir(folder).removeRecursively();
  }
}

}  // namespace pv
