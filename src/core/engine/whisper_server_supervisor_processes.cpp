/*
 * Finds servers left by earlier runs and stops those that belong to this user and whose
 * application is gone. cleanup_previous_servers drives it: first the process named in the lock
 * record, then, unless the last shutdown is known to be clean, a scan of running processes. Each
 * candidate must match by image, pass the ownership check and only then receive signals. Process
 * facts travel as JSON records with the keys set in to_record. An orphan that survives the scan
 * clears `_last_candidate_cleanup_succeeded`, which leaves `_cleanup_baseline_verified` false and
 * makes the cleanup throw.
 */
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <set>
#include <thread>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/engine/whisper_server_owner.h"
#include "core/engine/whisper_server_supervisor.h"
#include "platform/executables.h"

namespace pv {
namespace {

constexpr double STOP_POLL_SECONDS = 0.2;
// How long a SIGKILL is given to take effect before the process counts as
// surviving it.
constexpr double KILL_SETTLE_SECONDS = 1.0;

// Gives 0 for a record that is no object, a missing key or a value with no integer reading.
// Callers treat 0 and below as unknown, for process, parent and port alike.
std::int64_t integer_of(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? loose_value::integer_reading(record[key]).value_or(0) : 0;
}

QString server_image_name() { return executables::executable_name(QStringLiteral("whisper-server.exe")); }

// Two image paths name the same file: equal comparison forms, or the same
// file once links are resolved (a symlinked install folder).
bool same_image(const QString& a_form, const QString& b_form) {
  // An empty form means the image is unknown. Without this test two unknown images would compare
  // equal, and a process could be taken for our server on no evidence.
  if (a_form.isEmpty() || b_form.isEmpty()) return false;
  return a_form == b_form || posix_file::same_file(a_form, b_form);
}

Json to_record(const proc_query::ProcessInfo& info) {
  Json record{{"pid", static_cast<std::int64_t>(info.pid)},
              {"name", info.name},
              {"executable_path", info.executable_path},
              {"command_line", info.command_line},
              {"parent_pid", static_cast<std::int64_t>(info.parent_pid)}};
  // Left out rather than set to a default, because _reason_to_leave_server treats a record without
  // a uid as another user's process and 0 would mean root.
  if (info.uid) record["uid"] = static_cast<std::int64_t>(*info.uid);
  return record;
}

// The parent runs this program: the same file as ours, or a file of the
// same name (another copy or version of it).
bool is_program_instance(const QString& parent_image) {
  const QString own = proc_query::process_image(::getpid());
  if (parent_image.isEmpty() || own.isEmpty()) return false;
  return same_image(proc_query::normalized_path(parent_image), proc_query::normalized_path(own)) ||
         QFileInfo(parent_image).fileName() == QFileInfo(own).fileName();
}

QString joined(const QStringList& parts) { return parts.join(u','); }

}  // namespace

// ---------------------------------------------------------------- queries

std::int64_t WhisperServerSupervisor::_normalize_pid(const Json& pid) {
  return loose_value::integer_reading(pid).value_or(0);
}

std::optional<Json> WhisperServerSupervisor::_query_posix_process_info(std::int64_t process_id) {
  const auto info = proc_query::read_process_info(static_cast<pid_t>(process_id));
  if (!info) return std::nullopt;
  return to_record(*info);
}

// An empty result means there is no such process, or that the identifier was not positive. A
// failed query is logged and thrown on instead, so it is never mistaken for a process that has
// ended; process_exists and the waits built on it pass the exception up as well.
std::optional<Json> WhisperServerSupervisor::query_process_info(const Json& pid) {
  const std::int64_t process_id = _normalize_pid(pid);
  if (process_id <= 0) return std::nullopt;
  try {
    return _process_queries.query_process_info(process_id);
  } catch (const std::exception&) {
    _log(QStringLiteral("process_query_failed"),
         {{"pid", process_id}, {"error", audio_engine_server::error_text(std::current_exception())}},
         std::current_exception());
    throw;
  }
}

std::vector<Json> WhisperServerSupervisor::_query_linux_candidates() {
  // Only processes whose image carries the server's file name can match;
  // reading every other process's command line would be wasted.
  const QString own_name = QFileInfo(owner.server_executable()).fileName();
  // Both names are needed because _is_server_image accepts the configured executable under its own
  // name and also a server with the standard name inside the server folder. Dropping either would
  // hide such processes from the scan.
  const QString generic_name = server_image_name();
  std::vector<Json> candidates;
  for (pid_t pid : proc_query::list_process_ids()) {
    if (pid == ::getpid()) continue;
    const QString image = proc_query::process_image(pid);
    if (image.isEmpty()) continue;
    const QString name = QFileInfo(image).fileName();
    if (name != own_name && name != generic_name) continue;
    // A process may end between the listing and this read; it is then skipped, as there is nothing
    // left to stop.
    if (const auto info = proc_query::read_process_info(pid)) candidates.push_back(to_record(*info));
  }
  return candidates;
}

std::vector<Json> WhisperServerSupervisor::query_candidate_server_processes() {
  try {
    return _process_queries.candidate_processes();
  } catch (const std::exception&) {
    _log(QStringLiteral("process_scan_failed"), {{"error", audio_engine_server::error_text(std::current_exception())}},
         std::current_exception());
    // Reported here: the start failure it causes is not reported again.
    try {
      // Throwing again inside a nested try is a way to test the type of the current exception.
      // Error is caught by reference, so the attribute lands on the object that travels on; other
      // exception types leave unmarked.
      throw;
    } catch (Error& e) {
      e.attributes()["_parlovance_process_scan_reported"] = true;
      throw;
    }
  }
}

// ---------------------------------------------------------------- matching

QString WhisperServerSupervisor::extract_server_port_from_command(const QString& command_line) {
  // "--port 8178" gives "8178", while "--port=8178" gives an empty string. In this code the text
  // only feeds log entries and the cleanup result, not the decision to stop a process.
  static const QRegularExpression port(QStringLiteral("--port\\s+(\\d{2,5})"));
  const auto match = port.match(command_line);
  return match.hasMatch() ? match.captured(1) : QString();
}

bool WhisperServerSupervisor::_is_server_image(const QString& executable_path) {
  const QString image = WhisperServerOwner::_normalize_path_for_compare(executable_path);
  if (image.isEmpty()) return false;
  if (same_image(image, WhisperServerOwner::_normalize_path_for_compare(owner.server_executable()))) return true;
  // The slash added to the folder below keeps "/opt/srv-old/x" from matching "/opt/srv". The test
  // for an empty folder matters as well: the prefix would shrink to "/" and fit every absolute
  // path.
  const QString server_dir = WhisperServerOwner::_normalize_path_for_compare(owner.server_folder());
  return QFileInfo(image).fileName() == server_image_name() && !server_dir.isEmpty() &&
         image.startsWith(server_dir + u'/');
}

bool WhisperServerSupervisor::process_matches_project_server(const Json& process_info) {
  const Json pid_value = process_info.is_object() && process_info.contains("pid") ? process_info["pid"] : Json();
  // A null or empty pid counts as missing and ends in false below, but a value such as "abc"
  // throws. The scan does not get that far with one, because its caller drops records without a
  // positive pid first.
  if (!pid_value.is_null() && !(pid_value.is_string() && pid_value.get<std::string>().empty()) &&
      !loose_value::integer_reading(pid_value))
    throw Error("invalid_process_record", "process record pid is not a number");
  const std::int64_t pid = integer_of(process_info, "pid");
  if (pid <= 0 || pid == ::getpid()) return false;
  // Only the image proves a server of this installation: a process that
  // merely names our executable or model on its command line (an editor, a
  // copy, a backup) is never stopped.
  return _is_server_image(loose_value::member_text(process_info, "executable_path"));
}

// Stricter than process_matches_project_server: the image must be the configured executable
// itself, not just a server in its folder. The record's own exe_path must also still name that
// file, so a record written for another installation does not match. Fields missing from the
// record are not held against the process.
bool WhisperServerSupervisor::process_matches_locked_server(const Json& process_info, const Json& lock_data) {
  const QString image =
      WhisperServerOwner::_normalize_path_for_compare(loose_value::member_text(process_info, "executable_path"));
  const QString server = WhisperServerOwner::_normalize_path_for_compare(owner.server_executable());
  if (image.isEmpty() || !same_image(image, server)) return false;
  const QString locked =
      WhisperServerOwner::_normalize_path_for_compare(loose_value::member_text(lock_data, "exe_path"));
  if (!locked.isEmpty() && !same_image(locked, server)) return false;
  return _locked_model_and_port_match(process_info, lock_data);
}

bool WhisperServerSupervisor::_locked_model_and_port_match(const Json& process_info, const Json& lock_data) {
  const QString command_line = loose_value::member_text(process_info, "command_line");
  const QString model =
      WhisperServerOwner::_normalize_path_for_compare(loose_value::member_text(lock_data, "model_path"));
  // The normalized path is searched for as text, so a command line that spells the same model file
  // differently does not match, and the record is then discarded as a mismatch.
  if (!model.isEmpty() && !command_line.contains(model)) return false;
  const std::int64_t port = integer_of(lock_data, "port");
  if (port <= 0) return true;
  // The digit guards make the port match as a whole number: 817 is not found in "8178". It may
  // stand anywhere in the command line, not only after the port option.
  const QRegularExpression exact(QStringLiteral("(?<!\\d)%1(?!\\d)").arg(port));
  return exact.match(command_line).hasMatch();
}

// An empty result means the server may be stopped; otherwise the text is the reason that gets
// logged. The user is checked first, so another user's server is left without asking about its
// parent.
QString WhisperServerSupervisor::_reason_to_leave_server(const Json& process_info) {
  // One installed server serves every user of the machine: another user's
  // server is theirs, even when we could stop it.
  const Json uid = process_info.is_object() && process_info.contains("uid") ? process_info["uid"] : Json();
  if (!loose_value::integer_reading(uid) || *loose_value::integer_reading(uid) != static_cast<std::int64_t>(::getuid()))
    return QStringLiteral("other_user");
  const std::int64_t parent = integer_of(process_info, "parent_pid");
  if (parent == ::getpid()) return {};  // our own child
  // A parent outside our view (another process namespace) may well run.
  if (parent <= 0) return QStringLiteral("owner_unknown");
  // When an application dies, its server is adopted by init or a similar process. That parent does
  // not run this program, so the result is empty and the server counts as an orphan; the same
  // holds if the parent no longer exists. A failed query throws and ends the cleanup.
  const std::optional<Json> owner_info = query_process_info(parent);
  if (owner_info && is_program_instance(loose_value::member_text(*owner_info, "executable_path")))
    return QStringLiteral("owner_running");
  return {};
}

// ---------------------------------------------------------------- stopping

bool WhisperServerSupervisor::process_exists(std::int64_t pid) { return query_process_info(pid).has_value(); }

// Folds "not permitted" and "still running" into false. The scan calls _stop_posix_process
// directly because it treats the two differently.
bool WhisperServerSupervisor::stop_locked_process(const Json& pid, const QString& expected_image) {
  const std::int64_t process_id = _normalize_pid(pid);
  if (process_id <= 0) return false;
  return _stop_posix_process(process_id, expected_image) == ServerStop::stopped;
}

// Asks with SIGTERM, waits for the configured time, then uses SIGKILL and waits up to one second
// more. `stopped` means that our server no longer holds the identifier, whether or not a signal
// from here ended it.
ServerStop WhisperServerSupervisor::_stop_posix_process(std::int64_t process_id, const QString& expected_image) {
  using proc_query::SignalOutcome;
  auto refused = [](const proc_query::SignalResult& result) {
    // Kept apart from other failures because the scan leaves such a process alone, whereas
    // `running` makes the whole cleanup fail.
    return result.error == std::errc::operation_not_permitted ? ServerStop::not_permitted : ServerStop::running;
  };
  // The image is checked again right before each signal, through a process
  // descriptor: a reused identifier is never signalled, and an identifier
  // now held by another program means our server is gone.
  const auto terminated = _process_queries.signal_process(process_id, SIGTERM, expected_image);
  if (terminated.outcome == SignalOutcome::gone || terminated.outcome == SignalOutcome::image_changed)
    return ServerStop::stopped;
  if (terminated.outcome == SignalOutcome::failed) return refused(terminated);  // it still runs
  if (_wait_until_process_exits(process_id, owner.server_timings().previous_stop_wait, STOP_POLL_SECONDS))
    return ServerStop::stopped;
  // The wait looks only at the identifier, so one reused in the meantime seems to be still
  // running. The image check made with this second signal then reports the change, and the result
  // is `stopped` without a signal to the newcomer.
  const auto killed = _process_queries.signal_process(process_id, SIGKILL, expected_image);
  if (killed.outcome == SignalOutcome::gone || killed.outcome == SignalOutcome::image_changed)
    return ServerStop::stopped;
  if (killed.outcome == SignalOutcome::failed) return refused(killed);
  // With a look every 0.05 seconds, one second allows about 20 of them.
  return _wait_until_process_exits(process_id, KILL_SETTLE_SECONDS, 0.05) ? ServerStop::stopped : ServerStop::running;
}

// The deadline uses the monotonic clock, so setting the system time neither shortens nor stretches
// the wait.
bool WhisperServerSupervisor::_wait_until_process_exits(std::int64_t process_id, double timeout, double interval) {
  const Clock& clock = owner.server_clock();
  const double deadline = clock.monotonic_seconds() + timeout;
  while (clock.monotonic_seconds() < deadline) {
    if (!process_exists(process_id)) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
  // One more look after the deadline catches an exit during the last sleep. With a timeout of zero
  // it is the only look.
  return !process_exists(process_id);
}

// ---------------------------------------------------------------- cleanup

std::vector<ServerCleanupEntry> WhisperServerSupervisor::cleanup_previous_servers(bool force_scan) {
  // Cleared first, so an exception anywhere below leaves it false and _mark_clean_shutdown then
  // writes no marker for this run.
  _cleanup_baseline_verified.store(false);
  QElapsedTimer timer;
  timer.start();
  // These three facts must be taken before the lock cleanup, which may delete the record and free
  // the port by stopping its server. The link test is needed because exists() follows links and
  // would miss a dangling one.
  const bool lock_present =
      QFileInfo(owner.server_lock_file()).exists() || QFileInfo(owner.server_lock_file()).isSymLink();
  const bool marker_present = _has_clean_shutdown_marker();
  const bool port_available = _server_port_available();

  std::vector<ServerCleanupEntry> cleaned = cleanup_previous_server_lock();
  std::vector<std::int64_t> skip;
  for (const ServerCleanupEntry& entry : cleaned) skip.push_back(entry.pid);

  // The scan is skipped only if it was not forced, there was no lock, the marker was present and
  // the port was free. After a crash, for example, the reasons read
  // "lock_present,clean_shutdown_unverified".
  QStringList reasons;
  if (force_scan) reasons << QStringLiteral("forced");
  if (lock_present) reasons << QStringLiteral("lock_present");
  if (!marker_present) reasons << QStringLiteral("clean_shutdown_unverified");
  if (!port_available) reasons << QStringLiteral("port_unavailable");
  const bool scan = !reasons.isEmpty();

  // The marker speaks for the previous run and has been read above. Removing it before going on
  // means that a crash from here on leaves none, so the next start scans.
  _invalidate_clean_shutdown_marker(QStringLiteral("engine_start"));
  if (scan) {
    for (ServerCleanupEntry& entry : cleanup_project_server_processes(skip)) cleaned.push_back(std::move(entry));
    // Servers left alone on purpose do not count against this result; only an orphan that could
    // not be stopped does.
    _cleanup_baseline_verified.store(_last_candidate_cleanup_succeeded.load());
  } else {
    _cleanup_baseline_verified.store(true);
    _log(QStringLiteral("process_scan_skipped"), {{"reason", "clean_shutdown"}, {"port", owner.listening_port()}});
  }
  if (!_cleanup_baseline_verified.load())
    throw Error("whisper_server_cleanup_unverified", "whisper_server_cleanup_unverified");

  // Comes after the stops, so a port freed by ending a leftover server is kept rather than
  // replaced.
  _reallocate_server_port_if_needed();
  QStringList pids;
  QStringList ports;
  for (const ServerCleanupEntry& entry : cleaned) {
    if (entry.pid != 0) pids << QString::number(entry.pid);
    if (!entry.port.isEmpty()) ports << entry.port;
  }
  _log(QStringLiteral("cleanup_completed"), {{"duration_ms", timer.elapsed()},
                                             {"scan_performed", scan},
                                             {"scan_reasons", joined(reasons)},
                                             {"cleaned_count", cleaned.size()},
                                             {"cleaned_pids", joined(pids)},
                                             {"cleaned_ports", joined(ports)}});
  return cleaned;
}

// Only a stopped server yields an entry; every other path returns an empty list. Invalid, stale
// and mismatched records are deleted, while the record stays if its server is left alone or could
// not be stopped.
std::vector<ServerCleanupEntry> WhisperServerSupervisor::cleanup_previous_server_lock() {
  const Json lock = read_lock();
  if (lock.empty()) {
    // read_lock returns an empty object for a missing file too, so the path is tested again and
    // only something that is still there gets removed.
    if (QFileInfo(owner.server_lock_file()).exists() || QFileInfo(owner.server_lock_file()).isSymLink())
      remove_lock(std::nullopt, QStringLiteral("invalid_lock"));
    return {};
  }
  const std::int64_t pid = _normalize_pid(lock.contains("pid") ? lock["pid"] : Json());
  if (pid <= 0) {
    remove_lock(std::nullopt, QStringLiteral("invalid_pid"));
    return {};
  }
  const auto info = query_process_info(pid);
  if (!info) {
    // Passing the pid makes remove_lock read the record again, so one that has since been
    // rewritten for another process is kept.
    remove_lock(pid, QStringLiteral("stale_pid"));
    return {};
  }
  if (!process_matches_locked_server(*info, lock)) {
    _discard_mismatched_lock(pid, *info);
    return {};
  }
  if (const QString reason = _reason_to_leave_server(*info); !reason.isEmpty()) {
    _log(QStringLiteral("previous_left_alone"),
         {{"pid", pid}, {"reason", reason}, {"parent_pid", integer_of(*info, "parent_pid")}});
    return {};
  }
  return _stop_previous_locked_server(pid, *info, lock);
}

// Only the record goes. The process now holding this identifier is not shown to be our server, so
// it receives no signal.
void WhisperServerSupervisor::_discard_mismatched_lock(std::int64_t pid, const Json& process_info) {
  _log(QStringLiteral("lock_mismatch"), {{"pid", pid},
                                         {"lock_path", owner.server_lock_file()},
                                         {"exe_path", loose_value::member_text(process_info, "executable_path")}});
  remove_lock(pid, QStringLiteral("mismatch"));
}

std::vector<ServerCleanupEntry> WhisperServerSupervisor::_stop_previous_locked_server(std::int64_t pid,
                                                                                      const Json& process_info,
                                                                                      const Json& lock_data) {
  const Json port = lock_data.contains("port") ? lock_data["port"] : Json("");
  _log(QStringLiteral("previous_detected"), {{"pid", pid},
                                             {"port", port},
                                             {"exe_path", loose_value::member_text(process_info, "executable_path")},
                                             {"model_path", loose_value::member_text(lock_data, "model_path")},
                                             {"parent_pid", integer_of(process_info, "parent_pid")}});
  // The expected image comes from the live process that was just matched, not from the record, so
  // the check before each signal compares with what was actually seen.
  const bool stopped = stop_locked_process(pid, loose_value::member_text(process_info, "executable_path"));
  _log(stopped ? QStringLiteral("previous_stopped") : QStringLiteral("previous_stop_failed"),
       {{"pid", pid}, {"port", port}});
  // The lock stays, and with no entry returned the pid is not on the skip list. The scan, which a
  // present lock always triggers, can then try the same process again, and its failure there makes
  // the cleanup throw.
  if (!stopped) return {};
  remove_lock(pid, QStringLiteral("previous_stopped"));
  return {ServerCleanupEntry{pid, loose_value::text_form(port), QStringLiteral("lock")}};
}

std::vector<ServerCleanupEntry> WhisperServerSupervisor::cleanup_project_server_processes(
    const std::vector<std::int64_t>& skip_pids) {
  std::vector<std::int64_t> skip;
  for (std::int64_t pid : skip_pids)
    if (pid > 0) skip.push_back(pid);
  const std::vector<Json> candidates = query_candidate_server_processes();
  // Set before the loop, so candidates can only clear it and one failure is enough. If the query
  // above throws, the exception leaves the cleanup before this flag is read.
  _last_candidate_cleanup_succeeded.store(true);
  std::vector<ServerCleanupEntry> cleaned;
  for (const Json& candidate : candidates) {
    if (auto entry = _cleanup_candidate_project_server(candidate, skip)) cleaned.push_back(std::move(*entry));
  }
  return cleaned;
}

std::optional<ServerCleanupEntry> WhisperServerSupervisor::_cleanup_candidate_project_server(
    const Json& process_info, const std::vector<std::int64_t>& skip) {
  const std::int64_t pid = integer_of(process_info, "pid");
  // The skip list holds servers already stopped through the lock record, so none is reported
  // twice.
  if (pid <= 0 || std::find(skip.begin(), skip.end(), pid) != skip.end()) return std::nullopt;
  if (!process_matches_project_server(process_info)) return std::nullopt;
  const QString port = extract_server_port_from_command(loose_value::member_text(process_info, "command_line"));
  const QString image = loose_value::member_text(process_info, "executable_path");
  const std::int64_t parent = integer_of(process_info, "parent_pid");
  // Only a server whose application is gone is an orphan; the servers of
  // running instances and of other users never block our start.
  auto leave_alone = [&](const QString& reason) {
    _log(QStringLiteral("orphan_left_alone"),
         {{"pid", pid}, {"port", port}, {"reason", reason}, {"parent_pid", parent}});
    return std::nullopt;
  };
  if (const QString reason = _reason_to_leave_server(process_info); !reason.isEmpty()) return leave_alone(reason);
  _log(QStringLiteral("orphan_detected"), {{"pid", pid}, {"port", port}, {"exe_path", image}, {"parent_pid", parent}});
  const ServerStop outcome = _stop_posix_process(pid, image);
  // Leaving it alone keeps the success flag set, so a server we may not signal does not block the
  // start.
  if (outcome == ServerStop::not_permitted) return leave_alone(QStringLiteral("not_permitted"));
  const bool stopped = outcome == ServerStop::stopped;
  _log(stopped ? QStringLiteral("orphan_stopped") : QStringLiteral("orphan_stop_failed"),
       {{"pid", pid}, {"port", port}});
  if (!stopped) {
    // An empty result also stands for servers skipped or left alone, so this flag is what tells
    // the caller that an orphan is still running.
    _last_candidate_cleanup_succeeded.store(false);
    return std::nullopt;
  }
  return ServerCleanupEntry{pid, port, QStringLiteral("scan")};
}

}  // namespace pv
