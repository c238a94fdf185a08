// The history player with PCM WAV recordings, which it plays straight
// through the sound server: what a user hears and the states the page reads,
// heard back from a private PulseAudio server's null sink, beside Qt's
// FFmpeg player for the speeds.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtEndian>
#include <cmath>
#include <memory>

#include "support/mapped_library.h"
#include "support/temp_env.h"
#include "ui/history/history_player.h"
#include "ui/history/pulse/shared_sink.h"

namespace pv {
namespace {

// How many of this process's descriptors are open on file.
int descriptors_on(const QString& file) {
  const QString target = QFileInfo(file).canonicalFilePath();
  int count = 0;
  const QDir fds(QStringLiteral("/proc/self/fd"));
  for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
    if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) ++count;
  return count;
}

class HistoryWavPlayerTest : public testing::SharedSinkTest {
 protected:
  void SetUp() override {
    SharedSinkTest::SetUp();
    multimedia_before = testing::library_mapped("libQt6Multimedia");
  }
  void TearDown() override {
    player.reset();
    files.clear();
    TempEnvTest::TearDown();
  }

  QString tone(const QString& name, double frequency, double seconds) {
    const QString wav = path(name);
    testing::PulseTestServer::write_tone(wav, frequency, seconds);
    return wav;
  }
  QtHistoryPlayer& make(QtHistoryPlayer::Route route = QtHistoryPlayer::Route::wav_direct) {
    player = std::make_unique<QtHistoryPlayer>(nullptr, QString(), route);
    return *player;
  }
  // Opens wav as the page does and gives it to the player.
  void load(const QString& wav) {
    files.push_back(std::make_unique<QFile>(wav));
    ASSERT_TRUE(files.back()->open(QIODevice::ReadOnly));
    player->set_source_device(files.back().get(), QUrl::fromLocalFile(wav));
  }
  testing::ToneReading heard_to_the_end(const QString& name, const std::function<void()>& start) {
    return testing::heard_while(path(name), start,
                                [&] { return player->media_status() == HistoryPlayer::EndOfMedia; });
  }

  bool multimedia_before = false;
  std::vector<std::unique_ptr<QFile>> files;  // outlive the player
  std::unique_ptr<QtHistoryPlayer> player;
};

TEST_F(HistoryWavPlayerTest, TheFirstPlayIsItsFileFromTheStartAndANewSourceStopsTheOld) {
  make();
  const QString low = tone("low.wav", 440.0, 1.5), high = tone("high.wav", 660.0, 1.0);
  QSignalSpy statuses(player.get(), &HistoryPlayer::media_status_changed);
  QSignalSpy durations(player.get(), &HistoryPlayer::duration_changed);
  load(low);
  // Loaded within the call, as Qt's player loads.
  EXPECT_EQ(player->media_status(), HistoryPlayer::LoadedMedia);
  EXPECT_EQ(player->duration(), 1500);
  ASSERT_EQ(durations.count(), 1);
  EXPECT_EQ(durations[0][0].toLongLong(), 1500);
  ASSERT_EQ(statuses.count(), 2);
  EXPECT_EQ(statuses[0][0].value<HistoryPlayer::MediaStatus>(), HistoryPlayer::LoadingMedia);

  QSignalSpy positions(player.get(), &HistoryPlayer::position_changed);
  const auto first = heard_to_the_end("first.wav", [&] { player->play(); });
  EXPECT_NEAR(first.loud_seconds, 1.5, 0.3);
  EXPECT_NEAR(first.frequency, 440.0, 5.0);
  // The position went up while it played, and rests at the end.
  ASSERT_GE(positions.count(), 3);
  EXPECT_LT(positions[0][0].toLongLong(), 500);
  EXPECT_EQ(player->position(), 1500);
  EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);

  // A new recording while one plays: the old one stops, the new one is
  // heard from its start.
  player->play();
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 200; }, 10000));
  QSignalSpy states(player.get(), &HistoryPlayer::playback_state_changed);
  load(high);
  ASSERT_EQ(states.count(), 1);
  EXPECT_EQ(states[0][0].value<HistoryPlayer::PlaybackState>(), HistoryPlayer::StoppedState);
  EXPECT_EQ(player->position(), 0);
  EXPECT_EQ(player->duration(), 1000);
  const auto second = heard_to_the_end("second.wav", [&] { player->play(); });
  EXPECT_NEAR(second.loud_seconds, 1.0, 0.3);
  EXPECT_NEAR(second.frequency, 660.0, 5.0);

  if (multimedia_before) GTEST_SKIP() << "an earlier test of this process loaded Qt Multimedia";
  EXPECT_FALSE(testing::library_mapped("libQt6Multimedia"));
  EXPECT_FALSE(testing::library_mapped("libavcodec"));
}

TEST_F(HistoryWavPlayerTest, PausesResumesAndSeeksPlayingAndPaused) {
  make();
  load(tone("tone.wav", 440.0, 6.0));
  QSignalSpy states(player.get(), &HistoryPlayer::playback_state_changed);
  player->play();
  EXPECT_EQ(player->playback_state(), HistoryPlayer::PlayingState);
  EXPECT_EQ(player->media_status(), HistoryPlayer::BufferedMedia);
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 300; }, 10000));

  player->pause();
  EXPECT_EQ(player->playback_state(), HistoryPlayer::PausedState);
  testing::wait_until([] { return false; }, 200);  // the stream's last word lands
  const qint64 held = player->position();
  testing::wait_until([] { return false; }, 400);
  EXPECT_EQ(player->position(), held);

  // Seek while paused: read back at once, and played from there.
  player->set_position(4000);
  EXPECT_EQ(player->position(), 4000);
  testing::wait_until([] { return false; }, 200);
  EXPECT_EQ(player->position(), 4000);
  player->play();
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 4100; }, 10000));
  EXPECT_LT(player->position(), 5500);

  // Seek while playing.
  player->set_position(1000);
  EXPECT_EQ(player->position(), 1000);
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 1100; }, 10000));
  EXPECT_LT(player->position(), 2500);
  EXPECT_EQ(player->playback_state(), HistoryPlayer::PlayingState);

  player->stop();
  EXPECT_EQ(player->position(), 0);
  EXPECT_EQ(player->media_status(), HistoryPlayer::LoadedMedia);
  std::vector<HistoryPlayer::PlaybackState> seen;
  for (const auto& args : states) seen.push_back(args[0].value<HistoryPlayer::PlaybackState>());
  EXPECT_EQ(seen, (std::vector{HistoryPlayer::PlayingState, HistoryPlayer::PausedState, HistoryPlayer::PlayingState,
                               HistoryPlayer::StoppedState}));
}

TEST_F(HistoryWavPlayerTest, ANewSpeedIsHeardAtOnceAndTheEndStopsAtTheEnd) {
  make();
  load(tone("tone.wav", 440.0, 4.0));
  QSignalSpy rates(player.get(), &HistoryPlayer::playback_rate_changed);
  // One second at the normal speed, three at twice the speed.
  const auto heard = heard_to_the_end("heard.wav", [&] {
    player->play();
    ASSERT_TRUE(testing::wait_until([&] { return player->position() >= 1000; }, 10000));
    player->set_playback_rate(2.0);
  });
  ASSERT_EQ(rates.count(), 1);
  EXPECT_EQ(rates[0][0].toDouble(), 2.0);
  EXPECT_NEAR(heard.loud_seconds, 2.5, 0.4);
  EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);
  EXPECT_EQ(player->position(), 4000);

  // Played again after its end: from the start.
  player->play();
  EXPECT_EQ(player->position(), 0);
  EXPECT_EQ(player->media_status(), HistoryPlayer::BufferedMedia);
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 0; }, 10000));
  EXPECT_LT(player->position(), 2000);
}

// A recording let go of is closed at once, whether it played to its end or
// was paused: the history may delete its file, and its room on the disk
// must come back then.
TEST_F(HistoryWavPlayerTest, ARecordingLetGoOfKeepsNoDescriptorOpen) {
  struct Case {
    const char* name;
    std::function<void()> play;
  } cases[] = {{"played to its end",
                [&] {
                  player->play();
                  ASSERT_TRUE(testing::wait_until(
                      [&] { return player->media_status() == HistoryPlayer::EndOfMedia; }, 10000));
                }},
               {"paused", [&] {
                  player->play();
                  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 200; }, 10000));
                  player->pause();
                }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const QString wav = tone(QStringLiteral("%1.wav").arg(c.name), 440.0, 0.5);
    load(wav);
    c.play();
    player->clear_source();
    files.clear();  // the page closes its file as well
    EXPECT_TRUE(testing::wait_until([&] { return descriptors_on(wav) == 0; }, 2000)) << descriptors_on(wav);
  }
}

// A second of a 440 Hz tone in a WAV of the given encoding: format code 1
// (integer) or 3 (float), sample_bytes per sample, channels all alike.
QByteArray tone_wav(quint16 code, int sample_bytes, int channels, int rate) {
  const int frames = rate;
  QByteArray data;
  for (int i = 0; i < frames; ++i) {
    const double v = 0.4 * std::sin(2 * M_PI * 440.0 * i / rate);
    QByteArray sample(sample_bytes, '\0');
    if (code == 3) {
      qToLittleEndian(static_cast<float>(v), sample.data());
    } else if (sample_bytes == 1) {
      sample[0] = static_cast<char>(std::lround(128 + 127 * v));
    } else {
      const auto full = static_cast<qint32>(std::lround(v * 2147483647.0));
      for (int b = 0; b < sample_bytes; ++b) sample[b] = static_cast<char>(full >> (8 * (4 - sample_bytes + b)));
    }
    for (int c = 0; c < channels; ++c) data += sample;
  }
  QByteArray fmt(16, '\0');
  qToLittleEndian<quint16>(code, fmt.data());
  qToLittleEndian<quint16>(static_cast<quint16>(channels), fmt.data() + 2);
  qToLittleEndian<quint32>(static_cast<quint32>(rate), fmt.data() + 4);
  qToLittleEndian<quint32>(static_cast<quint32>(rate * channels * sample_bytes), fmt.data() + 8);
  qToLittleEndian<quint16>(static_cast<quint16>(channels * sample_bytes), fmt.data() + 12);
  qToLittleEndian<quint16>(static_cast<quint16>(8 * sample_bytes), fmt.data() + 14);
  QByteArray size(4, '\0');
  qToLittleEndian<quint32>(static_cast<quint32>(data.size()), size.data());
  QByteArray riff(4, '\0');
  qToLittleEndian<quint32>(static_cast<quint32>(4 + 24 + 8 + data.size()), riff.data());
  return "RIFF" + riff + "WAVEfmt " + QByteArray("\x10\0\0\0", 4) + fmt + "data" + size + data;
}

TEST_F(HistoryWavPlayerTest, EachSampleFormatRateAndChannelCountSoundsItsTone) {
  struct Case {
    const char* name;
    quint16 code;
    int sample_bytes, channels, rate;
  } cases[] = {{"32-bit float, mono, 16 kHz", 3, 4, 1, 16000},
               {"24-bit, six channels, 44.1 kHz", 1, 3, 6, 44100},
               {"8-bit, mono, 8 kHz", 1, 1, 1, 8000},
               {"32-bit integer, stereo, 96 kHz", 1, 4, 2, 96000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    load(write_file(QStringLiteral("%1.wav").arg(c.rate), tone_wav(c.code, c.sample_bytes, c.channels, c.rate)));
    ASSERT_EQ(player->media_status(), HistoryPlayer::LoadedMedia);
    EXPECT_EQ(player->duration(), 1000);
    const auto heard = heard_to_the_end(QStringLiteral("heard-%1.wav").arg(c.rate), [&] { player->play(); });
    EXPECT_NEAR(heard.loud_seconds, 1.0, 0.25);
    EXPECT_NEAR(heard.frequency, 440.0, 5.0);
  }
}

// Qt 6.4's FFmpeg player plays a faster or slower speed by resampling, so
// the voice goes up or down with it; the direct player does the same.
class HistoryPlayerSpeedTest : public HistoryWavPlayerTest,
                               public ::testing::WithParamInterface<QtHistoryPlayer::Route> {};

TEST_P(HistoryPlayerSpeedTest, EachSpeedShortensTheSoundAndRaisesItsPitchAlike) {
  make(GetParam());
  load(tone("tone.wav", 440.0, 1.5));
  ASSERT_TRUE(testing::wait_until([&] { return player->media_status() == HistoryPlayer::LoadedMedia; }, 10000));
  struct Case {
    double rate, seconds, frequency;
  } cases[] = {{0.5, 3.0, 220.0}, {1.0, 1.5, 440.0}, {2.0, 0.75, 880.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto heard = heard_to_the_end(QStringLiteral("heard-%1.wav").arg(c.rate), [&] {
      player->set_playback_rate(c.rate);
      player->set_position(0);
      player->play();
    });
    EXPECT_NEAR(heard.loud_seconds, c.seconds, 0.25 * c.seconds);
    EXPECT_NEAR(heard.frequency, c.frequency, 0.02 * c.frequency);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, HistoryPlayerSpeedTest,
                         ::testing::Values(QtHistoryPlayer::Route::wav_direct, QtHistoryPlayer::Route::module_only),
                         [](const auto& info) {
                           return info.param == QtHistoryPlayer::Route::wav_direct ? "Direct" : "QtMultimedia";
                         });

TEST_F(HistoryWavPlayerTest, ABrokenHeaderIsAFormatErrorAfterTheCall) {
  make();
  // Samples, but no format chunk to say what they are.
  const QString wav = write_file("broken.wav", QByteArray("RIFF\x24\0\0\0WAVEdata\x10\0\0\0", 20) + QByteArray(16, 'a'));
  QSignalSpy errors(player.get(), &HistoryPlayer::error_occurred);
  load(wav);
  EXPECT_EQ(errors.count(), 0);
  ASSERT_TRUE(errors.wait(2000));
  EXPECT_EQ(errors[0][0].value<HistoryPlayer::Error>(), HistoryPlayer::FormatError);
  EXPECT_EQ(errors[0][1].toString().toStdString(), "The recording's header is wrong: no format chunk");
  EXPECT_EQ(player->media_status(), HistoryPlayer::InvalidMedia);
  player->play();
  EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);
  if (!multimedia_before) {
    EXPECT_FALSE(testing::library_mapped("libQt6Multimedia"));
  }
}

// No sound server, or one that does not answer: the calls return at once,
// and the play ends in a ResourceError that says why.
TEST_F(HistoryWavPlayerTest, AMissingOrStalledServerIsAResourceErrorInWords) {
  testing::PulseTestServer stalled(path("stalled"), env);
  if (!stalled.running()) GTEST_SKIP() << stalled.skip_reason;
  stalled.signal(SIGSTOP);
  struct Case {
    const char* name;
    QString server;
    QString told;
  } cases[] = {{"missing", "unix:" + path("nowhere/native"), "The sound server cannot be reached: "},
               {"stalled", "unix:" + stalled.socket, "The sound server did not answer in time"}};
  const QString wav = tone("tone.wav", 440.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("PULSE_SERVER", c.server);
    make();
    load(wav);
    QSignalSpy errors(player.get(), &HistoryPlayer::error_occurred);
    QElapsedTimer clock;
    clock.start();
    player->play();
    EXPECT_LT(clock.elapsed(), 100);
    ASSERT_TRUE(testing::wait_until([&] { return errors.count() > 0; }, 10000));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(errors[0][0].value<HistoryPlayer::Error>(), HistoryPlayer::ResourceError);
    EXPECT_TRUE(errors[0][1].toString().startsWith(c.told)) << errors[0][1].toString().toStdString();
    EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);
    clock.restart();
    player.reset();  // joins its thread
    EXPECT_LT(clock.elapsed(), 500);
  }
  stalled.signal(SIGCONT);
}

// A server that stops answering while the recording plays: the player
// keeps answering, and says so once the server has taken nothing for a while.
TEST_F(HistoryWavPlayerTest, AServerThatStallsWhilePlayingIsAResourceError) {
  testing::PulseTestServer server(path("own"), env);
  if (!server.running()) GTEST_SKIP() << server.skip_reason;
  make();
  load(tone("tone.wav", 440.0, 20.0));
  QSignalSpy errors(player.get(), &HistoryPlayer::error_occurred);
  player->play();
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 200; }, 10000));
  server.signal(SIGSTOP);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(testing::wait_until([&] { return errors.count() > 0; }, 15000));
  EXPECT_GT(clock.elapsed(), 1000);
  EXPECT_EQ(errors[0][0].value<HistoryPlayer::Error>(), HistoryPlayer::ResourceError);
  EXPECT_EQ(errors[0][1].toString().toStdString(), "The sound server stopped taking sound");
  EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);
  clock.restart();
  player.reset();
  EXPECT_LT(clock.elapsed(), 500);
  server.signal(SIGCONT);
}

}  // namespace
}  // namespace pv
