// A paste through the RemoteDesktop portal waits in the event loop for the
// user's consent; what else may run meanwhile. The input manager on a
// Wayland session without a compositor of its own, against the stand-in
// portal frontend on a private bus whose consent dialog is never answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "core/input/hotkey_rig.h"
#include "core/input/input_manager.h"
#include "platform/portal_remote_desktop.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace testing;

const QString FAKES = QStringLiteral(PV_FAKES_DIR);

bool printed(const ChildProcess& child, const QByteArray& line) {
  return child.stdout_data().split('\n').contains(line);
}

struct ConsentWaitRig {
  QTemporaryDir folder;
  PrivateBus bus{folder.path()};
  ChildProcess portal;
  ScopedEnv env;
  std::shared_ptr<FakeKeyboardHook> keys = std::make_shared<FakeKeyboardHook>();
  std::shared_ptr<FakeMouseButtons> mouse = std::make_shared<FakeMouseButtons>();
  ManualTimers timers;
  std::unique_ptr<InputManager> im;

  ~ConsentWaitRig() {
    if (!bus.address().isEmpty()) {
      EXPECT_THAT(bus.strangers(), ::testing::IsEmpty());
    }
    im.reset();
    QDBusConnection::disconnectFromBus(folder.path());
  }

  void start() {
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(bus.start()) << bus.log().toStdString();
    const QString address = bus.address();
    portal.start({FAKES + "/remote_desktop_portal_frontend", "--hold-start"}, bus.child_options());
    ASSERT_TRUE(wait_until([&] { return printed(portal, "ready"); }, 30000)) << portal.stderr_data().toStdString();
    env.set("WAYLAND_DISPLAY", "pv-no-such-compositor");

    InputManager::Parts parts;
    parts.keyboard = keys;
    parts.mouse_buttons = mouse;
    parts.timers = timers.factory();
    parts.focused_editable = [] { return true; };
    parts.bus = QDBusConnection::connectToBus(address, folder.path());
    ASSERT_TRUE(parts.bus->isConnected()) << parts.bus->lastError().message().toStdString();
    // As on GNOME: no virtual keyboard nor data control, Qt's X clipboard.
    parts.adjust_roads = [](session_roads::Roads& roads) {
      roads.data_control = false;
      roads.virtual_keyboard = false;
      roads.x11_clipboard = true;
    };
    parts.load_portal_token = [] { return QString(); };
    parts.store_portal_token = [](const QString&) {};
    im = std::make_unique<InputManager>(std::move(parts));
    ASSERT_EQ(session_roads::paste_road(im->roads()), "portal") << session_roads::to_json(im->roads()).dump();
  }

  // Writes text and runs during() once, while the consent dialog is up.
  bool write_during_consent(const QString& text, const std::function<void()>& during) {
    QTimer watch;
    bool ran = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (ran || !printed(portal, "dialog 1")) return;
      ran = true;
      during();
    });
    watch.start(5);
    const bool typed = im->write_text(text);
    EXPECT_TRUE(ran) << "the consent wait ended before anything ran in it";
    return typed;
  }
};

TEST(ConsentWait, WhatRunsDuringItCannotTypeOrTouchWhatItUses) {
  struct Case {
    const char* name;
    bool second_dictation;  // delivered during the wait, before the shutdown
  };
  const Case cases[] = {{"quit", false}, {"a second dictation, then quit", true}};
  for (const Case& c : cases) {
    ConsentWaitRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start()) << c.name;
    std::optional<bool> second_typed;
    QString second_failure;
    std::optional<bool> stopped;
    QElapsedTimer since_shutdown;
    const bool typed = rig.write_during_consent("first", [&] {
      if (c.second_dictation) {
        second_typed = rig.im->write_text("second");
        second_failure = rig.im->last_write_failure();
      }
      since_shutdown.start();
      stopped = rig.im->shutdown();
    });
    EXPECT_FALSE(typed) << c.name;
    EXPECT_EQ(rig.im->last_write_failure(), PortalRemoteDesktop::QUITTING) << c.name;
    ASSERT_TRUE(stopped.has_value()) << c.name;
    EXPECT_TRUE(*stopped) << c.name;
    // Ended by the shutdown, not by the consent timeout; the bound leaves
    // room for a loaded machine.
    EXPECT_LT(since_shutdown.elapsed(), InputManager::PORTAL_CONSENT_TIMEOUT_MS / 2) << c.name;
    if (c.second_dictation) {
      EXPECT_EQ(second_typed, std::optional<bool>(false)) << c.name;
      EXPECT_EQ(second_failure, InputManager::WRITE_IN_PROGRESS) << c.name;
    }
    // One dialog only, and no key sent.
    EXPECT_FALSE(printed(rig.portal, "dialog 2")) << c.name << rig.portal.stdout_data().toStdString();
    EXPECT_FALSE(rig.portal.stdout_data().contains("key ")) << c.name;
  }
}

}  // namespace
}  // namespace pv
