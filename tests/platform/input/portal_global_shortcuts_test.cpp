// Hotkeys through the GlobalShortcuts portal: the real xdg-desktop-portal
// frontend over the stand-in backend, on a private bus, with no desktop.
#include "platform/portal_global_shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

const QString PORTAL_FRONTEND = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const std::vector<PortalGlobalShortcuts::Shortcut> SHORTCUTS = {
    {"press_to_talk", "Hold to dictate", "CTRL+space"}};

class PortalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFile::exists(PORTAL_FRONTEND)) GTEST_SKIP() << "no xdg-desktop-portal";
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(bus.start()) << bus.log().toStdString();
    ASSERT_TRUE(QDir(folder.path()).mkpath("portals"));
    QFile file(folder.filePath("portals/pvtest.portal"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pvtest\n"
        "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pvtest\n");
  }
  void TearDown() override {
    shortcuts.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-shortcuts-test"));
    if (!bus.address().isEmpty()) {
      EXPECT_THAT(bus.strangers(), ::testing::IsEmpty());
    }
  }

  ChildProcess::Options options() const {
    return bus.child_options({"XDG_CURRENT_DESKTOP=pvtest", "XDG_DESKTOP_PORTAL_DIR=" + folder.filePath("portals")});
  }
  void start_backend(const QStringList& flags) {
    backend.start(QStringList{QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend")} + flags, options());
    ASSERT_TRUE(wait_until([&] { return said(backend, "ready"); }, 30000)) << backend.stderr_data().toStdString();
  }
  void start_frontend() {
    frontend = std::make_unique<ChildProcess>();
    frontend->start({PORTAL_FRONTEND, "--replace"}, options());
    ASSERT_TRUE(wait_until(
        [&] {
          QDBusConnection c = connection();
          return c.interface() && c.interface()->isServiceRegistered("org.freedesktop.portal.Desktop").value();
        },
        30000))
        << frontend->stderr_data().toStdString();
  }
  QDBusConnection connection() {
    return QDBusConnection::connectToBus(bus.address(), QStringLiteral("portal-shortcuts-test"));
  }
  // A start of the program: its own shortcuts object, bound once.
  void bind() {
    shortcuts = std::make_unique<PortalGlobalShortcuts>(connection());
    bound = std::make_unique<QSignalSpy>(shortcuts.get(), &PortalGlobalShortcuts::bound);
    lost = std::make_unique<QSignalSpy>(shortcuts.get(), &PortalGlobalShortcuts::lost);
    shortcuts->bind(SHORTCUTS);
  }
  bool granted(int answers) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          return bound->size() >= answers;
        },
        30000);
  }
  static bool said(const ChildProcess& child, const QByteArray& line) {
    return child.stdout_data().split('\n').contains(line);
  }
  static qsizetype count(const ChildProcess& child, const QByteArray& line) {
    return child.stdout_data().split('\n').count(line);
  }
  static QStringList ids(const QSignalSpy& spy, int at) { return spy.at(at).at(0).toStringList(); }

  QTemporaryDir folder;
  testing::PrivateBus bus{folder.path()};
  ChildProcess backend;
  std::unique_ptr<ChildProcess> frontend;
  std::unique_ptr<PortalGlobalShortcuts> shortcuts;
  std::unique_ptr<QSignalSpy> bound, lost;
};

// Plasma 6 keeps the shortcuts and opens its shortcut settings at every
// bind: what it already keeps is asked for first and never bound again.
TEST_F(PortalShortcutsTest, ShortcutsTheDesktopKeepsAreListedNotBoundAgain) {
  ASSERT_NO_FATAL_FAILURE(start_backend({"--keeps"}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
  // The backend's lines reach us through its output pipe, after its answer.
  EXPECT_TRUE(wait_until([&] { return count(backend, "settings opened") == 1; }, 10000));
  EXPECT_EQ(count(backend, "listed"), 1);  // nothing kept yet: then bound

  // The next start.
  shortcuts.reset();
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 0), QStringList{"press_to_talk"});
  EXPECT_TRUE(wait_until([&] { return count(backend, "listed") == 2; }, 10000)) << backend.stdout_data().toStdString();
  EXPECT_EQ(count(backend, "settings opened"), 1) << backend.stdout_data().toStdString();
}

// A frontend that restarts forgets our session: the shortcuts are lost
// while it is away and bound again once it is back.
TEST_F(PortalShortcutsTest, ShortcutsAreBoundAgainWhenThePortalRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=CTRL+space") == 1; }, 10000));

  frontend->stop(5.0);
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return lost->size() == 1;
      },
      30000));
  EXPECT_EQ(lost->at(0).at(0).toString(), PortalGlobalShortcuts::PORTAL_GONE);
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  ASSERT_TRUE(granted(2)) << backend.stdout_data().toStdString();
  EXPECT_EQ(ids(*bound, 1), QStringList{"press_to_talk"});
  EXPECT_TRUE(wait_until([&] { return count(backend, "bound press_to_talk=CTRL+space") == 2; }, 10000))
      << backend.stdout_data().toStdString();
}

// The user changes the key while the first bind's session is still being
// opened: both sessions carry the one token, so the second waits for the
// first and the keys the user chose last are bound and work.
TEST_F(PortalShortcutsTest, AKeyChangedWhileTheSessionOpensIsBoundAndWorks) {
  ASSERT_NO_FATAL_FAILURE(start_backend({}));
  ASSERT_NO_FATAL_FAILURE(start_frontend());
  bind();
  const std::vector<PortalGlobalShortcuts::Shortcut> changed = {{"press_to_talk", "Hold to dictate", "ALT+F9"}};
  shortcuts->bind(changed);
  ASSERT_TRUE(granted(1)) << backend.stdout_data().toStdString();
  ASSERT_TRUE(wait_until([&] { return said(backend, "bound press_to_talk=ALT+F9"); }, 10000))
      << backend.stdout_data().toStdString() << frontend->stderr_data().toStdString();
  // Whatever came of the first is over before the answer to the last.
  ASSERT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return !bound->isEmpty() && bound->last().at(1).toString().isEmpty() &&
               ids(*bound, bound->size() - 1) == QStringList{"press_to_talk"};
      },
      10000))
      << backend.stdout_data().toStdString();
  QSignalSpy activated(shortcuts.get(), &PortalGlobalShortcuts::activated);
  QDBusMessage press = QDBusMessage::createMethodCall("org.freedesktop.impl.portal.desktop.pvtest",
                                                      "/org/freedesktop/portal/desktop", "org.parlovance.test.Drive",
                                                      "Activate");
  press << QStringLiteral("press_to_talk");
  connection().call(press);
  EXPECT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return activated.size() == 1;
      },
      10000))
      << backend.stdout_data().toStdString();
}

}  // namespace
}  // namespace pv
