/*
 * Maintains two files through which one run tells the next what it left behind: a JSON record of
 * the started server process and, beside it, a marker for a verified shutdown. The record is
 * written once a process has an identifier, read back as a plain JSON object, and deleted either
 * outright or only if it does not name a different process. The marker is written only while
 * `_cleanup_baseline_verified` is set, and cleanup withdraws it at the next start. File failures
 * here are logged rather than thrown. The last two methods test the server's port and reserve
 * another when it cannot be used.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/engine/whisper_server_owner.h"
#include "core/engine/whisper_server_process.h"
#include "core/engine/whisper_server_supervisor.h"
#include "platform/file_system.h"
#include "platform/proc_query.h"

namespace pv {

using audio_engine_server::error_text;

namespace {

constexpr std::int64_t LOCK_RECORD_MAX_BYTES = 64 * 1024;

// "2025-01-31T14:05:09+0100": local time with a numeric offset.
QString local_timestamp() {
  const QDateTime now = QDateTime::currentDateTime();
  const int offset = now.offsetFromUtc();
  // The sign is dropped before dividing and put back as one character. An offset of -12600 seconds
  // gives 210 minutes, so 3 hours and 30 minutes, printed as "-0330"; dividing the signed value
  // would put a minus into both fields.
  const int minutes = std::abs(offset) / 60;
  return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
         QStringLiteral("%1%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

// Looks at the name itself rather than at what it points to, so a dangling link counts as present
// and remove_lock still deletes it. Whatever makes lstat fail reads as absent.
bool entry_exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

QByteArray WhisperServerSupervisor::_compact_json(const Json& value) {
  return json_writer::dump_bytes(value, json_writer::compact());
}

// A missing process identifier throws before anything is written, while a failed write is logged
// and returned as false. The caller therefore has to check the result to know whether a record
// exists.
bool WhisperServerSupervisor::write_lock(const WhisperServerProcess& process, const QString& model_path) {
  const std::int64_t pid = process.pid();
  if (pid <= 0) throw Error("lock_record_invalid", "server process has no identifier");
  const int port = owner.listening_port();
  // Cleanup reads pid, port, exe_path and model_path back from this record and takes the parent
  // from the live process instead. The paths are made absolute because the reader may run in
  // another working directory.
  Json record = {{"schema_version", 1},
                 {"pid", pid},
                 {"port", port},
                 {"exe_path", QDir::cleanPath(QFileInfo(owner.server_executable()).absoluteFilePath())},
                 {"model_path", QDir::cleanPath(QFileInfo(model_path).absoluteFilePath())},
                 {"parent_pid", static_cast<std::int64_t>(::getpid())},
                 {"created_at", local_timestamp()}};
  try {
    // The runtime folder the lock lies in is the user's alone.
    file_system::make_private_folder(QFileInfo(owner.server_lock_file()).path());
    atomic_file::write_atomic(owner.server_lock_file(), _compact_json(record), /*create_parent=*/true, 0600);
    // Logged after the write, so a "started" event implies that the record was stored; a throwing
    // write goes straight to the handler.
    _log(QStringLiteral("started"), {{"pid", record["pid"]},
                                     {"port", record["port"]},
                                     {"exe_path", record["exe_path"]},
                                     {"model_path", record["model_path"]},
                                     {"parent_pid", record["parent_pid"]}});
    return true;
  } catch (const std::exception&) {
    const auto error = std::current_exception();
    _log(QStringLiteral("lock_write_failed"),
         {{"pid", pid > 0 ? pid : 0},
          {"port", port},
          {"lock_path", owner.server_lock_file()},
          {"error", error_text(error)}},
         error);
    return false;
  }
}

// An empty object stands for a missing, unreadable or malformed record alike. A caller that must
// tell these apart has to look at the path itself, as cleanup_previous_server_lock does.
Json WhisperServerSupervisor::read_lock() {
  // Never waits on a FIFO nor reads through a link at the lock's name: what
  // is planted there is set aside, and a record of ours is a few hundred bytes.
  const posix_file::OwnRead stored = posix_file::read_own(owner.server_lock_file(), LOCK_RECORD_MAX_BYTES);
  if (stored.missing) return Json::object();
  if (!stored.data) {
    // No name to report means the read itself failed, and then the stored errno value supplies the
    // text.
    const QString error = stored.set_aside_to.isEmpty()
                              ? QString::fromLocal8Bit(std::strerror(stored.error))
                              : QStringLiteral("not a lock record; set aside as ") + stored.set_aside_to;
    _log(QStringLiteral("lock_invalid"), {{"lock_path", owner.server_lock_file()},
                                          {"error", error.left(audio_engine_server::ERROR_TEXT_LIMIT)}});
    return Json::object();
  }
  try {
    const Json parsed = json::parse(*stored.data);
    // Valid JSON of another kind, such as an array, also becomes an empty object, so callers can
    // look up keys without testing the type. This case leaves no log entry.
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception& e) {
    _log(QStringLiteral("lock_invalid"),
         {{"lock_path", owner.server_lock_file()}, {"error", error_text(std::current_exception())}});
    return Json::object();
  }
}

// Only a record that names a different process blocks removal. With 4100 expected, a record for
// 4200 is kept, while one with no pid, or a pid that cannot be read as a number, counts as a
// match.
bool WhisperServerSupervisor::_lock_pid_matches(std::int64_t expected_pid, const QString& reason) {
  const Json lock = read_lock();
  const std::int64_t lock_pid = lock.contains("pid") ? loose_value::integer_reading(lock["pid"]).value_or(0) : 0;
  if (lock_pid != 0 && lock_pid != expected_pid) {
    _log(QStringLiteral("lock_kept"), {{"pid", expected_pid},
                                       {"lock_pid", lock_pid},
                                       {"reason", reason.isEmpty() ? QStringLiteral("pid_mismatch") : reason}});
    return false;
  }
  return true;
}

// Without an expected identifier, whatever lies at the path is deleted. Nothing is returned, so a
// failed deletion shows only in the log.
void WhisperServerSupervisor::remove_lock(std::optional<std::int64_t> expected_pid, const QString& reason) {
  const QString path = owner.server_lock_file();
  if (!entry_exists(path)) return;
  if (expected_pid && !_lock_pid_matches(*expected_pid, reason)) return;
  const Json pid_field = expected_pid && *expected_pid != 0 ? Json(*expected_pid) : Json("");
  const QString reason_field = reason.isEmpty() ? QStringLiteral("cleanup") : reason;
  if (::unlink(QFile::encodeName(path).constData()) == 0) {
    _log(QStringLiteral("lock_removed"), {{"lock_path", path}, {"pid", pid_field}, {"reason", reason_field}});
    return;
  }
  // Saved at once, because later library calls may overwrite errno before the failure is reported.
  const int err = errno;
  if (err == ENOENT) return;  // gone between the test and the deletion
  const auto failure =
      std::make_exception_ptr(std::system_error(err, std::generic_category(), "cannot remove the lock file"));
  _log(QStringLiteral("lock_remove_failed"),
       {{"lock_path", path}, {"pid", pid_field}, {"reason", reason_field}, {"error", error_text(failure)}}, failure);
}

QString WhisperServerSupervisor::_clean_shutdown_marker_path() const {
  return owner.server_lock_file() + QStringLiteral(".clean");
}

// Unlike entry_exists this follows links, and it accepts only a regular file, so a directory of
// that name does not count. Presence alone decides; the content is not read.
bool WhisperServerSupervisor::_has_clean_shutdown_marker() const {
  struct stat st {};
  return ::stat(QFile::encodeName(_clean_shutdown_marker_path()).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Without a verified cleanup no marker is written, and a start that finds none scans for leftover
// processes. A failed write is merely logged, since the lack of a marker costs a scan and nothing
// more.
void WhisperServerSupervisor::_mark_clean_shutdown() {
  if (!_cleanup_baseline_verified.load()) return;
  const QString marker = _clean_shutdown_marker_path();
  try {
    atomic_file::write_atomic(marker, _compact_json(Json{{"schema_version", 1}}), /*create_parent=*/true);
    _log(QStringLiteral("clean_shutdown_marker_written"), {{"marker_path", marker}});
  } catch (const std::exception&) {
    const auto error = std::current_exception();
    _log(QStringLiteral("clean_shutdown_marker_write_failed"), {{"marker_path", marker}, {"error", error_text(error)}},
         error);
  }
}

void WhisperServerSupervisor::_invalidate_clean_shutdown_marker(const QString& reason) {
  const QString marker = _clean_shutdown_marker_path();
  const QString reason_field = reason.isEmpty() ? QStringLiteral("unknown") : reason;
  if (::unlink(QFile::encodeName(marker).constData()) == 0) {
    _log(QStringLiteral("clean_shutdown_marker_removed"), {{"marker_path", marker}, {"reason", reason_field}});
    return;
  }
  const int err = errno;
  // Both codes mean that no marker exists at this path: the name is absent, or a part of the path
  // before it is not a folder.
  if (err == ENOENT || err == ENOTDIR) return;
  const auto failure = std::make_exception_ptr(
      std::system_error(err, std::generic_category(), "cannot remove the clean-shutdown marker"));
  _log(QStringLiteral("clean_shutdown_marker_remove_failed"),
       {{"marker_path", marker}, {"reason", reason_field}, {"error", error_text(failure)}}, failure);
}

bool WhisperServerSupervisor::_server_port_available() {
  const int port = owner.listening_port();
  // Checked before the narrowing below, where 70000 would turn into port 4464. A port outside 1 to
  // 65535 counts as unavailable, which makes the caller reserve a new one.
  if (port <= 0 || port > 65535) return false;
  // Held by us, nobody else can bind it: only a listening server, a
  // leftover of ours among them, makes it unavailable.
  if (owner.listening_port_reserved()) return proc_query::listening_socket_inodes(port).empty();
  // The probe binds and closes again, so true describes this moment and reserves nothing.
  // SO_REUSEADDR is not set, so on Linux connections lingering from an earlier server can also
  // make the bind fail. Failing to get a socket counts as unavailable too.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

void WhisperServerSupervisor::_reallocate_server_port_if_needed() {
  if (_server_port_available()) return;
  // Read before the reservation, which may change what listening_port returns; a negative setting
  // is logged as 0.
  const int previous = std::max(0, owner.listening_port());
  const int port = owner.reserve_listening_port();
  _log(QStringLiteral("port_reallocated"), {{"previous_port", previous}, {"port", port}});
}

}  // namespace pv
