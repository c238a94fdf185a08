// The real PortAudio backend on this machine: listing devices probes every
// ALSA and JACK device, and nothing of the libraries' own chatter reaches
// standard error.
#include "core/audio/portaudio_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>

#include "core/audio/sound_libraries.h"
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

// The configuration tree read for the list (some 60 KiB) is not held at
// rest; a stream opened afterwards reads it again and opens as before.
TEST_F(PortAudioBackendTest, TheConfigurationReadForTheListIsNotKeptAndAStreamStillOpens) {
  // One device, which only the configuration names: a stream on it opens
  // only where the tree is there again.
  QFile config(path("asound.conf"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("pcm.pv_silence { type null }\n");
  config.close();
  env.set("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + path("asound.conf"));
  env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  const std::shared_ptr<AudioBackend> backend = portaudio_backend();
  backend->initialize();
  const Json devices = backend->devices();
  EXPECT_EQ(*sound_libraries::alsa().snd_config, nullptr);
  int silence = -1;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].value("name", std::string()) == "pv_silence") silence = static_cast<int>(i);
  ASSERT_GE(silence, 0) << devices.dump();
  InputStreamParameters parameters;
  parameters.device = silence;
  auto stream = backend->open_input_stream(parameters);
  stream->start();
  EXPECT_FALSE(stream->read(640, std::chrono::milliseconds(2000), {}).data.isEmpty());
  stream->close();
  backend->terminate();
}

}  // namespace
}  // namespace pv
