/*
 * Runs QtSoundCuePlayer against a recording output, so that no sound server is needed. make()
 * gives the player an output that shares a log with the test. play() returns whether the cue is
 * held, and a held cue is written to that log, with its path, before play() returns. The tests
 * then compare return values and log.
 */
#include "ui/sound/qt_sound_cue_player.h"

#include <gtest/gtest.h>

#include <QDir>
#include <memory>
#include <mutex>
#include <thread>

#include "support/temp_env.h"

namespace pv {
namespace {

// Records what the player asks of its output, from whichever thread.
struct RecordingOutput : CueOutput {
  // The lock covers play(), which may run on a worker. The tests read without it, so a worker has
  // to be joined first.
  struct Log {
    std::mutex lock;
    QStringList calls;
    QMap<QString, QString> paths;
  };
  explicit RecordingOutput(std::shared_ptr<Log> log) : log(std::move(log)) {}
  void play(const QString& cue, const QString& path) override {
    std::lock_guard guard(log->lock);
    log->calls << "play " + cue;
    log->paths.insert(cue, path);
  }
  std::shared_ptr<Log> log;
};

class SoundCuePlayerTest : public testing::TempEnvTest {
 protected:
  std::unique_ptr<QtSoundCuePlayer> make(const QMap<QString, QString>& paths) {
    // Each call starts a new log, so checks on an earlier player must come before the next make().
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
  // The working directory is root() only while the player is built, so the relative path must be
  // resolved in the constructor; resolving it in play() would give another path.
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
  EXPECT_EQ(log->paths.value("dictation_enter"), start);
  EXPECT_EQ(log->paths.value("dictation_result"), path("rel/processing.wav"));
  EXPECT_EQ(log->paths.size(), 2);

  EXPECT_FALSE(make({})->play("dictation_enter"));
}

// Nothing waits for the UI thread's event loop: a cue asked for from a
// worker reaches the output before play returns.
TEST_F(SoundCuePlayerTest, RequestsFromAWorkerThreadReachTheOutputAtOnceInOrder) {
  auto player = make({{"a", write_file("a.wav", "x")}, {"b", write_file("b.wav", "x")}});
  std::vector<bool> results;
  std::thread worker([&] {
    for (const char* cue : {"a", "b", "a", "c"}) results.push_back(player->play(cue));
  });
  worker.join();
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(log->calls, (QStringList{"play a", "play b", "play a"}));
}

TEST_F(SoundCuePlayerTest, ShutdownRefusesLaterRequests) {
  auto player = make({{"a", write_file("a.wav", "x")}});
  // The file still exists, so the refusal comes from the shutdown alone.
  player->shutdown();
  EXPECT_FALSE(player->play("a"));
  EXPECT_TRUE(log->calls.isEmpty());
}

}  // namespace
}  // namespace pv
