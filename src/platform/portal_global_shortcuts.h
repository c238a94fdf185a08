#pragma once
// Hotkeys through the desktop portal's GlobalShortcuts interface: one
// session per set of shortcuts, bound with the user's keys as the preferred
// triggers; Activated and Deactivated become activated/deactivated with the
// shortcut's id. The desktop may show its own dialog and bind other keys.
// Where binding again would open the desktop's settings (before version 2),
// what it already holds from an earlier run is asked first, so a start
// binds only when something is missing; from version 2 on every session is
// bound, which the desktop does without asking for shortcuts it knows. No
// session is opened under an app id the portal refused. A portal that goes
// away takes the session with it: lost, and the shortcuts are bound again,
// in a session of a new name, when it returns. Activated repeats while a
// key is held on some desktops: one activated per hold. A portal that
// cannot reach the desktop's shortcut service (its backend is not installed
// or not running) is told apart from a refusal, and the shortcuts are bound
// again when a portal backend appears on the bus or the portal restarts.
// A backend that restarts under a running frontend takes our session with
// it while the frontend still holds it: lost as with the portal, and bound
// again on the new backend. UI thread.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <vector>

#include "platform/portal_backend_watch.h"

namespace pv {

// One shortcut as the portal passes it, a(sa{sv}) on the bus.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);
// Makes the two types known to QtDBus (once per process).
void register_portal_shortcut_types();

class PortalGlobalShortcuts : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
  // The handle token of a connection's first session, the same in every
  // run: KDE Plasma 5.27 keeps the shortcuts under it. Every later session
  // of the connection gets a new one, as the desktop may still hold the
  // handle of an earlier session that the portal forgot.
  static constexpr const char* SESSION_TOKEN = "parlovance_shortcuts";
  // From this version on the portal passes the desktop's own version, and
  // the desktop binds shortcuts it already knows without asking (KDE Plasma
  // 6.7 fires only what was bound in the session).
  static constexpr unsigned BIND_EVERY_SESSION_VERSION = 2;
  // bound's error when the desktop answered but granted no shortcut.
  static constexpr const char* NOTHING_GRANTED = "nothing_granted";
  // bound's error when the portal refused our app id: no session is
  // opened, as one without an app id would be the desktop's to discard or
  // to send to its settings.
  static constexpr const char* APP_ID_UNREGISTERED = "app_id_unregistered";
  // bound's error when the portal answered without reaching the desktop's
  // shortcut service: its backend is missing, or gone.
  static constexpr const char* BACKEND_MISSING = "backend_missing";
  // lost's reason: the portal left the bus (or was replaced).
  static constexpr const char* PORTAL_GONE = "portal_gone";
  // lost's reason: the backend that held our session left the bus.
  static constexpr const char* BACKEND_GONE = "backend_gone";

  struct Shortcut {
    QString id;
    QString description;
    QString preferred_trigger;  // "CTRL+space"; empty: the desktop asks
    bool operator==(const Shortcut&) const = default;
  };

  explicit PortalGlobalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~PortalGlobalShortcuts() override;

  // The interface's version on this bus; 0 without the portal.
  unsigned version() const;
  // The Activated and Deactivated signals reach us.
  bool listening() const { return _listening; }
  // Closes any earlier session, opens one and binds shortcuts there
  // (none: only closes). Before version 2, unless the keys changed since
  // the last bind of this run, the ones the desktop already holds for us
  // are taken without binding. bound tells how it went.
  void bind(const std::vector<Shortcut>& shortcuts);
  // How long a key held when the portal left stays held: while the portal is
  // away, and, on a desktop that repeats a held key's Activated, once it has
  // bound again without a word of that key. One that does not repeat
  // (KDE Plasma) says only Deactivated after the bind: that, or the first
  // bound, ends the hold.
  void set_hold_bounds(int away_ms, int after_rebind_ms);

  static constexpr int HOLD_WITHOUT_PORTAL_MS = 10000;
  // GNOME sends a still-held key's Activated again at once after the bind.
  static constexpr int HOLD_AFTER_REBIND_MS = 1500;

 signals:
  void activated(const QString& id);
  void deactivated(const QString& id);
  // ids: the shortcuts the desktop bound; error: why none were, or empty
  // (an empty grant is NOTHING_GRANTED).
  void bound(const QStringList& ids, const QString& error);
  // The granted shortcuts stopped working. A key held then stays held: its
  // Activated after the rebind goes on with it, its Deactivated ends it, and
  // without either it is let go at a bounded moment.
  void lost(const QString& reason);

 public slots:
  // Activated and Deactivated, read from the whole message.
  void _on_shortcut_signal(const QDBusMessage& message);
  void _on_portal_owner(const QString& name, const QString& old_owner, const QString& new_owner);
  void _on_backend_registered(const QString& name);
  void _on_backend_gone();

 private:
  void _close_session();
  void _close_then(unsigned generation, std::function<void()> next);
  void _close_stale_then_open(const QStringList& backends, const QString& stale, unsigned generation);
  void _open(const std::vector<Shortcut>& shortcuts, unsigned generation);
  void _open_and_bind(const std::vector<Shortcut>& shortcuts, unsigned generation);
  void _open_session(const std::vector<Shortcut>& shortcuts, unsigned generation, bool ask_first,
                     bool fresh_token = false);
  void _list_in(const QString& session, const std::vector<Shortcut>& shortcuts, unsigned generation);
  void _bind_in(const QString& session, const std::vector<Shortcut>& shortcuts, unsigned generation);
  void _grant(const QStringList& ids, const QString& error);
  QString _fresh_session_token();
  unsigned _portal_version();
  void _release_held_across_loss();
  void _keep_held_across_loss();

  QDBusConnection _bus;
  QDBusServiceWatcher _portal_watch;
  PortalBackendWatch _backend_watch;
  QString _session;
  // The session CreateSession is opening: the desktop may send its keys
  // before it answers.
  QString _opening;
  unsigned _opening_generation = 0;  // the bind whose CreateSession is on its way
  // A bind asked for while CreateSession was on its way: it goes on once
  // that is answered.
  std::function<void()> _after_opening;
  std::vector<Shortcut> _wanted;  // what the last bind asked for
  bool _bound_once = false;       // a bind of this run was answered
  bool _answered = true;          // the last bind was answered (none asked: nothing waits)
  bool _backend_missing = false;  // the last answer was BACKEND_MISSING
  // A backend took its name while CreateSession was on its way: an answer
  // that no backend was reached is then stale.
  bool _backend_registered_while_opening = false;
  // The backends' connections when the portal left: one still there holds
  // our session, and a new one under its name would end it (GNOME's does).
  QStringList _backends_at_loss;
  QString _session_at_loss;  // our session's handle when the portal left
  QStringList _granted;
  QSet<QString> _held;  // activated, not yet deactivated
  bool _repeats = false;  // the desktop sent Activated again for a held key
  // Held when the portal left; let go when _hold_bound fires.
  QSet<QString> _held_across_loss;
  QTimer _hold_bound;
  int _hold_away_ms = HOLD_WITHOUT_PORTAL_MS;
  int _hold_after_rebind_ms = HOLD_AFTER_REBIND_MS;
  bool _listening = false;
  unsigned _generation = 0;  // a later bind makes earlier answers stale
  unsigned _version = 0;     // the portal's, once asked; 0: not yet
};

}  // namespace pv

Q_DECLARE_METATYPE(pv::PortalShortcut)
Q_DECLARE_METATYPE(pv::PortalShortcutList)
