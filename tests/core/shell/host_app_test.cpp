#include "core/shell/host_app.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QThread>
#include <atomic>

#include "platform/portal_global_shortcuts.h"
#include "platform/portal_request.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/shortcuts_portal.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// The portal takes the app id only with a desktop file of that name where
// the desktop looks for one: ours is written where there is none, follows
// the program when it moves, and the user's or a package's own is left as
// it is.
class HostAppTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    env.set("XDG_DATA_DIRS", path("system-data"));
  }
  QByteArray read(const QString& file) const {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QString ours() const { return path("xdg-data/applications/org.parlovance.Parlovance.desktop"); }
  // The stand-in portal frontend on bus, once it is ready.
  static bool start_frontend(testing::PrivateBus& bus, ChildProcess& portal) {
    if (!bus.start()) return false;
    portal.start({QStringLiteral(PV_FAKES_DIR "/remote_desktop_portal_frontend")}, bus.child_options());
    return testing::wait_until([&] { return portal.stdout_data().split('\n').contains("ready"); }, 30000);
  }
};

TEST_F(HostAppTest, TheDesktopFileIsOursOnlyWhereTheUserHasNone) {
  const QString program = path("opt/Parlo vance/parlovance");
  EXPECT_EQ(host_app::ensure_desktop_file(program), ours());
  const QByteArray written = read(ours());
  EXPECT_TRUE(written.startsWith("[Desktop Entry]\nType=Application\nName=Parlovance\n")) << written.toStdString();
  EXPECT_TRUE(written.contains("\nExec=\"" + program.toUtf8() + "\"\n")) << written.toStdString();

  // Moved: ours follows.
  const QString moved = path("elsewhere/100%/parlovance");
  EXPECT_EQ(host_app::ensure_desktop_file(moved), ours());
  EXPECT_TRUE(read(ours()).contains("\nExec=\"" + moved.toUtf8().replace("%", "%%") + "\"\n"))
      << read(ours()).toStdString();

  // The user's own file, or a package's in the system folders, stays.
  for (const char* where : {"xdg-data/applications", "system-data/applications"}) {
    SCOPED_TRACE(where);
    QFile::remove(ours());
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/parlovance --mine\n";
    const QString file = write_file(QString::fromLatin1(where) + "/org.parlovance.Parlovance.desktop", own);
    EXPECT_EQ(host_app::ensure_desktop_file(program), file);
    EXPECT_EQ(read(file), own);
    QFile::remove(file);
  }
}

// The start's registration runs beside it and is whole once awaited, at
// the latest at the end of its object; a second one can follow.
TEST_F(HostAppTest, TheRegistrationBehindTheStartIsWholeOnceAwaited) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    QFile::remove(ours());
    {
      const host_app::PortalRegistrationBehind registration;
      host_app::await_portal_registration();
      EXPECT_TRUE(QFile::exists(ours()));
      QFile::remove(ours());
      host_app::await_portal_registration();  // nothing runs: returns at once
      EXPECT_FALSE(QFile::exists(ours()));
    }
    { const host_app::PortalRegistrationBehind registration; }
    EXPECT_TRUE(QFile::exists(ours()));
  }
  portal_request::set_host_app_id({});
}

// Started before the application object, the desktop file's step may still
// run when the registration starts: the registry is asked only once the file
// is whole, and the step's own object joins it on every way out.
TEST_F(HostAppTest, TheRegistrationWaitsForADesktopFileStartedBeforeIt) {
  QFile::remove(ours());
  std::atomic<bool> file_there_when_registering{false};
  std::atomic<bool> registered{false};
  {
    const host_app::DesktopFileBehind desktop_file([] {
      QThread::msleep(200);
      host_app::ensure_desktop_file();
    });
    const host_app::PortalRegistrationBehind registration(&desktop_file, [&] {
      file_there_when_registering = QFile::exists(ours());
      registered = true;
    });
    host_app::await_portal_registration();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(file_there_when_registering);
  }
  QFile::remove(ours());
  { const host_app::DesktopFileBehind desktop_file; }
  EXPECT_TRUE(QFile::exists(ours()));
}

// The portal takes the id only with a desktop file of that very name where
// it looks, and only before the connection's first portal call: the
// stand-in frontend refuses either as the real one does.
TEST_F(HostAppTest, ThePortalRegistersTheAppIdUnderItsDesktopFile) {
  testing::PrivateBus bus(path("tmp"));
  ASSERT_TRUE(bus.start()) << bus.log().toStdString();
  ChildProcess portal;
  portal.start({QStringLiteral(PV_FAKES_DIR "/remote_desktop_portal_frontend")}, bus.child_options());
  const auto said = [&](const QByteArray& line) { return portal.stdout_data().split('\n').contains(line); };
  ASSERT_TRUE(testing::wait_until([&] { return said("ready"); }, 30000)) << portal.stderr_data().toStdString();
  {
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("host-app-test"));
    ASSERT_TRUE(connection.isConnected());
    host_app::register_with_portals(connection);
    EXPECT_TRUE(QFile::exists(ours()));
    // Asked once per portal: a later call on the connection is not refused
    // as registered too late.
    EXPECT_GT(portal_request::interface_version(connection, QStringLiteral("org.freedesktop.portal.RemoteDesktop")),
              0u);
    EXPECT_TRUE(testing::wait_until([&] { return said("registered org.parlovance.Parlovance"); }, 10000))
        << portal.stdout_data().toStdString();
    EXPECT_FALSE(portal.stdout_data().contains("register refused")) << portal.stdout_data().toStdString();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("host-app-test"));
  portal_request::set_host_app_id({});
  portal.stop(2.0);
}

// A running portal knows desktop files through an index it makes again only
// once it notices a folder changed: the file written just now is refused a
// while, and the id is asked for again until the portal takes it, within
// the first call's retries or, for a portal slower than those, at a later
// call.
TEST_F(HostAppTest, ADesktopFileThePortalHasNotSeenYetIsRegisteredOnceItHas) {
  for (const int lag_ms : {300, portal_request::REGISTER_RETRY_MS + 500}) {
    SCOPED_TRACE(lag_ms);
    QFile::remove(ours());
    const QString bus_folder = path("tmp/bus-" + QString::number(lag_ms));
    ASSERT_TRUE(QDir().mkpath(bus_folder));
    testing::PrivateBus bus(bus_folder);
    ASSERT_TRUE(bus.start()) << bus.log().toStdString();
    ChildProcess portal;
    portal.start({QStringLiteral(PV_FAKES_DIR "/remote_desktop_portal_frontend"), "--app-info-lag-ms",
                  QString::number(lag_ms)},
                 bus.child_options());
    const auto said = [&](const QByteArray& line) { return portal.stdout_data().split('\n').contains(line); };
    ASSERT_TRUE(testing::wait_until([&] { return said("ready"); }, 30000)) << portal.stderr_data().toStdString();
    {
      QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("host-app-test"));
      ASSERT_TRUE(connection.isConnected());
      host_app::register_with_portals(connection);
      // As the next portal calls ask again.
      EXPECT_TRUE(testing::wait_until(
          [&] {
            return portal_request::ensure_registered(connection).state == portal_request::Registration::Registered;
          },
          10000))
          << portal.stdout_data().toStdString();
      // The reply can come before the portal's line is read from its output.
      EXPECT_TRUE(testing::wait_until([&] { return said("registered org.parlovance.Parlovance"); }, 10000))
          << portal.stdout_data().toStdString();
      EXPECT_TRUE(portal.stdout_data().contains("register refused App info not found"))
          << "the portal saw the file at once: " << portal.stdout_data().toStdString();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("host-app-test"));
    portal_request::set_host_app_id({});
    portal.stop(2.0);
  }
}

// Qt 6.10 and later register the desktop file name themselves as the
// application starts: on that connection the portal's "already associated"
// answer to ours is Qt's registration of our id, while on any other it
// stays a refusal (the connection is known under another id).
TEST_F(HostAppTest, TheToolkitsRegistrationOfOurIdIsNoRefusalOfOurs) {
  ASSERT_FALSE(host_app::ensure_desktop_file().isEmpty());
  testing::PrivateBus bus(path("tmp"));
  ChildProcess portal;
  ASSERT_TRUE(start_frontend(bus, portal)) << bus.log().toStdString() << portal.stderr_data().toStdString();
  for (const bool toolkit : {true, false}) {
    SCOPED_TRACE(toolkit);
    const QString name = QStringLiteral("host-app-toolkit-%1").arg(toolkit);
    {
      QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), name);
      ASSERT_TRUE(connection.isConnected());
      // What Qt sends first.
      QDBusMessage qt = QDBusMessage::createMethodCall(portal_request::PORTAL_SERVICE, portal_request::PORTAL_PATH,
                                                       "org.freedesktop.host.portal.Registry", "Register");
      qt << QString::fromLatin1(host_app::APP_ID) << QVariantMap();
      ASSERT_EQ(connection.call(qt).type(), QDBusMessage::ReplyMessage) << portal.stdout_data().toStdString();
      portal_request::set_host_app_id(QString::fromLatin1(host_app::APP_ID), toolkit ? name : QString());
      EXPECT_EQ(portal_request::ensure_registered(connection).state,
                toolkit ? portal_request::Registration::Registered : portal_request::Registration::Failed);
    }
    QDBusConnection::disconnectFromBus(name);
  }
  EXPECT_TRUE(testing::wait_until(
      [&] { return portal.stdout_data().contains("register refused Connection already associated"); }, 10000))
      << portal.stdout_data().toStdString();
  portal_request::set_host_app_id({});
  portal.stop(2.0);
}

// Where no desktop file can be written the portal refuses the id, and that
// refusal stands: nothing is asked for as an app without one.
TEST_F(HostAppTest, WithoutADesktopFileTheRefusalStands) {
  write_file("xdg-data/applications", "a file where the folder would be");
  testing::PrivateBus bus(path("tmp"));
  ChildProcess portal;
  ASSERT_TRUE(start_frontend(bus, portal)) << bus.log().toStdString() << portal.stderr_data().toStdString();
  {
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("host-app-test"));
    ASSERT_TRUE(connection.isConnected());
    host_app::register_with_portals(connection);
    EXPECT_FALSE(QFile::exists(ours()));
    EXPECT_EQ(portal_request::ensure_registered(connection).state, portal_request::Registration::Failed)
        << portal.stdout_data().toStdString();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("host-app-test"));
  portal_request::set_host_app_id({});
  portal.stop(2.0);
}

// The real portal (1.20 and 1.22, from the Debian roots where they are made)
// reads our desktop file through GLib, which takes it only where it looks
// and with a program that is there; the desktop then knows our shortcut
// session by our id.
TEST_F(HostAppTest, TheRealPortalGivesTheDesktopOurAppId) {
  bool ran = false;
  for (const char* suite : {"trixie", "sid"}) {
    SCOPED_TRACE(suite);
    const QStringList frontend = testing::ShortcutsPortal::root_frontend(QString::fromLatin1(suite));
    if (frontend.isEmpty()) continue;
    ran = true;
    QFile::remove(ours());
    const QString folder = path(QStringLiteral("portal-") + suite);
    ASSERT_TRUE(QDir().mkpath(folder));
    testing::ShortcutsPortal portal(folder, frontend);
    ASSERT_TRUE(portal.start()) << portal.why().toStdString();
    QDBusConnection connection = portal.bus();
    host_app::register_with_portals(connection);
    PortalGlobalShortcuts shortcuts(connection);
    std::optional<std::pair<QStringList, QString>> bound;
    QObject::connect(&shortcuts, &PortalGlobalShortcuts::bound,
                     [&](const QStringList& ids, const QString& error) { bound.emplace(ids, error); });
    shortcuts.bind({{"press_to_talk", "Hold to dictate", "CTRL+space"}});
    ASSERT_TRUE(testing::wait_until(
        [&] {
          QCoreApplication::processEvents();
          return bound.has_value();
        },
        30000));
    EXPECT_EQ(bound->first, QStringList{"press_to_talk"}) << bound->second.toStdString();
    // The backend's line may come after the frontend's answer.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          QCoreApplication::processEvents();
          return portal.backend_output().split('\n').contains("session org.parlovance.Parlovance");
        },
        5000))
        << portal.backend_output().toStdString();
    portal_request::set_host_app_id({});
  }
  if (!ran) GTEST_SKIP() << "no Debian root is made (debian_root.sh)";
}

}  // namespace
}  // namespace pv
