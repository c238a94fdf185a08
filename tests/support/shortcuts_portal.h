#pragma once
// The real xdg-desktop-portal frontend over the GlobalShortcuts backend
// stand-in, on a private bus of the test's own; the frontend can be stopped
// and started again as a restarting desktop does.
#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <memory>

#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv::testing {

class ShortcutsPortal {
 public:
  static constexpr const char* FRONTEND = "/usr/libexec/xdg-desktop-portal";

  // folder holds the bus and the portal description and must outlive this.
  explicit ShortcutsPortal(const QString& folder) : _folder(folder), _bus(folder) {}
  ~ShortcutsPortal() {
    if (_frontend) _frontend->stop(2.0);
    _backend.stop(2.0);
    QDBusConnection::disconnectFromBus(_folder);
  }

  static bool available() { return QFile::exists(QString::fromLatin1(FRONTEND)); }

  // The bus, the backend and the frontend; false with why() on failure.
  bool start() {
    if (!_bus.start()) return fail("no private bus: " + QString::fromUtf8(_bus.log()));
    QDir(_folder).mkpath(QStringLiteral("portals"));
    QFile description(QDir(_folder).filePath(QStringLiteral("portals/pvtest.portal")));
    if (!description.open(QIODevice::WriteOnly)) return fail("cannot write the portal description");
    description.write(
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pvtest\n"
        "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pvtest\n");
    description.close();
    _backend.start({QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend")}, options());
    if (!wait_until([this] { return _backend.stdout_data().split('\n').contains("ready"); }, 10000))
      return fail("the backend stand-in did not start: " + QString::fromUtf8(_backend.stderr_data()));
    return start_frontend();
  }
  bool start_frontend() {
    // A process runs once: each start is a new one, as a restarted service is.
    _frontend = std::make_unique<ChildProcess>();
    _frontend->start({QString::fromLatin1(FRONTEND), QStringLiteral("--replace")}, options());
    if (!wait_until([this] { return bus().interface()->isServiceRegistered(QString::fromLatin1(PORTAL_NAME)); }, 30000))
      return fail("the frontend did not take its name: " + QString::fromUtf8(_frontend->stderr_data()));
    return true;
  }
  void stop_frontend() {
    if (_frontend) _frontend->stop(5.0);
  }
  // Holds the backend still (SIGSTOP) or lets it go on: what it is asked
  // meanwhile stays unanswered.
  void hold_backend(bool held) { _backend.signal_group(held ? SIGSTOP : SIGCONT); }

  // The test's own connection to the private bus.
  QDBusConnection bus() { return QDBusConnection::connectToBus(_bus.address(), _folder); }
  // What the backend said ("bound <ids>", "activated <id>").
  QByteArray backend_output() const { return _backend.stdout_data(); }
  // Asks the backend to press (Activate) or let go of (Deactivate) a shortcut.
  void drive(const char* member, const QString& id) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.impl.portal.desktop.pvtest"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.parlovance.test.Drive"), QString::fromLatin1(member));
    call << id;
    bus().call(call);
  }
  QString why() const { return _why; }

 private:
  static constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
  ChildProcess::Options options() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", _bus.address());
    env.insert("XDG_DESKTOP_PORTAL_DIR", QDir(_folder).filePath(QStringLiteral("portals")));
    env.insert("XDG_CURRENT_DESKTOP", "pvtest");
    ChildProcess::Options o;
    o.environment = env.toStringList();
    return o;
  }
  bool fail(const QString& why) {
    _why = why;
    return false;
  }

  QString _folder;
  PrivateBus _bus;
  ChildProcess _backend;
  std::unique_ptr<ChildProcess> _frontend;
  QString _why;
};

}  // namespace pv::testing
