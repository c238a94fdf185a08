// The history page as the window builds it plays a recording through the
// playback module it opens beside the program, heard on a private sound
// server's null sink.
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

TEST_F(HistoryPagePlaybackTest, TheRowsRecordingIsHeardThroughTheModule) {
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

}  // namespace
}  // namespace pv
