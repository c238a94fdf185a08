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
// --gnome48: as xdg-desktop-portal-gnome 48 answers, a bind it made is
// answered 2 with the granted shortcuts, and a held shortcut repeats
// Activated every 30 ms after 500 ms until Deactivated.
// --keeps: as xdg-desktop-portal 1.20 with KDE Plasma 6.3's backend, the
// shortcuts CreateSession offers never arrive (the frontend drops them); a
// session starts with what the program's earlier binds kept, which
// ListShortcuts lists; each BindShortcuts opens the desktop's shortcut
// settings ("settings opened").
// --kde67: as KDE Plasma 6.7's backend (version 2) keeps a program's
// shortcuts under its app id: a session lists them at once, but fires only
// the ones BindShortcuts bound in it; a bind of shortcuts it keeps answers at
// once, one with a new shortcut first shows a dialog ("dialog shown").
// As the desktops' backends do, each session is an object at its handle
// (org.freedesktop.impl.portal.Session, which the frontend closes), and a
// CreateSession at the handle of one still there is refused ("session
// refused <handle>"), as after a frontend restart that never closed it;
// with "--ends-at-reused-handle" the backend ends there without an answer,
// as xdg-desktop-portal-gnome 48 and 51 do.
// Prints "session <app id>" for each session made.
// --unrelated: owns org.freedesktop.impl.portal.desktop.pvother and
// exports no GlobalShortcuts, as another interface's backend.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
  std::map<QString, ShortcutList> granted;  // session handle -> its shortcuts
  std::map<QString, ShortcutList> kept;     // app id and session token -> shortcuts
  bool grant_none = false;
  bool gnome48 = false;
  bool keeps = false;
  bool kde67 = false;
  bool ends_at_reused_handle = false;
};

// What KDE keeps a program's shortcuts under: its app id, else the token.
QString kept_key(const QString& app_id, const QString& session) {
  return app_id + QLatin1Char('/') + session.section(QLatin1Char('/'), -1);
}

// KDE Plasma 6's component: the app id, else the token.
QString kde_component(const QString& app_id, const QString& session) {
  return app_id.isEmpty() ? QStringLiteral("token_") + session.section(QLatin1Char('/'), -1) : app_id;
}

// A session's object, as the desktop exports it at the session's handle.
class SessionObject : public QObject {
 public:
  std::function<void()> on_close;
};

class SessionAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Session")
  Q_PROPERTY(uint version READ version)

 public:
  explicit SessionAdaptor(SessionObject* session) : QDBusAbstractAdaptor(session), _session(session) {}
  uint version() const { return 1; }

 public slots:
  void Close() {
    if (auto close = std::exchange(_session->on_close, nullptr)) close();
  }

 signals:
  void Closed();

 private:
  SessionObject* _session;
};

class GlobalShortcutsAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.GlobalShortcuts")
  Q_PROPERTY(uint version READ version)

 public:
  explicit GlobalShortcutsAdaptor(Backend* backend) : QDBusAbstractAdaptor(backend), _backend(backend) {
    connect(&_repeat, &QTimer::timeout, this, [this] {
      _repeat.setInterval(30);
      send_for(_repeating, true);
    });
  }
  uint version() const { return _backend->kde67 ? 2 : 1; }

  void emit_for(const QString& id, bool down) {
    if (_backend->gnome48) {
      _repeat.stop();
      if (down) {
        _repeating = id;
        _repeat.setInterval(500);
        _repeat.start();
      }
    }
    send_for(id, down);
  }
  void send_for(const QString& id, bool down) {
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
  uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString& app_id, const QVariantMap&,
                     QVariantMap& results) {
    const QString path = session.path();
    auto* object = new SessionObject;
    new SessionAdaptor(object);
    if (!QDBusConnection::sessionBus().registerObject(path, object, QDBusConnection::ExportAdaptors)) {
      delete object;
      say(QStringLiteral("session refused ") + path);
      if (_backend->ends_at_reused_handle) std::_Exit(3);
      return 2;
    }
    object->on_close = [this, object, path] {
      QDBusConnection::sessionBus().unregisterObject(path);
      _backend->sessions.erase(path);
      _backend->granted.erase(path);
      _apps.erase(path);
      object->deleteLater();
      say(QStringLiteral("session closed"));
    };
    say(QStringLiteral("session ") + app_id);
    _backend->sessions[path].clear();
    _backend->granted[path].clear();
    _apps[path] = app_id;
    if (_backend->kde67) {
      // Listed at once; fired only once bound in this session.
      _backend->granted[path] = _backend->kept[kde_component(app_id, path)];
    } else if (_backend->keeps) {
      const ShortcutList kept = _backend->kept[kept_key(app_id, session.path())];
      _backend->granted[session.path()] = kept;
      for (const Shortcut& s : kept) _backend->sessions[session.path()].append(s.id);
    }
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
    if (_backend->kde67) {
      ShortcutList& kept = _backend->kept[kde_component(_apps[session.path()], session.path())];
      bool known = true;
      for (const Shortcut& s : granted) {
        const auto same = [&](const Shortcut& k) { return k.id == s.id; };
        known = known && std::any_of(kept.cbegin(), kept.cend(), same);
      }
      if (!known) say(QStringLiteral("dialog shown"));
      kept = granted;
    }
    _backend->sessions[session.path()] = ids;
    _backend->granted[session.path()] = granted;
    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(granted));
    say(QStringLiteral("bound ") + described.join(QLatin1Char(' ')));
    if (_backend->keeps) {
      _backend->kept[kept_key(_apps[session.path()], session.path())] = granted;
      say(QStringLiteral("settings opened"));
    }
    return _backend->gnome48 && !granted.isEmpty() ? 2 : 0;
  }
  uint ListShortcuts(const QDBusObjectPath&, const QDBusObjectPath& session, QVariantMap& results) {
    say(QStringLiteral("listed"));
    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(_backend->granted[session.path()]));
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
  std::map<QString, QString> _apps;  // session handle -> app id
  QTimer _repeat;
  QString _repeating;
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
  backend.gnome48 = app.arguments().contains(QStringLiteral("--gnome48"));
  backend.keeps = app.arguments().contains(QStringLiteral("--keeps"));
  backend.kde67 = app.arguments().contains(QStringLiteral("--kde67"));
  backend.ends_at_reused_handle = app.arguments().contains(QStringLiteral("--ends-at-reused-handle"));
  const bool unrelated = app.arguments().contains(QStringLiteral("--unrelated"));
  if (!unrelated) {
    auto* shortcuts = new GlobalShortcutsAdaptor(&backend);
    new DriveAdaptor(&backend, shortcuts);
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString name = unrelated ? QStringLiteral("org.freedesktop.impl.portal.desktop.pvother")
                                 : QStringLiteral("org.freedesktop.impl.portal.desktop.pvtest");
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &backend) || !bus.registerService(name)) {
    std::fprintf(stderr, "shortcuts_portal_backend: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "shortcuts_portal_backend_main.moc"
