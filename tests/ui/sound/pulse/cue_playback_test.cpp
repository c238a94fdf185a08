// The cues through our own stream into a private PulseAudio server, heard
// back by recording the null sink's monitor.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <memory>
#include <numbers>

#include "core/audio/pulse_playback.h"
#include "core/audio/wav_writer.h"
#include "platform/process.h"
#include "support/pulse_test_server.h"
#include "support/temp_env.h"
#include "ui/foundations/theme.h"
#include "ui/sound/qt_sound_cue_player.h"

namespace pv {
namespace {

class CuePlaybackTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    server = std::make_unique<testing::PulseTestServer>(path("pulse"), env);
    if (!server->running()) GTEST_SKIP() << server->skip_reason;
    const QString sounds = theme::assets_dir() + "/sounds/";
    player = std::make_unique<QtSoundCuePlayer>(QMap<QString, QString>{
        {"dictation_enter", sounds + "start.wav"}, {"dictation_result", sounds + "processing.wav"}});
    // The first cue loads the sink, which takes a while.
    player->play("dictation_result");
    testing::wait_until([] { return false; }, 2000);
  }

  // What the sink played while `act` ran, from a recording of its monitor.
  testing::ToneReading heard(const std::function<void()>& act) {
    const QString wav = path(QString("heard-%1.wav").arg(++_recordings));
    ChildProcess recorder;
    recorder.start({"parec", QString("--device=%1.monitor").arg(testing::TEST_SINK), "--rate=16000", "--channels=1",
                    "--format=s16le", "--latency-msec=20", "--file-format=wav", wav});
    // parec can take a while to connect; its file grows once it streams.
    EXPECT_TRUE(testing::wait_until([&] { return QFileInfo(wav).size() > 4096; }, 10000));
    act();
    testing::wait_until([] { return false; }, 1200);
    recorder.terminate();
    recorder.wait_for(5.0);
    return testing::read_tone(wav);
  }

  std::unique_ptr<testing::PulseTestServer> server;
  std::unique_ptr<QtSoundCuePlayer> player;

 private:
  int _recordings = 0;
};

// The reading of a recorded tone, on recordings made here: a dropout of the
// recording, as a starved stream on a busy machine makes, keeps the tone.
TEST(ToneReadingTest, ADropoutInTheRecordingKeepsTheTone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    double frequency;
    int dropout_start_ms;  // -1: none
  };
  for (const Case& c : {Case{"whole", 880.0, -1}, Case{"dropout across two windows", 880.0, 55},
                        Case{"dropout in the lower tone", 523.0, 75}}) {
    constexpr int RATE = 16000;
    QByteArray wav(44, '\0');
    // 20 ms of silence, 140 ms of tone, 20 ms of silence.
    for (int i = 0; i < RATE * 180 / 1000; ++i) {
      const double t = static_cast<double>(i) / RATE;
      const bool in_tone = t >= 0.020 && t < 0.160;
      const bool dropped = c.dropout_start_ms >= 0 && t >= c.dropout_start_ms / 1000.0 &&
                           t < (c.dropout_start_ms + 10) / 1000.0;
      const qint16 sample =
          in_tone && !dropped ? static_cast<qint16>(12000 * std::sin(2 * std::numbers::pi * c.frequency * t)) : 0;
      char bytes[2];
      qToLittleEndian(sample, bytes);
      wav.append(bytes, 2);
    }
    const QString path = dir.path() + "/tone.wav";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(wav);
    file.close();
    const testing::ToneReading reading = testing::read_tone(path);
    EXPECT_NEAR(reading.frequency, c.frequency, c.frequency * 0.02) << c.name;
    EXPECT_NEAR(reading.loud_seconds, 0.14, 0.025) << c.name;
  }
}

TEST_F(CuePlaybackTest, EachCueSoundsItsToneAndANewerOneCutsTheFirst) {
  // The tones last 140 and 180 ms; their faded ends stay under the reading's
  // loudness floor.
  const auto enter = heard([&] { ASSERT_TRUE(player->play("dictation_enter")); });
  EXPECT_NEAR(enter.frequency, 880.0, 70.0);
  EXPECT_NEAR(enter.loud_seconds, 0.12, 0.05);

  const auto result = heard([&] { ASSERT_TRUE(player->play("dictation_result")); });
  EXPECT_NEAR(result.frequency, 523.0, 45.0);
  EXPECT_NEAR(result.loud_seconds, 0.16, 0.05);

  // The enter cue cuts the result cue short: far less than both in full,
  // and mostly the higher tone.
  const auto both = heard([&] {
    player->play("dictation_result");
    testing::wait_until([] { return false; }, 40);
    player->play("dictation_enter");
  });
  EXPECT_LT(both.loud_seconds, 0.22);
  EXPECT_GT(both.frequency, 700.0);
}

// A stalled server (SIGSTOP) costs the sound and nothing else: play returns
// at once, the sound is given up within its bound, the player ends at once
// even while it waits, and once the server runs again the same player is
// heard.
TEST_F(CuePlaybackTest, AStalledServerCostsTheSoundOnly) {
  const QString tone = theme::assets_dir() + "/sounds/start.wav";
  auto playback = std::make_unique<PulsePlayback>();
  server->signal(SIGSTOP);
  QElapsedTimer clock;
  clock.start();
  playback->play(tone);
  EXPECT_LT(clock.elapsed(), 100);
  ASSERT_TRUE(testing::wait_until([&] { return playback->sounds_missed() == 1; }, 10000));
  EXPECT_EQ(playback->sounds_played(), 0);

  playback->play(tone);
  clock.restart();
  playback.reset();
  EXPECT_LT(clock.elapsed(), 500);

  playback = std::make_unique<PulsePlayback>();
  playback->play(tone);
  ASSERT_TRUE(testing::wait_until([&] { return playback->sounds_missed() == 1; }, 10000));
  server->signal(SIGCONT);
  const auto again = heard([&] { playback->play(tone); });
  EXPECT_NEAR(again.frequency, 880.0, 70.0);
  EXPECT_TRUE(testing::wait_until([&] { return playback->sounds_played() == 1; }, 5000));
}

// The process's own pages, no file behind them, in KiB.
long anonymous_kib() {
  QFile rollup("/proc/self/smaps_rollup");
  if (!rollup.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : rollup.readAll().split('\n'))
    if (line.startsWith("Anonymous:")) return line.mid(10).trimmed().split(' ').value(0).toLong();
  return -1;
}

// A sound's samples are let go once it has played (or was given up): the
// next play reads the file again. A sound larger than glibc's largest
// mapped block goes back to the system as soon as it is freed, so a copy
// kept shows whole in the process's anonymous memory. No server is needed:
// the file is read before the connection is tried.
class CueMemoryTest : public testing::TempEnvTest {};

TEST_F(CueMemoryTest, ASoundIsNotKeptAfterItsPlay) {
  env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  constexpr int MIB = 1024 * 1024;
  const QString large = path("large.wav");
  {
    WavWriter writer(large, 2, 2, 48000);
    writer.write_frames(QByteArray(48 * MIB, '\0'));
    writer.close();
  }
  PulsePlayback playback;
  // The first play loads the sound library and starts the worker.
  playback.play(theme::assets_dir() + "/sounds/start.wav");
  ASSERT_TRUE(testing::wait_until([&] { return playback.sounds_missed() == 1; }, 10000));
  const long before = anonymous_kib();
  ASSERT_GT(before, 0);
  for (int round = 1; round <= 2; ++round) {
    playback.play(large);
    ASSERT_TRUE(testing::wait_until([&] { return playback.sounds_missed() == 1 + round; }, 10000));
    EXPECT_LT(anonymous_kib() - before, 16 * 1024) << "round " << round;
  }
}

// Live threads of this process.
int thread_count() { return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).count()) - 2; }

// The worker ends a while after its last sound, so that its stack is not
// kept between dictations, and the next sound starts another.
TEST_F(CueMemoryTest, TheWorkerEndsAfterItsLastSoundAndTheNextStartsAnother) {
  env.set("PULSE_SERVER", "unix:" + path("no-pulse"));
  const QString tone = theme::assets_dir() + "/sounds/start.wav";
  PulsePlayback playback;
  const int before = thread_count();
  for (int round = 1; round <= 2; ++round) {
    playback.play(tone);
    ASSERT_TRUE(testing::wait_until([&] { return playback.sounds_missed() == round; }, 10000)) << "round " << round;
    constexpr auto ENDED = 3 * std::chrono::duration_cast<std::chrono::milliseconds>(PulsePlayback::WORKER_IDLE_END);
    EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= before; }, static_cast<int>(ENDED.count())))
        << "round " << round << ": " << thread_count() << " threads, " << before << " before";
  }
}

}  // namespace
}  // namespace pv
