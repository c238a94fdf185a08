// The portal asked at start: one that is slow at log-in holds the start for
// no more than a short wait, and its roads open once it answers, even after
// its first ask ran out of time; one that starts only later is found when it
// takes its name. The input manager on a
// Wayland session without a compositor, the stand-in portal frontend on a
// private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "core/input/hotkey_rig.h"
#include "core/input/input_manager.h"
#include "platform/portal_probe.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace testing;

TEST(PortalAtStart, ASlowOrLatePortalHoldsNoStartAndItsRoadsOpenWhenItAnswers) {
  enum class Portal { slow, slower_than_an_ask, starts_later };
  for (const Portal kind : {Portal::slow, Portal::slower_than_an_ask, Portal::starts_later}) {
    const bool starts_later = kind == Portal::starts_later;
    SCOPED_TRACE(static_cast<int>(kind));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    PrivateBus bus(folder.path());
    ASSERT_TRUE(bus.start()) << bus.log().toStdString();
    const ChildProcess::Options options = bus.child_options();
    ChildProcess portal;
    const auto start_portal = [&] {
      portal.start({QStringLiteral(PV_FAKES_DIR) + "/remote_desktop_portal_frontend"}, options);
      return wait_until([&] { return portal.stdout_data().split('\n').contains("ready"); }, 30000);
    };
    if (!starts_later) {
      ASSERT_TRUE(start_portal()) << portal.stderr_data().toStdString();
      ::kill(portal.pid(), SIGSTOP);  // owns its name, answers nothing
    }
    ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "pv-no-such-compositor");
    InputManager::Parts parts;
    parts.keyboard = std::make_shared<FakeKeyboardHook>();
    parts.mouse_buttons = std::make_shared<FakeMouseButtons>();
    ManualTimers timers;
    parts.timers = timers.factory();
    parts.focused_editable = [] { return true; };
    parts.bus = QDBusConnection::connectToBus(bus.address(), folder.path());
    parts.adjust_roads = [](session_roads::Roads& roads) {
      roads.data_control = roads.virtual_keyboard = false;
      roads.x11_clipboard = true;
    };
    parts.load_portal_token = [] { return QString(); };
    parts.store_portal_token = [](const QString&) {};
    QElapsedTimer started;
    started.start();
    auto im = std::make_unique<InputManager>(std::move(parts));
    // Not held for an ask's bound, let alone the bus's own time-out: the
    // start's short wait, with room for a loaded machine.
    EXPECT_LT(started.elapsed(), PortalProbe::ASK_TIMEOUT_MS);
    EXPECT_EQ(im->roads().remote_desktop, 0u);
    EXPECT_EQ(session_roads::paste_road(im->roads()), "none");
    int changes = 0;
    QObject::connect(im.get(), &InputManager::roads_changed, [&] { ++changes; });

    if (kind == Portal::slower_than_an_ask) {
      // The first ask gives up while the portal still answers nothing.
      QElapsedTimer held;
      held.start();
      while (held.elapsed() < PortalProbe::ASK_TIMEOUT_MS + 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      EXPECT_EQ(im->roads().remote_desktop, 0u);
    }
    if (starts_later)
      ASSERT_TRUE(start_portal()) << portal.stderr_data().toStdString();
    else
      ::kill(portal.pid(), SIGCONT);
    EXPECT_TRUE(wait_until([&] { return im->roads().remote_desktop > 0; }, 30000));
    EXPECT_EQ(session_roads::paste_road(im->roads()), "portal");
    EXPECT_EQ(changes, 1);
    EXPECT_THAT(bus.strangers(), ::testing::IsEmpty());
    im.reset();
    QDBusConnection::disconnectFromBus(folder.path());
  }
}

}  // namespace
}  // namespace pv
