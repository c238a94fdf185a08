// The history player without its playback module: the load that needs it
// reports a ResourceError naming what was tried, as a media player reports
// its errors, and nothing else happens.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include "support/temp_env.h"
#include "ui/history/history_playback_module.h"
#include "ui/history/history_player.h"

namespace pv {
namespace {

class HistoryPlayerModuleTest : public testing::TempEnvTest {
 protected:
  // A shared library that is not the module, at name with mode.
  QString library_at(const QString& name, int mode) {
    const QString target = path(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    EXPECT_TRUE(QFile::copy(PV_FAKES_DIR "/vad_server/libwhisper.so", target));
    EXPECT_EQ(::chmod(QFile::encodeName(target).constData(), static_cast<mode_t>(mode)), 0);
    return target;
  }
  // name, in a folder of its own with folder_mode.
  QString library_in_folder(const QString& name, int folder_mode) {
    const QString target = library_at(name, 0755);
    EXPECT_EQ(::chmod(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), static_cast<mode_t>(folder_mode)), 0);
    return target;
  }
};

TEST_F(HistoryPlayerModuleTest, AModuleThatCannotBeOpenedIsAResourceErrorNamingIt) {
  struct Case {
    const char* name;
    QString module;
    QString told;
  } cases[] = {{"missing", path("nowhere/parlovance-playback.so"), "nowhere/parlovance-playback.so: missing"},
               {"not a library", write_file("bad/parlovance-playback.so", "text"), "bad/parlovance-playback.so"},
               {"a library without the factory", library_at("other/parlovance-playback.so", 0755),
                QStringLiteral("other/parlovance-playback.so: no ") + QLatin1String(history_playback_module::FACTORY_SYMBOL)},
               {"a library others can change", library_at("open/parlovance-playback.so", 0777),
                "open/parlovance-playback.so: writable by others"},
               {"a library its group can change", library_at("group/parlovance-playback.so", 0775),
                "group/parlovance-playback.so: writable by others"},
               {"a folder others can change", library_in_folder("shared/parlovance-playback.so", 0777),
                "shared: writable by others"},
               {"a folder its group can change", library_in_folder("team/parlovance-playback.so", 0775),
                "team: writable by others"}};
  // Not a WAV: the module's to play.
  const QString wav = write_file("a.mp3", "ID3");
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
