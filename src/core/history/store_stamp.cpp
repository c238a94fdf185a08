#include "core/history/store_stamp.h"

#include <sys/stat.h>

#include <QFile>

#include "core/common/atomic_file.h"
#include "core/common/posix_file.h"

namespace pv::store_stamp {
namespace {

constexpr std::int64_t STAMP_MAX_BYTES = 4096;

QString stamp_path(const QString& db_path) { return db_path + QStringLiteral(".clean-close"); }

QByteArray stat_line(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  const auto ns = [](const timespec& t) {
    return QByteArray::number(static_cast<qint64>(t.tv_sec)) + '.' + QByteArray::number(static_cast<qint64>(t.tv_nsec));
  };
  // The change time moves with every write and attribute change, and no
  // program can set it back.
  return QByteArray::number(static_cast<quint64>(st.st_dev)) + ' ' + QByteArray::number(static_cast<quint64>(st.st_ino)) +
         ' ' + QByteArray::number(static_cast<qint64>(st.st_size)) + ' ' + ns(st.st_mtim) + ' ' + ns(st.st_ctim);
}

}  // namespace

QByteArray file_state(const QString& db_path) {
  const QByteArray main = stat_line(db_path);
  if (main.isEmpty()) return {};
  const QByteArray wal = stat_line(db_path + QStringLiteral("-wal"));
  return main + (wal.isEmpty() ? QByteArray(" no-wal") : " wal " + wal);
}

Proof take(const QString& db_path) {
  // A stamp is one line; whatever else sits at its name vouches for nothing.
  const posix_file::OwnRead stamp = posix_file::read_own(stamp_path(db_path), STAMP_MAX_BYTES);
  if (stamp.missing) return Proof::NO_STAMP;
  if (!stamp.data) return Proof::CHANGED;
  const QByteArray recorded = stamp.data->trimmed();
  const QByteArray now = file_state(db_path);
  // A stamp that cannot be removed could vouch for a later state by chance
  // only if the file came back to this exact one, which its change time forbids.
  QFile::remove(stamp_path(db_path));
  return !now.isEmpty() && now == recorded ? Proof::UNCHANGED : Proof::CHANGED;
}

bool record(const QString& db_path, const QByteArray& expected) {
  const QByteArray state = file_state(db_path);
  if (state.isEmpty() || state != expected || !state.endsWith(" no-wal")) return false;
  try {
    atomic_file::write_atomic(stamp_path(db_path), state + '\n', false, 0600);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace pv::store_stamp
