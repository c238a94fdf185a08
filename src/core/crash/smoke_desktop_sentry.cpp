/*
 * Runs the self-test command of the crash reporter: by default it queues one synthetic error
 * event, and with --verify-local it drives the real reporting code against a receiver on this
 * machine. The local check shares one state object that holds the receiver, the client and the
 * results, and its checks run in a fixed order, each reading back the events the receiver has
 * accepted. For crash and recovery it starts this same executable again in child modes, which
 * refuse to run unless the parent has set a guard variable. Parent and children meet through a
 * diagnostics folder passed in the environment and through the receiver's port. A failed check
 * throws, and the outermost function turns that into an exit status.
 */
#include "core/crash/smoke_desktop_sentry.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/audio/audio_device_query.h"
#include "core/catalog/assistant_catalog.h"
#include "core/common/json_writer.h"
#include "core/common/thread_name.h"
#include "core/config/runtime_settings.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/diagnostic_transport.h"
#include "core/crash/smoke_receiver.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/diag_trace.h"
#include "core/diagnostics/native_symbols.h"
#include "core/engine/local_server_owner.h"
#include "core/engine/whisper_server_owner.h"
#include "core/engine/whisper_server_supervisor.h"
#include "platform/process.h"

namespace pv::smoke_desktop_sentry {
namespace obs = desktop_observability;

namespace {

// The device library the blocked import finally hands back: no devices.
class SubstituteAudioLibrary : public AudioBackend {
 public:
  bool is_initialized() const override { return true; }
  void initialize() override {}
  void terminate() override {}
  Json host_apis() override { return Json::array(); }
  Json devices() override { return Json::array(); }
  // Matches the empty lists above: with no devices listed, no index can be valid, so this throws
  // instead of returning an empty description.
  Json device(int) override { throw pv::Error("unknown_device"); }
  std::unique_ptr<AudioInputStream> open_input_stream(const InputStreamParameters&) override {
    throw pv::Error("no_device");
  }
  std::optional<HostError> last_host_error() override { return std::nullopt; }
};

PV_DECLARE_ERROR(OSError);

// Stands for the audio engine as the owner of the recognition server and as
// the engine of a live request: it keeps the launch error it is given and
// has no server to offer; every other step does nothing.
class SubstituteEngine : public WhisperServerOwner, public LocalServerOwner {
 public:
  QString server_folder() const override { return {}; }
  QString server_executable() const override { return {}; }
  QString server_lock_file() const override { return {}; }
  int listening_port() const override { return 0; }
  int reserve_listening_port() override { return 0; }
  bool listening_port_reserved() const override { return false; }
  const ServerTimings& server_timings() const override { return _timings; }
  const Clock& server_clock() const override { return Clock::system(); }
  bool engine_running() const override { return false; }
  std::function<void()> runtime_verifier() const override { return {}; }
  void set_local_runtime_error(std::exception_ptr) override {}
  std::recursive_mutex& server_lifecycle_lock() override { return _lifecycle_lock; }
  // The path is kept under _server_lock, not under the lifecycle lock, so live_model_path() can
  // read it without taking the lifecycle lock.
  void _set_current_server(const std::shared_ptr<WhisperServerProcess>&, const QString& model_path) override {
    std::lock_guard guard(_server_lock);
    _model_path = model_path;
  }
  std::shared_ptr<WhisperServerProcess> _forget_current_server(bool) override {
    std::lock_guard guard(_server_lock);
    _model_path.clear();
    return nullptr;
  }
  // The error has to be kept because check_launch_causes hands it to the supervisor but reads its
  // effect from a live request made afterwards. The engine object is what those two steps have in
  // common.
  void _record_server_start_error(std::exception_ptr error) override {
    std::lock_guard guard(_server_lock);
    _last_server_start_error = error;
  }
  void _wait_for_server_ready(std::shared_ptr<WhisperServerProcess>, const QString&, double) override {}
  void _set_voice_engine_state(const QString&, const Json&, std::exception_ptr) override {}
  void _log_server_lifecycle(const QString&, const Json&, std::exception_ptr) override {}
  bool _acquire_model_load_lease(std::optional<double>) override { return false; }
  QString _model_load_lease_failure() const override { return {}; }
  void _release_model_load_lease() override {}
  ChildProcess::Options _hidden_subprocess_kwargs() const override { return {}; }
  QStringList _build_server_cmd(const QString&) override { return {}; }
  void _apply_server_startup_qos(const std::shared_ptr<WhisperServerProcess>&) override {}
  bool _restore_server_runtime_qos(const std::shared_ptr<WhisperServerProcess>&) override { return true; }
  void _forget_server_startup_qos(std::optional<std::int64_t>) override {}
  void _assign_process_to_kill_on_close_job(const std::shared_ptr<WhisperServerProcess>&) override {}
  void _close_server_job(std::optional<std::int64_t>) override {}
  bool _start_server(const QString&) override { return false; }
  void _stop_server() override {}
  void report_engine_error(const QString&) override {}
  void report_fatal_error(std::exception_ptr) override {}
  void report_load_progress(int) override {}

  std::exception_ptr last_server_start_error() const override {
    std::lock_guard guard(_server_lock);
    return _last_server_start_error;
  }
  QString live_model_path() override {
    std::lock_guard guard(_server_lock);
    return _model_path;
  }
  // With no server ever available, a live request on this engine cannot succeed, which is the
  // failure check_launch_causes needs.
  bool ensure_server_available(std::int64_t) override { return false; }
  bool trace_and_recover_local_request_failure(std::exception_ptr, const QString&, const QString&, double, std::int64_t,
                                               const Json&, std::optional<double>, bool) override {
    return false;
  }
  const Clock& inference_clock() const override { return Clock::system(); }
  std::optional<double> inference_awake_time() const override { return std::nullopt; }

 private:
  ServerTimings _timings;
  std::recursive_mutex _lifecycle_lock;
  // Mutable because last_server_start_error() is const and still has to lock.
  mutable std::mutex _server_lock;  // guards the two fields below
  std::exception_ptr _last_server_start_error;
  QString _model_path;
};

// Joins two threads: the worker waits on it inside the blocked import, and check_audio_timeout
// closes it before the worker starts and opens it after the time-out was handled.
struct Gate {
  std::mutex lock;  // guards open
  std::condition_variable changed;
  bool open = false;
};
Gate& unblock() {
  // A function-local static is built on first use, and the language makes that safe even when two
  // threads arrive together.
  static Gate gate;
  return gate;
}

}  // namespace

// Stands in for the device library import and stays blocked until the check
// lets it go; kept out of line so a stack sample names it.
[[gnu::noinline]] std::shared_ptr<AudioBackend> blocked_sounddevice_import() {
  std::unique_lock guard(unblock().lock);
  // The predicate covers spurious wake-ups and a gate opened before the wait began. The result is
  // ignored on purpose of the flow: after 12 seconds the import returns anyway, so a worker nobody
  // releases still ends. The query time-out has to fire within those 12 seconds, or the worker is
  // no longer blocked when it is sampled.
  unblock().changed.wait_for(guard, std::chrono::seconds(12), [] { return unblock().open; });
  return std::make_shared<SubstituteAudioLibrary>();
}

namespace {

PV_DECLARE_ERROR(ConnectionResetError);

constexpr const char* PLACEHOLDER_KEY = "smoke";
// Upper limit for each flush of the local checks. They read the receiver's list right after
// flushing, so an event that needs longer counts as missing.
constexpr double CHECK_FLUSH_SECONDS = 5.0;
constexpr double CHILD_TIMEOUT_SECONDS = 30.0;
constexpr int ECONNRESET_WINERROR = 10054;
constexpr const char* SMOKE_ERROR_CODE = "desktop_sentry_smoke";
// Message of the injected operating-system errors; must never reach an event.
constexpr const char* PRIVATE_MARKER = "PARLOVANCE_PRIVATE_MARKER_X";

const char* USAGE =
    "usage: parlovance --smoke-desktop-sentry [-h] [--environment ENVIRONMENT] [--report-file REPORT_FILE]\n"
    "                  [--verify-local] [--native-crash] [--recover-local] [--receiver-port RECEIVER_PORT]\n";
const char* DESCRIPTION = "Send one privacy-filtered Desktop Sentry smoke event";

struct Options {
  std::string environment = "development";
  QString report_file;
  bool verify_local = false;
  bool native_crash = false;
  bool recover_local = false;
  // Zero means not given; main() refuses it in recovery mode, where the port must lie in 1 to
  // 65535.
  int receiver_port = 0;
};

// A command-line error: usage on standard error, exit status 2.
struct UsageError {
  // Not derived from std::exception, so main() catches it by its own type around parse() and
  // returns 2, before the general handlers in run_command() could turn it into 1.
  std::string message;
};

std::string app_version() { return PARLOVANCE_VERSION; }

// Given to the production initializer by the loopback setup. The init hook there replaces it with
// the receiver's address before the client is created.
std::string placeholder_dsn() {
  return std::string("https://") + PLACEHOLDER_KEY + "@o1." + PARLOVANCE_CRASH_INGEST_DOMAIN + "/1";
}

// Reads the arguments from left to right into defaults, so a repeated option keeps its last value.
// Options with a value accept both "--name=value" and "--name value"; the flags must match
// exactly, so "--verify-local=1" is rejected as unrecognized.
Options parse(const QStringList& argv) {
  Options o;
  for (qsizetype i = 0; i < argv.size(); ++i) {
    const QString arg = argv[i];
    auto value = [&](const QString& name) -> QString {
      const QString prefix = name + "=";
      if (arg.startsWith(prefix)) return arg.mid(prefix.size());
      if (i + 1 >= argv.size()) throw UsageError{"argument " + name.toStdString() + ": expected one argument"};
      // Moves the loop's own index, so the value is not parsed again as an option. For
      // {"--receiver-port", "8080"} i goes from 0 to 1 here, and the loop then continues at 2.
      return argv[++i];
    };
    // The "=" is part of the prefix test, so a longer name such as "--environments" does not pass
    // as "--environment".
    auto is = [&](const char* name) { return arg == name || arg.startsWith(QString(name) + "="); };
    if (arg == "-h" || arg == "--help") {
      std::printf("%s\n%s\n", USAGE, DESCRIPTION);
      // Help ends the process here with status 0; parse() does not return to main() in this case.
      std::exit(0);
    } else if (is("--environment")) {
      o.environment = value("--environment").toStdString();
    } else if (is("--report-file")) {
      o.report_file = value("--report-file");
    } else if (is("--receiver-port")) {
      bool ok = false;
      // Checks that the text is an integer, not that it is a usable port: 70000 passes here and is
      // refused by main() in recovery mode.
      o.receiver_port = value("--receiver-port").trimmed().toInt(&ok);
      if (!ok) throw UsageError{"argument --receiver-port: invalid int value"};
    } else if (arg == "--verify-local") {
      o.verify_local = true;
    } else if (arg == "--native-crash") {
      o.native_crash = true;
    } else if (arg == "--recover-local") {
      o.recover_local = true;
    } else {
      throw UsageError{"unrecognized arguments: " + arg.toStdString()};
    }
  }
  return o;
}

std::string report_text(const Json& report) {
  // As Python writes with indent=2: "," between items, ": " after keys.
  const json_writer::Options format{.item_separator = ",", .indent = 2};
  return json_writer::dump(report, format);
}

// QSaveFile writes to a temporary file and puts it in place on commit(), so a reader finds the
// previous report or the complete new one, not a partial one. A failure to open, write or commit
// throws; a folder that could not be created shows up as a failed open.
void write_text(const QString& path, const std::string& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit())
    throw pv::Error("report_write_failed", "The report cannot be written.");
}

// When descriptor 1 is closed, /proc/self/fd has no entry for it and the result is false; main()
// then skips printing the report.
bool has_stdout() { return ::isatty(1) || QFileInfo(QStringLiteral("/proc/self/fd/1")).exists(); }

// Ends the whole local run at the first failed check: the exception passes through verify_local(),
// which cleans up and rethrows before any report is written.
void require(bool condition, const char* message) {
  if (!condition) throw DesktopSentrySmokeError("smoke_check_failed", message);
}

// run_child() sets this variable to "1" for its children; main() compares against exactly that
// text before it enters a child mode.
std::string guard_value() { return qEnvironmentVariable(GUARD_ENV).toStdString(); }

// The blocking read of the handled fault; the fault layer logs it first.
void read_address_zero() {
  // Volatile on both the address and the data keeps the compiler from seeing a constant null
  // pointer and dropping or rewriting the read, in which case no fault would occur.
  static volatile std::uintptr_t address = 0;
  const auto* p = reinterpret_cast<volatile const char*>(address);
  (void)*p;
}

const Json& tag_code(const Json& event) { return json::member(json::member(event, "tags"), "parlovance.code"); }

// Starts this executable again with the selector as its first argument. The child inherits the
// current environment, including the diagnostics folder that verify_local() exported, and that is
// how its fault logs and pending events end up where the parent looks. Returns the exit status; a
// child that does not end in time is killed and reported as an error.
std::optional<int> run_child(const QStringList& arguments, const QString& folder) {
  QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
  env.append(QString(GUARD_ENV) + "=1");
  ChildProcess child;
  ChildProcess::Options options;
  options.working_directory = folder;
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.environment = env;
  child.start(QStringList{QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), SELECTOR} + arguments,
              options);
  std::optional<int> status = child.wait_for(CHILD_TIMEOUT_SECONDS);
  if (!status) {
    child.kill();
    // The second wait collects the killed process, with its own limit so that the parent cannot
    // hang here.
    child.wait_for(5.0);
    throw pv::Error("child_timed_out", "A self-test child process did not end in time.");
  }
  return status;
}

// State shared by the checks. The receiver and the scope are borrowed from verify_local(), and the
// scope pointer is valid just while its isolated scope is open. A check adds its entry to checks
// after its requirements held, so an entry there means success.
struct Verification {
  QString folder;
  QString diagnostic_dir;
  LoopbackReceiver* receiver = nullptr;
  crash::ClientOptions client_options;
  std::shared_ptr<crash::Client> client;
  crash::IsolatedScope* scope = nullptr;
  Json checks = Json::object();

  // Uses the options captured during the loopback setup, so a replacement client sends to the same
  // receiver with the same settings as the first one.
  std::shared_ptr<crash::Client> make_client() const { return std::make_shared<crash::Client>(client_options); }
  void flush() const { client->flush(CHECK_FLUSH_SECONDS); }

  // The child initializes reporting against the same receiver port and shuts it down again.
  // Sending what earlier processes left behind is part of that start and stop, so no further
  // command is passed to it.
  void recover_in_new_process() const {
    const auto status = run_child({"--recover-local", "--receiver-port", QString::number(receiver->port())}, folder);
    require(status == 0, "Recovery process failed");
  }

  // Feeds three launch failures through the supervisor into a failing live request and expects two
  // events. The codes 4551, 5, 5 must arrive as [4551, 5]: a different cause gets its own event,
  // an identical one is suppressed.
  void check_launch_causes() {
    for (const int winerror : {4551, 5, 5}) {
      const auto failure =
          std::make_exception_ptr(OSError("os_error", PRIVATE_MARKER, Json{{"errno", 22}, {"winerror", winerror}}));
      // A new engine for each round, so the suppression of the second 5 cannot come from state
      // left in the engine.
      SubstituteEngine engine;
      WhisperServerSupervisor(engine)._handle_launch_failure(failure);
      // The event is recorded in the handler. If the request did not throw, nothing would be
      // traced and the comparison below would fail.
      try {
        local_server_owner::start_live_request(engine, QStringLiteral("unused"), QStringLiteral("json"), 0, 30.0, true,
                                               Json::object(), true);
      } catch (const std::exception& error) {
        diag_trace::trace_exception("audio_engine", "transcribe.local_failed", "local_transcription_unavailable",
                                    &error);
      }
    }
    flush();
    Json causes = Json::array();
    for (const Json& event : receiver->events())
      if (tag_code(event) == Json("local_transcription_unavailable"))
        causes.push_back(event.at("contexts").at("parlovance").at("root_winerror"));
    // Compares whole arrays, so the order of arrival matters as well as the values.
    require(causes == Json::array({4551, 5}), "Different Windows causes lost, or true duplicate not suppressed");
    checks["different_causes_preserved_and_duplicate_suppressed"] = causes;
  }

  // Lets a real worker thread hang in the substitute import while this thread runs an event loop
  // until the query timer fires. The resulting event must name the phase in which the worker is
  // stuck and show its stack, although it is captured from another thread.
  void check_audio_timeout() {
    // Declared first and therefore destroyed last, after the owner and the thread object below. It
    // stays empty when the process already has an application.
    std::unique_ptr<QCoreApplication> owned;
    // Static because QCoreApplication keeps referring to argc and argv for as long as it exists.
    static int argc = 1;
    static char name[] = "parlovance";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) owned = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication* app = QCoreApplication::instance();
    {
      std::lock_guard guard(unblock().lock);
      // Closes the gate before the worker starts; a gate still open from an earlier call would let
      // the import return at once.
      unblock().open = false;
    }
    const audio_device_query::Loader kept = audio_device_query::set_sounddevice_loader(blocked_sounddevice_import);
    audio_device_query::AudioDeviceQueryRequest request;
    request.request_id = 1;
    request.reason = QStringLiteral("initial");
    request.default_microphone_label = request.fallback_microphone_label = request.default_system_output_label =
        QStringLiteral("Default");
    auto worker = std::make_shared<audio_device_query::AudioDeviceQueryWorker>(request);
    auto* timer = new QTimer(app);
    timer->setSingleShot(true);
    audio_device_query::AudioDeviceQueryOwner owner;
    owner._audio_devices_timeout_timers = {{1, timer}};
    owner._audio_devices_workers = {{1, worker}};
    // The id 1 must agree in the request, both maps, the active id and the time-out call below,
    // since it is what ties them together.
    owner._audio_devices_active_request_id = 1;
    std::vector<std::string> errors;
    // Exceptions must not leave a slot and run through Qt's event loop, so they are noted by name
    // and judged after the cleanup. quit() follows in either case; without it exec() would not
    // return.
    QObject::connect(timer, &QTimer::timeout, app, [&] {
      try {
        audio_device_query::_on_audio_devices_query_timeout(owner, 1);
      } catch (const std::exception& e) {
        errors.push_back(error_class_name(e));
      } catch (...) {
        errors.push_back("unknown");
      }
      app->quit();
    });
    // The lambda holds its own shared pointer to the worker, so the worker stays alive even if the
    // thread is abandoned further down.
    std::unique_ptr<QThread> thread(QThread::create([worker] { worker->run(); }));
    // Has to be set before start(), when Qt takes the object name over as the name of the system
    // thread.
    thread->setObjectName(QStringLiteral("ParlovanceAudioDevices-Probe"));
    thread->start();
    timer->start(audio_device_query::QUERY_TIMEOUT_MS);
    app->exec();
    {
      // Changed under the lock that the waiting predicate reads it under. Otherwise the
      // notification could fall between the worker's test and its sleep and be lost.
      std::lock_guard guard(unblock().lock);
      unblock().open = true;
    }
    unblock().changed.notify_all();
    const bool ended = thread->wait(5000);
    // Put back after the wait for the worker and before the first requirement, so a failed check
    // does not leave the substitute loader installed.
    audio_device_query::set_sounddevice_loader(kept);
    flush();
    if (!ended) thread.release();  // still blocked: left to end with the process rather than destroyed running
    require(errors.empty() && ended, "Audio timeout probe failed");
    Json event;
    for (const Json& e : receiver->events())
      if (tag_code(e) == Json("audio_devices.load_timeout")) {
        event = e;
        break;
      }
    if (event.is_null()) throw pv::Error("timeout_event_missing", "No audio time-out event arrived.");
    require(event.at("contexts").at("parlovance").at("phase") == Json("sounddevice_import"),
            "Wrong blocked audio phase");
    bool blocked_frame = false;
    // Expects the blocked worker as the first thread of the event. The frame is matched by its
    // exact function name, so renaming or inlining blocked_sounddevice_import breaks this check.
    for (const Json& frame : event.at("threads").at("values").at(0).at("stacktrace").at("frames"))
      if (frame.at("function") == Json("blocked_sounddevice_import")) blocked_frame = true;
    require(blocked_frame, "Blocked worker stack missing");
    bool history = false;
    // The phase was entered on the worker thread but the event is captured on this one, so finding
    // it in the recent history shows that the history spans threads.
    for (const Json& entry : event.at("contexts").at("parlovance_recent").at("events"))
      if (json::member(json::member(entry, "data"), "phase") == Json("sounddevice_import")) history = true;
    require(history, "Cross-thread history missing");
    checks["audio_timeout_real_worker_phase_and_stack"] = true;
  }

  void check_ui_watchdog() {
    // The 650 ms sleep is more than twice the 0.25 seconds set here, which leaves room for
    // scheduling delays. No event loop runs and no heartbeat is sent meanwhile, so the event has
    // to come from another thread.
    obs::start_desktop_ui_watchdog(0.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(650));  // the stall the watchdog must see
    desktop_diagnostics::ui_heartbeat();
    desktop_diagnostics::stop_ui_watchdog();
    flush();
    bool found = false;
    for (const Json& event : receiver->events()) {
      const Json& threads = json::member(json::member(event, "threads"), "values");
      // An event without any thread is not enough; the stalled thread's data must have been
      // captured too.
      if (tag_code(event) == Json("ui_unresponsive") && threads.is_array() && !threads.empty()) found = true;
    }
    require(found, "Independent UI watchdog did not capture the main thread");
    checks["ui_watchdog_independent_of_qt"] = true;
  }

  // The file a recovered frame of main() names: this source where the
  // executable carries line tables, else the executable itself (a build
  // without debug info still names the function).
  static QString main_frame_file() {
    const auto symbol = native_symbols::symbolize_address(reinterpret_cast<const void*>(&main));
    if (symbol && !symbol->source.empty()) return QFileInfo(QString::fromStdString(symbol->source)).fileName();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).fileName();
  }

  // One child crashes, the parent notes the time of its fault log, and a second child recovers the
  // log and sends it. The event must then blame the right thread, carry the time of the fault and
  // make no claim about what ended the process.
  void check_native_crash() {
    const auto exit_code = run_child({"--native-crash"}, folder);
    require(exit_code && *exit_code != 0, "Native child did not abort");
    // Stays at -1 when no log with content exists. Otherwise the newest change time wins,
    // converted to seconds: 2500 ms becomes 2.5.
    double fault_time = -1;
    for (const QFileInfo& info :
         QDir(diagnostic_dir).entryInfoList({QStringLiteral("native-fault-*.log")}, QDir::Files))
      if (info.size() != 0) fault_time = std::max(fault_time, info.lastModified().toMSecsSinceEpoch() / 1000.0);
    if (fault_time < 0) throw pv::Error("fault_log_missing", "The crashed probe left no fault log.");
    // Runs after the time was read, so nothing the recovery does to the log can alter the value
    // compared below.
    recover_in_new_process();

    Json fatal;
    for (const Json& event : receiver->events())
      if (tag_code(event) == Json("native_fault_recovered")) {
        fatal = event;
        break;
      }
    const Json& threads = json::member(json::member(fatal, "threads"), "values");
    require(threads.is_array() && !threads.empty(), "Native fatal trace was not recovered");
    const Json main_file = main_frame_file();
    bool main_thread = false;
    for (const Json& thread : threads) {
      // Skips threads not marked as crashed, so a main() frame elsewhere in the report does not
      // satisfy the check.
      if (!loose_crashed(thread)) continue;
      for (const Json& frame : thread.at("stacktrace").at("frames"))
        if (frame.at("filename") == main_file && frame.at("function") == Json("main")) main_thread = true;
    }
    require(main_thread, "Wrong native faulting thread");
    const Json& stamp_value = fatal.at("timestamp");
    // Accepts both forms of time stamp, a number of seconds or ISO text. Text is parsed to
    // milliseconds and divided by 1000 to match fault_time; text that cannot be parsed fails the
    // comparison.
    const double stamp =
        stamp_value.is_number()
            ? stamp_value.get<double>()
            : QDateTime::fromString(QString::fromStdString(stamp_value.get<std::string>()).replace("Z", "+00:00"),
                                    Qt::ISODateWithMs)
                      .toMSecsSinceEpoch() /
                  1000.0;
    // The tolerance is 10 ms, while the child sleeps 100 ms between its handled fault and the
    // abort. A stamp taken from the process start or from the handled fault is therefore off by
    // about 0.1 seconds or more and is rejected.
    require(std::fabs(stamp - fault_time) < 0.01, "Native report uses process-start time instead of fault time");
    checks["native_faulting_thread_and_fault_time"] = true;
    const Json& context = fatal.at("contexts").at("parlovance");
    // The child first survives a bad read and then aborts. An exception code here would belong to
    // the survived fault.
    require(json::member(context, "native_exception_code").is_null(),
            "Earlier handled Windows fault was misattributed to the terminal abort");
    require(context.at("termination_confirmed") == Json(false),
            "Recovered fault was presented as a proven termination cause");
    checks["native_last_fault_selected_without_false_termination_claim"] = true;
    checks["native_abort_replayed_after_restart"] = Json{{"exit_code", *exit_code}, {"event_id", fatal.at("event_id")}};
  }

  // A boolean counts as it is, a null value as not crashed, and any other value as crashed.
  static bool loose_crashed(const Json& thread) {
    const Json& crashed = json::member(thread, "crashed");
    return crashed.is_boolean() ? crashed.get<bool>() : !crashed.is_null();
  }

  // Follows one event through a refused delivery, storage on disk, a replay and the removal of its
  // file. The receiver refuses until the old client is closed, so that client cannot deliver the
  // event itself.
  void check_failed_delivery() {
    receiver->set_reject(true);
    const auto queued_id =
        obs::capture_critical_exception(nullptr, "observability", "transport.failed", "transport_probe");
    flush();
    const auto* transport = dynamic_cast<const DiagnosticTransport*>(client->transport());
    // The cast gives null for any other kind of transport, which fails here instead of being
    // dereferenced below.
    require(queued_id && transport && transport->retained_or_delivered(*queued_id), "Failed HTTP event not retained");
    bool refused = false;
    // Looks for a 503 answer to this very event, which proves that it was really sent and refused
    // and not merely kept unsent.
    for (const Json& attempt : receiver->attempts())
      if (attempt.at("event_id") == Json(*queued_id) && attempt.at("http_status") == Json(503)) refused = true;
    require(refused, "No real failed HTTP request");
    // Asked now because the transport belongs to the client, which is closed next and then
    // replaced.
    const std::optional<QString> pending = transport->_pending_path(Json(*queued_id));
    client->close();
    receiver->set_reject(false);
    recover_in_new_process();
    // Also replaces the shared pointer that the cleanup in verify_local() closes. The scope must
    // be bound to the new client, as it still refers to the closed one.
    client = make_client();
    scope->bind_client(client);
    flush();
    bool replayed = false;
    for (const Json& event : receiver->events())
      if (event.at("event_id") == Json(*queued_id)) replayed = true;
    require(replayed, "Pending event not replayed by new transport");
    // Requires both that a path was known while delivery failed and that the file has since gone,
    // so a missing path cannot pass as a removed file.
    require(pending && !QFileInfo::exists(*pending), "Acknowledged event left in pending cache");
    checks["failed_http_persisted_replayed_and_acknowledged"] = true;
    checks["recovery_verified_in_separate_processes"] = true;
  }
};

}  // namespace

// Ignores case and surrounding blanks in the argument, but SELECTOR itself has to be lower case
// for this to match.
bool selects(const QString& argument) { return argument.trimmed().toLower() == SELECTOR; }

// Runs the production initializer with a temporary init hook that redirects its options to the
// receiver on the given port, and returns the options finally used. The local run and the recovery
// child share it, so both start reporting in the same way.
crash::ClientOptions _initialize_loopback_receiver(int port) {
  const crash::InitEntry saved = crash::current_init_entry();
  // Shared with the hook, which holds its own reference, so the object remains valid however long
  // a copy of the hook lives.
  auto options_used = std::make_shared<crash::ClientOptions>();
  obs::_reset_flags();
  crash::replace_init_entry([saved, options_used, port](crash::ClientOptions options) {
    options.values["dsn"] = std::string("http://") + PLACEHOLDER_KEY + "@127.0.0.1:" + std::to_string(port) + "/1";
    options.values["enable_metrics"] = false;
    options.traces_sampler = [](const Json&) { return 0.0; };
    options.values["_experiments"]["transport_compression_algo"] = "gzip";
    *options_used = options;
    // The copy above must come first, since the options are moved from here. An earlier hook is
    // still honoured; without one the default initialization runs.
    return saved ? saved(std::move(options)) : crash::default_init(std::move(options));
  });
  bool started = false;
  try {
    started = obs::initialize_desktop_observability(placeholder_dsn(), app_version(), "development");
  } catch (...) {
    // The earlier hook is restored on failure as on success, so later initializations in this
    // process are not redirected.
    crash::replace_init_entry(saved);
    throw;
  }
  crash::replace_init_entry(saved);
  if (!started) throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "Production initializer failed");
  return *options_used;
}

// Initializes reporting, raises a synthetic two-level error, records it and returns the id of the
// queued event. The result states that delivery is not verified, because nothing here waits for an
// answer from the server.
Json run_smoke(const std::string& dsn, const std::string& git_commit, const std::string& environment) {
  if (!obs::initialize_desktop_observability(QString::fromStdString(dsn).trimmed().toStdString(), app_version(),
                                             environment, git_commit))
    throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "Desktop Sentry initialization failed");
  obs::start_desktop_session();
  // Created after a successful start, so reporting is shut down on each way out from here,
  // including the throw for a missing event id.
  struct Shutdown {
    ~Shutdown() { obs::shutdown_desktop_observability(); }
  } shutdown;
  try {
    // Both errors are really thrown, so the outer one carries the inner one as its cause and the
    // event shows a genuine chain.
    try {
      throw ConnectionResetError("connection_reset", "synthetic socket failure",
                                 Json{{"errno", ECONNRESET}, {"winerror", ECONNRESET_WINERROR}});
    } catch (const ConnectionResetError&) {
      throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "synthetic operation failure", Json::object(),
                                    std::current_exception());
    }
  } catch (const DesktopSentrySmokeError& error) {
    diag_trace::trace_exception("observability", "desktop_sentry_smoke_test", "desktop_sentry_smoke_test", &error,
                                Json{{"source", "desktop_smoke"},
                                     {"phase", "synthetic_preload"},
                                     {"recovery_ready", true},
                                     {"requested_mode", "gpu"},
                                     {"effective_mode", "cpu"},
                                     {"gpu_available", false},
                                     {"compute_mode", "cpu"},
                                     {"cpu_threads", 2},
                                     {"model_id", assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID},
                                     {"runtime_version", "synthetic"},
                                     {"server_running", false},
                                     {"server_exit_code", 7},
                                     {"attempt", 2}});
  }
  // A missing id becomes an empty text, so "no event" and "blank id" are handled by the one test
  // below.
  const std::string event_id = QString::fromStdString(crash::last_event_id().value_or("")).trimmed().toStdString();
  if (event_id.empty()) throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "The SDK did not queue the smoke event");
  return Json{{"queued", true},
              {"delivery_verified", false},
              {"environment", environment},
              {"event_id", event_id},
              {"release_prefix", "parlovance-desktop@" + app_version()}};
}

// Prepares a clean folder beside the report, starts the receiver and the redirected client, runs
// the checks and writes the events and the report. Both files are written after the last check has
// passed.
Json verify_local(const QString& report_path) {
  Verification v;
  // Made absolute because the children run inside this folder. A relative "out/diagnostics" in
  // their environment would mean "out/out/diagnostics" to them.
  const QString target = QFileInfo(report_path).absoluteFilePath();
  v.folder = QFileInfo(target).absolutePath();
  QDir().mkpath(v.folder);
  v.diagnostic_dir = QDir(v.folder).filePath(QStringLiteral("diagnostics"));
  QDir().mkpath(v.diagnostic_dir);
  // Must be set before reporting is initialized and before a child starts, as both take the folder
  // from the environment.
  qputenv(diag_trace::_TRACE_DIR_ENV, QFile::encodeName(v.diagnostic_dir));
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Leftovers of an interrupted run would be replayed into this run's checks.
  for (const QFileInfo& info :
       QDir(v.diagnostic_dir).entryInfoList({QStringLiteral("native-fault-*")}, QDir::Files | QDir::Hidden))
    QFile::remove(info.absoluteFilePath());
  QDir(QDir(v.diagnostic_dir).filePath(QStringLiteral("sentry-pending"))).removeRecursively();

  LoopbackReceiver receiver;
  v.receiver = &receiver;
  v.client_options = _initialize_loopback_receiver(receiver.port());
  v.client = crash::current_client();
  obs::_reset_error_keys();
  v.checks["production_initializer_with_loopback_destination"] = true;

  // Runs on success and on failure. Errors from stopping the diagnostics are swallowed so that
  // they neither hide the original error nor skip the two steps after them. The client closes
  // before the receiver stops, so its last requests still find a listener.
  auto cleanup = [&] {
    try {
      desktop_diagnostics::stop_diagnostics();
    } catch (...) {
    }
    if (v.client) v.client->close();
    receiver.stop();
  };
  Json report;
  try {
    {
      crash::IsolatedScope scope;
      scope.bind_client(v.client);
      v.scope = &scope;
      obs::start_native_diagnostics();
      v.check_launch_causes();
      v.check_audio_timeout();
      v.check_ui_watchdog();
      v.check_native_crash();
      // Comes last of the checks because it closes and replaces the client the others use.
      v.check_failed_delivery();
      // Searches the text of all accepted events, those sent by the recovery children included,
      // for the message injected by check_launch_causes.
      const std::string events = receiver.events().dump();
      require(events.find(PRIVATE_MARKER) == std::string::npos, "Private exception content escaped the filter");
      v.checks["private_exception_content_removed"] = true;
      // The scope object ends with this block, so the borrowed pointer is cleared first.
      v.scope = nullptr;
    }
    report = Json{{"ok", true},
                  {"compiled", true},
                  {"version", app_version()},
                  {"delivery", "local_http_receiver"},
                  {"cloud_sentry_delivery_verified", false},
                  {"checks", v.checks},
                  {"accepted_events", receiver.events().size()},
                  {"http_attempts", receiver.attempts()}};
    // Written before the report, so a new report implies that its event list was stored as well.
    write_text(QDir(v.folder).filePath(QStringLiteral("events.json")), report_text(receiver.events()) + "\n");
    write_text(target, report_text(report) + "\n");
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return report;
}

// Chooses one mode in the order recovery, native crash, local check, real event. Kept out of line
// because check_native_crash() looks for a frame of this function in the crashed thread. Returns 0
// or, for a bad command line, 2; other failures leave as exceptions.
[[gnu::noinline]] int main(const QStringList& argv) {
  Options options;
  try {
    options = parse(argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%sparlovance --smoke-desktop-sentry: error: %s\n", USAGE, error.message.c_str());
    return 2;
  }
  if (options.recover_local) {
    if (guard_value() != "1" || options.receiver_port < 1 || options.receiver_port > 65535)
      throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "Recovery probe is only launched by --verify-local");
    _initialize_loopback_receiver(options.receiver_port);
    // Starting and stopping is the whole task of this child; the parent judges it by status 0 and
    // by the events that arrive.
    obs::shutdown_desktop_observability();
    return 0;
  }
  if (options.native_crash) {
    if (guard_value() != "1")
      throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "Native crash probe is only launched by --verify-local");
    // Sets the core size limit to zero, so the deliberate abort does not leave a core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The fault handling must be in place before the bad read, which would otherwise end the
    // process before the abort.
    desktop_diagnostics::enable_native_faults("parlovance-desktop@" + app_version());
    desktop_diagnostics::run_with_fault_recovery(read_address_zero);
    // A bystander, so the fault log lists more than one thread; the abort
    // below ends it with the process.
    static std::thread bystander([] {
      thread_name::set_current_thread_name(QStringLiteral("ParlovanceNativeProbe"));
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    // Gives the other thread time to start and take its name, and sets the abort clearly apart
    // from the handled fault, which the 10 ms comparison in the parent depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::abort();
  }
  if (options.verify_local) {
    // The report's folder is also the working area for logs, pending events and children, so this
    // mode cannot run without it.
    if (options.report_file.isEmpty())
      throw DesktopSentrySmokeError(SMOKE_ERROR_CODE, "--verify-local requires --report-file");
    const Json result = verify_local(options.report_file);
    if (has_stdout()) std::printf("%s\n", report_text(result).c_str());
    return 0;
  }
  const runtime_settings::ObservabilitySettings settings = runtime_settings::get_desktop_observability_settings();
  QString dsn = qEnvironmentVariable("PARLOVANCE_SENTRY_DSN");
  // A variable that is set but empty counts as not set, and the stored setting is used; the commit
  // below follows the same rule.
  if (dsn.isEmpty()) dsn = settings.dsn;
  QString commit = qEnvironmentVariable("PARLOVANCE_BUILD_GIT_COMMIT");
  if (commit.isEmpty()) commit = settings.git_commit;
  // Covers "--environment=", which parses to an empty text and would otherwise replace the
  // default.
  const std::string environment = options.environment.empty() ? "development" : options.environment;
  const Json result = run_smoke(dsn.toStdString(), commit.toStdString(), environment);
  const std::string report = report_text(result);
  if (!options.report_file.isEmpty()) write_text(options.report_file, report + "\n");
  if (has_stdout()) std::printf("%s\n", report.c_str());
  return 0;
}

// The outer boundary of the command: no exception leaves it. The exit status is 0 for success, 2
// for a bad command line and 1 for a failure, with the error's class name and message on standard
// error where they are known.
int run_command(const QStringList& arguments) {
  try {
    return main(arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", error_class_name(error).c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "parlovance --smoke-desktop-sentry: unexpected failure\n");
  }
  return 1;
}

}  // namespace pv::smoke_desktop_sentry
