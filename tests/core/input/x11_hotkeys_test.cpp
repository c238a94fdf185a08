// The hotkeys on a private X server: xdotool types into the paste_target
// stand-in while the input manager listens, grabs and replays for real.
#include <gtest/gtest.h>

#include <QStringList>
#include <mutex>

#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "platform/keyboard_layout.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"
#include "support/xvfb.h"

namespace pv {
namespace {

using testing::wait_until;

const Json CTRL = {{"kind", "keyboard"}, {"modifier", "ctrl"}};
const Json SPACE = {{"kind", "keyboard"}, {"code", 57}};

struct X11Scene {
  testing::XvfbServer x;
  testing::ScopedEnv env;
  std::unique_ptr<ChildProcess> target;
  std::unique_ptr<InputManager> im;
  std::mutex lock;
  QStringList log;

  X11Scene() {
    env.set("DISPLAY", x.display());
    target = x.run({QStringLiteral(PV_FAKES_DIR) + "/paste_target"});
    EXPECT_TRUE(wait_until([&] { return target->stdout_data().contains("window "); }, 15000));
    xdotool({"mousemove", "20", "20"});
    // Keys reach the target before anything listens.
    EXPECT_TRUE(wait_until(
        [&] {
          xdotool({"type", "x"});
          return target->stdout_data().contains("text x");
        },
        10000));
    InputManager::Parts parts;
    parts.focused_editable = [] { return true; };
    im = std::make_unique<InputManager>(std::move(parts));
    for (auto [signal, name] : {std::pair{&InputManager::recording_started, "started"},
                                std::pair{&InputManager::recording_stopped, "stopped"}})
      QObject::connect(
          im.get(), signal, im.get(), [this, name] { note(name); }, Qt::DirectConnection);
    QObject::connect(
        im.get(), &InputManager::hotkey_capture_finished, im.get(),
        [this](const Json& e) { note("finished " + QString::fromStdString(e.dump())); }, Qt::DirectConnection);
  }
  ~X11Scene() {
    if (im) im->shutdown();
    target->stop(2.0);
  }
  void xdotool(const QStringList& args) {
    auto child = x.run(QStringList{"xdotool"} + args);
    child->close_stdin();
    child->wait_for(10);
  }
  void note(const QString& line) {
    std::lock_guard g(lock);
    log << line;
  }
  int count(const QString& line) {
    std::lock_guard g(lock);
    return static_cast<int>(log.count(line));
  }
  QByteArray since(qsizetype mark) { return target->stdout_data().mid(mark); }
  // Types a marker key and waits until the target has it: every key sent
  // before it has arrived (or never will).
  bool flush(qsizetype mark, const char* key, const char* text) {
    xdotool({"key", key});
    return wait_until([&] { return since(mark).contains(text); }, 10000);
  }
};

TEST(X11Hotkeys, CtrlSpaceIsWithheldSpaceThenCtrlIsNot) {
  X11Scene s;
  s.im->set_hotkeys(Json::array({CTRL, SPACE}));
  // The listener comes up in the background; keep pressing until it fires.
  ASSERT_TRUE(wait_until(
      [&] {
        s.xdotool({"key", "ctrl+space"});
        return s.count("started") > 0;
      },
      15000));
  ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }));
  const int holds = s.count("started");
  qsizetype mark = s.target->stdout_data().size();
  s.xdotool({"key", "ctrl+space"});
  ASSERT_TRUE(s.flush(mark, "b", "key 66 "));
  EXPECT_EQ(s.count("started"), holds + 1);
  EXPECT_FALSE(s.since(mark).contains("key 32 ")) << s.since(mark).toStdString();

  mark = s.target->stdout_data().size();
  s.xdotool({"keydown", "space", "keydown", "ctrl", "keyup", "space", "keyup", "ctrl"});
  ASSERT_TRUE(s.flush(mark, "c", "key 67 "));
  EXPECT_TRUE(s.since(mark).contains("key 32 0")) << s.since(mark).toStdString();
  EXPECT_EQ(s.count("started"), holds + 1);

  // After shutdown no grab is left: a space goes straight to the target.
  EXPECT_TRUE(s.im->shutdown());
  mark = s.target->stdout_data().size();
  s.xdotool({"key", "space"});
  ASSERT_TRUE(s.flush(mark, "d", "key 68 "));
  EXPECT_TRUE(s.since(mark).contains("key 32 0")) << s.since(mark).toStdString();
}

TEST(X11Hotkeys, ATappedPrefixArrivesOnceReplayed) {
  X11Scene s;
  testing::TraceCapture trace;
  s.im->hotkey_runtime().register_combo_hotkey(
      Json::array({Json{{"kind", "keyboard"}, {"code", 30}}, Json{{"kind", "keyboard"}, {"code", 48}}}), [] {}, {},
      false, false, true);
  const qsizetype mark = s.target->stdout_data().size();
  // The grab is in place once a tapped "a" stops arriving at once: wait for
  // the replayed one instead.
  s.xdotool({"key", "a"});
  ASSERT_TRUE(s.flush(mark, "z", "key 90 "));
  s.xdotool({"key", "a"});
  ASSERT_TRUE(s.flush(mark, "y", "key 89 "));
  const QByteArray typed = s.since(mark);
  EXPECT_EQ(typed.count("key 65 "), 2) << typed.toStdString();
  EXPECT_TRUE(typed.contains("aza\n")) << typed.toStdString();
  // The second tap at least found the grab in place and was sent again.
  EXPECT_GE(trace.named("hotkey.assistant_prefix_replayed").size(), 1u);
}

TEST(X11Hotkeys, ACaptureRecordsCtrlSpace) {
  X11Scene s;
  const QString expected = "finished " + QString::fromStdString(Json::array({CTRL, SPACE}).dump());
  // Keys pressed before the listener is up are missed, and a capture that
  // saw only Space ends with it: start again until one sees both.
  ASSERT_TRUE(wait_until(
      [&] {
        EXPECT_TRUE(s.im->start_hotkey_capture());
        s.xdotool({"key", "ctrl+space"});
        return wait_until([&] { return s.count(expected) > 0; }, 500);
      },
      15000));
}

TEST(X11Hotkeys, WithoutADisplayNothingFiresAndCaptureIsRefused) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  InputManager::Parts parts;
  parts.focused_editable = [] { return false; };
  InputManager im(std::move(parts));
  im.set_hotkeys(Json::array({CTRL, SPACE}));
  EXPECT_FALSE(im.start_hotkey_capture());
  EXPECT_TRUE(im.shutdown());
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// Xvfb here cannot load another keymap (setxkbmap leaves it at "us"), so
// this checks that the labels come from the server's keymap at all.
TEST(X11Hotkeys, LabelsComeFromTheServersKeymap) {
  testing::XvfbServer x;
  testing::ScopedEnv env;
  env.set("DISPLAY", x.display());
  env.unset("PARLOVANCE_KEYBOARD_LAYOUT");
  const auto server = keyboard_layout::from_x11_server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->character_for_scan_code(17, false), U'w');
  EXPECT_EQ(server->character_for_scan_code(59, false), std::nullopt);  // F1 types nothing
  EXPECT_EQ(server->scan_code_for_character(U'@'), 3);
  const Json ctrl_w = Json::array({CTRL, Json{{"kind", "keyboard"}, {"code", 17}}});
  const Json shift_2 =
      Json::array({Json{{"kind", "keyboard"}, {"modifier", "shift"}}, Json{{"kind", "keyboard"}, {"code", 2}}});
  EXPECT_EQ(hotkey_utils::hotkey_display_tokens(ctrl_w), (QStringList{"CTRL", "W"}));
  EXPECT_EQ(hotkey_utils::hotkey_display_tokens(shift_2), (QStringList{"SHIFT", "!"}));
  EXPECT_EQ(hotkey_utils::default_system_audio_hotkey(), ctrl_w);
  env.set("PARLOVANCE_KEYBOARD_LAYOUT", "fr");
  EXPECT_EQ(hotkey_utils::hotkey_display_tokens(ctrl_w), (QStringList{"CTRL", "Z"}));
}

}  // namespace
}  // namespace pv
