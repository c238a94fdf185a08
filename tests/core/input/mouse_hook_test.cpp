// The mouse-button hook with a backend double that injects raw events on
// the listener thread, and once on a private X server.
#include "core/input/mouse_hook.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fakes/fake_keyboard_hook.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"
#include "support/xvfb.h"

namespace pv {
namespace {

using Raw = MouseButtonBackend::RawEvent;
using testing::TraceCapture;
using testing::wait_until;

using InjectingBackend = testing::FakeMouseButtons;

// The backend is declared before the hook because members are initialised in that order and the
// hook is built from it. Tests keep the same pointer to inject presses and to read what the hook
// told the backend.
struct HookRig {
  std::shared_ptr<InjectingBackend> backend = std::make_shared<InjectingBackend>();
  MouseHookManager hook{backend};
  QStringList calls;  // listener thread writes, the test reads after inject
  std::mutex lock;
  // Builds a handler that logs its name with the event, so note("a") on a middle press adds
  // "a:middle/down", and then gives the fixed result. An empty result stands for a handler that
  // decides nothing. The handler holds a pointer to the rig, so it must not run after the rig is
  // gone.
  MouseHookManager::Handler note(const QString& name, std::optional<bool> result = true) {
    return [this, name, result](const MouseButtonEvent& e) {
      std::lock_guard g(lock);
      calls << name + ":" + e.button + "/" + e.event_type;
      return result;
    };
  }
};

TEST(MouseHook, TheFirstRegistrationStartsTheListenerAndLaterOnesReuseIt) {
  HookRig rig;
  EXPECT_FALSE(rig.hook.running());
  EXPECT_EQ(rig.backend->run_count(), 0);
  rig.hook.on_button_down("middle", rig.note("a"));
  rig.hook.on_button_up("x1", rig.note("b"));
  // The numbers map to names: 2 is middle, 8 is x1 and 9 is x2. The result is true when the event
  // is let through.
  EXPECT_TRUE(rig.backend->inject(2, true));
  EXPECT_EQ(rig.backend->run_count(), 1);
  EXPECT_TRUE(rig.hook.stop());
  EXPECT_TRUE(rig.hook.stop());
  // Registering after a stop starts a second run, so the count goes to 2.
  rig.hook.on_button_down("x2", rig.note("c"));
  EXPECT_TRUE(rig.backend->inject(9, true));
  EXPECT_EQ(rig.backend->run_count(), 2);
  // "b" is missing because it waits for the release of x1, which is never injected.
  EXPECT_EQ(rig.calls, (QStringList{"a:middle/down", "c:x2/down"}));
}

// A press passes only if every blocking handler answers true; an empty answer refuses just as
// false does.
TEST(MouseHook, BlockingHandlersDecideTogetherAfterTheObserversRan) {
  struct Case {
    const char* name;
    std::vector<std::optional<bool>> blocking;
    bool passes;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"one accepts", {true}, true},
      {"one refuses", {false}, false},
      {"one gives nothing", {std::nullopt}, false},
      {"accept and refuse", {true, false}, false},
      {"refuse then accept still runs both", {false, true}, false},
  };
  for (const auto& c : cases) {
    HookRig rig;
    rig.hook.on_button_down("middle", rig.note("observer"));
    int i = 0;
    // Handlers are named by their index and the last argument makes them blocking.
    for (auto result : c.blocking) rig.hook.on_button_down("middle", rig.note(QString::number(i++), result), true);
    EXPECT_EQ(rig.backend->inject(2, true), c.passes) << c.name;
    // Every handler runs even after a refusal: {false, true} gives the observer, "0" and "1", so 3
    // calls.
    EXPECT_EQ(rig.calls.size(), static_cast<int>(c.blocking.size()) + 1) << c.name;
    EXPECT_EQ(rig.calls.value(0), "observer:middle/down") << c.name;
    EXPECT_TRUE(rig.backend->inject(2, false)) << c.name;  // releases pass
  }
}

// Unlike an empty answer, a throw from a blocking handler does not count as a refusal.
TEST(MouseHook, AFailingHandlerIsTracedAndWithholdsNothing) {
  HookRig rig;
  TraceCapture trace;
  rig.hook.on_button_down(
      "x1", [](const MouseButtonEvent&) -> std::optional<bool> { throw std::runtime_error("x"); }, true);
  // An int is not a std::exception, so the hook has to catch any type here.
  rig.hook.on_button_down("x1", [](const MouseButtonEvent&) -> std::optional<bool> { throw 7; });
  // Registered last, so its call shows that the handlers after a failed one still run.
  rig.hook.on_button_down("x1", rig.note("next"), true);
  EXPECT_TRUE(rig.backend->inject(8, true));
  EXPECT_EQ(rig.calls, QStringList{"next:x1/down"});
  EXPECT_EQ(trace.named("blocking_callback_failed").size(), 1u);
  EXPECT_EQ(trace.named("nonblocking_callback_failed").size(), 1u);
}

TEST(MouseHook, InjectedAndUnhandledButtonsPassWithoutHandlers) {
  HookRig rig;
  rig.hook.on_button_down("middle", rig.note("b", false), true);
  // The third argument marks the event as injected. Without it this press would reach the handler
  // and be refused.
  EXPECT_TRUE(rig.backend->inject(2, true, true));
  // None of these numbers belongs to a button name the hook hands out.
  for (int button : {1, 3, 4, 5, 10}) EXPECT_TRUE(rig.backend->inject(button, true)) << button;
  EXPECT_TRUE(rig.calls.isEmpty());
}

// Names are trimmed and lower-cased before they are looked up, and an unknown one throws.
TEST(MouseHook, NamesAreNormalisedAndOnlyPressesAreWithheld) {
  HookRig rig;
  rig.hook.on_button_down(" Middle ", rig.note("m", false), true);
  rig.hook.on_button_up("X1", rig.note("x", false), true);  // registered non-blocking
  // Only 2 is withheld. Button 8 stays out although its handler asked to block, because it was
  // registered for the release.
  EXPECT_EQ(rig.backend->withheld_buttons(), std::set<int>{2});
  EXPECT_TRUE(rig.backend->inject(8, false));
  EXPECT_FALSE(rig.backend->inject(2, true));
  try {
    rig.hook.on_button_down("left", rig.note("l"));
    FAIL() << "left was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported mouse button: 'left'");
  }
}

// The same handler registered twice counts as two registrations, and each returned function
// removes its own.
TEST(MouseHook, EachRemoveTakesAwayOneRegistration) {
  HookRig rig;
  auto handler = rig.note("h", false);
  auto first = rig.hook.on_button_down("x2", handler, true);
  auto second = rig.hook.on_button_down("x2", handler, true);
  EXPECT_FALSE(rig.backend->inject(9, true));
  EXPECT_EQ(rig.calls.size(), 2);
  first();
  // A repeated call must not take the second registration with it.
  first();  // nothing left under its registration
  rig.calls.clear();
  EXPECT_FALSE(rig.backend->inject(9, true));
  EXPECT_EQ(rig.calls.size(), 1);
  second();
  // Removing the last blocking handler also updates the backend's set, so the button is no longer
  // held back.
  EXPECT_TRUE(rig.backend->withheld_buttons().empty());
  EXPECT_TRUE(rig.backend->inject(9, true));
}

TEST(MouseHook, ClearAllKeepsTheListener) {
  HookRig rig;
  rig.hook.on_button_down("middle", rig.note("h", false), true);
  rig.hook.clear_all();
  EXPECT_TRUE(rig.hook.running());
  EXPECT_TRUE(rig.backend->inject(2, true));
  EXPECT_TRUE(rig.calls.isEmpty());
}

// The handler runs on the listener thread, which cannot wait for its own end. Stop therefore
// returns false there and the thread finishes later.
TEST(MouseHook, StopFromAHandlerEndsTheListenerAfterThatEvent) {
  HookRig rig;
  std::optional<bool> stopped;
  rig.hook.on_button_down("middle", [&](const MouseButtonEvent&) -> std::optional<bool> {
    stopped = rig.hook.stop();
    return true;
  });
  rig.backend->inject(2, true);
  EXPECT_EQ(stopped, false);
  // Polled, because the listener ends by itself some time after the event.
  EXPECT_TRUE(wait_until([&] { return !rig.hook.running(); }));
  EXPECT_TRUE(rig.hook.stop());
}

TEST(MouseHook, StopWithoutATimeoutReportsWhatItFinds) {
  HookRig rig;
  EXPECT_TRUE(rig.hook.stop(0));  // never started
  rig.hook.on_button_down("middle", rig.note("h"));
  rig.backend->inject(2, true);
  // The double ends at once when woken, but a zero wait may still see it run.
  rig.hook.stop(0);
  // Whether or not the zero wait saw the end, a longer wait must.
  EXPECT_TRUE(rig.hook.stop(5));
}

TEST(MouseHook, AListenerThatCannotInstallEndsAndTheNextRegistrationTriesAgain) {
  HookRig rig;
  // Set before the first registration, since that is what starts the listener.
  rig.backend->installs = false;
  rig.hook.on_button_down("middle", rig.note("h"));
  // The failed listener must be gone first, or the next registration would find it running and
  // start no new one.
  EXPECT_TRUE(wait_until([&] { return !rig.hook.running(); }));
  rig.backend->installs = true;
  rig.hook.on_button_down("x1", rig.note("h"));
  EXPECT_TRUE(rig.backend->inject(2, true));
  // The failed attempt counts as a run too.
  EXPECT_EQ(rig.backend->run_count(), 2);
  EXPECT_EQ(rig.calls, QStringList{"h:middle/down"});  // handlers survive
}

// A listener whose set-up takes until the test lets it finish.
struct SlowSetUpBackend : MouseButtonBackend {
  std::mutex m;
  std::condition_variable cv;
  bool set_up = false;
  // Holds back the ready call until the test releases it, then idles until stop.
  void run(const Procedure&, const std::function<void(bool)>& ready, const std::atomic<bool>& stop) override {
    std::unique_lock g(m);
    // Stop also ends this wait, so a listener stopped during set-up does not hang.
    cv.wait(g, [&] { return set_up || stop.load(); });
    // Released so that nothing called from ready can deadlock on this mutex, for example through
    // wake.
    g.unlock();
    ready(true);
    g.lock();
    cv.wait(g, [&] { return stop.load(); });
  }
  void wake() override {
    // The stop flag is changed outside this mutex. Taking it here keeps the notify from falling
    // between the waiter's check and its sleep, where it would be lost.
    std::lock_guard g(m);
    cv.notify_all();
  }
  void set_withheld_buttons(const std::set<int>&) override {}
  void finish_set_up() {
    std::lock_guard g(m);
    set_up = true;
    cv.notify_all();
  }
};

TEST(MouseHook, StartingTheListenerWaitsUntilItObservesEvents) {
  auto backend = std::make_shared<SlowSetUpBackend>();
  MouseHookManager hook(backend);
  // Not ready within the bound: the caller goes on and hears so.
  EXPECT_FALSE(hook.start_listener(0.05));

  // A second caller waits for the set-up that is still under way.
  std::atomic<bool> returned = false;
  std::atomic<bool> ready = false;
  std::thread caller([&] {
    ready = hook.start_listener(30.0);
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  backend->finish_set_up();
  // Joined before ready is read, so the caller's result is final.
  caller.join();
  EXPECT_TRUE(ready.load());
  // No wait is needed once the listener has reported ready.
  EXPECT_TRUE(hook.start_listener(0));
  EXPECT_TRUE(hook.stop());
}

// On a private X server with the paste target under the pointer.
TEST(MouseHookX11, InjectedClicksReachNoHandlerAndAWithheldPressNeverReachesTheTarget) {
  testing::XvfbServer x;
  auto target = x.run({QStringLiteral(PV_FAKES_DIR) + "/paste_target"});
  ASSERT_TRUE(wait_until([&] { return target->stdout_data().contains("window "); }, 15000));
  testing::ScopedEnv env;
  // Set before the hooks are made, so that they connect to the private server.
  env.set("DISPLAY", x.display());
  auto xdotool = [&](const QStringList& args) {
    auto child = x.run(QStringList{"xdotool"} + args);
    child->close_stdin();
    child->wait_for(10);
  };
  // Puts the pointer over the target, so later clicks land there.
  xdotool({"mousemove", "20", "20"});

  std::atomic<int> injected_calls{0}, physical_calls{0};
  // With false, xdotool's clicks count as injected and reach no handler; with true, the other hook
  // treats them as physical.
  MouseHookManager injected(make_x11_mouse_buttons(false));
  injected.on_button_down("middle", [&](const MouseButtonEvent&) -> std::optional<bool> {
    ++injected_calls;
    return true;
  });
  MouseHookManager physical(make_x11_mouse_buttons(true));
  physical.on_button_down(
      "middle",
      [&](const MouseButtonEvent&) -> std::optional<bool> {
        ++physical_calls;
        return false;
      },
      true);
  // Wait until the listeners are up (clicks before that reach the target).
  ASSERT_TRUE(wait_until(
      [&] {
        xdotool({"click", "2"});
        return physical_calls > 0;
      },
      15000));
  // Output up to here may hold clicks made before the listener was up, so only what follows is
  // checked.
  const qsizetype mark = target->stdout_data().size();
  const int seen = physical_calls;
  xdotool({"click", "2"});
  ASSERT_TRUE(wait_until([&] { return physical_calls > seen; }, 10000));
  // Events reach the target in order: once the left click is there, a
  // replayed middle press would have been too.
  xdotool({"click", "1"});
  ASSERT_TRUE(wait_until([&] { return target->stdout_data().mid(mark).contains("button 1"); }, 10000));
  // The target writes "button 4" for the click xdotool calls 2, as the last wait also relies on.
  EXPECT_FALSE(target->stdout_data().mid(mark).contains("button 4")) << target->stdout_data().toStdString();
  EXPECT_EQ(injected_calls, 0);

  // Without the withholding handler the press gets through again.
  physical.clear_all();
  ASSERT_TRUE(wait_until(
      [&] {
        xdotool({"click", "2"});
        return target->stdout_data().contains("button 4");
      },
      10000));
  EXPECT_EQ(injected_calls, 0);
  EXPECT_TRUE(physical.stop());
  EXPECT_TRUE(injected.stop());
  target->stop(2.0);
}

}  // namespace
}  // namespace pv
