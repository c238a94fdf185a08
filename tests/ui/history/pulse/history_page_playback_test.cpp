// The history page as the window builds it plays its recordings through the
// program's own player, heard on a private sound server's null sink, and
// shows each state on the recording's row.
#include <gtest/gtest.h>

#include "ui/history/history_player.h"
#include "ui/history/pulse/shared_sink.h"
#include "ui/history/window_built_history_page.h"

namespace pv {
namespace {

class HistoryPagePlaybackTest : public testing::WindowBuiltHistoryPageTest {
 protected:
  // Before any test's own environment, which each test puts back at its end.
  static void SetUpTestSuite() { testing::shared_server(); }

  void SetUp() override {
    WindowBuiltHistoryPageTest::SetUp();
    const testing::SharedServer& shared = testing::shared_server();
    if (!shared.server.running()) GTEST_SKIP() << shared.server.skip_reason;
  }
};

TEST_F(HistoryPagePlaybackTest, TheRowsRecordingIsHeardThroughTheProgramsPlayer) {
  const QString id = add_item();
  build();
  ASSERT_NE(dynamic_cast<QtHistoryPlayer*>(page->history_media_player), nullptr);
  HistoryPlayer* player = page->history_media_player;
  const auto heard = testing::heard_while(
      path("heard.wav"), [&] { page->_play_history_row(id); },
      [&] { return player->media_status() == HistoryPlayer::EndOfMedia; });
  EXPECT_EQ(page->_history_player_item_id, id);
  EXPECT_TRUE(
      page->_history_model->index_for_id(id).data(history_list::HISTORY_PLAYBACK_ERROR_ROLE).toString().isEmpty());
  EXPECT_NEAR(heard.loud_seconds, testing::TONE_SECONDS, 0.4);
  EXPECT_FALSE(page->history_editor_panel->isVisible());
}

TEST_F(HistoryPagePlaybackTest, TheRowShowsPlayingPausedASeekAndTheEnd) {
  using namespace history_list;
  const QString id = add_item();
  build();
  HistoryPlayer* player = page->history_media_player;
  auto row = [&](int role) { return page->_history_model->index_for_id(id).data(role); };
  page->_play_history_row(id);
  EXPECT_TRUE(row(HISTORY_PLAYING_ROLE).toBool());
  ASSERT_TRUE(testing::wait_until([&] { return player->position() > 200; }, 10000));
  // The row's button again: paused where it was.
  page->_play_history_row(id);
  EXPECT_FALSE(row(HISTORY_PLAYING_ROLE).toBool());
  EXPECT_EQ(player->playback_state(), HistoryPlayer::PausedState);
  // Three quarters in, then on to the end.
  page->_seek_history_row(id, 0.75);
  EXPECT_EQ(player->position(), 1500);
  EXPECT_NEAR(row(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.75, 0.01);
  page->_play_history_row(id);
  EXPECT_TRUE(row(HISTORY_PLAYING_ROLE).toBool());
  ASSERT_TRUE(testing::wait_until([&] { return player->media_status() == HistoryPlayer::EndOfMedia; }, 10000));
  EXPECT_FALSE(row(HISTORY_PLAYING_ROLE).toBool());
  EXPECT_NEAR(row(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 1.0, 0.01);
  // Once more after the end: from its start.
  page->_play_history_row(id);
  EXPECT_TRUE(row(HISTORY_PLAYING_ROLE).toBool());
  EXPECT_LT(player->position(), 500);
  EXPECT_TRUE(row(HISTORY_PLAYBACK_ERROR_ROLE).toString().isEmpty());
}

TEST_F(HistoryPagePlaybackTest, ARecordingWithABrokenHeaderShowsThePlaybackError) {
  const QString id = add_item();
  const QString stored = service->audio_path(id);
  ASSERT_FALSE(stored.isEmpty());
  QFile file(stored);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.seek(12));
  file.write("junk");  // where the format chunk's name was
  file.close();
  build();
  page->_play_history_row(id);
  const auto error = [&] {
    return page->_history_model->index_for_id(id).data(history_list::HISTORY_PLAYBACK_ERROR_ROLE).toString();
  };
  ASSERT_TRUE(testing::wait_until([&] { return !error().isEmpty(); }, 5000));
  EXPECT_EQ(error(), text("history_audio_playback_error"));
  EXPECT_EQ(page->history_editor_label->text(), text("history_audio_playback_error"));
  EXPECT_FALSE(page->_history_model->index_for_id(id).data(history_list::HISTORY_PLAYING_ROLE).toBool());
}

}  // namespace
}  // namespace pv
