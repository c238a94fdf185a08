// The real program's start and rest, each beside a bare Qt widgets window
// (one label) built with it and run in the same benchmark, interleaved run
// by run on one private X server, so that a busy machine weighs on both:
// - exec to the idle bubble mapped, in a new home (one home started again
//   and again, and every run the first start of a home of its own), in a
//   home whose history holds 100,000 items (about 700 MB) closed cleanly, and in that home
//   after the program was killed (kill -9), which leaves the file unchecked;
// - memory (resident, anonymous, private dirty) and
//   threads at rest (PV_BENCH_IDLE_SECONDS, 20 s) in a new home, in a home
//   past the welcome, and there after every page of the setup window was
//   shown once and the window closed; PV_BENCH_WRAPPER="heaptrack -o FILE"
//   runs the program under a profiler there and kills it at rest, and
//   PV_BENCH_KEEP_SMAPS=DIR keeps its smaps at rest in DIR (the bare window's
//   as bare-smaps-N);
// - how long the event loop keeps an X client waiting in the first
//   1.5 s after the bubble is mapped (a _NET_WM_PING answered by the
//   UI thread, sent again as soon as the last one came back);
// - the tray's left click, by a status-area stand-in on a private bus, to
//   the setup window mapped, first and later, and the event loop's longest
//   wait meanwhile (on its own, without the bare window);
// - the Models page's first visit, clicked as a user clicks it, from the
//   click to the UI thread's next idle (on its own), and the History
//   page's with 100,000 and 1,000,000 items;
// - the start and the memory at rest with those histories.
// Each figure is the median of the runs; "ratio" is program over window.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/config/runtime_settings.h"
#include "core/history/history_repository.h"
#include "core/history/store_stamp.h"
#include "core/settings/auth_manager.h"
#include "platform/process.h"
#include "paste_target.h"
#include "private_x_server.h"
#include "support/private_bus.h"
#include "support/x11_client.h"
#include "support/x_test_pointer.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

// A home of its own: the program reads and writes nothing of the user's.
struct Home {
  QTemporaryDir dir;
  QString path(const QString& relative) const { return QDir(dir.path()).filePath(relative); }

  static constexpr const char* FOLDERS[] = {"roaming",   "local",     "home",      "xdg-config",  "xdg-data",
                                            "xdg-state", "xdg-cache", "xdg-runtime", "diagnostics", "tmp"};

  // The folders as a first start finds them: empty, its key included.
  void make_folders() {
    for (const char* sub : FOLDERS) {
      QDir(path(sub)).removeRecursively();
      QDir().mkpath(path(sub));
    }
    QFile::setPermissions(path("xdg-runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  Home() {
    dir.setAutoRemove(std::getenv("PV_BENCH_KEEP") == nullptr);
    if (!dir.autoRemove()) std::fprintf(stderr, "home kept at %s\n", qPrintable(dir.path()));
    make_folders();
    const auto set = [&](const char* name, const QString& value) {
      ::setenv(name, QFile::encodeName(value).constData(), 1);
    };
    set("APPDATA", path("roaming"));
    set("LOCALAPPDATA", path("local"));
    set("HOME", path("home"));
    set("XDG_CONFIG_HOME", path("xdg-config"));
    set("XDG_DATA_HOME", path("xdg-data"));
    set("XDG_STATE_HOME", path("xdg-state"));
    set("XDG_CACHE_HOME", path("xdg-cache"));
    set("XDG_RUNTIME_DIR", path("xdg-runtime"));
    set("PARLOVANCE_DIAGNOSTICS_DIR", path("diagnostics"));
    set("PARLOVANCE_POLICY_BACKEND_URL", "https://policy.invalid");
    // No sound server to reach: the audio layer finds no devices.
    set("PULSE_SERVER", "unix:" + path("no-pulse"));
    ::unsetenv("PARLOVANCE_SENTRY_DSN");
    ::setenv("PARLOVANCE_APP_ENV", "prod", 1);
    // The program run from the build tree is a development instance, with a
    // data folder of its own; this process then finds the same one.
    ::setenv("PARLOVANCE_DEV_INSTANCE", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The end of the start is read from the boot trace.
    ::setenv("PARLOVANCE_BOOT_TRACE", "1", 1);
  }

  QString boot_trace() const {
    return QDir(runtime_settings::get_user_data_dir(true)).filePath(QStringLiteral("boot-trace.log"));
  }

  // items over a year (100,000 by default: one every 5 minutes), of a
  // sentence to a few paragraphs (longest: up to 60 + spread characters),
  // each with its timed segments, and their usage events.
  // One history of each size is made per run of the benchmarks (or per
  // PV_BENCH_HISTORIES folder, which bench/run_all.sh shares between its
  // runs) and copied into the homes that ask for it again.
  void fill_history(int items = 100000, int spread = 900) {
    const QString db = HistoryRepository::default_path();
    static QTemporaryDir made;
    const char* shared = std::getenv("PV_BENCH_HISTORIES");
    const QString copy = QDir(shared ? QFile::decodeName(shared) : made.path())
                             .filePath(QStringLiteral("history-%1-%2.db").arg(items).arg(spread));
    if (QFileInfo::exists(copy)) {
      QFile::remove(db);
      QFile::copy(copy, db);
      // As its clean close left it: the copy is not checked again.
      store_stamp::record(db, store_stamp::file_state(db));
      return;
    }
    { HistoryRepository repo(db); }
    const std::string fill = QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1), "
        "t(i, body) AS (SELECT i, printf('%.*c', 60 + (i * 7919) % %2, 'w') FROM n) "
        "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, text, "
        "segments_json, search_text) "
        "SELECT 'item' || i, 'Transcription', 'ptt', '', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', "
        "'-' || ((%1 - i) * %3) || ' seconds'), length(body) / 15.0, body, "
        "'[{\"text\": \"' || body || '\", \"words\": \"' || printf('%.*c', length(body) * 8, 'x') || '\"}]', "
        "body || char(10) FROM t")
                                 .arg(items)
                                 .arg(spread)
                                 .arg(30000000 / items)
                                 .toStdString();
    sqlite_storage::connect_sqlite(db).use([&](ClosingConnection& c) {
      c.execute(fill);
      c.execute(
          "INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) "
          "SELECT 'history:' || id, created_at, 'ptt', 3 FROM transcriptions");
    });
    // Brings the search side and the usage slots in step, and closes cleanly.
    { HistoryRepository repo(db); }
    QFile::copy(db, copy);
  }
};

// Watches the X server for the program's windows to be mapped and unmapped,
// and pings the bubble on behalf of a window manager.
class MapWatch {
 public:
  // The bubble is no larger than 200x200; any larger window is a window.
  enum class Kind { BUBBLE, WINDOW };

  MapWatch() {
    // Structure events of the root too: Qt sends a ping's answer with that mask.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(_x.connection(), _x.root(), XCB_CW_EVENT_MASK, &mask);
    _pid_atom = _x.atom("_NET_WM_PID");
    _protocols_atom = _x.atom("WM_PROTOCOLS");
    _ping_atom = _x.atom("_NET_WM_PING");
    xcb_flush(_x.connection());
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // The moment a window of pid no larger than the bubble was mapped, or
  // nullopt at the deadline.
  std::optional<Clock::time_point> bubble_mapped(pid_t pid, Clock::time_point deadline) {
    return mapped(pid, Kind::BUBBLE, deadline);
  }

  // The moment a window of pid of kind was mapped, or nullopt at the deadline.
  std::optional<Clock::time_point> mapped(pid_t pid, Kind kind, Clock::time_point deadline) {
    watch_maps(pid, kind);
    pump([&] { return _map_seen.has_value(); }, deadline);
    return _map_seen;
  }

  // The longest wait for the last mapped bubble to answer a ping, over the
  // span from now; nullopt when a ping went unanswered for a second.
  std::optional<double> longest_ping_ms(std::chrono::milliseconds span) {
    const Clock::time_point end = Clock::now() + span;
    return ping_until([&] { return Clock::now() >= end; });
  }

  // What a window's opening looked like from outside.
  struct Opening {
    std::optional<Clock::time_point> mapped;
    std::optional<double> longest_ping_ms;  // nullopt: a ping went unanswered for a second
  };
  // Pings the bubble from now until tail after a window of pid is mapped,
  // or until the deadline when none is.
  Opening ping_through_opening(pid_t pid, std::chrono::milliseconds tail, Clock::time_point deadline) {
    watch_maps(pid, Kind::WINDOW);
    Opening opening;
    opening.longest_ping_ms =
        ping_until([&] { return _map_seen ? Clock::now() >= *_map_seen + tail : Clock::now() >= deadline; });
    opening.mapped = _map_seen;
    return opening;
  }

  xcb_window_t last_window() const { return _window; }

  // Asks the last mapped window to close, as its close button does, and
  // waits for it to be unmapped; false at the deadline.
  bool close_window(Clock::time_point deadline) {
    _window_unmapped = false;
    _x.ask_to_close(_window);
    return pump([&] { return _window_unmapped; }, deadline);
  }

 private:
  void watch_maps(pid_t pid, Kind kind) {
    _watched_pid = pid;
    _watched_kind = kind;
    _map_seen.reset();
  }

  // The longest wait for a ping's answer until done() holds.
  std::optional<double> ping_until(const std::function<bool()>& done) {
    double longest = 0;
    while (!done()) {
      const Clock::time_point sent = Clock::now();
      send_ping(++_serial);
      if (!pump([&] { return _answered == _serial; }, sent + std::chrono::seconds(1))) return std::nullopt;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      // A short gap between pings, in which a map is still seen as it comes.
      pump([] { return false; }, Clock::now() + std::chrono::milliseconds(2));
    }
    return longest;
  }

  // Handles the server's events until done() holds (true) or the deadline
  // passes (false): the watched maps, the last window's unmap, ping answers.
  bool pump(const std::function<bool()>& done, Clock::time_point deadline) {
    xcb_connection_t* c = _x.connection();
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const Clock::time_point seen = Clock::now();
        handle(event, seen);
        std::free(event);
      }
      if (done()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000)));
    }
    return true;
  }

  void handle(xcb_generic_event_t* event, Clock::time_point seen) {
    switch (event->response_type & 0x7f) {
      case XCB_MAP_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        if (_map_seen || _watched_pid == 0 || !is_watched(window)) return;
        (_watched_kind == Kind::BUBBLE ? _bubble : _window) = window;
        _map_seen = seen;
        return;
      }
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == _window) _window_unmapped = true;
        return;
      case XCB_CLIENT_MESSAGE: {
        // Qt sends the ping back to the root window, which this connection watches.
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == _protocols_atom && message->data.data32[0] == _ping_atom)
          _answered = message->data.data32[1];
        return;
      }
      default:
        return;
    }
  }

  void send_ping(std::uint32_t serial) {
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = _bubble;
    ping.type = _protocols_atom;
    ping.data.data32[0] = _ping_atom;
    ping.data.data32[1] = serial;  // stands in for the time stamp, echoed back
    ping.data.data32[2] = _bubble;
    xcb_send_event(_x.connection(), 0, _bubble, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
    xcb_flush(_x.connection());
  }

  bool is_watched(xcb_window_t window) {
    xcb_connection_t* c = _x.connection();
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    const bool small = geometry != nullptr && geometry->width <= 200 && geometry->height <= 200;
    const bool sized = geometry != nullptr && small == (_watched_kind == Kind::BUBBLE);
    std::free(geometry);
    if (!sized) return false;
    auto* property =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, _pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours =
        property != nullptr && xcb_get_property_value_length(property) == 4 &&
        *static_cast<std::uint32_t*>(xcb_get_property_value(property)) == static_cast<std::uint32_t>(_watched_pid);
    std::free(property);
    return ours;
  }

  testing::x11::Client _x;
  xcb_atom_t _pid_atom = XCB_ATOM_NONE;
  xcb_atom_t _protocols_atom = XCB_ATOM_NONE;
  xcb_atom_t _ping_atom = XCB_ATOM_NONE;
  pid_t _watched_pid = 0;
  Kind _watched_kind = Kind::BUBBLE;
  std::optional<Clock::time_point> _map_seen;
  xcb_window_t _bubble = 0;
  xcb_window_t _window = 0;
  bool _window_unmapped = false;
  std::uint32_t _serial = 0;
  std::uint32_t _answered = 0;
};

ChildProcess::Options quiet() {
  ChildProcess::Options options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  return options;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

QString program_path() {
  // Another build of the program can be measured against the same homes.
  const char* other = std::getenv("PV_BENCH_PROGRAM");
  return other != nullptr ? QString::fromLocal8Bit(other) : QStringLiteral(PV_PARLOVANCE_EXE);
}

// Waits for the boot trace to hold the line count-th time (0: never).
bool wait_for_trace(const QString& path, const QByteArray& line, int count, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.readAll().count(line) >= count) return true;
    QThread::msleep(20);
  }
  return false;
}

// A number field of /proc/<pid>/status ("VmRSS", "Threads").
std::optional<double> status_field(pid_t pid, const QByteArray& name) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray key = name + ':';
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toDouble();
  return std::nullopt;
}

enum class Ending { QUIT, KILL };

struct Scenario {
  bool year_of_history = false;
  Ending ending = Ending::QUIT;  // how each run ends, and so how the next begins
  // Every run starts in a home that no start has written to yet.
  bool new_home_each_run = false;
  // The home is past the welcome, as a user's who set the program up.
  bool set_up = false;
  int history_items = 100000;
};

void finish_onboarding();

void report(benchmark::State& state, const char* name, const std::vector<double>& program,
            const std::vector<double>& bare, const char* unit, const std::string& ratio = "ratio") {
  const double p = median(program), b = median(bare);
  state.counters[std::string("program_") + unit] = p;
  state.counters[std::string("bare_window_") + unit] = b;
  state.counters[ratio] = b > 0 ? p / b : 0;
  std::fprintf(stderr, "%s: program %.1f %s, bare Qt window %.1f %s, ratio %.2f\n", name, p, unit, b,
               unit, b > 0 ? p / b : 0.0);
}

// Items of a sentence to a few paragraphs; a million of a sentence or two
// (about a gigabyte).
int history_spread(int items) { return items > 100000 ? 100 : 900; }

// From exec to the bubble, each run of the program after a run of the bare
// window; the program's runs end as the scenario says.
void measure_starts(benchmark::State& state, const char* name, Scenario scenario) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  if (scenario.year_of_history) home.fill_history(scenario.history_items, history_spread(scenario.history_items));
  if (scenario.set_up) finish_onboarding();
  const QString program = program_path();
  const QString trace = home.boot_trace();
  // One connection for the whole run: the server resets when its last
  // client leaves, and a connection made during the reset fails.
  MapWatch watch;
  int starts = 0;
  // Runs the program to the end of its start and ends it; nullopt on failure.
  const auto run_program = [&]() -> std::optional<double> {
    if (scenario.new_home_each_run) {
      home.make_folders();
      starts = 0;
    }
    ChildProcess app;
    const Clock::time_point start = Clock::now();
    app.start({program}, quiet());
    const auto mapped = watch.bubble_mapped(app.pid(), start + std::chrono::seconds(30));
    if (!mapped) return std::nullopt;
    ++starts;
    if (!wait_for_trace(trace, "app.init.done", starts, start + std::chrono::seconds(60))) return std::nullopt;
    if (scenario.ending == Ending::KILL) {
      app.kill();
      app.wait_for(30.0);
    } else {
      // A clean quit, which leaves the store as the next start expects it.
      ChildProcess quit;
      quit.start({program, "--quit-existing"}, quiet());
      if (quit.wait_for(30.0) != 0 || app.wait_for(30.0) != 0) return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*mapped - start).count();
  };
  // The first measured start already comes after a kill.
  if (scenario.ending == Ending::KILL && !run_program()) {
    state.SkipWithError("no first start");
    return;
  }
  std::vector<double> program_ms, bare_ms;
  for (auto _ : state) {
    ChildProcess bare;
    const Clock::time_point bare_start = Clock::now();
    bare.start({QStringLiteral(PV_BARE_QT_WINDOW_EXE)}, quiet());
    const auto bare_mapped = watch.bubble_mapped(bare.pid(), bare_start + std::chrono::seconds(30));
    bare.kill();
    bare.wait_for(10.0);
    const auto elapsed = run_program();
    if (!bare_mapped || !elapsed) {
      state.SkipWithError("no window or no bubble");
      break;
    }
    bare_ms.push_back(std::chrono::duration<double, std::milli>(*bare_mapped - bare_start).count());
    program_ms.push_back(*elapsed);
    state.SetIterationTime(*elapsed / 1000.0);
  }
  report(state, name, program_ms, bare_ms, "ms");
  xvfb.stop(2.0);
}

// Starts of each row, each beside one of the bare window's: with 7, the
// bare window's median moved by up to 2 ms from one whole run to the next.
constexpr int STARTS = 15;

void BM_StartToBubble(benchmark::State& state) { measure_starts(state, "start to bubble, new home", {false, Ending::QUIT}); }
BENCHMARK(BM_StartToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTS);

// Each run the very first start of its home: the key, the protected state
// and the settings are made on this one.
void BM_FirstStartToBubble(benchmark::State& state) {
  measure_starts(state, "start to bubble, every run a new home", {false, Ending::QUIT, true});
}
BENCHMARK(BM_FirstStartToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTS);

void BM_SetUpHomeStartToBubble(benchmark::State& state) {
  measure_starts(state, "start to bubble, set-up home", {false, Ending::QUIT, false, true});
}
BENCHMARK(BM_SetUpHomeStartToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTS);

void BM_StartWithYearOfHistoryToBubble(benchmark::State& state) { measure_starts(state, "start to bubble, 100k history", {true, Ending::QUIT}); }
BENCHMARK(BM_StartWithYearOfHistoryToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTS);

void BM_StartAfterKillWithYearOfHistoryToBubble(benchmark::State& state) {
  measure_starts(state, "start to bubble after kill -9, 100k history", {true, Ending::KILL});
}
BENCHMARK(BM_StartAfterKillWithYearOfHistoryToBubble)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(STARTS);

// As the year of history, with a million items (made in about a minute).
void BM_StartWithMillionItemsToBubble(benchmark::State& state) {
  measure_starts(state, "start to bubble, 1M history", {true, Ending::QUIT, false, false, 1000000});
}
BENCHMARK(BM_StartWithMillionItemsToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTS);

void BM_StartAfterKillWithMillionItemsToBubble(benchmark::State& state) {
  measure_starts(state, "start to bubble after kill -9, 1M history", {true, Ending::KILL, false, false, 1000000});
}
BENCHMARK(BM_StartAfterKillWithMillionItemsToBubble)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(STARTS);

// The program under a name of its own, which makes it a user's instance
// rather than the build tree's: it checks for updates as a user's does.
QString user_instance(const Home& home) {
  ::unsetenv("PARLOVANCE_DEV_INSTANCE");
  const QString link = home.path(QStringLiteral("home/parlovance-desktop"));
  QFile::link(program_path(), link);
  return link;
}

// The memory figures of /proc/<pid>/smaps_rollup, MiB: all resident pages,
// and the process's own, those no file backs ("Anonymous") and those it
// wrote ("Private_Dirty"). Only the last two are what the program alone
// costs the machine; a proportional share would move with whatever other
// processes map the same libraries, so none is taken.
struct Footprint {
  double rss = 0, anonymous = 0, private_dirty = 0;
};

std::optional<Footprint> footprint(pid_t pid) {
  QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (!rollup.open(QIODevice::ReadOnly)) return std::nullopt;
  Footprint f;
  int found = 0;
  const std::pair<QByteArray, double*> fields[] = {
      {"Rss:", &f.rss}, {"Anonymous:", &f.anonymous}, {"Private_Dirty:", &f.private_dirty}};
  for (const QByteArray& line : rollup.readAll().split('\n'))
    for (const auto& [key, value] : fields)
      if (line.startsWith(key)) {
        *value = line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
        ++found;
      }
  return found == 3 ? std::optional<Footprint>(f) : std::nullopt;
}

// The TLS libraries the process has mapped (libcurl's and those it
// brings), each named once.
QStringList tls_libraries(pid_t pid) {
  static const char* const TLS[] = {"libcurl.so", "libssl.so",  "libcrypto.so",      "libgnutls.so",
                                    "libnghttp2.so", "libkrb5.so", "libgssapi_krb5.so"};
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  if (!maps.open(QIODevice::ReadOnly)) return {};
  const QByteArray mapped = maps.readAll();
  QStringList found;
  for (const char* library : TLS)
    if (mapped.contains(QByteArray("/") + library)) found << QString::fromLatin1(library);
  return found;
}

// A status area on a private bus: a watcher and host stand-in
// (tests/fakes/status_notifier_watcher_main.cpp), which Qt finds as it
// finds a desktop's and then shows the program's icon as a
// StatusNotifierItem; a click is the host's Activate call on it.
class StatusArea {
 public:
  // nullptr once it runs, else what failed.
  const char* start(const Home& home) {
    QDir().mkpath(home.path("bus"));
    _bus = std::make_unique<testing::PrivateBus>(home.path("bus"));
    if (!_bus->start()) return "no private bus";
    ChildProcess::Options options;
    options.stdin_pipe = true;
    _tray.start({QStringLiteral(PV_FAKES_DIR "/status_notifier_watcher"), _bus->address()}, options);
    if (!bench::wait_for([&] { return _tray.stdout_data().contains("ready\n"); }, 15000))
      return "the status area stand-in did not start";
    return nullptr;
  }
  // For programs on this bus, without their output.
  ChildProcess::Options child_options() const {
    ChildProcess::Options options = _bus->child_options();
    options.capture_stdout = false;
    options.capture_stderr = false;
    return options;
  }
  // Until count icons were shown in all.
  bool wait_for_icons(int count) {
    return bench::wait_for([&] { return _tray.stdout_data().count("item ") >= count; }, 30000);
  }
  // The left click on the last icon shown.
  bool click() { return _tray.write_stdin("activate 600 10\n"); }
  void stop() {
    _tray.stop(2.0);
    _bus->stop();
  }

 private:
  std::unique_ptr<testing::PrivateBus> _bus;
  ChildProcess _tray;
};

// A user's home past the first start's welcome: the settings say so.
void finish_onboarding() {
  AuthManager auth;
  auth.update_settings([](AppSettings& s) {
    s.onboarding_pending.clear();
    s.local_compute_mode = QStringLiteral("cpu");
  });
  auth.save_settings();
}

// Where a window's top-left corner is on the screen, and its height.
std::optional<std::pair<QPoint, int>> placement(xcb_window_t window) {
  testing::x11::Client x;
  xcb_connection_t* c = x.connection();
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x.root(), 0, 0), nullptr);
  std::optional<std::pair<QPoint, int>> found;
  if (geometry && at) found = std::make_pair(QPoint(at->dst_x, at->dst_y), int(geometry->height));
  std::free(geometry);
  std::free(at);
  return found;
}

// The parent of a process, 0 when it is gone.
pid_t parent_of(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  return line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toInt();
}

// The process below wrapper that runs the program's executable; the
// wrapper itself when none does (yet).
pid_t wrapped_program(pid_t wrapper, const QString& program) {
  const QString exe = QFileInfo(program).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    const pid_t pid = entry.toInt();
    if (pid <= 0 || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != exe) continue;
    for (pid_t up = parent_of(pid), hops = 0; up > 1 && hops < 4; up = parent_of(up), ++hops)
      if (up == wrapper) return pid;
  }
  return wrapper;
}

// The middle of the sidebar's Models entry, from the window's top-left corner.
constexpr QPoint MODELS_ENTRY(100, 415);
// And the History entry's, the next below it.
constexpr QPoint HISTORY_ENTRY(100, 479);

enum class Rest { NEW_HOME, SET_UP_HOME, EVERY_PAGE_THEN_CLOSED, EVERY_PAGE_REOPENED_AND_DICTATED };

// Opens the setup window from the status area, visits every page by
// clicking down the sidebar's column of page buttons, and closes the window
// by its close button; false when a step did not happen.
bool visit_every_page(MapWatch& watch, pid_t pid, StatusArea& area) {
  if (!area.click() || !watch.mapped(pid, MapWatch::Kind::WINDOW, Clock::now() + std::chrono::seconds(30)))
    return false;
  const auto window = placement(watch.last_window());
  if (!window) return false;
  // Every 10 px down the sidebar meets each button at least once; the
  // other rows there do nothing when clicked. A pause after each click
  // lets a first visit build its page.
  QStringList clicks;
  for (int y = 40; y < window->second - 20; y += 10)
    clicks << "mousemove" << QString::number(window->first.x() + 100) << QString::number(window->first.y() + y)
           << "click" << "1" << "sleep" << "0.12";
  ChildProcess mouse;
  mouse.start(QStringList{"xdotool"} + clicks, quiet());
  if (mouse.wait_for(60.0) != 0) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return watch.close_window(Clock::now() + std::chrono::seconds(10));
}

// The window opened again from the status area and closed, times times.
bool reopen_window(MapWatch& watch, pid_t pid, StatusArea& area, int times) {
  for (int i = 0; i < times; ++i) {
    if (!area.click() || !watch.mapped(pid, MapWatch::Kind::WINDOW, Clock::now() + std::chrono::seconds(30)))
      return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!watch.close_window(Clock::now() + std::chrono::seconds(10))) return false;
  }
  return true;
}

// What dictations need of a home: a sound server whose microphone hears
// what is played into its null sink, the recognition-server stand-in sealed
// as the runtime package beside the program's name (which ends in ".exe",
// so that it is found), and a 2 s tone to play. The program is the build
// with the tests' model records (the same program otherwise), since no
// real model is here to download: the stand-in model its records name is
// installed (PV_BENCH_PROGRAM_WITH_STAND_INS: another build of it). The
// program to start, or an empty string when a step failed.
QString lay_out_dictations(Home& home, ChildProcess& pulse) {
  const QString pulse_dir = home.path(QStringLiteral("pulse"));
  QDir().mkpath(pulse_dir);
  QFile::setPermissions(pulse_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString socket = pulse_dir + QStringLiteral("/native");
  ::setenv("PULSE_RUNTIME_PATH", QFile::encodeName(pulse_dir).constData(), 1);
  ::setenv("PULSE_STATE_PATH", QFile::encodeName(home.path(QStringLiteral("pulse-state"))).constData(), 1);
  ::setenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + socket).constData(), 1);
  pulse.start({QStringLiteral("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--system=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
               "--load=module-null-sink sink_name=pv_test_sink rate=48000 channels=2"},
              quiet());
  const auto pactl = [](const QStringList& arguments) {
    ChildProcess p;
    p.start(QStringList{QStringLiteral("pactl")} + arguments, quiet());
    return p.wait_for(10.0) == 0;
  };
  if (!bench::wait_for([&] { return pactl({QStringLiteral("info")}); }, 15000) ||
      !pactl({QStringLiteral("set-default-source"), QStringLiteral("pv_test_sink.monitor")}))
    return {};
  const QString app = home.path(QStringLiteral("home/app"));
  const QString script = QStringLiteral(". '" PARLOVANCE_SOURCE_ROOT "/tests/support/real_program.sh' && "
                                        "seal_runtime_package \"$1\" '" PV_FAKES_DIR "' && "
                                        "write_tone \"$2\" 48000 2 2 300");
  ChildProcess seal;
  seal.start({QStringLiteral("bash"), "-c", script, "seal", app, home.path(QStringLiteral("tone.wav"))}, quiet());
  if (seal.wait_for(30.0) != 0) return {};
  ::unsetenv("PARLOVANCE_DEV_INSTANCE");
  const QString models = QDir(runtime_settings::get_user_data_dir(true)).filePath(QStringLiteral("models/installed"));
  QDir().mkpath(models);
  if (!QFile::copy(QStringLiteral(PV_FAKES_DIR "/models/ggml-large-v3-q5_0.bin"),
                   models + QStringLiteral("/ggml-large-v3-q5_0.bin")))
    return {};
  const QString link = app + QStringLiteral("/parlovance.exe");
  const char* other = std::getenv("PV_BENCH_PROGRAM_WITH_STAND_INS");
  return QFile::link(other != nullptr ? QString::fromLocal8Bit(other) : QStringLiteral(PV_PARLOVANCE_WITH_STAND_INS_EXE),
                     link)
             ? link
             : QString();
}

// count dictations by the toggle command, as a desktop's shortcut runs it,
// into the text field of the active window: each starts, hears the tone
// played into the microphone, stops, is told (its outcome in the trace) and
// its text stands in the field before the next; false when one was not, or
// its text did not arrive.
bool dictate(const Home& home, const QString& program, const ChildProcess::Options& options, int count,
             const bench::PasteTarget& field) {
  const QString outcomes = home.path(QStringLiteral("diagnostics/system-audio-trace.log"));
  const auto told = [&] {
    QFile file(outcomes);
    return file.open(QIODevice::ReadOnly) ? static_cast<int>(file.readAll().count("\"dictation.outcome\"")) : 0;
  };
  ChildProcess::Options captured = options;
  captured.capture_stdout = true;
  captured.merge_stderr = true;
  for (int i = 0; i < count; ++i) {
    // The last after a pause, as between a user's dictations: long enough
    // for the program to let go of its typing road, which that one opens again.
    if (i > 0 && i == count - 1) std::this_thread::sleep_for(std::chrono::seconds(7));
    const int before = told();
    // A result on the bubble holds the next start back for a few seconds.
    QByteArray said;
    for (const auto end = Clock::now() + std::chrono::seconds(20); !said.contains("Listening") && Clock::now() < end;) {
      ChildProcess start;
      start.start({program, QStringLiteral("dictate")}, captured);
      start.wait_for(30.0);
      said = start.stdout_data();
      if (!said.contains("Listening")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!said.contains("Listening")) {
      std::fprintf(stderr, "dictation %d did not start: %s\n", i + 1, said.constData());
      return false;
    }
    ChildProcess play;
    play.start({QStringLiteral("paplay"), QStringLiteral("--device=pv_test_sink"), home.path(QStringLiteral("tone.wav"))},
               options);
    if (play.wait_for(30.0) != 0) return false;
    ChildProcess stop;
    stop.start({program, QStringLiteral("dictate")}, options);
    stop.wait_for(60.0);
    if (!bench::wait_for([&] { return told() > before; }, 30000)) {
      std::fprintf(stderr, "dictation %d was not told\n", i + 1);
      return false;
    }
    // Each dictation's words, once more in the field than before it.
    const auto typed = [&] { return field.text().count(QStringLiteral("hello world"), Qt::CaseInsensitive) > i; };
    if (!bench::wait_for(typed, 10000)) {
      std::fprintf(stderr, "dictation %d was not typed into the field, which holds \"%s\"\n", i + 1,
                   qPrintable(field.text()));
      return false;
    }
  }
  return true;
}

// Memory and threads of a user's instance (its update check included) at
// rest beside the bare window at rest, in turns: in a new home, in a home
// past the welcome, and there after the setup window showed every page once
// and was closed; with history items, in a home past the welcome, each run
// after a clean quit or after a kill -9 (ending).
void measure_idle(benchmark::State& state, const char* name, Rest rest, int history_items = 0,
                  Ending ending = Ending::QUIT) {
  ChildProcess xvfb;
  // The setup window fits on the screen, as on a user's.
  if (!bench::start_private_x_server(xvfb, "1280x1024x24")) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  QString program = user_instance(home);
  if (rest != Rest::NEW_HOME) finish_onboarding();
  if (history_items > 0) home.fill_history(history_items, history_spread(history_items));
  ChildProcess pulse;
  if (rest == Rest::EVERY_PAGE_REOPENED_AND_DICTATED && (program = lay_out_dictations(home, pulse)).isEmpty()) {
    state.SkipWithError("no sound server, runtime package or model for the dictations");
    return;
  }
  // As on a user's desktop, the program's icon has a status area to go to.
  StatusArea area;
  if (const char* failure = area.start(home)) {
    state.SkipWithError(failure);
    return;
  }
  const ChildProcess::Options options = area.child_options();
  const QString trace = home.boot_trace();
  const char* idle_env = std::getenv("PV_BENCH_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(idle_env != nullptr ? std::atoi(idle_env) : 20);
  const char* wrapper_env = std::getenv("PV_BENCH_WRAPPER");
  const QStringList wrapper =
      wrapper_env ? QString::fromLocal8Bit(wrapper_env).split(u' ', Qt::SkipEmptyParts) : QStringList();
  MapWatch watch;
  std::vector<Footprint> program_runs, bare_runs;
  std::vector<double> program_threads, bare_threads;
  QStringList tls_at_rest;
  int starts = 0;
  if (ending == Ending::KILL) {
    // The first measured start already comes after a kill.
    ChildProcess first;
    first.start({program}, options);
    const bool up = wait_for_trace(trace, "app.init.done", ++starts, Clock::now() + std::chrono::seconds(60)) &&
                    area.wait_for_icons(starts);
    first.kill();
    first.wait_for(30.0);
    if (!up) {
      state.SkipWithError("no first start");
      return;
    }
  }
  for (auto _ : state) {
    ChildProcess bare;
    bare.start({QStringLiteral(PV_BARE_QT_WINDOW_EXE)}, quiet());
    const bool bare_up = watch.bubble_mapped(bare.pid(), Clock::now() + std::chrono::seconds(30)).has_value();
    // At rest is the state measured: there is nothing to wait on but time.
    std::this_thread::sleep_for(idle);
    const auto bare_memory = footprint(bare.pid());
    if (const char* keep = std::getenv("PV_BENCH_KEEP_SMAPS")) {
      QFile smaps(QStringLiteral("/proc/%1/smaps").arg(bare.pid()));
      QFile kept(QStringLiteral("%1/bare-smaps-%2").arg(QString::fromLocal8Bit(keep)).arg(starts + 1));
      if (smaps.open(QIODevice::ReadOnly) && kept.open(QIODevice::WriteOnly)) kept.write(smaps.readAll());
    }
    const auto bare_thread_count = status_field(bare.pid(), "Threads");
    bare.kill();
    bare.wait_for(10.0);

    ChildProcess app;
    app.start(wrapper + QStringList{program}, options);
    ++starts;
    bool app_up = wait_for_trace(trace, "app.init.done", starts, Clock::now() + std::chrono::seconds(60)) &&
                  area.wait_for_icons(starts);
    const pid_t pid = wrapper.isEmpty() ? app.pid() : wrapped_program(app.pid(), program);
    if (app_up && rest != Rest::NEW_HOME && rest != Rest::SET_UP_HOME) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      app_up = visit_every_page(watch, pid, area);
    }
    // As a user dictates: into a text field that has the focus.
    bench::PasteTarget field;
    if (app_up && rest == Rest::EVERY_PAGE_REOPENED_AND_DICTATED) {
      ChildProcess::Options said;
      said.capture_stderr = false;
      app_up = reopen_window(watch, pid, area, 2) && field.start(said);
      if (!app_up) std::fprintf(stderr, "the text field did not show\n");
      app_up = app_up && dictate(home, program, options, 10, field);
    }
    std::this_thread::sleep_for(idle);
    const auto app_memory = footprint(pid);
    // For a look at which mappings hold it: each run's smaps at rest.
    if (const char* keep = std::getenv("PV_BENCH_KEEP_SMAPS")) {
      QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
      QFile kept(QStringLiteral("%1/smaps-%2").arg(QString::fromLocal8Bit(keep)).arg(starts));
      if (smaps.open(QIODevice::ReadOnly) && kept.open(QIODevice::WriteOnly)) kept.write(smaps.readAll());
      // And where each thread's stack is: "name sp" a line.
      for (const QString& task :
           QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(task));
        QFile call(QStringLiteral("/proc/%1/task/%2/syscall").arg(pid).arg(task));
        if (!comm.open(QIODevice::ReadOnly) || !call.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = call.readAll().trimmed().split(' ');
        kept.write("#task " + comm.readAll().trimmed() + ' ' + fields.value(fields.size() - 2) + '\n');
      }
    }
    const auto app_thread_count = status_field(pid, "Threads");
    for (const QString& library : tls_libraries(pid))
      if (!tls_at_rest.contains(library)) tls_at_rest << library;
    if (!wrapper.isEmpty() || ending == Ending::KILL) {
      // Killed at rest, so that what the profiler finds not freed is what
      // the program held there, or so that the next start finds the
      // history as a crash leaves it.
      ::kill(pid, SIGKILL);
      app.wait_for(300.0);
    } else {
      ChildProcess quit;
      quit.start({program, "--quit-existing"}, options);
      quit.wait_for(30.0);
      if (!app.wait_for(30.0)) app.kill();
    }
    field.stop();
    if (!bare_up || !app_up || !bare_memory || !app_memory) {
      state.SkipWithError("no window, no finished start, no visit of every page or no dictation");
      break;
    }
    bare_runs.push_back(*bare_memory);
    program_runs.push_back(*app_memory);
    bare_threads.push_back(bare_thread_count.value_or(0));
    program_threads.push_back(app_thread_count.value_or(0));
    state.SetIterationTime(1.0);
  }
  const auto column = [](const std::vector<Footprint>& runs, double Footprint::*field) {
    std::vector<double> values;
    for (const Footprint& f : runs) values.push_back(f.*field);
    return values;
  };
  const std::pair<const char*, double Footprint::*> figures[] = {{"anonymous", &Footprint::anonymous},
                                                                 {"private_dirty", &Footprint::private_dirty},
                                                                 {"rss", &Footprint::rss}};
  for (const auto& [figure, field] : figures) {
    const double p = median(column(program_runs, field)), b = median(column(bare_runs, field));
    state.counters[std::string("program_") + figure + "_MiB"] = p;
    state.counters[std::string("bare_window_") + figure + "_MiB"] = b;
    state.counters[std::string(figure) + "_ratio"] = b > 0 ? p / b : 0;
    std::fprintf(stderr, "idle %s, %s: program %.1f MiB, bare Qt window %.1f MiB, ratio %.2f\n", figure, name, p, b,
                 b > 0 ? p / b : 0.0);
  }
  report(state, (std::string("idle threads, ") + name).c_str(), program_threads, bare_threads, "threads",
         "threads_ratio");
  state.counters["tls_libraries_at_rest"] = static_cast<double>(tls_at_rest.size());
  std::fprintf(stderr, "TLS libraries mapped at rest, %s: %s\n", name,
               tls_at_rest.isEmpty() ? "none" : qPrintable(tls_at_rest.join(", ")));
  area.stop();
  xvfb.stop(2.0);
}

void BM_IdleMemoryNewHome(benchmark::State& state) { measure_idle(state, "new home", Rest::NEW_HOME); }
BENCHMARK(BM_IdleMemoryNewHome)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_IdleMemorySetUpHome(benchmark::State& state) { measure_idle(state, "set-up home", Rest::SET_UP_HOME); }
BENCHMARK(BM_IdleMemorySetUpHome)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_IdleMemoryAfterEveryPage(benchmark::State& state) {
  measure_idle(state, "every page once, window closed", Rest::EVERY_PAGE_THEN_CLOSED);
}
BENCHMARK(BM_IdleMemoryAfterEveryPage)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// As that, then the window opened and closed twice more and 10 dictations
// by the toggle command into a focused text field (the paste-target
// stand-in), heard from a sound server and recognised by the
// recognition-server stand-in; the row fails when a text did not arrive.
void BM_IdleMemoryAfterPagesReopeningsAndDictations(benchmark::State& state) {
  measure_idle(state, "every page, two reopenings, 10 dictations typed", Rest::EVERY_PAGE_REOPENED_AND_DICTATED);
}
BENCHMARK(BM_IdleMemoryAfterPagesReopeningsAndDictations)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

// A set-up home with arg history items: 100,000 (made in about 10 s) or
// 1,000,000 (about a minute, or copied when another benchmark made it).
void BM_IdleMemoryWithHistory(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  measure_idle(state, items > 100000 ? "1M history" : "100k history", Rest::SET_UP_HOME, items);
}
BENCHMARK(BM_IdleMemoryWithHistory)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

// As that, each start after a kill -9: the history is checked at rest.
void BM_IdleMemoryAfterKillWithHistory(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  measure_idle(state, items > 100000 ? "1M history after kill -9" : "100k history after kill -9", Rest::SET_UP_HOME,
               items, Ending::KILL);
}
BENCHMARK(BM_IdleMemoryAfterKillWithHistory)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

// The longest the event loop keeps a client waiting in the first 1.5 s
// after the bubble is mapped, in a new home: the start's tail that runs on
// the UI thread behind the bubble shows here.
void BM_EventLoopAfterBubble(benchmark::State& state) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  const QString program = program_path();
  const QString trace = home.boot_trace();
  constexpr auto SPAN = std::chrono::milliseconds(1500);
  MapWatch watch;
  std::vector<double> program_ms, bare_ms;
  int starts = 0;
  for (auto _ : state) {
    ChildProcess bare;
    const Clock::time_point bare_start = Clock::now();
    bare.start({QStringLiteral(PV_BARE_QT_WINDOW_EXE)}, quiet());
    const bool bare_up = watch.bubble_mapped(bare.pid(), bare_start + std::chrono::seconds(30)).has_value();
    // -1: no window, or a ping left unanswered.
    const double bare_wait = bare_up ? watch.longest_ping_ms(SPAN).value_or(-1) : -1;
    bare.kill();
    bare.wait_for(10.0);

    ChildProcess app;
    const Clock::time_point start = Clock::now();
    app.start({program}, quiet());
    const bool app_up = watch.bubble_mapped(app.pid(), start + std::chrono::seconds(30)).has_value();
    const double app_wait = app_up ? watch.longest_ping_ms(SPAN).value_or(-1) : -1;
    ++starts;
    const bool done = app_up && wait_for_trace(trace, "app.init.done", starts, Clock::now() + std::chrono::seconds(60));
    ChildProcess quit;
    quit.start({program, "--quit-existing"}, quiet());
    quit.wait_for(30.0);
    if (!app.wait_for(30.0)) app.kill();
    if (bare_wait < 0 || app_wait < 0 || !done) {
      state.SkipWithError("no window, no bubble or an unanswered ping");
      break;
    }
    bare_ms.push_back(bare_wait);
    program_ms.push_back(app_wait);
    state.SetIterationTime(app_wait / 1000.0);
  }
  report(state, "longest event-loop wait after the bubble", program_ms, bare_ms, "ms");
  xvfb.stop(2.0);
}
BENCHMARK(BM_EventLoopAfterBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The left click on the program's icon in a status area, to the setup
// window mapped, and the longest the event loop keeps a client waiting from
// the click until a second after the map: the first opening after the start
// (with a rest of 3 s, as a user's click comes; PV_BENCH_TRAY_REST_SECONDS
// sets it) and, once that window was closed by its close button, a later
// one. The status area is a watcher and
// host stand-in on a private bus, which Qt finds as it finds a desktop's
// and then shows the icon as a StatusNotifierItem; the click is the host's
// Activate call on it.
void BM_TrayClickToSetupWindow(benchmark::State& state) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  finish_onboarding();
  StatusArea area;
  if (const char* failure = area.start(home)) {
    state.SkipWithError(failure);
    return;
  }
  const ChildProcess::Options options = area.child_options();
  const QString program = program_path();
  const QString trace = home.boot_trace();
  constexpr auto TAIL = std::chrono::seconds(1);
  // PV_BENCH_TRAY_REST_SECONDS past 10 opens the window first after the
  // program let go of its pages at rest.
  const char* rest_env = std::getenv("PV_BENCH_TRAY_REST_SECONDS");
  const auto REST = std::chrono::seconds(rest_env ? std::max(1, std::atoi(rest_env)) : 3);
  MapWatch watch;
  std::vector<double> first_ms, later_ms, first_wait_ms, later_wait_ms;
  int starts = 0;
  // One click and what followed; false when no window came.
  const auto click = [&](pid_t pid, std::vector<double>& opened, std::vector<double>& waited) {
    const Clock::time_point clicked = Clock::now();
    if (!area.click()) return false;
    const auto opening = watch.ping_through_opening(pid, TAIL, clicked + std::chrono::seconds(30));
    if (!opening.mapped || !opening.longest_ping_ms) return false;
    opened.push_back(std::chrono::duration<double, std::milli>(*opening.mapped - clicked).count());
    waited.push_back(*opening.longest_ping_ms);
    return true;
  };
  for (auto _ : state) {
    ChildProcess app;
    const Clock::time_point start = Clock::now();
    app.start({program}, options);
    ++starts;
    const bool up = watch.bubble_mapped(app.pid(), start + std::chrono::seconds(30)).has_value() &&
                    wait_for_trace(trace, "app.init.done", starts, start + std::chrono::seconds(60)) &&
                    area.wait_for_icons(starts);
    std::this_thread::sleep_for(REST);
    const bool opened =
        up && click(app.pid(), first_ms, first_wait_ms) && watch.close_window(Clock::now() + std::chrono::seconds(10));
    std::this_thread::sleep_for(REST);
    const bool reopened = opened && click(app.pid(), later_ms, later_wait_ms);
    ChildProcess quit;
    quit.start({program, "--quit-existing"}, options);
    quit.wait_for(30.0);
    if (!app.wait_for(30.0)) app.kill();
    if (!up || !opened || !reopened) {
      state.SkipWithError(!up ? "no start or no icon in the status area" : "no setup window after the click");
      break;
    }
    state.SetIterationTime(first_ms.back() / 1000.0);
  }
  const double first = median(first_ms), later = median(later_ms);
  const double first_wait = median(first_wait_ms), later_wait = median(later_wait_ms);
  state.counters["first_ms"] = first;
  state.counters["later_ms"] = later;
  state.counters["first_longest_wait_ms"] = first_wait;
  state.counters["later_longest_wait_ms"] = later_wait;
  std::fprintf(stderr,
               "tray click to setup window: first %.1f ms, later %.1f ms; longest event-loop wait: first %.1f ms, "
               "later %.1f ms\n",
               first, later, first_wait, later_wait);
  area.stop();
  xvfb.stop(2.0);
}
BENCHMARK(BM_TrayClickToSetupWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The Models page's first visit as a user makes it: the real program in a
// home past the welcome (PV_BENCH_MODELS_ITEMS more history items than
// arg 0's none: arg 1), its setup window opened from the status area, the
// pointer moved onto the Models entry of the sidebar and clicked through
// the X server's test input. The UI thread's work is timed from inside the
// unchanged program by the preloaded ui_thread_holds library: from the
// click's release (the entry acts on it) to the UI thread's next idle, and
// the longest single hold in the 1.5 s after it. Each run is a new process,
// so that every visit is a first one.
void measure_first_visit(benchmark::State& state, const char* page, QPoint entry, int items) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb, "1280x1024x24")) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  if (items > 0) home.fill_history(items, history_spread(items));
  finish_onboarding();
  StatusArea area;
  if (const char* failure = area.start(home)) {
    state.SkipWithError(failure);
    return;
  }
  const QString holds = home.path("ui-thread-holds");
  ChildProcess::Options options = area.child_options();
  QStringList environment = options.environment.value_or(QProcessEnvironment::systemEnvironment().toStringList());
  environment << QStringLiteral("LD_PRELOAD=" PV_UI_THREAD_HOLDS_LIB) << QStringLiteral("PV_BENCH_UI_HOLDS=") + holds;
  options.environment = environment;
  const QString program = program_path();
  const QString trace = home.boot_trace();
  MapWatch watch;
  // Closed before the X server stops: Xlib ends the process when its
  // server goes away.
  auto pointer = std::make_unique<testing::TestPointer>();
  if (!pointer->ok()) {
    state.SkipWithError("no X connection for the pointer");
    return;
  }
  std::vector<double> to_idle_ms, longest_ms, reading_ms;
  int starts = 0;
  const auto nanoseconds = [](Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  };
  for (auto _ : state) {
    QFile::remove(holds);
    ChildProcess app;
    app.start({program}, options);
    ++starts;
    bool visited = wait_for_trace(trace, "app.init.done", starts, Clock::now() + std::chrono::seconds(120)) &&
                   area.wait_for_icons(starts);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto mapped = visited && area.click()
                            ? watch.mapped(app.pid(), MapWatch::Kind::WINDOW, Clock::now() + std::chrono::seconds(30))
                            : std::nullopt;
    const auto window = mapped ? placement(watch.last_window()) : std::nullopt;
    std::optional<double> to_idle, longest;
    double reading = 0;
    if (window) {
      // The window's opening and what it builds while the user reads are done.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      pointer->move(window->first.x() + entry.x(), window->first.y() + entry.y());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long long pressed = nanoseconds(Clock::now());
      pointer->button(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long long released = nanoseconds(Clock::now());
      pointer->button(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const long long span_end = released + 1'500'000'000LL;
      long long opened = nanoseconds(*mapped);
      QFile file(holds);
      const QList<QByteArray> lines = file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QList<QByteArray>();
      for (const QByteArray& line : lines)
        if (const QList<QByteArray> fields = line.split(' '); fields.size() == 2 && fields[0].toLongLong() <= opened)
          opened = std::max(opened, fields[1].toLongLong());
      for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 2) continue;
        const long long start = fields[0].toLongLong(), end = fields[1].toLongLong();
        // While the user reads: after the opening's own work, before the press.
        if (start > opened && end < pressed) reading = std::max(reading, (end - start) / 1e6);
        if (start < released || start > span_end) continue;
        const double held = (end - start) / 1e6;
        if (!to_idle) to_idle = (end - released) / 1e6;
        longest = std::max(longest.value_or(0), held);
      }
    }
    ChildProcess quit;
    quit.start({program, "--quit-existing"}, area.child_options());
    quit.wait_for(30.0);
    if (!app.wait_for(30.0)) app.kill();
    if (!to_idle || !longest) {
      state.SkipWithError(!window ? "no start, no icon or no setup window"
                                  : "no hold of the UI thread after the click");
      break;
    }
    to_idle_ms.push_back(*to_idle);
    longest_ms.push_back(*longest);
    reading_ms.push_back(reading);
    std::fprintf(stderr, "%s page first visit: click to idle %.1f ms, longest hold %.1f ms, while reading %.1f ms\n",
                 page, *to_idle, *longest, reading);
    state.SetIterationTime(*to_idle / 1000.0);
  }
  state.counters["click_to_idle_ms"] = median(to_idle_ms);
  state.counters["longest_hold_ms"] = median(longest_ms);
  state.counters["reading_longest_hold_ms"] = median(reading_ms);
  state.counters["history_items"] = items;
  std::fprintf(stderr,
               "%s page first visit, %d items: click to idle %.1f ms, longest hold %.1f ms, while reading %.1f ms "
               "(medians)\n",
               page, items, median(to_idle_ms), median(longest_ms), median(reading_ms));
  area.stop();
  pointer.reset();
  xvfb.stop(2.0);
}

void BM_ModelsPageFirstVisit(benchmark::State& state) {
  const char* items_env = std::getenv("PV_BENCH_MODELS_ITEMS");
  measure_first_visit(state, "models", MODELS_ENTRY,
                      state.range(0) == 0 ? 0 : (items_env ? std::atoi(items_env) : 1000000));
}
BENCHMARK(BM_ModelsPageFirstVisit)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The History page's first visit, as the Models page's, with arg history
// items: the list's first page read from 100,000 or 1,000,000.
void BM_HistoryPageFirstVisit(benchmark::State& state) {
  measure_first_visit(state, "history", HISTORY_ENTRY, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_HistoryPageFirstVisit)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
