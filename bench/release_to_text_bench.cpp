// From the release of the dictation key to the text written into the
// focused window, through the program's own road: the key's release heard
// by the input manager, the recording controller's stop, the real capture (a
// private PulseAudio server's sine source recorded by the engine), the
// recognition-server stand-in, which answers at once, the hand-off to the UI
// thread, the focus check on a private X server whose active window is the
// paste-target stand-in, and the clipboard writer's paste chord through
// XTest; the dictation is kept in a real history, queued after the write.
// What is measured is the program's own share, split at each hand-over.
//
// The second run loads the machine as a busy desktop does: thousands of idle
// TCP sockets and a few hundred processes. The own share must stay where it
// is; the aim is 5 ms, which the run reports it against. The check of who
// listens on the server's port is also timed alone under both loads, beside
// the scan of every process's open files that it replaced.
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
#include <cstdio>
#include <memory>
#include <vector>

#include "core/engine/audio_engine.h"
#include "dictation_road.h"
#include "loopback_socket.h"
#include "paste_scene.h"
#include "platform/process.h"
#include "platform/proc_query.h"
#include "sine_microphone.h"
#include "stand_in_engine.h"

namespace {

using namespace pv;
using namespace pv::bench;
using pv::bench::Clock;

// Release to text, what the program itself adds.
constexpr double OWN_SHARE_AIM_MS = 5.0;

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
  static bench::PasteScene scene("release_to_text_bench");
  if (!scene.error.isEmpty()) {
    state.SkipWithError(scene.error.toStdString().c_str());
    return;
  }
  bench::SineMicrophoneHome home;
  if (!home.ready()) {
    state.SkipWithError(home.failure.c_str());
    return;
  }
  StandInEngine made = engine_over_stand_in(home.root);
  AudioEngine& engine = *made.engine;
  engine.device_id.set(Json("pv_sine"));
  engine.device_name.set("Sine");
  if (!engine.set_transcription_model(made.model) || !engine.wait_for_server_ready(20)) {
    state.SkipWithError("the recognition-server stand-in is not ready");
    return;
  }
  Road road(engine, home.root);
  const Marks& marks = road.marks;

  const IdleSockets sockets(static_cast<int>(state.range(0)));
  const IdleProcesses processes(static_cast<int>(state.range(1)));
  std::vector<double> shares, hotkey, stop, recognition, hand_off, focus_check, before_write, write, record;
  auto ms = [](Clock::time_point from, Clock::time_point to) { return ms_between(from, to); };
  for (auto _ : state) {
    const std::string failure = road.dictate([] { run_until([] { return false; }, 600); }, 10000);  // a short dictation
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(marks.written - marks.released).count());
    shares.push_back(ms(marks.released, marks.written));
    hotkey.push_back(ms(marks.released, marks.stop_asked));
    stop.push_back(ms(marks.stop_asked, marks.captured));
    recognition.push_back(ms(marks.captured, marks.recognised));
    hand_off.push_back(ms(marks.recognised, marks.focus_asked));
    focus_check.push_back(ms(marks.focus_asked, marks.focus_answered));
    before_write.push_back(ms(marks.focus_answered, marks.write_began));
    write.push_back(ms(marks.write_began, marks.written));
    record.push_back(ms(marks.written, marks.record_queued));
  }
  state.counters["own_share_ms"] = median(shares);
  state.counters["own_share_p90_ms"] = p90(shares);
  state.counters["aim_ms"] = OWN_SHARE_AIM_MS;
  state.counters["sockets"] = sockets.count();
  state.counters["processes"] = static_cast<double>(state.range(1));
  std::fprintf(stderr,
               "release to text, %d sockets and %d processes: own share %.1f ms (p90 %.1f; key to stop %.1f, "
               "capture stop %.1f, recognition %.1f, hand-off %.1f, focus check %.1f, to the write %.1f, "
               "write %.1f; record queued %.1f after), aim %.0f ms: %s\n",
               sockets.count(), static_cast<int>(state.range(1)), median(shares), p90(shares), median(hotkey),
               median(stop), median(recognition), median(hand_off), median(focus_check), median(before_write),
               median(write), median(record), OWN_SHARE_AIM_MS,
               median(shares) <= OWN_SHARE_AIM_MS ? "met" : "not met");
}
BENCHMARK(BM_ReleaseToText)
    ->Args({0, 0})
    ->Args({4000, 300})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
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
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(model));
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
