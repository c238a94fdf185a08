#pragma once
// A private PulseAudio server for one test: its own runtime folder, one
// null sink ("pv_test_sink") whose monitor is the default source, and a
// socket that PULSE_SERVER points at while the object lives (libpulse and
// ALSA's "pulse" device both follow it). Stopped and reaped on destruction.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>
#include <signal.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "core/audio/wav_header.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace pv::testing {

inline constexpr const char* TEST_SINK = "pv_test_sink";

class PulseTestServer {
 public:
  PulseTestServer(const QString& folder, ScopedEnv& env) : _folder(folder) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
      skip_reason = "pulseaudio is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    QDir().mkpath(folder + "/runtime");
    QFile::setPermissions(folder + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    socket = folder + "/native";
    env.set("XDG_RUNTIME_DIR", folder + "/runtime");
    env.set("PULSE_RUNTIME_PATH", folder + "/runtime");
    env.set("PULSE_STATE_PATH", folder + "/state");
    env.set("PULSE_SERVER", "unix:" + socket);
    _server = std::make_unique<ChildProcess>();
    try {
      _server->start({program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                      "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                      QStringLiteral("--load=module-null-sink sink_name=%1 rate=48000 channels=2 "
                                     "sink_properties=device.description=Parlovance-Test-Sink")
                          .arg(TEST_SINK)});
    } catch (const std::exception& e) {
      skip_reason = std::string("pulseaudio cannot start: ") + e.what();
      return;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
      if (_server->poll()) break;
      if (QFile::exists(socket) && run({"pactl", "info"}) == 0) {
        run({"pactl", "set-default-sink", TEST_SINK});
        run({"pactl", "set-default-source", QString(TEST_SINK) + ".monitor"});
        return;
      }
      QThread::msleep(50);
    }
    skip_reason = "pulseaudio did not start: " + _server->stderr_data().trimmed().toStdString();
    _server->stop(1.0);
    _server.reset();
  }

  ~PulseTestServer() {
    if (_server) _server->stop(2.0);
  }

  bool running() const { return _server && skip_reason.empty(); }

  // Sends sig to the server: SIGSTOP stalls it, SIGCONT resumes it, SIGKILL
  // loses it (then reaped here).
  void signal(int sig) {
    if (!_server) return;
    ::kill(_server->pid(), sig);
    if (sig == SIGKILL) {
      _server->wait_for(10.0);
      _server.reset();
    }
  }

  // Runs a client program to its end; its exit status.
  int run(const QStringList& argv, double timeout = 20.0) {
    ChildProcess child;
    child.start(argv);
    const auto status = child.wait_for(timeout);
    if (!status) child.stop(1.0);
    return status.value_or(-1);
  }

  // A client program's standard output, empty when it failed.
  QByteArray output(const QStringList& argv, double timeout = 20.0) {
    ChildProcess child;
    child.start(argv);
    const auto status = child.wait_for(timeout);
    if (!status) child.stop(1.0);
    return status == 0 ? child.stdout_data() : QByteArray();
  }

  // A microphone of the server: the source `name` with that description, fed
  // by a null sink of its own, "<name>_feed" (what plays there is heard).
  bool add_microphone(const QString& name, const QString& description) {
    return run({"pactl", "load-module", "module-null-sink", "sink_name=" + name + "_feed"}) == 0 &&
           run({"pactl", "load-module", "module-virtual-source", "source_name=" + name,
                "master=" + name + "_feed.monitor",
                QStringLiteral("source_properties=\"device.description='%1'\"").arg(description)}) == 0;
  }

  // Plays a WAV file into the test sink and waits until it has played.
  int play(const QString& wav) { return run({"paplay", QString("--device=") + TEST_SINK, wav}); }

  // A 16-bit stereo WAV of a sine tone.
  static void write_tone(const QString& path, double frequency, double seconds, int rate = 48000) {
    const int frames = static_cast<int>(seconds * rate);
    QByteArray data(frames * 4, '\0');
    for (int i = 0; i < frames; ++i) {
      const auto v = static_cast<qint16>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
      qToLittleEndian(v, data.data() + 4 * i);
      qToLittleEndian(v, data.data() + 4 * i + 2);
    }
    QByteArray header(44, '\0');
    auto u32 = [&](int at, quint32 v) { qToLittleEndian(v, header.data() + at); };
    auto u16 = [&](int at, quint16 v) { qToLittleEndian(v, header.data() + at); };
    header.replace(0, 4, "RIFF");
    u32(4, 36 + data.size());
    header.replace(8, 8, "WAVEfmt ");
    u32(16, 16);
    u16(20, 1);
    u16(22, 2);
    u32(24, rate);
    u32(28, rate * 4);
    u16(32, 4);
    u16(34, 16);
    header.replace(36, 4, "data");
    u32(40, data.size());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    file.write(header + data);
  }

  std::string skip_reason;
  QString socket;

 private:
  QString _folder;
  std::unique_ptr<ChildProcess> _server;
};

// The loud part of a mono 16-bit recording: how long it is and its
// frequency from zero crossings. Only loud 10 ms windows count, so a gap that
// a busy machine leaves in the sound changes neither reading.
struct ToneReading {
  double loud_seconds = 0.0;
  double frequency = 0.0;
};

inline ToneReading read_tone(const QString& wav_path, int rate = 16000) {
  QFile file(wav_path);
  const QByteArray all = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  // Where the samples lie, whatever chunks the writing tool put before them.
  const wav_header::Header header = wav_header::read_header(
      [&all](std::int64_t offset, char* buf, std::int64_t n) {
        const std::int64_t got = std::clamp<std::int64_t>(all.size() - offset, 0, n);
        std::copy_n(all.constData() + offset, got, buf);
        return got;
      },
      all.size());
  // A bare 44-byte header of a test's own is read past as it is.
  const QByteArray bytes = all.mid(header.kind == wav_header::Kind::pcm ? header.layout.data_offset : 44);
  const int count = static_cast<int>(bytes.size() / 2);
  std::vector<int> samples(count);
  for (int i = 0; i < count; ++i) samples[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
  const int window = rate / 100;
  int loud_samples = 0;
  // Where the wave rises through zero in the loud windows, between samples.
  std::vector<double> rises;
  for (int start = 0; start + window <= count; start += window) {
    int peak = 0;
    for (int i = start; i < start + window; ++i) peak = std::max(peak, std::abs(samples[i]));
    if (peak <= 3000) continue;
    loud_samples += window;
    for (int i = start + 1; i < start + window; ++i)
      if (samples[i - 1] < 0 && samples[i] >= 0)
        rises.push_back(i - 1 + static_cast<double>(-samples[i - 1]) / (samples[i] - samples[i - 1]));
  }
  ToneReading reading;
  if (loud_samples == 0) return reading;
  reading.loud_seconds = static_cast<double>(loud_samples) / rate;
  // The tone's period from the periods near the middle one: a dropout in the
  // recording (a stream starved on a busy machine) or a window half silent
  // makes a few long gaps, which would read as a lower tone if counted.
  std::vector<double> periods;
  for (std::size_t k = 1; k < rises.size(); ++k) periods.push_back(rises[k] - rises[k - 1]);
  if (periods.empty()) return reading;
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double middle = sorted[sorted.size() / 2];
  double sum = 0;
  int kept = 0;
  for (double period : periods)
    if (period > 0.75 * middle && period < 1.25 * middle) {
      sum += period;
      ++kept;
    }
  reading.frequency = rate / (sum / kept);
  return reading;
}

}  // namespace pv::testing
