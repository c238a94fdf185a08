// The history player without its playback module: the load that needs it
// reports a ResourceError naming what was tried, as a media player reports
// its errors, and nothing else happens.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include "support/temp_env.h"
#include "ui/history/history_player.h"

namespace pv {
namespace {

using HistoryPlayerModuleTest = testing::TempEnvTest;

TEST_F(HistoryPlayerModuleTest, AModuleThatCannotBeOpenedIsAResourceErrorNamingIt) {
  struct Case {
    const char* name;
    QString module;
    QString told;
  } cases[] = {{"missing", path("nowhere/parlovance-playback.so"), "nowhere/parlovance-playback.so: missing"},
               {"not a library", write_file("bad/parlovance-playback.so", "text"), "bad/parlovance-playback.so"}};
  const QString wav = write_file("a.wav", "RIFF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtHistoryPlayer player(nullptr, c.module);
    QSignalSpy errors(&player, &HistoryPlayer::error_occurred);
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    player.set_source_device(&file, QUrl::fromLocalFile(wav));
    EXPECT_EQ(errors.count(), 0);  // after the call, not inside it
    ASSERT_TRUE(errors.wait(2000));
    EXPECT_EQ(errors[0][0].value<HistoryPlayer::Error>(), HistoryPlayer::ResourceError);
    EXPECT_TRUE(errors[0][1].toString().contains(c.told)) << errors[0][1].toString().toStdString();
    player.play();
    EXPECT_EQ(player.playback_state(), HistoryPlayer::StoppedState);
    EXPECT_EQ(player.media_status(), HistoryPlayer::NoMedia);
  }
}

}  // namespace
}  // namespace pv
