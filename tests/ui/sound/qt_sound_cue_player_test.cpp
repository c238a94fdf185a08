#include "ui/sound/qt_sound_cue_player.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <memory>
#include <thread>

#include "support/temp_env.h"

namespace pv {
namespace {

// Records what the player asks of its output; a cue "sounds" from play until
// stop.
struct RecordingOutput : CueOutput {
  struct Log {
    QStringList calls;
    QMap<QString, QUrl> sources;
    QSet<QString> playing;
  };
  explicit RecordingOutput(std::shared_ptr<Log> log) : log(std::move(log)) {}
  void load(const QString& cue, const QUrl& source) override { log->sources.insert(cue, source); }
  bool is_playing(const QString& cue) const override { return log->playing.contains(cue); }
  void stop(const QString& cue) override {
    log->calls << "stop " + cue;
    log->playing.remove(cue);
  }
  void play(const QString& cue) override {
    log->calls << "play " + cue;
    log->playing.insert(cue);
  }
  std::shared_ptr<Log> log;
};

class SoundCuePlayerTest : public testing::TempEnvTest {
 protected:
  std::unique_ptr<QtSoundCuePlayer> make(const QMap<QString, QString>& paths) {
    log = std::make_shared<RecordingOutput::Log>();
    return std::make_unique<QtSoundCuePlayer>(paths, nullptr, std::make_unique<RecordingOutput>(log));
  }
  std::shared_ptr<RecordingOutput::Log> log;
};

TEST_F(SoundCuePlayerTest, PlayAnswersWhetherTheCueIsHeld) {
  const QString start = write_file("sounds/start.wav", "RIFF");
  write_file("rel/processing.wav", "RIFF");
  QDir().mkpath(path("folder.wav"));
  const QString old_cwd = QDir::currentPath();
  QDir::setCurrent(root());
  auto player = make({{"dictation_enter", "  " + start + "\t"},
                      {"dictation_result", "rel/processing.wav"},
                      {"missing", path("sounds/none.wav")},
                      {"folder", path("folder.wav")},
                      {"empty", "  "}});
  QDir::setCurrent(old_cwd);

  struct Case {
    const char* cue;
    bool held;
  } cases[] = {{"dictation_enter", true}, {"dictation_result", true}, {"missing", false},
               {"folder", false},         {"empty", false},           {"unknown", false}};
  for (const Case& c : cases) EXPECT_EQ(player->play(c.cue), c.held) << c.cue;
  EXPECT_EQ(log->sources.value("dictation_enter"), QUrl::fromLocalFile(start));
  EXPECT_EQ(log->sources.value("dictation_result"), QUrl::fromLocalFile(path("rel/processing.wav")));
  EXPECT_EQ(log->sources.size(), 2);

  EXPECT_FALSE(make({})->play("dictation_enter"));
}

TEST_F(SoundCuePlayerTest, ANewerCueCutsOffTheOneSounding) {
  auto player = make({{"a", write_file("a.wav", "x")}, {"b", write_file("b.wav", "x")}});
  ASSERT_TRUE(player->play("a"));  // UI thread: started before play returns
  EXPECT_EQ(log->calls, QStringList{"play a"});
  player->play("b");
  player->play("b");  // a repeat restarts from the beginning
  EXPECT_EQ(log->calls, (QStringList{"play a", "stop a", "play b", "stop b", "play b"}));
}

TEST_F(SoundCuePlayerTest, RequestsFromAWorkerThreadSoundOnThePlayersThreadInOrder) {
  auto player = make({{"a", write_file("a.wav", "x")}, {"b", write_file("b.wav", "x")}});
  std::vector<bool> results;
  std::thread worker([&] {
    for (const char* cue : {"a", "b", "a", "c"}) results.push_back(player->play(cue));
  });
  worker.join();
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(log->calls.isEmpty());  // queued until the event loop runs
  QCoreApplication::processEvents();
  EXPECT_EQ(log->calls, (QStringList{"play a", "stop a", "play b", "stop b", "play a"}));
}

TEST_F(SoundCuePlayerTest, ResourcePathsPlayFromQrcAndShutdownRefusesLaterRequests) {
  EXPECT_EQ(QtSoundCuePlayer::source_url(":/assets/sounds/start.wav"), QUrl("qrc:/assets/sounds/start.wav"));
  EXPECT_EQ(QtSoundCuePlayer::source_url("/x/start.wav"), QUrl::fromLocalFile("/x/start.wav"));

  auto player = make({{"a", write_file("a.wav", "x")}});
  player->shutdown();
  EXPECT_FALSE(player->play("a"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(log->calls.isEmpty());
}

}  // namespace
}  // namespace pv
