// Stand-in desktop backend of the portal's GlobalShortcuts interface, for
// the real xdg-desktop-portal frontend: owns
// org.freedesktop.impl.portal.desktop.pvtest, binds whatever shortcuts a
// session asks for and answers with their descriptions and triggers as
// KDE's backend does for a program it knows (with "--grant-none" it answers
// an empty list, as Plasma 5.27 does for a program kglobalaccel does not
// know, and so never activates anything), and emits Activated/Deactivated when told through
// org.parlovance.test.Drive (Activate/Deactivate with a shortcut id), which
// the compositor's key bindings call with dbus-send. Prints "ready",
// "bound <ids>" and "activated|deactivated <id>".
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QStringList>
#include <cstdio>
#include <map>

#include "platform/portal_global_shortcuts.h"

namespace {

using Shortcut = pv::PortalShortcut;
using ShortcutList = pv::PortalShortcutList;  // slots spell the full name: QtDBus looks types up by it

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace


class Backend : public QObject {
  Q_OBJECT

 public:
  std::map<QString, QStringList> sessions;  // session handle -> bound ids
  bool grant_none = false;
};

class GlobalShortcutsAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.GlobalShortcuts")
  Q_PROPERTY(uint version READ version)

 public:
  explicit GlobalShortcutsAdaptor(Backend* backend) : QDBusAbstractAdaptor(backend), _backend(backend) {}
  uint version() const { return 1; }

  void emit_for(const QString& id, bool down) {
    for (const auto& [session, ids] : _backend->sessions) {
      if (!ids.contains(id)) continue;
      const QDBusObjectPath path(session);
      const qulonglong now = static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch());
      if (down)
        emit Activated(path, id, now, {});
      else
        emit Deactivated(path, id, now, {});
    }
  }

 public slots:
  uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QVariantMap&,
                     QVariantMap& results) {
    _backend->sessions[session.path()];
    results.insert(QStringLiteral("session_handle"), session.path());
    return 0;
  }
  uint BindShortcuts(const QDBusObjectPath&, const QDBusObjectPath& session, const pv::PortalShortcutList& shortcuts,
                     const QString&, const QVariantMap&, QVariantMap& results) {
    QStringList ids;
    QStringList described;
    ShortcutList granted;
    for (const Shortcut& s : shortcuts) {
      if (_backend->grant_none) break;
      const QString trigger = s.properties.value(QStringLiteral("preferred_trigger")).toString();
      ids.append(s.id);
      described.append(s.id + QLatin1Char('=') + trigger);
      granted.append({s.id,
                      {{QStringLiteral("description"), s.properties.value(QStringLiteral("description"))},
                       {QStringLiteral("trigger_description"), trigger}}});
    }
    _backend->sessions[session.path()] = ids;
    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(granted));
    say(QStringLiteral("bound ") + described.join(QLatin1Char(' ')));
    return 0;
  }
  uint ListShortcuts(const QDBusObjectPath&, const QDBusObjectPath&, QVariantMap& results) {
    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(ShortcutList()));
    return 0;
  }

 signals:
  void Activated(const QDBusObjectPath& session_handle, const QString& shortcut_id, qulonglong timestamp,
                 const QVariantMap& options);
  void Deactivated(const QDBusObjectPath& session_handle, const QString& shortcut_id, qulonglong timestamp,
                   const QVariantMap& options);
  void ShortcutsChanged(const QDBusObjectPath& session_handle, const pv::PortalShortcutList& shortcuts);

 private:
  Backend* _backend;
};

class DriveAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.parlovance.test.Drive")

 public:
  DriveAdaptor(Backend* backend, GlobalShortcutsAdaptor* shortcuts)
      : QDBusAbstractAdaptor(backend), _shortcuts(shortcuts) {}

 public slots:
  void Activate(const QString& id) {
    say(QStringLiteral("activated ") + id);
    _shortcuts->emit_for(id, true);
  }
  void Deactivate(const QString& id) {
    say(QStringLiteral("deactivated ") + id);
    _shortcuts->emit_for(id, false);
  }

 private:
  GlobalShortcutsAdaptor* _shortcuts;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  pv::register_portal_shortcut_types();
  Backend backend;
  backend.grant_none = app.arguments().contains(QStringLiteral("--grant-none"));
  auto* shortcuts = new GlobalShortcutsAdaptor(&backend);
  new DriveAdaptor(&backend, shortcuts);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &backend) ||
      !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.pvtest"))) {
    std::fprintf(stderr, "shortcuts_portal_backend: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "shortcuts_portal_backend_main.moc"
