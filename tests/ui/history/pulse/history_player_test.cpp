// The history player with WAV recordings, heard back from a private
// PulseAudio server's null sink.
#include "ui/history/history_player.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <memory>

#include "support/temp_env.h"
#include "ui/history/pulse/shared_sink.h"

namespace pv {
namespace {

// Writes a six-second tone for each test, plays it through the player and measures what the sink
// received. Loading waits until the player has accepted or refused a file, and the measurements
// then run from a rewind to the end of the media. The player works on a file the fixture owns, so
// the file has to outlive its use as the source.
class HistoryPlayerTest : public testing::SharedSinkTest {
 protected:
  void SetUp() override {
    SharedSinkTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the tone and
    // player would still be made.
    if (IsSkipped()) return;
    tone = path("tone.wav");
    testing::PulseTestServer::write_tone(tone, 440.0, 6.0);
    player = std::make_unique<QtHistoryPlayer>();
  }
  void TearDown() override {
    // The player goes before the file it reads. Left to the destructor, the members would go in
    // reverse order, file first.
    player.reset();
    file.reset();
    TempEnvTest::TearDown();
  }

  // Returns on a refused file too, so callers check the status themselves. Assigning the new file
  // destroys the previous one, so a source already set must be cleared first.
  void load(const QString& wav) {
    file = std::make_unique<QFile>(wav);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    player->set_source_device(file.get(), QUrl::fromLocalFile(wav));
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto status = player->media_status();
          return status == HistoryPlayer::LoadedMedia || status == HistoryPlayer::InvalidMedia;
        },
        10000));
  }

  // What the sink played until the player reached the end of the tone.
  testing::ToneReading heard_to_the_end(double rate) {
    return testing::heard_while(
        path(QStringLiteral("heard-%1.wav").arg(rate)),
        [&] {
          player->set_playback_rate(rate);
          // A second measurement starts with the player at the end of the first, hence the rewind.
          player->set_position(0);
          player->play();
        },
        [&] { return player->media_status() == HistoryPlayer::EndOfMedia; });
  }

  std::unique_ptr<QtHistoryPlayer> player;
  std::unique_ptr<QFile> file;
  QString tone;
};

TEST_F(HistoryPlayerTest, PlaysTheToneAtEachRateToItsEnd) {
  load(tone);
  EXPECT_EQ(player->media_status(), HistoryPlayer::LoadedMedia);
  EXPECT_NEAR(player->duration(), 6000, 50);
  const auto normal = heard_to_the_end(1.0);
  const auto fast = heard_to_the_end(2.0);
  // Guards the division below: twice the speed should give about 3 s against 6 s, a ratio of 0.5.
  ASSERT_GT(normal.loud_seconds, 0.0);
  EXPECT_NEAR(normal.loud_seconds, 6.0, 0.6);
  EXPECT_NEAR(fast.loud_seconds / normal.loud_seconds, 0.5, 0.05);
  EXPECT_EQ(player->playback_state(), HistoryPlayer::StoppedState);
}

// The preparation opens the sound library on a thread of its own; a
// recording played while it still runs is heard from its start to its end.
TEST_F(HistoryPlayerTest, ARecordingPlayedDuringThePreparationIsHeardWhole) {
  player->prepare();
  const QString short_tone = path("short.wav");
  testing::PulseTestServer::write_tone(short_tone, 440.0, 2.0);
  load(short_tone);
  EXPECT_EQ(player->media_status(), HistoryPlayer::LoadedMedia);
  EXPECT_NEAR(heard_to_the_end(1.0).loud_seconds, 2.0, 0.3);
}

TEST_F(HistoryPlayerTest, PausesSeeksAndReportsAFileCutShort) {
  load(tone);
  QSignalSpy states(player.get(), &HistoryPlayer::playback_state_changed);
  player->play();
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 300; }, 10000));
  player->pause();
  ASSERT_TRUE(testing::wait_until([&] { return player->playback_state() == HistoryPlayer::PausedState; }, 5000));
  const qint64 held = player->position();
  // The condition is never true, so this just lets 300 ms pass; a player still running would drift
  // well beyond the 100 ms allowed.
  testing::wait_until([] { return false; }, 300);
  EXPECT_LT(std::abs(player->position() - held), 100);
  player->set_position(4000);
  EXPECT_TRUE(testing::wait_until([&] { return std::abs(player->position() - 4000) < 100; }, 5000));
  EXPECT_GE(states.count(), 2);
  player->stop();
  // Lets go of the old file before load() below destroys it.
  player->clear_source();

  // A header that promises more data than the file holds.
  QFile whole(tone);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QString cut = path("cut.wav");
  QFile out(cut);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(whole.read(44 + 48000 * 4));  // one second of six
  // Closing flushes the 192,044 bytes before the player opens the file.
  out.close();
  QSignalSpy statuses(player.get(), &HistoryPlayer::media_status_changed);
  load(cut);
  // Refusing the cut file at loading is accepted as well; if it loads, playing must finish near
  // the one second present, not at the six announced.
  if (player->media_status() == HistoryPlayer::LoadedMedia) {
    player->play();
    EXPECT_TRUE(testing::wait_until(
        [&] {
          const auto status = player->media_status();
          return status == HistoryPlayer::EndOfMedia || status == HistoryPlayer::InvalidMedia;
        },
        10000));
    EXPECT_LT(player->position(), 1500);
  }
}

}  // namespace
}  // namespace pv
