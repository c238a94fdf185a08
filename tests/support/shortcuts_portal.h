#pragma once
// The real xdg-desktop-portal frontend over the GlobalShortcuts backend
// stand-in, on a private bus of the test's own; the frontend can be stopped
// and started again as a restarting desktop does. The frontend is this
// machine's (1.16), or that of a Debian root that debian_root.sh made
// (trixie: 1.20, sid: 1.22, the first two with the host Registry), run with
// the root's own libraries.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <memory>

#include "core/shell/host_app.h"
#include "platform/portal_request.h"
#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv::testing {

class ShortcutsPortal {
 public:
  static constexpr const char* FRONTEND = "/usr/libexec/xdg-desktop-portal";

  // folder holds the bus and the portal description and must outlive this;
  // frontend: the command of the frontend, empty: this machine's.
  explicit ShortcutsPortal(const QString& folder, QStringList frontend = {}, QStringList backend_flags = {})
      : _folder(folder),
        _bus(folder),
        _frontend_command(frontend.isEmpty() ? QStringList{QString::fromLatin1(FRONTEND)} : std::move(frontend)),
        _backend_flags(std::move(backend_flags)) {}
  ~ShortcutsPortal() {
    if (_registered) portal_request::set_host_app_id({});
    if (_frontend) _frontend->stop(2.0);
    _backend.stop(2.0);
    QDBusConnection::disconnectFromBus(_folder);
  }

  static bool available() { return QFile::exists(QString::fromLatin1(FRONTEND)); }

  // The frontend of the Debian root of suite, with its own loader and
  // libraries; empty when that root is not made.
  static QStringList root_frontend(const QString& suite) {
    QProcess where;
    // The tests' own home is a temporary one: the roots lie in the user's.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("PV_TRIXIE_CACHE")))
      if (const passwd* user = ::getpwuid(::getuid()))
        env.insert(QStringLiteral("PV_TRIXIE_CACHE"), QString::fromLocal8Bit(user->pw_dir) + "/.cache/parlovance");
    where.setProcessEnvironment(env);
    where.start(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/tests/support/debian_root.sh"), {suite, QStringLiteral("--path")});
    if (!where.waitForFinished(10000)) return {};
    const QString root = QString::fromUtf8(where.readAllStandardOutput()).trimmed();
    if (root.isEmpty() || !QFile::exists(root + QStringLiteral("/.parlovance-ready"))) return {};
    return {root + QStringLiteral("/usr/lib64/ld-linux-x86-64.so.2"), QStringLiteral("--library-path"),
            root + QStringLiteral("/usr/lib/x86_64-linux-gnu"), root + QStringLiteral("/usr/libexec/xdg-desktop-portal")};
  }

  // What the frontend finds of the backend at its start: running, named in
  // its description but not running (its package missing), or not named at
  // all (no backend of the desktop offers shortcuts).
  enum class Backend { running, not_running, not_described };

  // The bus, the backend and the frontend; false with why() on failure.
  bool start(Backend backend = Backend::running) {
    if (!_bus.start()) return fail("no private bus: " + QString::fromUtf8(_bus.log()));
    QDir(_folder).mkpath(QStringLiteral("portals"));
    if (backend != Backend::not_described && !describe_backend()) return false;
    if (backend == Backend::running && !start_backend()) return false;
    return start_frontend();
  }
  // The backend's portal description where the frontend looks at its start.
  bool describe_backend() {
    QFile description(QDir(_folder).filePath(QStringLiteral("portals/pvtest.portal")));
    if (!description.open(QIODevice::WriteOnly)) return fail("cannot write the portal description");
    description.write(
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pvtest\n"
        "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pvtest\n");
    return true;
  }
  bool start_backend() {
    _backend.start(QStringList{QStringLiteral(PV_FAKES_DIR "/shortcuts_portal_backend")} + _backend_flags, options());
    if (!wait_until([this] { return _backend.stdout_data().split('\n').contains("ready"); }, 10000))
      return fail("the backend stand-in did not start: " + QString::fromUtf8(_backend.stderr_data()));
    return true;
  }
  bool start_frontend() {
    // A process runs once: each start is a new one, as a restarted service is.
    _frontend = std::make_unique<ChildProcess>();
    _frontend->start(_frontend_command + QStringList{QStringLiteral("--replace")}, options());
    if (!wait_until([this] { return bus().interface()->isServiceRegistered(QString::fromLatin1(PORTAL_NAME)); }, 30000))
      return fail("the frontend did not take its name: " + QString::fromUtf8(_frontend->stderr_data()));
    return true;
  }
  // Our app id with the frontend, as the program's start registers it: the
  // frontends of Debian 13 on bind no shortcut of a program without one. A
  // frontend started again is asked again at the next call.
  void register_app() {
    host_app::register_with_portals(bus());
    _registered = true;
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
    // A root's frontend loads no module of this machine's GLib.
    QDir(_folder).mkpath(QStringLiteral("gio-modules"));
    env.insert("GIO_MODULE_DIR", QDir(_folder).filePath(QStringLiteral("gio-modules")));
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
  QStringList _frontend_command;
  QStringList _backend_flags;
  QString _why;
  bool _registered = false;
};

}  // namespace pv::testing
