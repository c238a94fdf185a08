// The input manager's switches, holds and hotkey capture, and the hotkey
// controller, over the keyboard and mouse doubles.
#include "core/input/input_manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <future>
#include <thread>

#include "core/config/runtime_settings.h"
#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_rig.h"
#include "support/planted_link.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace testing;

Json ctrl_space() { return Json::array({mod_entry("ctrl"), key_entry(SPACE)}); }

void hold(HotkeyRig& rig) {
  rig.keys->press(CTRL);
  rig.keys->press(SPACE);
  ASSERT_TRUE(rig.im.is_recording());
  rig.take();
}

class PortalTokenTest : public TempEnvTest {
 protected:
  QString token_path() const {
    return QDir(runtime_settings::get_user_data_dir(true)).filePath("portal-restore-token");
  }
  // The token read on a thread, so that a read that waits on a FIFO fails
  // the test instead of hanging it.
  std::optional<QString> load_within_seconds(int seconds) {
    auto read = std::async(std::launch::async, [] { return InputManager::load_portal_token(); });
    if (read.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return read.get();
    const int writer = ::open(QFile::encodeName(token_path()).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    read.wait();
    return std::nullopt;
  }
  int mode() const {
    struct stat st {};
    return ::lstat(QFile::encodeName(token_path()).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

// Only our own regular file is read; whatever else sits at the name goes at
// once, and a token left readable by others is made the user's alone.
TEST_F(PortalTokenTest, OnlyARegularFileIsReadAndItIsKeptForTheUserAlone) {
  InputManager::store_portal_token("restore-me");
  EXPECT_EQ(mode(), 0600);
  ASSERT_EQ(::chmod(QFile::encodeName(token_path()).constData(), 0644), 0);
  EXPECT_EQ(load_within_seconds(10), std::optional<QString>("restore-me"));
  EXPECT_EQ(mode(), 0600);

  QFile::remove(token_path());
  ASSERT_EQ(::mkfifo(QFile::encodeName(token_path()).constData(), 0600), 0);
  EXPECT_EQ(load_within_seconds(10), std::optional<QString>(QString())) << "a FIFO at the token's name";
  EXPECT_EQ(mode(), -1);

  ASSERT_TRUE(QDir().mkpath(token_path() + "/inside"));
  EXPECT_EQ(load_within_seconds(10), std::optional<QString>(QString())) << "a folder at the token's name";
  EXPECT_EQ(mode(), -1);
  InputManager::store_portal_token("again");
  EXPECT_EQ(load_within_seconds(10), std::optional<QString>("again"));

  // A link to another user's file: one to a file of the user's own is the
  // user's way of keeping the token elsewhere.
  QFile::remove(token_path());
  const PlantedLink link(token_path(), path("documents/notes.txt"));
  if (!testing::give_to_another_user(link.victim())) GTEST_SKIP() << "only root can give a file away";
  EXPECT_EQ(load_within_seconds(10), std::optional<QString>(QString())) << "a link at the token's name";
  EXPECT_TRUE(link.victim_intact());
  EXPECT_EQ(mode(), -1);
}

TEST(InputManager, AppliedHotkeysAreTracedCleaned) {
  HotkeyRig rig;
  TraceCapture trace;
  rig.im.set_hotkeys(Json::array({mod_entry("CTRL"), key_entry(SPACE), key_entry(W)}));
  const auto applied = trace.named("hotkeys.applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].payload["press_to_talk"], ctrl_space());
  EXPECT_EQ(applied[0].payload["toggle_recording"], Json::array());
  EXPECT_EQ(applied[0].payload["system_audio"], Json::array());
}

TEST(InputManager, WhatEndsAHold) {
  struct Case {
    const char* name;
    std::function<void(HotkeyRig&)> act;
    QStringList signals_;
  };
  const Case cases[] = {
      {"release", [](HotkeyRig& r) { r.keys->release(SPACE); }, {"stopped"}},
      {"press again", [](HotkeyRig& r) { r.im._on_press(); }, {}},
      {"press-to-talk off, then release",
       [](HotkeyRig& r) {
         r.im.set_ptt_enabled(false);
         r.keys->release(SPACE);
       },
       {"stopped"}},
      {"hotkeys off", [](HotkeyRig& r) { r.im.set_hotkeys_enabled(false); }, {"stopped"}},
      {"hotkeys applied again", [](HotkeyRig& r) { r.im.set_hotkeys(ctrl_space()); }, {"stopped"}},
      {"applied with press-to-talk off",
       [](HotkeyRig& r) {
         r.im.set_ptt_enabled(false);
         r.take();
         r.im.set_hotkeys(ctrl_space());
       },
       {}},
      {"shutdown", [](HotkeyRig& r) { r.im.shutdown(); }, {}},
  };
  for (const Case& c : cases) {
    HotkeyRig rig;
    rig.im.set_hotkeys(ctrl_space());
    hold(rig);
    c.act(rig);
    EXPECT_EQ(rig.take(), c.signals_) << c.name;
  }
}

// A hotkey is taken when another program holds one of its grabbed keys or
// buttons with exactly the hotkey's modifiers.
TEST(InputManager, AHotkeyIsTakenWhenItsOwnCombinationIsHeldElsewhere) {
  using held_modifiers::ALT;
  using held_modifiers::CTRL;
  using held_modifiers::SHIFT;
  struct Case {
    const char* name;
    Json press_to_talk, toggle, system_audio;
    KeyboardHookFacility::HeldElsewhere keys;
    std::map<int, std::set<unsigned>> buttons;
    QStringList taken;
  };
  const Json ctrl_f9 = Json::array({mod_entry("ctrl"), key_entry(F9)});
  const Case cases[] = {
      {"its combination", ctrl_space(), {}, {}, {{SPACE, {CTRL}}}, {}, {"press_to_talk"}},
      {"among others", ctrl_space(), {}, {}, {{SPACE, {0, CTRL | SHIFT, CTRL}}}, {}, {"press_to_talk"}},
      {"another combination of its key", ctrl_space(), {}, {}, {{SPACE, {ALT, CTRL | ALT}}}, {}, {}},
      {"its key alone, for a combination", {}, ctrl_f9, {}, {{F9, {0}}}, {}, {}},
      {"a single key", {}, Json::array({key_entry(F9)}), {}, {{F9, {0}}}, {}, {"toggle_recording"}},
      {"nothing held", ctrl_space(), {}, {}, {{SPACE, {}}}, {}, {}},
      {"a mouse button", {}, {}, Json::array({mouse_entry("middle")}), {}, {{2, {0}}}, {"system_audio"}},
      {"a modifier is never grabbed",
       Json::array({mod_entry("ctrl"), mod_entry("alt")}),
       {},
       {},
       {{CTRL, {0, ALT}}, {56, {CTRL}}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotkeyRig rig;
    rig.im.set_hotkeys(c.press_to_talk, c.toggle, c.system_audio);
    rig.keys->held_elsewhere(c.keys);
    rig.mouse->held_elsewhere(c.buttons);
    EXPECT_EQ(rig.im.taken_hotkeys(), c.taken);
  }
}

// Told once per change: a later grab that finds the key free, or another
// key, clears it; letting go of a key and grabbing it again does not.
TEST(InputManager, TheTakenStateChangesOnlyWithWhatTheGrabsFind) {
  HotkeyRig rig;
  int changes = 0;
  QObject::connect(
      &rig.im, &InputManager::taken_hotkeys_changed, &rig.im, [&] { ++changes; }, Qt::DirectConnection);
  rig.im.set_hotkeys(ctrl_space());
  rig.keys->held_elsewhere({{SPACE, {held_modifiers::CTRL}}});
  EXPECT_EQ(changes, 1);
  rig.im.set_hotkeys(ctrl_space());  // applied again before the grab reports
  rig.keys->held_elsewhere({{SPACE, {held_modifiers::CTRL}}});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(rig.im.taken_hotkeys(), QStringList{"press_to_talk"});
  rig.keys->held_elsewhere({{SPACE, {}}});
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(rig.im.taken_hotkeys().isEmpty());

  rig.keys->held_elsewhere({{SPACE, {held_modifiers::CTRL}}});
  EXPECT_EQ(changes, 3);
  rig.im.set_hotkeys(Json::array({key_entry(F9)}));
  EXPECT_TRUE(rig.im.taken_hotkeys().isEmpty());
  EXPECT_EQ(changes, 4);
  // After shutdown the hooks' reports reach nobody.
  rig.im.shutdown();
  rig.keys->held_elsewhere({{F9, {0}}});
  EXPECT_EQ(changes, 4);
}

// Each command says what it did, for the command to tell its user.
TEST(InputManager, TheDesktopsPressAndReleaseCommandsHoldInEitherOrder) {
  using Change = InputManager::HoldChange;
  HotkeyRig rig;
  // In order: a hold.
  EXPECT_EQ(rig.im.hold_pressed(), Change::changed);
  EXPECT_EQ(rig.im.hold_pressed(), Change::already_held);  // key repeat
  EXPECT_EQ(rig.im.hold_released(), Change::changed);
  EXPECT_EQ(rig.take(), (QStringList{"started", "stopped"}));
  // A quick tap whose release came first starts nothing that never ends.
  EXPECT_EQ(rig.im.hold_released(), Change::not_held);
  EXPECT_EQ(rig.im.hold_pressed(), Change::tap_over);
  EXPECT_TRUE(rig.take().isEmpty());
  EXPECT_FALSE(rig.im.is_recording());
  // The next press is a hold again.
  EXPECT_EQ(rig.im.hold_pressed(), Change::changed);
  EXPECT_EQ(rig.im.hold_released(), Change::changed);
  EXPECT_EQ(rig.take(), (QStringList{"started", "stopped"}));
  // Our own listener hears the same key (an X window has the focus under
  // XWayland) and ends the hold first: the command's release is that
  // hold's, and the press after it is a new hold.
  rig.im.set_hotkeys(ctrl_space());
  hold(rig);
  EXPECT_EQ(rig.im.hold_pressed(), Change::already_held);
  rig.keys->release(SPACE);
  EXPECT_EQ(rig.take(), QStringList{"stopped"});
  EXPECT_EQ(rig.im.hold_released(), Change::ended_by_key);
  rig.keys->release(CTRL);
  EXPECT_EQ(rig.im.hold_pressed(), Change::changed);
  EXPECT_EQ(rig.im.hold_released(), Change::changed);
  EXPECT_EQ(rig.take(), (QStringList{"started", "stopped"}));
  // Push-to-talk switched off: nothing starts.
  rig.im.set_ptt_enabled(false);
  EXPECT_EQ(rig.im.hold_pressed(), Change::off);
  EXPECT_TRUE(rig.take().isEmpty());
}

// The desktop's two commands of one real tap arrive swapped within tens of
// milliseconds; a press later than that after a lone release is a hold of
// its own, however soon the user pressed again.
TEST(InputManager, OnlyAPressRightAfterALoneReleaseIsThatTapsOwn) {
  using Change = InputManager::HoldChange;
  struct Case {
    int press_after_ms;
    Change press;
  };
  const Case cases[] = {{0, Change::tap_over}, {33, Change::tap_over}, {90, Change::tap_over},
                        {200, Change::changed}, {600, Change::changed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press_after_ms);
    auto keys = std::make_shared<FakeKeyboardHook>();
    ManualTimers timers;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    InputManager::Parts parts;
    parts.keyboard = keys;
    parts.mouse_buttons = std::make_shared<FakeMouseButtons>();
    parts.timers = timers.factory();
    parts.paste = [](const QString&) { return true; };
    parts.focused_editable = [] { return true; };
    parts.roads = session_roads::Roads{};
    parts.now = [&now] { return now; };
    InputManager im(std::move(parts));
    EXPECT_EQ(im.hold_released(), Change::not_held);
    now += std::chrono::milliseconds(c.press_after_ms);
    EXPECT_EQ(im.hold_pressed(), c.press);
    EXPECT_EQ(im.is_recording(), c.press == Change::changed);
    im.shutdown();
  }
}

TEST(InputManager, SwitchesAndWhatStaysRegistered) {
  HotkeyRig rig;
  rig.im.set_ptt_enabled(false);  // idle: nothing
  EXPECT_TRUE(rig.take().isEmpty());
  rig.im.set_hotkeys_enabled(false);
  rig.im.set_hotkeys(ctrl_space(), Json::array({key_entry(F9)}), Json::array({mod_entry("ctrl"), key_entry(W)}));
  EXPECT_TRUE(rig.keys->suppressed_keys().empty());  // stored, not hooked
  rig.im.set_hotkeys_enabled(false);
  EXPECT_TRUE(rig.take().isEmpty());
  rig.im.set_hotkeys_enabled(true);
  rig.im.set_hotkeys_enabled(true);
  EXPECT_EQ(rig.keys->suppressed_keys(), (std::set<std::int64_t>{SPACE, F9, W}));

  // Toggles work with press-to-talk off.
  rig.keys->press(F9);
  rig.keys->release(F9);
  rig.keys->press(CTRL);
  rig.keys->press(W);
  rig.keys->press(SPACE);
  EXPECT_EQ(rig.take(), (QStringList{"toggled", "system_audio"}));
}

TEST(InputManager, TwoHookThreadsPressingAtOnceStartOneHold) {
  HotkeyRig rig;
  for (int round = 0; round < 200; ++round) {
    std::thread a([&] { rig.im._on_press(); });
    std::thread b([&] { rig.im._on_press(); });
    a.join();
    b.join();
    rig.im.set_ptt_enabled(false);
    rig.im.set_ptt_enabled(true);
  }
  const QStringList log = rig.take();
  EXPECT_EQ(log.count("started"), 200);
  EXPECT_EQ(log.count("stopped"), 200);
}

// Releases on the hook thread read the press-to-talk entries while the UI
// thread applies new ones: run both at once and let the sanitizers or the
// heap catch a torn read.
TEST(InputManager, HotkeysAppliedDuringAStreamOfReleases) {
  HotkeyRig rig;
  const Json f9 = Json::array({key_entry(F9)});
  const Json long_one = Json::array({mod_entry("ctrl"), mod_entry("alt"), mod_entry("shift"), key_entry(F9)});
  rig.im.set_hotkeys(f9);
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread hook([&] {
    while (!done.load()) {
      rig.keys->inject(F9, true);
      rig.keys->inject(F9, false);
      // The handlers themselves, as a hook registered just before the
      // change would still call them.
      rig.im._on_press();
      rig.im._on_release(key_entry(F9), {});
      ++rounds;
    }
  });
  for (int i = 0; i < 3000; ++i) rig.im.set_hotkeys(i % 2 ? f9 : long_one);
  done = true;
  hook.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(rig.im.hotkey_entries(), f9);
}

TEST(InputManager, WriteTextRefusesEmptyText) {
  HotkeyRig rig;
  EXPECT_FALSE(rig.im.write_text(""));
  EXPECT_TRUE(rig.pasted.isEmpty());
  EXPECT_TRUE(rig.im.write_text("hello"));
  EXPECT_EQ(rig.pasted, QStringList{"hello"});
}

TEST(InputManager, ShutdownUnhooksAndJoins) {
  HotkeyRig rig;
  rig.im.set_hotkeys(ctrl_space());
  rig.im.set_hotkeys(Json::array({mouse_entry("middle")}));
  EXPECT_TRUE(wait_until([&] { return rig.mouse->run_count() > 0; }));
  EXPECT_TRUE(rig.im.shutdown());
  EXPECT_FALSE(rig.im.mouse_hook().running());
  EXPECT_TRUE(rig.keys->suppressed_keys().empty());
}

// --- capture -----------------------------------------------------------------

struct Ev {
  std::int64_t scan;  // negative: mouse button number
  bool down;
};

QString dump(const Json& entries) { return QString::fromStdString(entries.dump()); }

TEST(HotkeyCapture, Sequences) {
  const QString ctrl = dump(Json::array({mod_entry("ctrl")}));
  const QString ctrl_sp = dump(ctrl_space());
  const QString a = dump(Json::array({key_entry(A)}));
  const QString ab = dump(Json::array({key_entry(A), key_entry(B)}));
  struct Case {
    const char* name;
    std::vector<Ev> events;
    QStringList signals_;
  };
  const Case cases[] = {
      {"ctrl space",
       {{CTRL, true}, {SPACE, true}, {SPACE, false}, {CTRL, false}},
       {"updated " + ctrl, "updated " + ctrl_sp, "finished " + ctrl_sp}},
      {"one key", {{A, true}, {A, false}, {B, true}}, {"updated " + a, "finished " + a}},
      {"third key waits",
       {{CTRL, true}, {SPACE, true}, {W, true}, {SPACE, false}, {CTRL, false}, {W, false}},
       {"updated " + ctrl, "updated " + ctrl_sp, "finished " + ctrl_sp}},
      {"A B, A up, C",
       {{A, true}, {B, true}, {A, false}, {W, true}, {B, false}, {W, false}},
       {"updated " + a, "updated " + ab, "finished " + ab}},
      {"auto-repeat", {{A, true}, {A, true}, {A, false}}, {"updated " + a, "finished " + a}},
      {"no scan code", {{0, true}, {0, false}}, {}},
      {"escape first", {{ESC, true}}, {"canceled"}},
      {"escape second", {{A, true}, {ESC, true}}, {"updated " + a, "canceled"}},
      {"release of a key held before", {{A, false}}, {}},
      {"both ctrl keys", {{CTRL, true}, {RCTRL, true}, {RCTRL, false}}, {"updated " + ctrl, "finished " + ctrl}},
      {"middle and x2",
       {{-2, true}, {-9, true}, {-2, false}, {-9, false}},
       {"updated " + dump(Json::array({mouse_entry("middle")})),
        "updated " + dump(Json::array({mouse_entry("middle"), mouse_entry("x2")})),
        "finished " + dump(Json::array({mouse_entry("middle"), mouse_entry("x2")}))}},
  };
  for (const Case& c : cases) {
    HotkeyRig rig;
    TraceCapture trace;
    rig.im.set_hotkeys(ctrl_space());
    ASSERT_TRUE(rig.im.start_hotkey_capture());
    EXPECT_EQ(rig.take(), QStringList{"updated []"});
    for (const Ev& e : c.events) {
      if (e.scan < 0) {
        // Presses are withheld; X11 cannot withhold a button release.
        EXPECT_EQ(rig.click(static_cast<int>(-e.scan), e.down), !e.down) << c.name;
      } else {
        EXPECT_TRUE(e.down ? rig.keys->press(e.scan) : rig.keys->release(e.scan)) << c.name;
      }
    }
    EXPECT_EQ(rig.take(), c.signals_) << c.name;
    if (c.signals_.contains("canceled")) {
      EXPECT_EQ(trace.named("hotkey_capture.canceled").at(0).payload["reason"], "escape") << c.name;
    }
    // After the capture ended nothing fires until hotkeys are applied again.
    if (!rig.im.capture_active()) {
      rig.keys->press(CTRL);
      rig.keys->press(SPACE);
      EXPECT_TRUE(rig.take().isEmpty()) << c.name;
    }
  }
}

TEST(HotkeyCapture, TimeoutRestartAndRefusal) {
  HotkeyRig rig;
  TraceCapture trace;
  ASSERT_TRUE(rig.im.start_hotkey_capture());
  rig.keys->press(A);
  ASSERT_TRUE(rig.im.start_hotkey_capture());  // restarts from empty, no cancel
  EXPECT_EQ(rig.take(), (QStringList{"updated []", "updated " + dump(Json::array({key_entry(A)})), "updated []"}));
  EXPECT_TRUE(rig.click(1, true));  // the left button is not captured
  rig.im._on_hotkey_capture_timeout();
  EXPECT_EQ(rig.take(), QStringList{"canceled"});
  EXPECT_EQ(trace.named("hotkey_capture.timed_out").at(0).payload["timeout_ms"], 15000);
  rig.im._on_hotkey_capture_timeout();  // no capture: nothing
  EXPECT_TRUE(rig.take().isEmpty());

  rig.keys->is_available = false;
  EXPECT_FALSE(rig.im.start_hotkey_capture());
  EXPECT_EQ(trace.named("hotkey_capture.start_failed").at(0).payload["code"], "HOTKEY_CAPTURE_START_FAILED");
  EXPECT_FALSE(rig.im.capture_active());
  EXPECT_TRUE(rig.take().isEmpty());
}

// --- controller ----------------------------------------------------------------

struct ControllerRig {
  HotkeyRig rig;
  AppSettings settings;
  bool toggle_active = false, locked = false, recording = false;
  std::vector<std::function<void()>> deferred;
  HotkeyController controller{
      &rig.im,
      [this] { return settings; },
      {[this] { return toggle_active; }, [this] { return locked; }, [this] { return recording; },
       [this](int delay, std::function<void()> cb) {
         EXPECT_EQ(delay, 100);
         deferred.push_back(std::move(cb));
       }}};
  void run_deferred() {
    auto pending = std::move(deferred);
    deferred.clear();
    for (auto& cb : pending) cb();
  }
};

TEST(HotkeyController, TriggerModeChoosesHoldOrToggle) {
  for (const char* mode : {"hold", "toggle"}) {
    ControllerRig c;
    TraceCapture trace;
    c.settings.press_to_talk_hotkey = ctrl_space();
    c.settings.dictation_trigger_mode = mode;
    c.settings.system_audio_hotkey = Json::array({mod_entry("ctrl"), key_entry(W)});
    c.controller.apply_fixed_hotkeys();
    const bool hold = std::string(mode) == "hold";
    EXPECT_EQ(c.rig.im.hotkey_entries(), hold ? ctrl_space() : Json::array()) << mode;
    EXPECT_EQ(c.rig.im.toggle_entries(), hold ? Json::array() : ctrl_space()) << mode;
    EXPECT_EQ(c.rig.im.system_audio_entries(), c.settings.system_audio_hotkey) << mode;
    EXPECT_EQ(trace.named("hotkeys.apply_requested").size(), 1u);
  }
}

// The settings rows show the dictation hotkey taken in either trigger mode.
TEST(HotkeyController, TakenHotkeysNameTheSettingsRows) {
  struct Case {
    const char* mode;
    std::int64_t held_key;
    QSet<QString> rows;
  };
  const Case cases[] = {{"hold", SPACE, {"press_to_talk"}},
                        {"toggle", SPACE, {"press_to_talk"}},
                        {"hold", W, {"system_audio"}},
                        {"toggle", F9, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.held_key));
    ControllerRig c_rig;
    c_rig.settings.press_to_talk_hotkey = ctrl_space();
    c_rig.settings.dictation_trigger_mode = c.mode;
    c_rig.settings.system_audio_hotkey = Json::array({mod_entry("ctrl"), key_entry(W)});
    int relayed = 0;
    QObject::connect(&c_rig.controller, &HotkeyController::taken_hotkeys_changed, &c_rig.controller,
                     [&] { ++relayed; });
    c_rig.controller.apply_fixed_hotkeys();
    c_rig.rig.keys->held_elsewhere({{c.held_key, {held_modifiers::CTRL}}});
    EXPECT_EQ(c_rig.controller.taken_rows(), c.rows);
    EXPECT_EQ(relayed, c.rows.isEmpty() ? 0 : 1);
  }
}

TEST(HotkeyController, CaptureIsRefusedAndRestoreWaitsWhileRecording) {
  ControllerRig c;
  c.recording = true;
  EXPECT_FALSE(c.controller.begin_hotkey_capture());
  EXPECT_FALSE(c.rig.im.capture_active());
  c.recording = false;
  ASSERT_TRUE(c.controller.begin_hotkey_capture());

  c.recording = true;
  c.controller.restore_hotkeys_after_capture();
  c.controller.restore_hotkeys_after_capture();
  EXPECT_EQ(c.deferred.size(), 1u);
  EXPECT_TRUE(c.rig.im.capture_active());
  c.run_deferred();  // still recording: the next retry
  EXPECT_EQ(c.deferred.size(), 1u);
  c.recording = false;
  c.toggle_active = true;
  c.run_deferred();
  EXPECT_FALSE(c.rig.im.capture_active());
  EXPECT_FALSE(c.rig.im.ptt_enabled());
  EXPECT_TRUE(c.rig.im.hotkeys_enabled());
  EXPECT_EQ(c.rig.im.hotkey_entries(), c.settings.press_to_talk_hotkey);

  // A capture begun while a retry waits makes that retry do nothing.
  c.recording = true;
  c.controller.restore_hotkeys_after_capture();
  c.recording = false;
  ASSERT_TRUE(c.controller.begin_hotkey_capture());
  c.locked = true;
  c.run_deferred();
  EXPECT_TRUE(c.rig.im.capture_active());
  c.controller.restore_hotkeys_after_capture();
  EXPECT_FALSE(c.rig.im.hotkeys_enabled());
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST(InputManager, SignalsFromHookThreadsReachTheUiThreadQueuedInOrder) {
  HotkeyRig rig;
  QStringList received;
  QObject receiver;  // lives on this (UI) thread
  QObject::connect(&rig.im, &InputManager::hotkey_capture_updated, &receiver,
                   [&](const Json& e) { received << QString::fromStdString(e.dump()); });
  QObject::connect(&rig.im, &InputManager::hotkey_capture_finished, &receiver,
                   [&](const Json& e) { received << "finished " + QString::fromStdString(e.dump()); });
  ASSERT_TRUE(rig.im.start_hotkey_capture());
  std::thread hook([&] {
    rig.keys->press(testing::CTRL);
    rig.keys->press(testing::SPACE);
    rig.keys->release(testing::SPACE);
    rig.keys->release(testing::CTRL);
  });
  hook.join();
  const QString both =
      QString::fromStdString(Json::array({testing::mod_entry("ctrl"), testing::key_entry(testing::SPACE)}).dump());
  ASSERT_TRUE(testing::wait_until([&] { return received.size() == 4; })) << received.join(" | ").toStdString();
  EXPECT_EQ(received.at(0), "[]");
  EXPECT_EQ(received.at(2), both);
  EXPECT_EQ(received.at(3), "finished " + both);
}

}  // namespace
}  // namespace pv
