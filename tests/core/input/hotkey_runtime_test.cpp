// Hotkeys through the keyboard and mouse doubles: combinations, single keys,
// held-back single keys on hand-fired timers, withheld prefix keys, and the
// configured registration.
#include "core/input/hotkey_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/input/hotkey_rig.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace testing;

// One key event; passes tells whether the window should see it (true) or the hook should withhold
// it (false).
struct Step {
  std::int64_t scan;
  bool down;
  bool passes;
};

// Runs the steps; an empty text when every event passed or was withheld
// as expected.
std::string run_steps(HotkeyRig& rig, const std::vector<Step>& steps) {
  // A mismatch does not end the run. The text names what happened, with steps counted from 0:
  // "step 1 passed; " means that the second event should have been withheld.
  std::string problems;
  int i = 0;
  for (const Step& s : steps) {
    const bool passed = s.down ? rig.keys->press(s.scan) : rig.keys->release(s.scan);
    if (passed != s.passes) problems += "step " + std::to_string(i) + (s.passes ? " was withheld; " : " passed; ");
    ++i;
  }
  return problems;
}

// The order counts: the last entry is the trigger and those before it must already be held. Space
// followed by Ctrl does not fire this one.
Json ctrl_space() { return Json::array({mod_entry("ctrl"), key_entry(SPACE)}); }

TEST(Combination, TheFourOrdersOfCtrlSpace) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The trailing underscore keeps the name clear of Qt's signals macro.
    QStringList signals_;
  };
  // Once Space has fired the combination, its release is withheld even if Ctrl went up first,
  // although a repeat in between passes. A Space pressed before Ctrl belongs to the window,
  // release included; pressed anew with Ctrl still down, it fires.
  const Case cases[] = {
      {"ctrl space, space up first",
       {{CTRL, true, true}, {SPACE, true, false}, {SPACE, true, false}, {SPACE, false, false}, {CTRL, false, true}},
       {"started", "stopped"}},
      {"ctrl space, ctrl up first",
       {{CTRL, true, true}, {SPACE, true, false}, {CTRL, false, true}, {SPACE, true, true}, {SPACE, false, false}},
       {"started", "stopped"}},
      {"space ctrl, space up first",
       {{SPACE, true, true}, {CTRL, true, true}, {SPACE, false, true}, {CTRL, false, true}},
       {}},
      {"space ctrl, ctrl up first",
       {{SPACE, true, true}, {CTRL, true, true}, {CTRL, false, true}, {SPACE, false, true}},
       {}},
      {"space tapped three times under ctrl",
       {{CTRL, true, true},
        {SPACE, true, false},
        {SPACE, false, false},
        {SPACE, true, false},
        {SPACE, false, false},
        {SPACE, true, false},
        {SPACE, false, false},
        {CTRL, false, true}},
       {"started", "stopped", "started", "stopped", "started", "stopped"}},
      {"space again after ctrl came late",
       {{SPACE, true, true}, {CTRL, true, true}, {SPACE, false, true}, {SPACE, true, false}, {SPACE, false, false}},
       {"started", "stopped"}},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, so no held key or latch carries over from the one before.
    HotkeyRig rig;
    rig.im.set_hotkeys(ctrl_space());
    EXPECT_EQ(run_steps(rig, c.steps), "") << c.name;
    EXPECT_EQ(rig.take(), c.signals_) << c.name;
  }
}

// A press the program refuses switches every hotkey off while Space is
// still down: Space stays grabbed, and its repeats and release stay from
// the window, until it is up; then it is the window's again.
TEST(Combination, ARefusedPressKeepsItsKeyUntilItsRelease) {
  struct Case {
    const char* name;
    std::vector<Step> after_refusal;
  };
  const Case cases[] = {
      {"space up first",
       {{SPACE, true, false},
        {SPACE, true, false},
        {SPACE, false, false},
        {CTRL, false, true},
        {SPACE, true, true},
        {SPACE, false, true}}},
      {"ctrl up first",
       {{CTRL, false, true}, {SPACE, true, false}, {SPACE, false, false}, {SPACE, true, true}, {SPACE, false, true}}},
  };
  for (const Case& c : cases) {
    HotkeyRig rig;
    rig.im.set_hotkeys(ctrl_space());
    EXPECT_EQ(run_steps(rig, {{CTRL, true, true}, {SPACE, true, false}}), "") << c.name;
    // Switches the hotkeys off in the middle of the hold. Space must stay suppressed, or the
    // window would get repeats and a release for a press it did not see.
    rig.im.set_hotkeys_enabled(false);
    EXPECT_EQ(rig.keys->suppressed_keys(), std::set<std::int64_t>{SPACE}) << c.name;
    // The first two steps leave Space down in both cases: two repeats in one, Ctrl's release and
    // one repeat in the other. That is why it must still be suppressed afterwards.
    const std::vector<Step> held(c.after_refusal.begin(), c.after_refusal.begin() + 2);
    EXPECT_EQ(run_steps(rig, held), "") << c.name;
    EXPECT_EQ(rig.keys->suppressed_keys(), std::set<std::int64_t>{SPACE}) << c.name;
    // The remainder contains Space's release, which is still withheld, and then a new press and
    // release, which pass because the hotkeys are off.
    const std::vector<Step> rest(c.after_refusal.begin() + 2, c.after_refusal.end());
    EXPECT_EQ(run_steps(rig, rest), "") << c.name;
    EXPECT_EQ(rig.keys->suppressed_keys(), std::set<std::int64_t>{}) << c.name;
    // The recording that was started still gets its stop, and exactly one, although the hotkeys
    // were switched off during it.
    EXPECT_EQ(rig.take(), QStringList({"started", "stopped"})) << c.name;
  }
}

TEST(Combination, ReleaseCallbackRunsOnEveryReleaseAndAModifierTriggerIsNeverWithheld) {
  HotkeyRig rig;
  int fired = 0, released = 0;
  // Here the modifier is last and therefore the trigger. Every step passes, as withholding Ctrl
  // would take it away from the application's own shortcuts.
  rig.im.hotkey_runtime().register_combo_hotkey(
      Json::array({key_entry(SPACE), mod_entry("ctrl")}), [&] { ++fired; },
      [&](const Json&, const HotkeyEvent&) { ++released; });
  EXPECT_EQ(
      run_steps(
          rig,
          {{SPACE, true, true}, {CTRL, true, true}, {RCTRL, true, true}, {CTRL, false, true}, {SPACE, false, true}}),
      "");
  EXPECT_EQ(fired, 1);  // right Ctrl found the combination latched
  // The steps hold two key-ups, Ctrl and then Space. Ctrl's counts although right Ctrl is still
  // down.
  EXPECT_EQ(released, 2);
}

TEST(Combination, AMouseTriggerIsWithheldWhenItFires) {
  HotkeyRig rig;
  int fired = 0;
  rig.im.hotkey_runtime().register_combo_hotkey(Json::array({mod_entry("ctrl"), mouse_entry("middle")}),
                                                [&] { ++fired; });
  EXPECT_TRUE(rig.click(2, true));  // Ctrl not held: passes, nothing fires
  rig.click(2, false);
  rig.keys->press(CTRL);
  // The same click as before, now with Ctrl held: it completes the combination and is kept from
  // the application.
  EXPECT_FALSE(rig.click(2, true));
  EXPECT_EQ(fired, 1);
  rig.click(2, false);
}

TEST(Combination, AMousePrefixKeepsItsOwnPressedMark) {
  HotkeyRig rig;
  auto& reg = rig.im.hotkey_runtime();
  reg.register_combo_hotkey(Json::array({mouse_entry("x1"), key_entry(W)}), [] {});
  // x1 is now both the prefix of a combination and an entry with its own press callback. The
  // pressed mark must follow the button for both, set on the press and cleared on the release.
  reg.register_entry_press(mouse_entry("x1"), [](const Json&, const HotkeyEvent&) { return true; });
  rig.click(8, true);
  EXPECT_TRUE(reg.is_entry_pressed(mouse_entry("x1")));
  rig.click(8, false);
  EXPECT_FALSE(reg.is_entry_pressed(mouse_entry("x1")));
}

TEST(SingleKey, HeldKeyFiresOnceAndIsWithheldThroughout) {
  HotkeyRig rig;
  rig.im.set_hotkeys(Json::array({key_entry(F9)}));
  // The repeats find the hotkey latched: three presses give one start, yet each is withheld, as is
  // the release.
  EXPECT_EQ(run_steps(rig, {{F9, true, false}, {F9, true, false}, {F9, true, false}, {F9, false, false}}), "");
  EXPECT_EQ(rig.take(), (QStringList{"started", "stopped"}));
}

TEST(SingleKey, AModifierAloneFiresFromEitherSideAndPasses) {
  HotkeyRig rig;
  // The entry names a modifier and no code, so both Ctrl keys match it. Right Ctrl starts the
  // hold, left Ctrl joins it without a second start, and the stop waits until both are up.
  rig.im.set_hotkeys(Json::array({mod_entry("ctrl")}));
  EXPECT_EQ(run_steps(rig, {{RCTRL, true, true}, {CTRL, true, true}, {RCTRL, false, true}}), "");
  // Left Ctrl still held: the hold goes on.
  EXPECT_EQ(rig.take(), QStringList{"started"});
  rig.keys->release(CTRL);
  EXPECT_EQ(rig.take(), QStringList{"stopped"});
}

TEST(SingleKey, AMiddleClickTogglesOnceAndNeverReachesTheApplication) {
  HotkeyRig rig;
  rig.im.set_hotkeys(Json::array(), Json::array({mouse_entry("middle")}));
  EXPECT_FALSE(rig.click(2, true));
  // A second press without a release between them finds the toggle latched. It is withheld like
  // the first but does not toggle back.
  EXPECT_FALSE(rig.click(2, true));
  rig.click(2, false);
  EXPECT_EQ(rig.take(), QStringList{"toggled"});
  // The button is still listed here, after its release.
  EXPECT_EQ(rig.mouse->withheld_buttons(), std::set<int>{2});
}

TEST(SingleKey, AKeyDownBeforeRegistrationFiresOnItsNextRepeat) {
  HotkeyRig rig;
  int pressed = 0, released = 0;
  // Nothing is registered yet, so this press leaves no latch behind for the hotkey added next.
  rig.keys->press(F9);
  rig.im.hotkey_runtime().register_single_hotkey(
      key_entry(F9), [&] { ++pressed; }, [&](const Json&, const HotkeyEvent&) { ++released; });
  rig.keys->release(F9);  // no press seen: the release callback still runs
  EXPECT_EQ(released, 1);
  rig.keys->press(F9);
  rig.keys->press(F9);
  // Of the two presses after the release, the first fires and the second finds the hotkey latched.
  EXPECT_EQ(pressed, 1);
}

TEST(SingleKey, ASingleKeyThatIsALaterCombinationsTriggerStarvesIt) {
  HotkeyRig rig;
  int single = 0, combo = 0;
  auto& reg = rig.im.hotkey_runtime();
  // The single hotkey is registered before the combination and so gets Space first. It takes the
  // press even with Ctrl held, and the combination does not see its trigger.
  reg.register_single_hotkey(key_entry(SPACE), [&] { ++single; });
  reg.register_combo_hotkey(ctrl_space(), [&] { ++combo; });
  rig.keys->press(CTRL);
  rig.keys->press(SPACE);
  EXPECT_EQ(single, 1);
  EXPECT_EQ(combo, 0);
}

TEST(SingleKey, AThrowingCallbackKeepsTheLatchUntilRelease) {
  HotkeyRig rig;
  TraceCapture trace;
  int calls = 0, released = 0;
  rig.im.hotkey_runtime().register_single_hotkey(
      key_entry(F9),
      [&] {
        ++calls;
        throw std::runtime_error("boom");
      },
      [&](const Json&, const HotkeyEvent&) { ++released; });
  EXPECT_TRUE(rig.keys->press(F9));  // a failing hook lets the key through
  // The latch was set although the callback threw. The repeat is therefore withheld without a
  // second call, which is also why one failure is traced below.
  EXPECT_FALSE(rig.keys->press(F9));
  rig.keys->release(F9);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(trace.named("keyboard_hook.blocking_callback_failed").size(), 1u);
}

// --- held-back single keys ---------------------------------------------------

struct DeferredRig {
  HotkeyRig rig;
  int single = 0, released = 0, combo = 0;
  TraceCapture trace;
  explicit DeferredRig(bool with_release_callback) {
    auto& reg = rig.im.hotkey_runtime();
    // Left empty without a release callback. That decides what a tap does: with no callback it
    // fires at key-up, with one it is cancelled, since a hold that never began has nothing to end.
    ReleaseCallback release;
    if (with_release_callback) release = [this](const Json&, const HotkeyEvent&) { ++released; };
    // F9 is registered as a held-back single and as the prefix of F9+W. A press has to wait until
    // it is clear which of the two is meant.
    reg.register_single_hotkey(
        key_entry(F9), [this] { ++single; }, release, true);
    reg.register_combo_hotkey(
        Json::array({key_entry(F9), key_entry(W)}), [this] { ++combo; }, {}, true);
  }
  std::size_t traced(const char* name) { return trace.named(name).size(); }
};

TEST(DeferredSingle, TheRacesOfOneHeldBackPress) {
  {  // held past the window
    DeferredRig d(true);
    d.rig.keys->press(F9);
    d.rig.keys->press(F9);  // auto-repeat: no second record, same deadline
    // The repeat's timer is made but never started.
    ASSERT_EQ(std::count_if(d.rig.timers.made.begin(), d.rig.timers.made.end(), [](auto& t) { return t->started; }), 1);
    EXPECT_DOUBLE_EQ(d.rig.timers.made[0]->delay, 0.16);
    EXPECT_EQ(d.single, 0);
    // Ends the wait by hand. The press fires now, with F9 still down, and later repeats find it
    // latched.
    d.rig.timers.fire_armed();
    EXPECT_EQ(d.single, 1);
    EXPECT_EQ(d.trace.named("hotkey.single.triggered").at(0).payload["source"], "timeout");
    d.rig.keys->press(F9);  // latched
    d.rig.keys->release(F9);
    EXPECT_EQ(d.single, 1);
    EXPECT_EQ(d.released, 1);
    EXPECT_EQ(d.traced("hotkey.single.released"), 1u);
    // The release after the time-out unlatched it: the next hold fires too.
    d.rig.keys->press(F9);
    d.rig.timers.fire_armed();
    d.rig.keys->release(F9);
    EXPECT_EQ(d.single, 2);
    EXPECT_EQ(d.released, 2);
  }
  {  // tapped, no release callback: fires at key-up, the timer is spent
    DeferredRig d(false);
    d.rig.keys->press(F9);
    // Kept before the release, which cancels the timer, so that it can still be fired below.
    auto timer = d.rig.timers.armed();
    d.rig.keys->release(F9);
    EXPECT_EQ(d.single, 1);
    EXPECT_TRUE(timer->cancelled);
    // Fires the cancelled timer regardless, like a callback already on its way when the cancel
    // came. The press has been used up, so the count stays at 1.
    ManualTimers::fire(timer);
    EXPECT_EQ(d.single, 1);
    EXPECT_EQ(d.trace.named("hotkey.single.triggered").at(0).payload["source"], "release");
  }
  {  // tapped, with a release callback: nothing fires
    DeferredRig d(true);
    d.rig.keys->press(F9);
    d.rig.keys->release(F9);
    // The sum is zero only if neither callback ran: a release must not be reported for a press
    // that did not fire.
    EXPECT_EQ(d.single + d.released, 0);
    EXPECT_EQ(d.trace.named("hotkey.single.canceled").at(0).payload["reason"], "released_before_trigger");
  }
  {  // the combination takes the waiting press
    DeferredRig d(true);
    d.rig.keys->press(F9);
    auto timer = d.rig.timers.armed();
    d.rig.keys->press(W);
    EXPECT_EQ(d.combo, 1);
    EXPECT_TRUE(timer->cancelled);
    // The press now belongs to the combination, so neither this late timer nor F9's key-up below
    // may reach the single's callbacks.
    ManualTimers::fire(timer);
    d.rig.keys->release(W);
    d.rig.keys->release(F9);
    EXPECT_EQ(d.single + d.released, 0);
    EXPECT_EQ(d.traced("hotkey.single.consumed_by_combo"), 1u);
  }
  {  // the single fired first: the combination is blocked
    DeferredRig d(true);
    d.rig.keys->press(F9);
    d.rig.timers.fire_armed();
    // W passes to the window: the hold has already begun, and the blocked combination must not
    // swallow a key it does not use.
    EXPECT_TRUE(d.rig.keys->press(W));
    EXPECT_EQ(d.combo, 0);
    EXPECT_EQ(d.traced("hotkey.combo.blocked_by_single"), 1u);
    d.rig.keys->release(F9);
    EXPECT_EQ(d.released, 1);  // the record was still there for the key-up
  }
  {  // released and pressed again: the old timer finds a new record
    DeferredRig d(true);
    d.rig.keys->press(F9);
    auto first = d.rig.timers.armed();
    d.rig.keys->release(F9);
    d.rig.keys->press(F9);
    auto second = d.rig.timers.armed();
    ASSERT_NE(first, second);
    // The first timer belongs to a press that is over. If it were matched by key alone, it would
    // fire the second press before its own wait had ended.
    ManualTimers::fire(first);
    EXPECT_EQ(d.single, 0);
    ManualTimers::fire(second);
    EXPECT_EQ(d.single, 1);
  }
}

TEST(DeferredSingle, AnEntryWithoutIdentityIsNotScheduled) {
  HotkeyRig rig;
  // An empty object names neither a kind nor a key, so there is nothing to file the press under.
  // The call returns false and makes no timer.
  EXPECT_FALSE(rig.im.hotkey_runtime().schedule_deferred_single(Json::object(), {}, [] {}));
  EXPECT_TRUE(rig.timers.made.empty());
}

TEST(DeferredSingle, FiringOnReleaseUnlatchesEvenWhenTheCallbackThrows) {
  HotkeyRig rig;
  int calls = 0;
  // Without a release callback the tap fires from the key-up, so the exception is thrown while the
  // release is being handled. The latch has to be undone all the same.
  rig.im.hotkey_runtime().register_single_hotkey(
      key_entry(F9),
      [&] {
        ++calls;
        throw std::runtime_error("boom");
      },
      {}, true);
  for (int round = 0; round < 2; ++round) {
    rig.keys->press(F9);
    rig.keys->release(F9);
  }
  EXPECT_EQ(calls, 2);  // a stuck latch would have swallowed the second tap
}

TEST(DeferredSingle, ClearingCancelsWaitingTimers) {
  HotkeyRig rig;
  int calls = 0;
  rig.im.hotkey_runtime().register_single_hotkey(
      key_entry(F9), [&] { ++calls; }, {}, true);
  rig.keys->press(F9);
  auto timer = rig.timers.armed();
  // Clears the state while F9 is down and its timer runs. The timer is cancelled, and firing it by
  // hand afterwards finds no press to trigger.
  rig.im.hotkey_runtime().clear_state();
  EXPECT_TRUE(timer->cancelled);
  ManualTimers::fire(timer);
  EXPECT_EQ(calls, 0);
}

// --- withheld prefix keys --------------------------------------------------

TEST(BufferedPrefix, WithheldKeysAreSentAgainOncePerPressUnlessTheCombinationTookThem) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The presses handed back to the window, in order; empty when the combination used the key.
    std::vector<std::int64_t> sent;
    int fired;
  };
  // A repeated prefix is counted, not forwarded: three presses of A are withheld and sent as three
  // once A goes up. When B completes the combination, the earlier press and the later repeat of A
  // are both dropped.
  const Case cases[] = {
      {"tapped", {{A, true, false}, {A, false, false}}, {A}, 0},
      {"auto-repeated", {{A, true, false}, {A, true, false}, {A, true, false}, {A, false, false}}, {A, A, A}, 0},
      {"combination done",
       {{A, true, false}, {B, true, false}, {A, true, false}, {B, false, false}, {A, false, false}},
       {},
       1},
  };
  for (const Case& c : cases) {
    HotkeyRig rig;
    TraceCapture trace;
    int fired = 0;
    // The last argument turns on the withholding of the prefix; the two tests below pass it too.
    rig.im.hotkey_runtime().register_combo_hotkey(
        Json::array({key_entry(A), key_entry(B)}), [&] { ++fired; }, {}, false, false, true);
    EXPECT_EQ(run_steps(rig, c.steps), "") << c.name;
    EXPECT_EQ(rig.keys->sent(), c.sent) << c.name;
    EXPECT_EQ(fired, c.fired) << c.name;
    const auto replayed = trace.named("hotkey.assistant_prefix_replayed");
    if (c.sent.empty()) {
      EXPECT_TRUE(replayed.empty()) << c.name;
    } else {
      // One trace entry covers the whole press, with the number of presses sent again: 1 for the
      // tap, 3 for the repeated key.
      ASSERT_EQ(replayed.size(), 1u) << c.name;
      EXPECT_EQ(replayed[0].payload["repeat_count"], c.sent.size()) << c.name;
    }
  }
}

TEST(BufferedPrefix, ModifierPrefixesAreNotWithheldAndASharedPrefixHooksOnce) {
  HotkeyRig rig;
  auto& reg = rig.im.hotkey_runtime();
  reg.register_combo_hotkey(
      ctrl_space(), [] {}, {}, false, false, true);
  // Ctrl passes although withholding was asked for. A modifier kept back would break every other
  // shortcut that uses it.
  EXPECT_TRUE(rig.keys->press(CTRL));
  rig.keys->release(CTRL);

  int first = 0, second = 0;
  reg.register_combo_hotkey(
      Json::array({key_entry(A), key_entry(B)}), [&] { ++first; }, {}, false, false, true);
  // Both combinations begin with A. If each kept its own record, the two presses below would be
  // sent four times.
  reg.register_combo_hotkey(
      Json::array({key_entry(A), key_entry(W)}), [&] { ++second; }, {}, false, false, true);
  rig.keys->press(A);
  rig.keys->press(A);
  rig.keys->release(A);
  EXPECT_EQ(rig.keys->sent(), (std::vector<std::int64_t>{A, A}));  // one record, one count
}

TEST(BufferedPrefix, ClearingSendsTheKeyThatIsDownAtOnce) {
  HotkeyRig rig;
  rig.im.hotkey_runtime().register_combo_hotkey(
      Json::array({key_entry(A), key_entry(B)}), [] {}, {}, false, false, true);
  rig.keys->press(A);
  // Clearing drops the record that the key-up would have used, so the withheld A is sent now or it
  // would be lost to the window.
  rig.im.hotkey_runtime().clear_state();
  EXPECT_EQ(rig.keys->sent(), std::vector<std::int64_t>{A});
  rig.keys->release(A);
  // Still one A: the key-up after the clear finds no record and does not send it a second time.
  EXPECT_EQ(rig.keys->sent(), std::vector<std::int64_t>{A});
}

// --- configured registration -------------------------------------------------

TEST(ConfiguredHotkeys, ExactDuplicatesAreDroppedByPriority) {
  struct Case {
    const char* name;
    Json ptt, toggle, audio;
    std::vector<std::pair<std::string, std::string>> dropped;  // (kept, dropped)
  };
  // The same keys as ctrl_space() in reverse. They count as a duplicate even though the order
  // decides which key triggers a combination.
  const Json space_ctrl = Json::array({key_entry(SPACE), mod_entry("ctrl")});
  const Json ctrl_w = Json::array({mod_entry("ctrl"), key_entry(W)});
  // The hold hotkey wins over the toggle, and the toggle over system audio. With all three equal
  // the first is kept and two drops are traced, both naming it as kept.
  const Case cases[] = {
      {"ptt and audio", ctrl_space(), Json(), ctrl_space(), {{"_hotkey_entries", "_system_audio_entries"}}},
      {"order does not matter", ctrl_space(), Json(), space_ctrl, {{"_hotkey_entries", "_system_audio_entries"}}},
      {"toggle and audio", Json(), ctrl_w, ctrl_w, {{"_toggle_entries", "_system_audio_entries"}}},
      {"all three",
       ctrl_space(),
       ctrl_space(),
       ctrl_space(),
       {{"_hotkey_entries", "_toggle_entries"}, {"_hotkey_entries", "_system_audio_entries"}}},
      {"ctrl space and ctrl w", ctrl_space(), Json(), ctrl_w, {}},
  };
  for (const Case& c : cases) {
    HotkeyRig rig;
    TraceCapture trace;
    rig.im.set_hotkeys(c.ptt, c.toggle, c.audio);
    std::vector<std::pair<std::string, std::string>> dropped;
    for (const auto& e : trace.named("hotkeys.exact_conflict_dropped"))
      dropped.emplace_back(e.payload["kept"], e.payload["dropped"]);
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Checked for the surviving registrations. Ctrl+Space and Ctrl+W both begin with Ctrl, yet
    // that does not count as a shared prefix.
    for (const auto& e : trace.named("hotkey.registration"))
      EXPECT_FALSE(e.payload["shared_prefix"].get<bool>()) << c.name;
  }
}

TEST(ConfiguredHotkeys, AMouseButtonSharedByASingleAndACombinationWaitsForTheWindow) {
  HotkeyRig rig;
  TraceCapture trace;
  // x1 alone starts a hold, and x1 with W toggles system audio. Both registrations must be marked
  // as sharing a prefix, as neither can tell from x1 alone which one is meant.
  rig.im.set_hotkeys(Json::array({mouse_entry("x1")}), Json(), Json::array({mouse_entry("x1"), key_entry(W)}));
  const auto registered = trace.named("hotkey.registration");
  ASSERT_EQ(registered.size(), 2u);
  for (const auto& e : registered) EXPECT_TRUE(e.payload["shared_prefix"].get<bool>());

  rig.click(8, true);  // held back
  EXPECT_TRUE(rig.take().isEmpty());
  // W arrives while x1 is still held back, so the combination takes the press and no recording
  // starts.
  rig.keys->press(W);
  rig.keys->release(W);
  rig.click(8, false);
  EXPECT_EQ(rig.take(), QStringList{"system_audio"});

  rig.click(8, true);
  // This time the wait runs out first and x1 starts a recording.
  rig.timers.fire_armed();
  EXPECT_EQ(rig.take(), QStringList{"started"});
  rig.keys->press(W);  // overrides the running hold
  EXPECT_FALSE(rig.im.is_recording());
  // The recording ends without a "stopped" in the log. Unlike the pair in DeferredRig, which
  // blocks the combination once the single has fired, the configured one lets it take over.
  EXPECT_EQ(rig.take(), QStringList{"system_audio"});
  EXPECT_EQ(trace.named("hotkey.combo.overrides_single").size(), 1u);
  rig.keys->release(W);
  rig.click(8, false);
  // The hold was ended by the combination, so releasing x1 must not add a late stop.
  EXPECT_TRUE(rig.take().isEmpty());
}

TEST(ConfiguredHotkeys, OnlyConfiguredHotkeysAreRegistered) {
  {
    HotkeyRig rig;
    TraceCapture trace;
    // Entries left null are not registered, not even as empty hotkeys, so one registration is
    // traced.
    rig.im.set_hotkeys(Json(), Json(), Json::array({mod_entry("ctrl"), key_entry(W)}));
    const auto registered = trace.named("hotkey.registration");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].payload["name"], "system_audio");
  }
  {
    HotkeyRig rig;
    TraceCapture trace;
    rig.im.set_hotkeys(Json(), Json(), Json());
    EXPECT_TRUE(trace.named("hotkey.registration").empty());
    // With nothing configured there is no hook to withhold the key, and Space goes through to the
    // window.
    EXPECT_TRUE(rig.keys->press(SPACE));
  }
}

}  // namespace
}  // namespace pv
