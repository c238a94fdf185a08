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

}  // namespace
}  // namespace pv
