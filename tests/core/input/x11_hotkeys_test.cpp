// The hotkeys on a private X server: xdotool types into the paste_target
// stand-in while the input manager listens, grabs and replays for real.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "platform/keyboard_layout.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_mouse_buttons.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"
#include "support/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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
    // xdotool's buttons count as the user's.
    parts.mouse_buttons = make_x11_mouse_buttons(true);
    im = std::make_unique<InputManager>(std::move(parts));
    for (auto [signal, name] : {std::pair{&InputManager::recording_started, "started"},
                                std::pair{&InputManager::recording_stopped, "stopped"},
                                std::pair{&InputManager::recording_toggled, "toggled"}})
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
  // The target's lines since mark that name input (key and button lines).
  QStringList input_since(qsizetype mark) {
    QStringList lines;
    for (const QByteArray& line : since(mark).split('\n'))
      if (line.startsWith("key") || line.startsWith("button")) lines << QString::fromUtf8(line).trimmed();
    return lines;
  }
  // Sets the hotkey and presses `warm_up` until it fires once: the
  // listener and its grabs come up in the background.
  bool arm(const std::function<void()>& set, const QStringList& warm_up, const QString& fired) {
    set();
    return wait_until(
        [&] {
          xdotool(warm_up);
          return wait_until([&] { return count(fired) > 0; }, 300);
        },
        15000);
  }
  void clear() {
    std::lock_guard g(lock);
    log.clear();
  }
  // Starts captures until one finishes with `entries`: keys pressed before
  // the listener is up are missed.
  bool capture(const Json& entries, const std::function<void()>& press) {
    const QString expected = "finished " + QString::fromStdString(entries.dump());
    return wait_until(
        [&] {
          EXPECT_TRUE(im->start_hotkey_capture());
          press();
          return wait_until([&] { return count(expected) > 0; }, 500);
        },
        15000);
  }
};

const Json MIDDLE = {{"kind", "mouse"}, {"button", "middle"}};
const Json X1 = {{"kind", "mouse"}, {"button", "x1"}};
const Json F9 = {{"kind", "keyboard"}, {"code", 67}};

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
  // A capture that saw only Space ends with it: start again until one sees
  // both.
  ASSERT_TRUE(s.capture(Json::array({CTRL, SPACE}), [&] { s.xdotool({"key", "ctrl+space"}); }));
}

// Qt's names in the target's lines: buttons 1 left, 4 middle, 8 back; keys
// 65 "a", 32 space, 16777249 Control, 16777272 F9.
TEST(X11Hotkeys, MouseButtonHoldsEndOnTheirReleaseAndWithholdBothEvents) {
  struct Case {
    const char* name;
    Json entry;
    const char* button;  // xdotool's number
    const char* qt_button;
  };
  const Case cases[] = {{"middle", MIDDLE, "2", "4"}, {"side", X1, "8", "8"}};
  X11Scene s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({c.entry})); }, {"click", c.button}, "started"));
    ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }, 5000));
    s.clear();
    const qsizetype mark = s.target->stdout_data().size();
    s.xdotool({"mousedown", c.button});
    ASSERT_TRUE(wait_until([&] { return s.count("started") == 1; }, 5000));
    // What the user types during the hold reaches the window.
    s.xdotool({"key", "a"});
    ASSERT_TRUE(wait_until([&] { return s.since(mark).contains("keyup 65"); }, 5000));
    s.xdotool({"mouseup", c.button});
    EXPECT_TRUE(wait_until([&] { return s.count("stopped") == 1; }, 5000)) << s.log.join(",").toStdString();
    ASSERT_TRUE(s.flush(mark, "b", "keyup 66"));
    EXPECT_EQ(s.input_since(mark), (QStringList{"key 65 0", "keyup 65", "key 66 0", "keyup 66"}))
        << s.since(mark).toStdString();
    EXPECT_EQ(s.count("started"), 1);
  }
}

// A plain X window of the test's own that records the button events the
// server delivers to it, in order ("press 1", "release 4").
struct ButtonWindow {
  xcb_connection_t* c;
  xcb_window_t window = 0;
  QStringList seen;

  explicit ButtonWindow(const QString& display) : c(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    const uint32_t values[2] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    xcb_flush(c);
  }
  ~ButtonWindow() { xcb_disconnect(c); }
  void pump() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const auto type = event->response_type & 0x7f;
      const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
      if (type == XCB_BUTTON_PRESS) seen << QStringLiteral("press %1").arg(button->detail);
      if (type == XCB_BUTTON_RELEASE) seen << QStringLiteral("release %1").arg(button->detail);
      std::free(event);
    }
  }
  bool saw(const QString& line, qsizetype times = 1) {
    pump();
    return seen.count(line) >= times;
  }
};

// Clicks and wheel turns of other buttons during a mouse-button hold reach
// the window under the pointer, in order; the hold ends on the hotkey
// button's release, whose press never reaches the window, and no grab stays.
TEST(X11Hotkeys, OtherButtonsReachTheWindowDuringAMouseButtonHold) {
  struct Case {
    const char* name;
    Json entry;
    const char* button;
  };
  const Case cases[] = {{"side", X1, "8"}, {"middle", MIDDLE, "2"}};
  X11Scene s;
  ButtonWindow w(s.x.display());
  s.xdotool({"mousemove", "50", "50"});
  ASSERT_TRUE(wait_until(
      [&] {
        s.xdotool({"click", "3"});
        return w.saw("release 3");
      },
      10000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString own = c.button;
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({c.entry})); }, {"click", c.button}, "started"));
    ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }, 5000));
    s.clear();
    w.pump();
    w.seen.clear();
    s.xdotool({"mousedown", c.button});
    ASSERT_TRUE(wait_until([&] { return s.count("started") == 1; }, 5000));
    s.xdotool({"click", "1"});
    s.xdotool({"click", "4"});
    s.xdotool({"mouseup", c.button});
    EXPECT_TRUE(wait_until([&] { return s.count("stopped") == 1; }, 5000)) << s.log.join(",").toStdString();
    s.xdotool({"click", "1"});
    ASSERT_TRUE(wait_until([&] { return w.saw("release 1", 2); }, 10000)) << w.seen.join(",").toStdString();
    EXPECT_FALSE(w.seen.contains("press " + own)) << w.seen.join(",").toStdString();
    QStringList others = w.seen;
    others.removeAll("release " + own);
    EXPECT_EQ(others, (QStringList{"press 1", "release 1", "press 4", "release 4", "press 1", "release 1"}));
    EXPECT_EQ(s.count("started"), 1);
    EXPECT_EQ(s.count("stopped"), 1);

    // Let go during a drag in the window (which then holds the pointer):
    // the hold still ends.
    s.xdotool({"mousedown", c.button});
    ASSERT_TRUE(wait_until([&] { return s.count("started") == 2; }, 5000));
    s.xdotool({"mousedown", "1"});
    s.xdotool({"mouseup", c.button});
    EXPECT_TRUE(wait_until([&] { return s.count("stopped") == 2; }, 5000)) << s.log.join(",").toStdString();
    s.xdotool({"mouseup", "1"});
    EXPECT_TRUE(wait_until([&] { return w.saw("release 1", 3); }, 10000)) << w.seen.join(",").toStdString();
  }
  // Without a mouse hotkey the button is the window's again.
  s.im->set_hotkeys(Json::array({F9}));
  EXPECT_TRUE(wait_until(
      [&] {
        s.xdotool({"click", "8"});
        return w.saw("press 8");
      },
      10000));
}

TEST(X11Hotkeys, AMouseToggleFiresOnEveryClick) {
  X11Scene s;
  ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array(), Json::array({MIDDLE})); }, {"click", "2"}, "toggled"));
  for (int i = 0; i < 3; ++i) {
    const int before = s.count("toggled");
    s.xdotool({"click", "2"});
    ASSERT_TRUE(wait_until([&] { return s.count("toggled") == before + 1; }, 5000)) << i;
  }
}

TEST(X11Hotkeys, ACaptureOfAMouseButtonFinishesOnItsRelease) {
  X11Scene s;
  ASSERT_TRUE(s.capture(Json::array({MIDDLE}), [&] { s.xdotool({"click", "2"}); }));
  EXPECT_FALSE(s.im->capture_active());
}

// A held keyboard hotkey withholds only its own press: keys typed during the
// hold and every modifier release reach the focused window.
TEST(X11Hotkeys, AHeldKeyHotkeyLeavesTheRestOfTheKeyboardToTheUser) {
  struct Case {
    const char* name;
    Json entries;
    QStringList hold;     // xdotool steps that start the hold
    QStringList release;  // and that end it
    QStringList expected;
  };
  const QString ctrl = "16777249";
  // F9 by its keycode: newer keymaps (xkb-data 2.4x) list Alt among the
  // modifiers of its key's first level, and xdotool then holds Alt with it.
  const QString f9 = "75";
  const Case cases[] = {
      {"F9", Json::array({F9}), {"keydown", f9}, {"keyup", f9}, {"key 65 0", "keyup 65"}},
      {"ctrl+space, space up first",
       Json::array({CTRL, SPACE}),
       {"keydown", "ctrl", "keydown", "space"},
       {"keyup", "space", "keyup", "ctrl"},
       {"key " + ctrl + " 67108864", "key 65 67108864", "keyup 65", "keyup " + ctrl}},
      {"ctrl+space, ctrl up first",
       Json::array({CTRL, SPACE}),
       {"keydown", "ctrl", "keydown", "space"},
       {"keyup", "ctrl", "keyup", "space"},
       {"key " + ctrl + " 67108864", "key 65 67108864", "keyup 65", "keyup " + ctrl}},
  };
  X11Scene s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList tap = {"key", c.entries.size() == 1 ? f9 : "ctrl+space"};
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(c.entries); }, tap, "started"));
    ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }, 5000));
    s.clear();
    const qsizetype mark = s.target->stdout_data().size();
    s.xdotool(c.hold);
    ASSERT_TRUE(wait_until([&] { return s.count("started") == 1; }, 5000));
    s.xdotool({"key", "a"});
    ASSERT_TRUE(wait_until([&] { return s.since(mark).contains("keyup 65"); }, 5000)) << s.since(mark).toStdString();
    s.xdotool(c.release);
    EXPECT_TRUE(wait_until([&] { return s.count("stopped") == 1; }, 5000));
    ASSERT_TRUE(s.flush(mark, "b", "keyup 66"));
    QStringList seen = s.input_since(mark);
    // The hotkey's own key goes up where the window can see it: X ends a
    // key's grab only at its release, and holding the grab that long would
    // take the whole keyboard.
    seen.removeAll("keyup 32");
    seen.removeAll("keyup 16777272");
    const QStringList expected = c.expected + QStringList{"key 66 0", "keyup 66"};
    EXPECT_EQ(seen, expected) << s.since(mark).toStdString();
    EXPECT_EQ(s.count("started"), 1);
  }
}

// A plain X window of the test's own with the input focus, counting the
// focus changes the server tells it.
struct FocusWindow {
  xcb_connection_t* c;
  xcb_window_t window = 0;
  int outs = 0, ins = 0;

  explicit FocusWindow(const QString& display) : c(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    const uint32_t values[2] = {1, XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 300, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    xcb_aux_sync();
  }
  ~FocusWindow() { xcb_disconnect(c); }
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void focus() {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_aux_sync();
  }
  void pump() {
    xcb_aux_sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const auto type = event->response_type & 0x7f;
      if (type == XCB_FOCUS_OUT) ++outs;
      if (type == XCB_FOCUS_IN) ++ins;
      std::free(event);
    }
  }
  void clear() {
    pump();
    outs = ins = 0;
  }
};

// The focused window keeps the focus through a held hotkey: the server's
// autorepeat of the key does not take the keyboard from it and give it back
// with every repeat (web pages and editors close popups on that).
TEST(X11Hotkeys, TheFocusedWindowKeepsTheFocusThroughAHeldKey) {
  const QString f9 = "75";
  X11Scene s;
  FocusWindow w(s.x.display());
  ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({F9})); }, {"key", f9}, "started"));
  ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }, 5000));
  s.clear();
  w.focus();
  w.clear();
  // The server repeats a held key after 660 ms, 25 times a second.
  s.xdotool({"keydown", f9, "sleep", "1.5", "keyup", f9});
  ASSERT_TRUE(wait_until([&] { return s.count("stopped") == 1; }, 5000));
  w.pump();
  // The press itself may take the keyboard once, and give it back.
  EXPECT_LE(w.outs, 1);
  EXPECT_LE(w.ins, 1);
  EXPECT_EQ(s.count("started"), 1);
}

// A press the program refuses switches every hotkey off while the key is
// still down, either from inside the hook or later from another thread.
// Held long enough for the server's autorepeat, none of the key's repeats
// may reach the window; once it is up the key is the window's again.
TEST(X11Hotkeys, ARefusedPressKeepsItsKeyFromTheWindowUntilItsRelease) {
  const struct {
    const char* name;
    bool inside_the_hook;
  } cases[] = {{"refused inside the hook", true}, {"refused afterwards", false}};
  X11Scene s;
  std::atomic<bool> refuse_in_hook{false};
  QObject::connect(
      s.im.get(), &InputManager::recording_started, s.im.get(),
      [&] {
        if (refuse_in_hook.load()) s.im->set_hotkeys_enabled(false);
      },
      Qt::DirectConnection);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.im->set_hotkeys_enabled(true);
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({CTRL, SPACE})); }, {"key", "ctrl+space"}, "started"));
    ASSERT_TRUE(wait_until([&] { return s.count("stopped") == s.count("started"); }, 5000));
    s.clear();
    refuse_in_hook = c.inside_the_hook;
    const qsizetype mark = s.target->stdout_data().size();
    s.xdotool({"keydown", "ctrl", "keydown", "space"});
    ASSERT_TRUE(wait_until([&] { return s.count("started") == 1; }, 5000));
    if (!c.inside_the_hook) s.im->set_hotkeys_enabled(false);
    // The server repeats a held key after 660 ms, 25 times a second.
    s.xdotool({"sleep", "1.5", "keyup", "space", "keyup", "ctrl"});
    ASSERT_TRUE(s.flush(mark, "b", "keyup 66"));
    EXPECT_FALSE(s.since(mark).contains("key 32 ")) << s.since(mark).toStdString();
    EXPECT_EQ(s.count("started"), 1);
    const qsizetype after = s.target->stdout_data().size();
    s.xdotool({"key", "space"});
    EXPECT_TRUE(s.flush(after, "c", "keyup 67"));
    EXPECT_TRUE(s.since(after).contains("key 32 0")) << s.since(after).toStdString();
    refuse_in_hook = false;
  }
}

// Keys outside the main block (a mouse's side buttons often send them)
// are captured and fire like any other. Sent by X keycode: the server's
// keymap gives some of them other names (F13 reads XF86Tools).
TEST(X11Hotkeys, FunctionAndMediaKeysAreCapturedAndFire) {
  struct Case {
    const char* name;
    int keycode;
    std::int64_t scan;
  };
  const Case cases[] = {{"F13", 191, 0x64}, {"F24", 202, 0x76}, {"next track", 171, 0xE019}, {"back", 166, 0xE06A}};
  X11Scene s;
  x11_keyboard::XTestConnection keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json entry = {{"kind", "keyboard"}, {"code", c.scan}};
    ASSERT_TRUE(s.capture(Json::array({entry}), [&] { keys.send_keycode(c.keycode); }));
    s.im->set_hotkeys(Json::array(), Json::array({entry}));
    ASSERT_TRUE(wait_until(
        [&] {
          keys.send_keycode(c.keycode);
          return wait_until([&] { return s.count("toggled") > 0; }, 300);
        },
        15000));
    const int before = s.count("toggled");
    keys.send_keycode(c.keycode);
    EXPECT_TRUE(wait_until([&] { return s.count("toggled") == before + 1; }, 5000));
    s.clear();
  }
}

// Another X client that holds keys through the core protocol, as window
// managers and shortcut daemons do: each combination with the lock
// variants (Caps Lock, Num Lock) they grab along.
struct CoreKeyHolder {
  xcb_connection_t* c;
  xcb_window_t root;
  explicit CoreKeyHolder(const QString& display) : c(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~CoreKeyHolder() { xcb_disconnect(c); }
  bool grab(xcb_keycode_t keycode, uint16_t modifiers) {
    bool all = true;
    for (int lock :
         std::initializer_list<int>{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
      const xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(modifiers | lock),
                                                            keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        all = false;
        std::free(error);
      }
    }
    return all;
  }
  void let_go(xcb_keycode_t keycode) {
    xcb_ungrab_key(c, keycode, root, XCB_MOD_MASK_ANY);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  int presses = 0;
  int pump(xcb_keycode_t keycode) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
          reinterpret_cast<const xcb_key_press_event_t*>(event)->detail == keycode)
        ++presses;
      std::free(event);
    }
    return presses;
  }
};

// X keycodes of the server's "us" keymap.
constexpr xcb_keycode_t SPACE_KEYCODE = 65;

// A key combination another program grabbed first stays that program's: our
// grab takes only the combinations it leaves, the hotkey that needs the
// held one is told as taken, and a later grab of a free key or of the same
// key once let go clears that. A hotkey on the same key with other
// modifiers is ours and leaves the holder its own combination.
TEST(X11Hotkeys, ACombinationAnotherProgramHoldsIsToldAndLeftToIt) {
  struct Case {
    const char* name;
    uint16_t held;  // the other program's modifiers on Space
    bool taken;
    const char* press;  // what the user presses
  };
  const Case cases[] = {
      {"the hotkey itself", XCB_MOD_MASK_CONTROL, true, "ctrl+space"},
      {"another combination of its key", XCB_MOD_MASK_1, false, "alt+space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X11Scene s;
    std::atomic<int> changes{0};
    QObject::connect(
        s.im.get(), &InputManager::taken_hotkeys_changed, s.im.get(), [&] { ++changes; }, Qt::DirectConnection);
    CoreKeyHolder other(s.x.display());
    ASSERT_TRUE(other.grab(SPACE_KEYCODE, c.held));

    if (c.taken) {
      s.im->set_hotkeys(Json::array({CTRL, SPACE}));
      ASSERT_TRUE(wait_until([&] { return s.im->taken_hotkeys() == QStringList{"press_to_talk"}; }, 15000));
      // The signal follows the state from the grabbing thread.
      EXPECT_TRUE(wait_until([&] { return changes.load() == 1; }, 5000)) << changes.load();
      // Pressed, it goes to its holder alone: no hold starts here and the
      // focused window gets no space.
      const qsizetype mark = s.target->stdout_data().size();
      s.xdotool({"key", "ctrl+space"});
      EXPECT_TRUE(wait_until([&] { return other.pump(SPACE_KEYCODE) == 1; }, 5000));
      ASSERT_TRUE(s.flush(mark, "b", "key 66 "));
      EXPECT_EQ(s.count("started"), 0);
      EXPECT_FALSE(s.since(mark).contains("key 32 ")) << s.since(mark).toStdString();

      // A free key: grabbed whole, nothing taken any more.
      ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({F9})); }, {"key", "F9"}, "started"));
      EXPECT_TRUE(s.im->taken_hotkeys().isEmpty());
      EXPECT_TRUE(wait_until([&] { return changes.load() == 2; }, 5000)) << changes.load();

      // Back on the held key, then the holder lets go: the next grab (any
      // change of the hotkeys) takes the whole key and clears the state.
      s.im->set_hotkeys(Json::array({CTRL, SPACE}));
      ASSERT_TRUE(wait_until([&] { return !s.im->taken_hotkeys().isEmpty(); }, 15000));
      other.let_go(SPACE_KEYCODE);
      s.im->set_hotkeys(Json::array({CTRL, SPACE}));
      EXPECT_TRUE(wait_until([&] { return s.im->taken_hotkeys().isEmpty(); }, 15000));
      s.clear();
      ASSERT_TRUE(wait_until(
          [&] {
            s.xdotool({"key", "ctrl+space"});
            return wait_until([&] { return s.count("started") > 0; }, 300);
          },
          15000));
      EXPECT_EQ(other.pump(SPACE_KEYCODE), 1);
      continue;
    }
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({CTRL, SPACE})); }, {"key", "ctrl+space"}, "started"));
    EXPECT_TRUE(s.im->taken_hotkeys().isEmpty());
    EXPECT_EQ(changes.load(), 0);
    // The holder's own combination still reaches it.
    s.xdotool({"key", c.press});
    EXPECT_TRUE(wait_until([&] { return other.pump(SPACE_KEYCODE) == 1; }, 5000));
  }
}

// What another program holds takes only the hotkey with those modifiers:
// Alt is Alt, and a combination that needs AltGr (Mod5) or Mod3 is none of
// ours. A hotkey left free is grabbed and fires.
TEST(X11Hotkeys, AHeldCombinationTakesOnlyTheHotkeyWithItsModifiers) {
  const Json ALT = {{"kind", "keyboard"}, {"modifier", "alt"}};
  const Json WINDOWS = {{"kind", "keyboard"}, {"modifier", "windows"}};
  struct Case {
    const char* name;
    uint16_t held;
    Json hotkey;
    const char* press;
    bool taken;
  };
  const Case cases[] = {
      {"Alt held, an Alt hotkey", XCB_MOD_MASK_1, Json::array({ALT, SPACE}), "alt+space", true},
      {"Alt held, a Windows key hotkey", XCB_MOD_MASK_1, Json::array({WINDOWS, SPACE}), "super+space", false},
      {"AltGr with Ctrl held", XCB_MOD_MASK_5 | XCB_MOD_MASK_CONTROL, Json::array({CTRL, SPACE}), "ctrl+space", false},
      {"Mod3 with Ctrl held", XCB_MOD_MASK_3 | XCB_MOD_MASK_CONTROL, Json::array({CTRL, SPACE}), "ctrl+space", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X11Scene s;
    CoreKeyHolder other(s.x.display());
    ASSERT_TRUE(other.grab(SPACE_KEYCODE, c.held));
    if (c.taken) {
      s.im->set_hotkeys(c.hotkey);
      EXPECT_TRUE(wait_until([&] { return s.im->taken_hotkeys() == QStringList{"press_to_talk"}; }, 15000))
          << s.im->taken_hotkeys().join(", ").toStdString();
      continue;
    }
    ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(c.hotkey); }, {"key", c.press}, "started"));
    EXPECT_TRUE(s.im->taken_hotkeys().isEmpty()) << s.im->taken_hotkeys().join(", ").toStdString();
  }
}

// A program that grabs our hotkey's combination after we did: the next
// apply of the same hotkeys asks the server again and tells it taken.
TEST(X11Hotkeys, AHolderThatGrabbedAfterUsIsFoundWhenTheHotkeysAreAppliedAgain) {
  X11Scene s;
  ASSERT_TRUE(s.arm([&] { s.im->set_hotkeys(Json::array({CTRL, SPACE})); }, {"key", "ctrl+space"}, "started"));
  EXPECT_TRUE(s.im->taken_hotkeys().isEmpty());
  CoreKeyHolder other(s.x.display());
  ASSERT_TRUE(other.grab(SPACE_KEYCODE, XCB_MOD_MASK_CONTROL));
  s.im->set_hotkeys(Json::array({CTRL, SPACE}));
  EXPECT_TRUE(wait_until([&] { return s.im->taken_hotkeys() == QStringList{"press_to_talk"}; }, 15000))
      << s.im->taken_hotkeys().join(", ").toStdString();
}

// The same, for a key whose grab the listener keeps (the hotkeys above may
// let go of it between two applies): the kept grab asks the server again.
TEST(X11Hotkeys, AKeptGrabFindsAHolderThatGrabbedAfterUs) {
  testing::XvfbServer x;
  testing::ScopedEnv env;
  env.set("DISPLAY", x.display());
  X11MouseButtons ours;
  std::mutex lock;
  std::vector<std::set<unsigned>> reports;  // what others hold of the space key, pass by pass
  ours.set_key_grab_report([&](const std::map<int, std::set<unsigned>>& held) {
    std::lock_guard g(lock);
    const auto found = held.find(SPACE_KEYCODE);
    reports.push_back(found == held.end() ? std::set<unsigned>{} : found->second);
  });
  const auto last = [&] {
    std::lock_guard g(lock);
    return reports.empty() ? std::optional<std::set<unsigned>>{} : reports.back();
  };
  ours.set_withheld_keys({SPACE_KEYCODE});
  std::atomic<bool> stop{false};
  std::thread listener([&] { ours.run([](int, bool, bool) { return true; }, [](bool) {}, stop); });
  EXPECT_TRUE(wait_until([&] { return last() == std::set<unsigned>{}; }, 10000));
  CoreKeyHolder other(x.display());
  EXPECT_TRUE(other.grab(SPACE_KEYCODE, XCB_MOD_MASK_CONTROL));
  ours.set_withheld_keys({SPACE_KEYCODE});
  EXPECT_TRUE(wait_until([&] { return last() == std::set<unsigned>{X11MouseButtons::CTRL}; }, 10000));
  stop = true;
  ours.wake();
  listener.join();
}

// A press that comes after its grab but before the pass over the other
// keys or buttons ends is the grab's: it is told once, not also as a press
// from before the grab (which made a tapped prefix replayed twice).
TEST(X11Hotkeys, APressWhileTheOthersAreGrabbedIsToldOnce) {
  for (const bool key : {true, false}) {
    SCOPED_TRACE(key ? "key" : "button");
    const int pressed = key ? 38 : 2;  // "a", the middle button
    const int marker = pressed - 1;    // Control, the left button: not withheld
    testing::XvfbServer x;
    testing::ScopedEnv env;
    env.set("DISPLAY", x.display());
    X11MouseButtons ours(/*xtest_is_physical=*/true);
    std::mutex lock;
    int presses = 0, markers = 0;  // under lock
    std::atomic<bool> ready{false}, grabbed{false}, stop{false};
    const auto count = [&](int detail, bool down) {
      std::lock_guard g(lock);
      if (down && detail == pressed) ++presses;
      if (down && detail == marker) ++markers;
      return false;  // withheld, as a hotkey's prefix or button is
    };
    const auto report = [&](const std::map<int, std::set<unsigned>>&) { grabbed = true; };
    key ? ours.set_key_grab_report(report) : ours.set_button_grab_report(report);
    ours.set_key_procedure([&](int keycode, bool down, bool) { return count(keycode, down) || !key; });
    std::thread listener([&] {
      ours.run([&](int button, bool down, bool) { return count(button, down) || key; },
               [&](bool installed) { ready = installed; }, stop);
    });
    ASSERT_TRUE(wait_until([&] { return ready.load(); }, 10000));
    // Grabbed first, with forty others after it: the pass takes a while.
    std::set<int> withheld;
    for (int detail = pressed; detail <= pressed + 40; ++detail) withheld.insert(detail);
    key ? ours.set_withheld_keys(withheld) : ours.set_withheld_buttons(withheld);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto tap = [&](int detail) {
      for (const Bool down : {True, False})
        key ? XTestFakeKeyEvent(display, static_cast<unsigned>(detail), down, CurrentTime)
            : XTestFakeButtonEvent(display, static_cast<unsigned>(detail), down, CurrentTime);
      XSync(display, False);
    };
    int taps = 0;
    for (int after = 0; after < 5; after += grabbed ? 1 : 0) {
      tap(pressed);
      ++taps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The listener reads in order: once the marker is told, so is every tap.
    tap(marker);
    XCloseDisplay(display);
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard g(lock);
          return markers > 0;
        },
        10000));
    {
      std::lock_guard g(lock);
      EXPECT_EQ(presses, taps);
    }
    stop = true;
    ours.wake();
    listener.join();
  }
}

// A key another XInput2 client grabbed whole refuses our grab: the hotkey
// is told as taken.
TEST(X11Hotkeys, AKeyAnotherXInputClientGrabbedIsToldAsTaken) {
  X11Scene s;
  X11MouseButtons holder;
  holder.set_withheld_keys({SPACE_KEYCODE});
  std::atomic<bool> stop{false}, ready{false};
  std::thread other(
      [&] { holder.run([](int, bool, bool) { return true; }, [&](bool installed) { ready = installed; }, stop); });
  EXPECT_TRUE(wait_until([&] { return ready.load(); }, 10000));
  s.im->set_hotkeys(Json::array(), Json::array({CTRL, SPACE}));
  EXPECT_TRUE(wait_until([&] { return s.im->taken_hotkeys() == QStringList{"toggle_recording"}; }, 15000));
  stop = true;
  holder.wake();
  other.join();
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
  const Json ctrl_scroll_lock = Json::array({CTRL, Json{{"kind", "keyboard"}, {"code", 70}}});
  EXPECT_EQ(hotkey_utils::default_system_audio_hotkey(), ctrl_scroll_lock);
  EXPECT_EQ(hotkey_utils::hotkey_display_tokens(ctrl_scroll_lock), (QStringList{"CTRL", "SCROLL LOCK"}));
  env.set("PARLOVANCE_KEYBOARD_LAYOUT", "fr");
  EXPECT_EQ(hotkey_utils::hotkey_display_tokens(ctrl_w), (QStringList{"CTRL", "Z"}));
}

// The keymap is read once and again only when the server changes it.
TEST(X11Hotkeys, TheKeymapIsKeptUntilTheServerChangesIt) {
  testing::XvfbServer x;
  testing::ScopedEnv env;
  env.set("DISPLAY", x.display());
  env.unset("PARLOVANCE_KEYBOARD_LAYOUT");
  const auto first = keyboard_layout::current();
  ASSERT_EQ(first->name(), "x11");
  EXPECT_EQ(first->character_for_scan_code(17, false), U'w');
  EXPECT_EQ(keyboard_layout::current(), first);

  // Another program maps the key of W (X keycode 25) to Z.
  xcb_connection_t* c = xcb_connect(x.display().toLocal8Bit().constData(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_keysym_t syms[2] = {'z', 'Z'};
  xcb_change_keyboard_mapping(c, 1, 25, 2, syms);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_TRUE(wait_until([] { return keyboard_layout::current()->character_for_scan_code(17, false) == U'z'; }, 10000));
  EXPECT_EQ(keyboard_layout::current()->scan_code_for_character(U'Z'), 17);
  xcb_disconnect(c);

  // Another server on another display: its own keymap.
  testing::XvfbServer other;
  env.set("DISPLAY", other.display());
  EXPECT_EQ(keyboard_layout::current()->character_for_scan_code(17, false), U'w');
  env.unset("DISPLAY");
  EXPECT_EQ(keyboard_layout::current()->name(), "us");
}

}  // namespace
}  // namespace pv
