// The real PortAudio backend on this machine: listing devices probes every
// ALSA and JACK device, and nothing of the libraries' own chatter reaches
// standard error.
#include "core/audio/portaudio_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>

#include "support/temp_env.h"

namespace pv {
namespace {

// Standard error goes to a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const QString& path) : _path(path) {
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  QByteArray restore() {
    if (_saved >= 0) {
      std::fflush(stderr);
      ::dup2(_saved, STDERR_FILENO);
      ::close(_saved);
      _saved = -1;
    }
    QFile file(_path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private:
  QString _path;
  int _saved = -1;
};

class PortAudioBackendTest : public testing::TempEnvTest {};

TEST_F(PortAudioBackendTest, ListingDevicesWritesNothingOnStandardError) {
  // No sound server to reach either: every probe fails, as on a machine
  // without sound hardware.
  env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  const std::shared_ptr<AudioBackend> backend = portaudio_backend();
  CapturedStderr captured(path("stderr.txt"));
  // Twice: PortAudio probes again after a terminate.
  for (int round = 0; round < 2; ++round) {
    backend->initialize();
    backend->host_apis();
    backend->devices();
    backend->terminate();
  }
  const QByteArray written = captured.restore();
  EXPECT_TRUE(written.isEmpty()) << written.left(2000).toStdString();
}

// The device list opens every PCM the ALSA configuration names; the plugins
// loaded for that (the A52 encoder brings libavcodec and some ninety more
// libraries) go once it is made, round after round, and the list is the same.
TEST_F(PortAudioBackendTest, ThePluginsProbedForTheDeviceListGoOnceItIsMade) {
  if (!QFile::exists(QStringLiteral("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_a52.so")))
    GTEST_SKIP() << "no A52 plugin on this machine";
  env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  const auto mapped = [] {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
  };
  const std::shared_ptr<AudioBackend> backend = portaudio_backend();
  Json first;
  for (int round = 0; round < 2; ++round) {
    backend->initialize();
    const Json devices = backend->devices();
    if (round == 0) first = devices;
    EXPECT_EQ(devices, first);
    const QByteArray maps = mapped();
    EXPECT_FALSE(maps.contains("libasound_module_pcm_a52")) << round;
    EXPECT_FALSE(maps.contains("libavcodec")) << round;
    backend->terminate();
  }
}

}  // namespace
}  // namespace pv
