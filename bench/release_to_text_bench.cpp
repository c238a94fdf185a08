// From the release of the dictation key to the recognised text, through the
// real capture (a private PulseAudio server's sine source recorded by the
// engine) and the recognition-server stand-in, which answers at once: what
// is measured is the program's own share. Split into the capture's stop
// (release to the capture's end) and the rest (hand-off, the check of the
// server's port, the request, the answer's clean-up).
//
// The second run loads the machine as a busy desktop does: thousands of idle
// TCP sockets and a few hundred processes. The own share must stay where it
// is; the aim is 10 ms, which the run reports it against. The check of who listens on the server's port is also
// timed alone under both loads, beside the scan of every process's open
// files that it replaced.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/audio/audio_backend_runtime.h"
#include "core/engine/audio_engine.h"
#include "platform/process.h"
#include "platform/proc_query.h"
#include "loopback_socket.h"
#include "stand_in_engine.h"
#include "sine_microphone.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

// Release to text, what the program itself adds.
constexpr double OWN_SHARE_AIM_MS = 10.0;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "release_to_text_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Idle loopback connections: `count` sockets in the machine's TCP tables and
// in this process's open files.
class IdleSockets {
 public:
  explicit IdleSockets(int count) {
    if (count <= 0) return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 1024));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    const int listener = bench::loopback_socket(4096, address);
    _fds.push_back(listener);
    for (int i = 0; i + 1 < count; i += 2) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      _fds.push_back(client);
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) break;
      _fds.push_back(accepted);
    }
  }
  ~IdleSockets() {
    for (int fd : _fds) ::close(fd);
  }
  int count() const { return static_cast<int>(_fds.size()); }

 private:
  std::vector<int> _fds;
};

// Sleeping processes.
class IdleProcesses {
 public:
  explicit IdleProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      auto child = std::make_unique<ChildProcess>();
      child->start({"sleep", "600"});
      _children.push_back(std::move(child));
    }
  }
  ~IdleProcesses() {
    for (auto& child : _children) child->stop(1.0);
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> _children;
};

void BM_ReleaseToText(benchmark::State& state) {
  application();
  bench::SineMicrophoneHome home;
  if (!home.ready()) {
    state.SkipWithError(home.failure.c_str());
    return;
  }
  StandInEngine made = engine_over_stand_in(home.root);
  std::unique_ptr<AudioEngine>& engine = made.engine;
  const QString model = made.model;
  engine->device_id.set(Json("pv_sine"));
  engine->device_name.set("Sine");
  if (!engine->set_transcription_model(model) || !engine->wait_for_server_ready(20)) {
    state.SkipWithError("the recognition-server stand-in is not ready");
    return;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::int64_t ready = 0;
  std::int64_t recognised = 0;
  Clock::time_point captured;
  Clock::time_point text_at;
  QObject::connect(
      engine.get(), &AudioEngine::capture_ready, engine.get(),
      [&](qint64 id) {
        std::lock_guard guard(lock);
        ready = id;
        changed.notify_all();
      },
      Qt::DirectConnection);
  QObject::connect(
      engine.get(), &AudioEngine::live_transcription_duration, engine.get(),
      [&](qint64, double) {
        std::lock_guard guard(lock);
        captured = Clock::now();
      },
      Qt::DirectConnection);
  QObject::connect(
      engine.get(), &AudioEngine::text_recognized, engine.get(),
      [&](qint64 id, const QString&) {
        std::lock_guard guard(lock);
        recognised = id;
        text_at = Clock::now();
        changed.notify_all();
      },
      Qt::DirectConnection);
  engine->start();

  const IdleSockets sockets(static_cast<int>(state.range(0)));
  const IdleProcesses processes(static_cast<int>(state.range(1)));
  std::vector<double> stops;
  std::vector<double> rests;
  std::vector<double> shares;
  std::int64_t session = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++session;
    engine->set_recording(true, session, "ptt");
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return ready == session; });
    }
    QThread::msleep(600);  // a short dictation
    state.ResumeTiming();

    const Clock::time_point released = Clock::now();
    engine->set_recording(false);
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return recognised == session; })) {
      state.SkipWithError("no text came back");
      break;
    }
    stops.push_back(ms_between(released, captured));
    rests.push_back(ms_between(captured, text_at));
    shares.push_back(ms_between(released, text_at));
  }
  auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["stop_ms"] = median(stops);
  state.counters["after_stop_ms"] = median(rests);
  state.counters["own_share_ms"] = median(shares);
  state.counters["aim_ms"] = OWN_SHARE_AIM_MS;
  std::fprintf(stderr, "release to text, %d sockets and %d processes: own share %.1f ms (capture stop %.1f, the rest %.1f), aim %.0f ms: %s\n",
               sockets.count(), static_cast<int>(state.range(1)), median(shares), median(stops), median(rests),
               OWN_SHARE_AIM_MS, median(shares) <= OWN_SHARE_AIM_MS ? "met" : "not met");
  state.counters["sockets"] = sockets.count();
  state.counters["processes"] = static_cast<double>(state.range(1));
  engine.reset();
}
BENCHMARK(BM_ReleaseToText)
    ->Args({0, 0})
    ->Args({4000, 300})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Who listens on the port of a recognition-server stand-in: range(2) 0
// reads the port's sockets and the server's own files only, 1 scans every
// process's open files. The idle sockets are this process's, as another
// program's would be.
void BM_PortOwnerCheck(benchmark::State& state) {
  QTemporaryDir folder;
  const QString model = QDir(folder.path()).filePath("model.bin");
  {
    QFile file(model);
    file.open(QIODevice::WriteOnly);
    file.write("m");
  }
  // A port free a moment ago, for the server to take.
  sockaddr_in address{};
  ::close(bench::loopback_socket(0, address));
  const int port = ntohs(address.sin_port);
  ChildProcess server;
  server.start({QStringLiteral(PV_FAKES_DIR "/recognition_server"), "-m", model, "--host", "127.0.0.1", "--port",
                QString::number(port), "-t", "1", "-bs", "5", "-bo", "5"});
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  while (proc_query::port_listeners(server.pid(), port) == proc_query::PortListeners::not_listening) {
    if (Clock::now() > deadline) {
      state.SkipWithError("the stand-in did not listen");
      return;
    }
    QThread::msleep(20);
  }
  const IdleSockets sockets(static_cast<int>(state.range(0)));
  const IdleProcesses processes(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (state.range(2) == 0)
      benchmark::DoNotOptimize(proc_query::port_listeners(server.pid(), port));
    else
      benchmark::DoNotOptimize(proc_query::tcp_socket_owner_pids(port, std::nullopt, true));
  }
  server.stop(2.0);
  state.counters["sockets"] = sockets.count();
  state.counters["processes"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_PortOwnerCheck)
    ->Args({0, 0, 0})
    ->Args({4000, 300, 0})
    ->Args({0, 0, 1})
    ->Args({4000, 300, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
