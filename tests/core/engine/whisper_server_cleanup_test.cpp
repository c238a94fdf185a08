// Lock file, clean-shutdown marker, port check, process matching and the
// stale-server cleanup, with real leftover processes where it matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <map>

#include "platform/proc_query.h"
#include "server_test_support.h"
#include "support/deep_json.h"

namespace pv {
namespace {

using testing::ServerEngineTest;
using testing::wait_until;

// Gives the tests the supervisor inside the engine, so that they can set its state and replace its
// _process_queries functions with fakes. Where real processes are needed, orphan_server and
// sleeper start them.
class ServerCleanupTest : public ServerEngineTest {
 protected:
  void TearDown() override {
    // The leftover servers are no children held by a ChildProcess, so nothing else would end them
    // if a test fails before the cleanup has stopped them.
    for (pid_t pid : _leftovers) ::kill(pid, SIGKILL);
    ServerEngineTest::TearDown();
  }

  WhisperServerSupervisor& supervisor() { return *internals(*engine)._whisper_supervisor; }

  // A stand-in server whose parent has already exited, as a crashed run
  // leaves it; returns its pid once it listens on port.
  pid_t orphan_server(int port) {
    ChildProcess launcher;
    // The shell takes the first argument after the script as $0, here the server, and the rest as
    // "$@". It starts the server in the background, prints its pid and exits. The server's output
    // goes to /dev/null so that it does not hold the launcher's output pipe open.
    const QStringList args = {"/bin/sh",
                              "-c",
                              "\"$0\" \"$@\" >/dev/null 2>&1 & echo $!",
                              server_exe,
                              "-m",
                              model_path,
                              "--host",
                              "127.0.0.1",
                              "--port",
                              QString::number(port),
                              "--request-path",
                              "/p",
                              "--inference-path",
                              "/i",
                              "-t",
                              "2",
                              "-bs",
                              "5",
                              "-bo",
                              "5",
                              "-pp"};
    launcher.start(args);
    // Once the launcher has ended, the server has lost its parent, which is the state the cleanup
    // looks for.
    EXPECT_EQ(launcher.wait_for(10), 0);
    const pid_t pid = launcher.stdout_data().trimmed().toInt();
    _leftovers.push_back(pid);
    // The shell knows the pid before the new process has turned into the server. A listening port
    // proves that it has, so image and command line can be relied on from here.
    EXPECT_TRUE(wait_until([&] { return proc_query::process_listens_on_port(pid, port); }));
    return pid;
  }

  // A real process whose image is not the server. It ends by itself after 30 seconds, so a failed
  // test does not leave it behind for long.
  std::shared_ptr<ChildProcess> sleeper(const QStringList& extra = {}) {
    auto child = std::make_shared<ChildProcess>();
    child->start(QStringList{"sleep", "30"} + extra);
    return child;
  }

  void write_lock_file(const Json& lock) {
    write_file(internals(*engine).server_lock_path, WhisperServerSupervisor::_compact_json(lock));
  }

  std::vector<pid_t> _leftovers;
};

TEST_F(ServerCleanupTest, LockFileIsCompactAsciiJsonThatReadsBack) {
  auto process = std::make_shared<ChildProcess>();
  process->start({"sleep", "30"});
  auto record = WhisperServerProcess::launch({"sleep", "30"}, path(""), {}, nullptr);
  const QString model = write_file("models/modèle.bin", "m");
  ASSERT_TRUE(supervisor().write_lock(*record, model));
  QFile file(internals(*engine).server_lock_path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // The pattern also fixes the order of the keys and the absence of spaces. Its three placeholders
  // take the pid of the launched process, the engine's port and the pid of this test.
  const QRegularExpression shape(QString(R"(^\{"schema_version":1,"pid":%1,"port":%2,"exe_path":"[^"]+",)"
                                         R"("model_path":"[^"]+mod\\u00e8le\.bin","parent_pid":%3,)"
                                         R"("created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"\}$)")
                                     .arg(record->pid())
                                     .arg(internals(*engine).server_port.load())
                                     .arg(::getpid()));
  // Latin-1 turns each byte into one character, so an accented letter written as plain UTF-8 would
  // be two characters and fail the match.
  EXPECT_TRUE(shape.match(QString::fromLatin1(bytes)).hasMatch()) << bytes.toStdString();
  // The lock and the runtime folder it lies in are the user's alone.
  const auto mode_of = [](const QString& p) {
    struct stat st {};
    // The mask removes the file type and keeps the permission bits. A failed stat gives 0, which
    // equals neither of the expected modes.
    return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode_of(internals(*engine).server_lock_path), 0600u);
  EXPECT_EQ(mode_of(QFileInfo(internals(*engine).server_lock_path).path()), 0700u);
  const Json lock = supervisor().read_lock();
  EXPECT_EQ(lock["model_path"], QFileInfo(model).absoluteFilePath().toStdString());
  EXPECT_EQ(lifecycle("started").size(), 1u);
}

TEST_F(ServerCleanupTest, ReadingOddLockFiles) {
  // Valid JSON that is not an object counts as an empty lock without an event; only text that
  // cannot be parsed logs lock_invalid. The deeply nested arrays are expected to be handled like
  // broken text.
  struct Case {
    QByteArray content;
    bool invalid_event;
  } cases[] = {{"[1,2]", false},    {"12", false},      {"null", false},
               {"{\"pid\":", true}, {"not json", true}, {testing::nested_arrays(testing::HOSTILE_DEPTH, "pid"), true}};
  EXPECT_TRUE(supervisor().read_lock().empty());  // missing: silent
  EXPECT_TRUE(lifecycle("lock_invalid").empty());
  for (const Case& c : cases) {
    // Events add up over a test, so they are cleared to count those of one case alone.
    traces->clear();
    write_file(internals(*engine).server_lock_path, c.content);
    EXPECT_TRUE(supervisor().read_lock().empty()) << c.content.toStdString();
    EXPECT_EQ(lifecycle("lock_invalid").size(), c.invalid_event ? 1u : 0u) << c.content.toStdString();
  }
}

TEST_F(ServerCleanupTest, RemovingTheLockKeepsAnotherServersLock) {
  struct Case {
    Json lock;
    // The pid guards the removal: a lock naming another process stays, so that a server ending
    // late does not delete the lock of its successor. An expected pid of 0 is compared like any
    // other. Without an expected pid any lock goes, and a lock that names no pid goes too.
    std::optional<std::int64_t> expected_pid;
    // An empty reason is logged as "pid_mismatch" when the lock is kept and as "cleanup" when it
    // is removed; a given reason is logged as it is.
    QString reason;
    bool removed;
    // Held as JSON because a removal without an expected pid logs an empty string here. Null marks
    // the rows where the lock is kept and this value is not compared.
    Json logged_pid;
    QString logged_reason;
  } cases[] = {
      {{{"pid", 5678}}, 1234, "", false, nullptr, "pid_mismatch"},
      {{{"pid", 5678}}, 0, "server_stopped", false, nullptr, "server_stopped"},
      {{{"pid", 5678}}, 5678, "server_stopped", true, 5678, "server_stopped"},
      {{{"pid", 5678}}, std::nullopt, "", true, "", "cleanup"},
      {{{"port", 80}}, 1234, "stale_pid", true, 1234, "stale_pid"},
  };
  for (const Case& c : cases) {
    traces->clear();
    write_lock_file(c.lock);
    supervisor().remove_lock(c.expected_pid, c.reason);
    EXPECT_EQ(!QFileInfo::exists(internals(*engine).server_lock_path), c.removed) << c.lock.dump();
    if (c.removed) {
      // With at(0) a missing event throws and fails the test instead of reading past the end.
      const Json removed = lifecycle("lock_removed").at(0);
      EXPECT_EQ(removed["pid"], c.logged_pid);
      EXPECT_EQ(removed["reason"], c.logged_reason.toStdString());
    } else {
      EXPECT_EQ(lifecycle("lock_kept").at(0)["reason"], c.logged_reason.toStdString());
    }
  }
  traces->clear();
  QFile::remove(internals(*engine).server_lock_path);
  // Without a lock file there is nothing to remove and nothing to log, whatever pid is expected.
  supervisor().remove_lock(1, "x");
  EXPECT_TRUE(traces->events().empty());
}

TEST_F(ServerCleanupTest, CleanShutdownMarkerAndPortCheck) {
  supervisor()._mark_clean_shutdown();  // no verified baseline yet
  EXPECT_FALSE(supervisor()._has_clean_shutdown_marker());
  // The marker lets the next run skip its process scan, so it is written only once a cleanup has
  // shown that no old server is left. The test sets that flag by hand.
  supervisor()._cleanup_baseline_verified = true;
  supervisor()._mark_clean_shutdown();
  QFile marker(supervisor()._clean_shutdown_marker_path());
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  EXPECT_EQ(marker.readAll(), "{\"schema_version\":1}");
  traces->clear();
  // An empty reason is logged as "unknown".
  supervisor()._invalidate_clean_shutdown_marker("");
  EXPECT_EQ(lifecycle("clean_shutdown_marker_removed").at(0)["reason"], "unknown");
  supervisor()._invalidate_clean_shutdown_marker("engine_start");  // missing: silent
  EXPECT_EQ(lifecycle("clean_shutdown_marker_removed").size(), 1u);
  // A folder at the marker's path must not pass for the marker, so existence alone is not enough.
  QDir().mkpath(supervisor()._clean_shutdown_marker_path());
  EXPECT_FALSE(supervisor()._has_clean_shutdown_marker());

  // Numbers that are no port count as unavailable. Cut to 16 bits without a check, 70000 would
  // become 4464, which might well be free.
  for (int port : {0, -1, 70000}) {
    internals(*engine).server_port.store(port);
    EXPECT_FALSE(supervisor()._server_port_available()) << port;
  }
  QTcpServer holder;
  // Port 0 lets the system choose a free port, and the listening socket then keeps it occupied for
  // the checks below.
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  internals(*engine).server_port.store(holder.serverPort());
  EXPECT_FALSE(supervisor()._server_port_available());
  supervisor()._reallocate_server_port_if_needed();
  EXPECT_NE(internals(*engine).server_port.load(), holder.serverPort());
  EXPECT_TRUE(supervisor()._server_port_available());
  EXPECT_EQ(lifecycle("port_reallocated").at(0)["previous_port"], holder.serverPort());
}

TEST_F(ServerCleanupTest, PortOfACommandLine) {
  // The option must be written in small letters with white space before the number, so "=" and
  // "--PORT" give nothing. A single digit is not taken, and of a longer number only the first five
  // digits are: 123456 gives 12345.
  struct Case {
    QString command_line;
    QString port;
  } cases[] = {{"-m model.bin --port 8080 --threads 4", "8080"},
               {"--port=8080", ""},
               {"--PORT 8080", ""},
               {"--port 7", ""},
               {"--port 123456", "12345"},
               {"--port\t9000", "9000"},
               {"", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(WhisperServerSupervisor::extract_server_port_from_command(c.command_line), c.port)
        << c.command_line.toStdString();
}

TEST_F(ServerCleanupTest, OnlyTheServerImageMakesAProcessOurs) {
  const QString model = QFileInfo(model_path).absoluteFilePath();
  // Paths are compared in cleaned form, so "//./" makes no difference. An image of the same name
  // in a folder below the server's own counts as well, one elsewhere does not, whatever its
  // command line says.
  struct Case {
    // A pid that is 0, missing or that of this process never matches, even with the right image.
    // Otherwise the cleanup could signal itself, and kill with 0 addresses the whole process
    // group.
    Json info;
    bool matches;
  } cases[] = {
      {{{"pid", 4242}, {"executable_path", server_exe}, {"command_line", ""}}, true},
      {{{"pid", 4242}, {"executable_path", server_dir + "//./whisper-server"}}, true},
      {{{"pid", 4242}, {"executable_path", server_dir + "/sub/whisper-server"}}, true},
      {{{"pid", 4242}, {"executable_path", path("elsewhere/whisper-server")}, {"command_line", "x"}}, false},
      // Naming our executable or model is not enough: an editor, a copy, a backup.
      {{{"pid", 4242}, {"executable_path", "/usr/bin/vim"}, {"command_line", "vim " + server_exe}}, false},
      {{{"pid", 4242}, {"executable_path", "/usr/bin/cp"}, {"command_line", "cp " + model + " /backup"}}, false},
      {{{"pid", 0}, {"executable_path", server_exe}}, false},
      {{{"executable_path", server_exe}}, false},
      {{{"pid", ::getpid()}, {"executable_path", server_exe}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(supervisor().process_matches_project_server(c.info), c.matches) << c.info.dump();
  // A pid of the wrong type is an error for the caller, not a quiet "no match".
  EXPECT_THROW(supervisor().process_matches_project_server({{"pid", "abc"}}), Error);
}

TEST_F(ServerCleanupTest, TheLockedServerMustMatchImageModelAndPort) {
  const QString model = QFileInfo(model_path).absoluteFilePath();
  // Pid and image are the same in each record, so only the command line and the lock decide the
  // outcome.
  auto info = [&](const QString& command_line) {
    return Json{{"pid", 4242}, {"executable_path", server_exe}, {"command_line", command_line}};
  };
  struct Case {
    // A port given as text, "8080", is compared like a number. Values that yield no port, such as
    // "abc", 0 or null, drop the port comparison, and image and model decide.
    Json lock_port;
    // The port must stand as a number of its own: 48213 is not found in 482130, nor 8080 in 18080.
    // It may stand anywhere in the line, as the row with the folder /data/48213/ shows.
    QString command_line;
    bool matches;
  } cases[] = {
      // A port of five digits: the fixture's random folder name could hold
      // a short one between letters.
      {48213, "whisper-server -m " + model + " --port 482130", false},
      {48213, "whisper-server -m " + model + " --port 48213 --threads 4", true},
      {48213, "whisper-server -m /data/48213/" + QFileInfo(model).fileName() + " -m " + model + " --port 482130", true},
      {8080, "whisper-server -m " + model + " --port 18080", false},
      {"8080", "whisper-server -m " + model + " --port 8080", true},
      {"abc", "whisper-server -m " + model, true},
      {0, "whisper-server -m " + model, true},
      {nullptr, "whisper-server -m " + model, true},
  };
  for (const Case& c : cases) {
    const Json lock = {{"pid", 4242}, {"port", c.lock_port}, {"exe_path", server_exe}, {"model_path", model}};
    EXPECT_EQ(supervisor().process_matches_locked_server(info(c.command_line), lock), c.matches)
        << c.lock_port.dump() << " " << c.command_line.toStdString();
  }
  // Port and model agree with the process here, so the differing image path alone must refuse it.
  const Json other_exe = {{"port", 80}, {"exe_path", "/opt/other/whisper-server"}, {"model_path", model}};
  EXPECT_FALSE(supervisor().process_matches_locked_server(info("x --port 80 " + model), other_exe));
  // This lock names no image at all, and the model path alone refuses the process.
  const Json other_model = {{"port", 80}, {"model_path", path("models/other.bin")}};
  EXPECT_FALSE(supervisor().process_matches_locked_server(info("x --port 80 " + model), other_model));
}

TEST_F(ServerCleanupTest, StoppingChecksTheImageAndOnlyEsrchMeansGone) {
  // For kill, zero and negative numbers mean process groups, so they are refused as a server's
  // pid.
  EXPECT_FALSE(supervisor().stop_locked_process(0));
  EXPECT_FALSE(supervisor().stop_locked_process(-4));
  auto ended = sleeper();
  ended->kill();
  // Waiting collects the exit status. Until then an ended child keeps its pid and would still seem
  // to exist.
  ended->wait_for(5);
  EXPECT_TRUE(supervisor().stop_locked_process(ended->pid(), server_exe));
  // An identifier now running another program is left alone.
  auto other = sleeper();
  // True means that the server is gone from this pid, not that a process was stopped. The image is
  // "sleep", so no signal is sent, and the next check finds it still running.
  EXPECT_TRUE(supervisor().stop_locked_process(other->pid(), server_exe));
  EXPECT_FALSE(other->wait_for(0.2).has_value());
  // A refused signal is not "gone".
  supervisor()._process_queries.signal_process = [](std::int64_t, int, const QString&) {
    return proc_query::SignalResult{proc_query::SignalOutcome::failed,
                                    std::make_error_code(std::errc::operation_not_permitted)};
  };
  // The empty path names no image to compare. The process may still be running after a refused
  // signal, so the answer must be false.
  EXPECT_FALSE(supervisor().stop_locked_process(other->pid(), ""));
}

TEST_F(ServerCleanupTest, ACleanLastRunSkipsTheScan) {
  // The marker can be written only with the flag set. Clearing the flag again afterwards puts the
  // supervisor in the state of a new run that finds the marker.
  supervisor()._cleanup_baseline_verified = true;
  supervisor()._mark_clean_shutdown();
  supervisor()._cleanup_baseline_verified = false;
  int scans = 0;
  supervisor()._process_queries.candidate_processes = [&] {
    ++scans;
    return std::vector<Json>{};
  };
  EXPECT_TRUE(supervisor().cleanup_previous_servers().empty());
  EXPECT_EQ(scans, 0);
  // The marker alone is enough to restore the baseline. It is used up in doing so, which means
  // that a crash from now on makes the next run scan again.
  EXPECT_TRUE(supervisor()._cleanup_baseline_verified);
  EXPECT_FALSE(supervisor()._has_clean_shutdown_marker());  // consumed
  EXPECT_EQ(lifecycle("process_scan_skipped").at(0)["reason"], "clean_shutdown");
  const Json completed = lifecycle("cleanup_completed").at(0);
  EXPECT_EQ(completed["scan_performed"], false);
  EXPECT_EQ(completed["scan_reasons"], "");
  EXPECT_EQ(completed["cleaned_count"], 0);
  EXPECT_EQ(completed["cleaned_pids"], "");

  traces->clear();
  // The first call used up the marker, so the forced scan names a second reason besides "forced".
  // Reasons are joined by commas in a fixed order.
  supervisor().cleanup_previous_servers(/*force_scan=*/true);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(lifecycle("cleanup_completed").at(0)["scan_reasons"], "forced,clean_shutdown_unverified");
}

TEST_F(ServerCleanupTest, ScanReasonsAndLockCleanupOutcomes) {
  // With no candidates from the scan, what is cleaned and logged below comes from the lock file
  // alone.
  supervisor()._process_queries.candidate_processes = [] { return std::vector<Json>{}; };
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  internals(*engine).server_port.store(holder.serverPort());
  supervisor().cleanup_previous_servers();
  EXPECT_EQ(lifecycle("cleanup_completed").at(0)["scan_reasons"], "clean_shutdown_unverified,port_unavailable");
  // The port was still held after the cleanup, so the engine has been moved to another one.
  EXPECT_NE(internals(*engine).server_port.load(), holder.serverPort());

  auto ended = sleeper();
  ended->kill();
  ended->wait_for(5);
  // A running program whose pid stands in the lock, as when the system has given a dead server's
  // number to someone else. The lock must go while the process stays.
  auto stranger = sleeper();
  // Each lock content has its own removal reason: text that does not parse, a pid that is no
  // positive number, a process that has ended, and a running process that is not the server.
  struct Case {
    QByteArray lock;
    const char* removal_reason;
  } cases[] = {
      {"garbage", "invalid_lock"},
      {"{\"pid\":0}", "invalid_pid"},
      {"{\"pid\":\"x\"}", "invalid_pid"},
      {QByteArray("{\"pid\":") + QByteArray::number(ended->pid()) + "}", "stale_pid"},
      {QByteArray("{\"pid\":") + QByteArray::number(stranger->pid()) + "}", "mismatch"},
  };
  for (const Case& c : cases) {
    traces->clear();
    write_file(internals(*engine).server_lock_path, c.lock);
    EXPECT_TRUE(supervisor().cleanup_previous_servers().empty());
    EXPECT_EQ(lifecycle("lock_removed").at(0)["reason"], c.removal_reason) << c.lock.toStdString();
    // Other reasons may be in the list too, so the test only searches for this one.
    EXPECT_TRUE(lifecycle("cleanup_completed").at(0)["scan_reasons"].get<std::string>().find("lock_present") !=
                std::string::npos);
  }
  // Events were cleared at the start of each case, so this single event belongs to the last one,
  // the stranger.
  EXPECT_EQ(lifecycle("lock_mismatch").size(), 1u);
  EXPECT_FALSE(stranger->wait_for(0.1).has_value());  // another program keeps running
}

TEST_F(ServerCleanupTest, ServersLeftByACrashedRunAreStopped) {
  // One leftover recorded in the lock file, one found only by the scan.
  const int locked_port = AudioEngine::_find_free_port();
  const pid_t locked = orphan_server(locked_port);
  // Chosen only after the first server listens, so the search cannot return the same port again.
  const int scanned_port = AudioEngine::_find_free_port();
  const pid_t scanned = orphan_server(scanned_port);
  write_lock_file({{"schema_version", 1},
                   {"pid", locked},
                   {"port", locked_port},
                   {"exe_path", server_exe},
                   {"model_path", QFileInfo(model_path).absoluteFilePath()},
                   {"parent_pid", 1},
                   {"created_at", "2025-01-31T14:05:09+0100"}});
  const auto cleaned = supervisor().cleanup_previous_servers();
  // The lock is handled before the scan, so the order of the entries is fixed. The locked server
  // must not show up a second time as a find of the scan.
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned[0], (ServerCleanupEntry{locked, QString::number(locked_port), "lock"}));
  EXPECT_EQ(cleaned[1], (ServerCleanupEntry{scanned, QString::number(scanned_port), "scan"}));
  EXPECT_FALSE(proc_query::process_exists(locked));
  EXPECT_FALSE(proc_query::process_exists(scanned));
  EXPECT_FALSE(QFileInfo::exists(internals(*engine).server_lock_path));
  EXPECT_TRUE(supervisor()._cleanup_baseline_verified);
  const Json completed = lifecycle("cleanup_completed").at(0);
  EXPECT_EQ(completed["cleaned_count"], 2);
  // The pids are joined in the order in which the servers were stopped.
  EXPECT_EQ(completed["cleaned_pids"], QString("%1,%2").arg(locked).arg(scanned).toStdString());
  EXPECT_EQ(lifecycle("previous_stopped").size(), 1u);
  EXPECT_EQ(lifecycle("orphan_stopped").size(), 1u);

  // The next start finds a verified baseline and needs no cleanup.
  ASSERT_TRUE(start());
  // Still the one event from above: starting did not run a second cleanup.
  EXPECT_EQ(lifecycle("cleanup_completed").size(), 1u);
}

TEST_F(ServerCleanupTest, AnUnstoppableLeftoverBlocksTheStartUntilACleanupSucceeds) {
  auto first = sleeper();
  auto second = sleeper();
  // Describes a plain sleep as if it were an orphaned server: our image, our user and the parent
  // process 1.
  const auto candidate = [&](pid_t pid) {
    return Json{{"pid", pid},
                {"executable_path", server_exe},
                {"command_line", "whisper-server --port 4321"},
                {"parent_pid", 1},
                {"uid", ::getuid()}};
  };
  supervisor()._process_queries.candidate_processes = [&] {
    return std::vector<Json>{candidate(first->pid()), candidate(second->pid())};
  };
  // Kept so that the fake can pass on signals for the second process, and so that the real
  // function can be put back at the end.
  auto real_signal = supervisor()._process_queries.signal_process;
  const pid_t unstoppable = first->pid();
  // Out of descriptors: whether it still runs cannot be known.
  supervisor()._process_queries.signal_process = [&](std::int64_t pid, int sig, const QString&) {
    if (pid == unstoppable)
      return proc_query::SignalResult{proc_query::SignalOutcome::failed,
                                      std::make_error_code(std::errc::too_many_files_open)};
    // The empty image leaves out the check of what runs behind the pid. With it the sleep would be
    // taken for another program and not be signalled.
    return real_signal(pid, sig, "");
  };
  try {
    supervisor().cleanup_previous_servers();
    FAIL() << "expected whisper_server_cleanup_unverified";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "whisper_server_cleanup_unverified");
  }
  // One failure does not end the round: the second leftover is still stopped, and the error is
  // thrown afterwards. No completion is logged and the baseline stays unverified.
  EXPECT_EQ(lifecycle("orphan_stop_failed").size(), 1u);
  EXPECT_EQ(lifecycle("orphan_stopped").size(), 1u);
  // The second process really ended, so its signal went through the real function.
  EXPECT_TRUE(second->wait_for(5).has_value());
  EXPECT_TRUE(lifecycle("cleanup_completed").empty());
  EXPECT_FALSE(supervisor()._cleanup_baseline_verified);

  // A start now runs the whole cleanup again, and fails while it fails.
  EXPECT_FALSE(start());
  // Events were not cleared, so the second failure comes from the cleanup that this start ran.
  EXPECT_EQ(lifecycle("orphan_stop_failed").size(), 2u);
  EXPECT_FALSE(current());
  // With real signals the image check finds a "sleep" behind the
  // identifier: not our server any more, so it is left alone and the
  // baseline holds.
  supervisor()._process_queries.signal_process = real_signal;
  EXPECT_TRUE(start());
  // The process that blocked the start was never signalled and is still running.
  EXPECT_FALSE(first->wait_for(0.1).has_value());
}

// A recognised server is an orphan only when it runs as our user and no
// running instance of the program owns it; every other one is left alone
// and never blocks the start, whether or not it could be stopped.
TEST_F(ServerCleanupTest, OnlyServersOfOurUserWhoseApplicationIsGoneAreStopped) {
  const std::int64_t me = ::getuid();
  // Fake parents: a running instance of this program, another program, and
  // one that has just ended.
  constexpr std::int64_t INSTANCE = 900001, SHELL = 900002, ENDED = 900003;
  // The fake answers for the three invented parents only and passes other pids on, such as that of
  // this test.
  auto real_query = supervisor()._process_queries.query_process_info;
  supervisor()._process_queries.query_process_info = [&](std::int64_t pid) -> std::optional<Json> {
    // A parent counts as a running instance when its image is the one this very process runs.
    if (pid == INSTANCE) return Json{{"pid", pid}, {"executable_path", proc_query::process_image(::getpid())}};
    if (pid == SHELL) return Json{{"pid", pid}, {"executable_path", "/usr/bin/bash"}};
    if (pid == ENDED) return std::nullopt;
    return real_query(pid);
  };
  constexpr std::int64_t REFUSING = 800008;
  // Records attempts, not successes, so that a refused signal can be told from one that was never
  // sent.
  std::vector<std::int64_t> signalled;
  supervisor()._process_queries.signal_process = [&](std::int64_t pid, int, const QString&) {
    signalled.push_back(pid);
    if (pid == REFUSING)
      return proc_query::SignalResult{proc_query::SignalOutcome::failed,
                                      std::make_error_code(std::errc::operation_not_permitted)};
    return proc_query::SignalResult{proc_query::SignalOutcome::gone, {}};
  };
  struct Case {
    std::int64_t pid;
    Json uid;
    std::int64_t parent;
    // The reason logged for sparing a server. A missing user counts as another user, and a parent
    // of 0 as an unknown owner. Having this process as its parent does not protect a server.
    const char* left_alone;  // nullptr: stopped
  } cases[] = {
      {800001, me, INSTANCE, "owner_running"},
      {800002, me + 1, ENDED, "other_user"},
      {800003, nullptr, ENDED, "other_user"},
      {800004, me, 0, "owner_unknown"},
      {800005, me, ENDED, nullptr},
      {800006, me, SHELL, nullptr},
      {800007, me, ::getpid(), nullptr},
      {REFUSING, me, ENDED, "not_permitted"},
  };
  std::vector<Json> candidates;
  for (const Case& c : cases) {
    Json record{{"pid", c.pid},
                {"executable_path", server_exe},
                {"command_line", QString("whisper-server --port %1").arg(c.pid % 100 + 4000)},
                {"parent_pid", c.parent}};
    // For null the key is left out altogether, which makes a record whose user could not be read.
    if (!c.uid.is_null()) record["uid"] = c.uid;
    candidates.push_back(record);
  }
  supervisor()._process_queries.candidate_processes = [&] { return candidates; };

  const auto cleaned = supervisor().cleanup_previous_servers(/*force_scan=*/true);
  // The baseline holds although one server refused the signal: servers left alone do not block a
  // start.
  EXPECT_TRUE(supervisor()._cleanup_baseline_verified);
  std::vector<std::int64_t> stopped;
  for (const ServerCleanupEntry& entry : cleaned) stopped.push_back(entry.pid);
  std::map<std::int64_t, std::string> reasons;
  for (const Json& event : lifecycle("orphan_left_alone"))
    reasons[event["pid"].get<std::int64_t>()] = event["reason"].get<std::string>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const bool was_stopped = std::find(stopped.begin(), stopped.end(), c.pid) != stopped.end();
    EXPECT_EQ(was_stopped, c.left_alone == nullptr);
    // Together with the check above, each candidate is either stopped or logged with its reason
    // for staying, never both.
    EXPECT_EQ(reasons.contains(c.pid) ? reasons[c.pid] : "", c.left_alone ? c.left_alone : "");
    // Only orphans are ever signalled.
    const bool was_signalled = std::find(signalled.begin(), signalled.end(), c.pid) != signalled.end();
    // User and owner must be checked before a signal goes out. Only the refusing process was
    // signalled and then left alone, since the refusal shows no earlier than that.
    EXPECT_EQ(was_signalled, c.left_alone == nullptr || c.pid == REFUSING);
  }
  // A lack of permission is logged as left alone. Unlike the descriptor error in the test above,
  // it is no failure to stop an orphan.
  EXPECT_TRUE(lifecycle("orphan_stop_failed").empty());
}

// The same rule for the server named in the lock file: a running
// instance's server keeps running, and the start goes on.
TEST_F(ServerCleanupTest, ALockedServerOfARunningInstanceIsLeftAlone) {
  constexpr std::int64_t SERVER = 800101, INSTANCE = 900101;
  const int port = AudioEngine::_find_free_port();
  const QString model = QFileInfo(model_path).absoluteFilePath();
  // Image, model, port and pid all agree with the lock written below, so only the running parent
  // can keep this server from being stopped.
  const Json server{{"pid", SERVER},
                    {"executable_path", server_exe},
                    {"command_line", QString("whisper-server -m %1 --port %2").arg(model).arg(port)},
                    {"parent_pid", INSTANCE},
                    {"uid", ::getuid()}};
  supervisor()._process_queries.query_process_info = [&](std::int64_t pid) -> std::optional<Json> {
    if (pid == SERVER) return std::optional<Json>(server);
    if (pid == INSTANCE) return Json{{"pid", pid}, {"executable_path", proc_query::process_image(::getpid())}};
    return std::nullopt;
  };
  // The scan finds the same server as the lock, so both ways through the cleanup have to spare it.
  supervisor()._process_queries.candidate_processes = [&] { return std::vector<Json>{server}; };
  int signal_count = 0;
  supervisor()._process_queries.signal_process = [&](std::int64_t, int, const QString&) {
    ++signal_count;
    return proc_query::SignalResult{proc_query::SignalOutcome::gone, {}};
  };
  write_lock_file({{"schema_version", 1},
                   {"pid", SERVER},
                   {"port", port},
                   {"exe_path", server_exe},
                   {"model_path", model},
                   {"parent_pid", INSTANCE}});
  EXPECT_TRUE(supervisor().cleanup_previous_servers().empty());
  // The fake would report any signalled process as gone, so the counter is what proves that none
  // was signalled.
  EXPECT_EQ(signal_count, 0);
  // The server is logged twice, once for the lock and once for the scan, with the same reason.
  EXPECT_EQ(lifecycle("previous_left_alone").at(0)["reason"], "owner_running");
  EXPECT_EQ(lifecycle("orphan_left_alone").at(0)["reason"], "owner_running");
  EXPECT_TRUE(supervisor()._cleanup_baseline_verified);
}

}  // namespace
}  // namespace pv
