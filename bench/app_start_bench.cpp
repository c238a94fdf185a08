// The real program's start with a year of history: from exec to the idle
// bubble mapped on a private X server (aim: 300 ms), in a temporary home
// whose history holds 100,000 items (about 700 MB) and was closed cleanly
// by the session before. Each start is ended with a quit request.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/history/history_repository.h"
#include "platform/process.h"
#include "private_x_server.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

// A home of its own: the program reads and writes nothing of the user's.
struct Home {
  QTemporaryDir dir;
  QString path(const QString& relative) const { return QDir(dir.path()).filePath(relative); }

  Home() {
    dir.setAutoRemove(std::getenv("PV_BENCH_KEEP") == nullptr);
    if (!dir.autoRemove()) std::fprintf(stderr, "home kept at %s\n", qPrintable(dir.path()));
    for (const char* sub : {"roaming", "local", "home", "xdg-config", "xdg-data", "xdg-state", "xdg-cache",
                            "xdg-runtime", "diagnostics", "tmp"})
      QDir().mkpath(path(sub));
    QFile::setPermissions(path("xdg-runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
  }

  // 100,000 items over a year, of a sentence to a few paragraphs, each with
  // its timed segments, and their usage events.
  void fill_history() {
    const QString db = HistoryRepository::default_path();
    { HistoryRepository repo(db); }
    sqlite_storage::connect_sqlite(db).use([](ClosingConnection& c) {
      c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000), "
          "t(i, body) AS (SELECT i, printf('%.*c', 60 + (i * 7919) % 900, 'w') FROM n) "
          "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, text, "
          "segments_json, search_text) "
          "SELECT 'item' || i, 'Transcription', 'ptt', '', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', "
          "'-' || ((100000 - i) * 5) || ' minutes'), length(body) / 15.0, body, "
          "'[{\"text\": \"' || body || '\", \"words\": \"' || printf('%.*c', length(body) * 8, 'x') || '\"}]', "
          "body || char(10) FROM t");
      c.execute(
          "INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) "
          "SELECT 'history:' || id, created_at, 'ptt', 3 FROM transcriptions");
    });
    // Brings the search side and the usage slots in step, and closes cleanly.
    { HistoryRepository repo(db); }
  }
};

// Watches the X server for the program's first small window to be mapped.
class MapWatch {
 public:
  MapWatch() : _c(xcb_connect(nullptr, nullptr)) {
    _root = xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(_c, _root, XCB_CW_EVENT_MASK, &mask);
    const char* name = "_NET_WM_PID";
    auto* reply = xcb_intern_atom_reply(
        _c, xcb_intern_atom(_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    _pid_atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    xcb_flush(_c);
  }
  ~MapWatch() { xcb_disconnect(_c); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // The moment a window of pid no larger than the bubble was mapped, or
  // nullopt at the deadline.
  std::optional<Clock::time_point> bubble_mapped(pid_t pid, Clock::time_point deadline) {
    pollfd fd{xcb_get_file_descriptor(_c), POLLIN, 0};
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(_c)) {
        const Clock::time_point seen = Clock::now();
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        if (mapped && is_bubble(window, pid)) return seen;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
    }
    return std::nullopt;
  }

 private:
  bool is_bubble(xcb_window_t window, pid_t pid) {
    auto* geometry = xcb_get_geometry_reply(_c, xcb_get_geometry(_c, window), nullptr);
    const bool small = geometry != nullptr && geometry->width <= 200 && geometry->height <= 200;
    std::free(geometry);
    if (!small) return false;
    auto* property = xcb_get_property_reply(
        _c, xcb_get_property(_c, 0, window, _pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours = property != nullptr && xcb_get_property_value_length(property) == 4 &&
                      *static_cast<std::uint32_t*>(xcb_get_property_value(property)) == static_cast<std::uint32_t>(pid);
    std::free(property);
    return ours;
  }

  xcb_connection_t* _c;
  xcb_window_t _root = 0;
  xcb_atom_t _pid_atom = XCB_ATOM_NONE;
};

ChildProcess::Options quiet() {
  ChildProcess::Options options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  return options;
}

// From exec to the bubble, over five starts each ended by a clean quit.
void measure_starts(benchmark::State& state, bool year_of_history) {
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Home home;
  if (year_of_history) home.fill_history();
  // Another build of the program can be measured against the same homes.
  const char* other = std::getenv("PV_BENCH_PROGRAM");
  const QString program = other != nullptr ? QString::fromLocal8Bit(other) : QStringLiteral(PV_PARLOVANCE_EXE);
  // One connection for the whole run: the server resets when its last
  // client leaves, and a connection made during the reset fails.
  MapWatch watch;
  double worst = 0;
  for (auto _ : state) {
    ChildProcess app;
    const Clock::time_point start = Clock::now();
    app.start({program});
    const auto mapped = watch.bubble_mapped(app.pid(), start + std::chrono::seconds(30));
    if (!mapped) {
      state.SkipWithError("no bubble");
      break;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(*mapped - start).count();
    state.SetIterationTime(elapsed / 1000.0);
    worst = std::max(worst, elapsed);
    // A clean quit, which leaves the store as the next start expects it.
    ChildProcess quit;
    quit.start({program, "--quit-existing"}, quiet());
    if (quit.wait_for(30.0) != 0 || app.wait_for(30.0) != 0) {
      state.SkipWithError("no clean quit");
      break;
    }
  }
  state.counters["worst_ms"] = worst;
  xvfb.stop(2.0);
}

void BM_StartToBubble(benchmark::State& state) { measure_starts(state, false); }
BENCHMARK(BM_StartToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartWithYearOfHistoryToBubble(benchmark::State& state) { measure_starts(state, true); }
BENCHMARK(BM_StartWithYearOfHistoryToBubble)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
