#pragma once
// Hotkeys through the desktop portal's GlobalShortcuts interface: one
// session per set of shortcuts, bound with the user's keys as the preferred
// triggers; Activated and Deactivated become activated/deactivated with the
// shortcut's id. The desktop may show its own dialog and bind other keys.
// UI thread.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <vector>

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
  // The session's handle token, the same in every run: some desktops keep
  // the shortcuts under it.
  static constexpr const char* SESSION_TOKEN = "parlovance_shortcuts";
  // bound's error when the desktop answered but granted no shortcut.
  static constexpr const char* NOTHING_GRANTED = "nothing_granted";

  struct Shortcut {
    QString id;
    QString description;
    QString preferred_trigger;  // "CTRL+space"; empty: the desktop asks
  };

  explicit PortalGlobalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~PortalGlobalShortcuts() override;

  // The interface's version on this bus; 0 without the portal.
  unsigned version() const;
  // The Activated and Deactivated signals reach us.
  bool listening() const { return _listening; }
  // Closes any earlier session, opens one and binds shortcuts there
  // (none: only closes). bound tells how it went.
  void bind(const std::vector<Shortcut>& shortcuts);

 signals:
  void activated(const QString& id);
  void deactivated(const QString& id);
  // ids: the shortcuts the desktop bound; error: why none were, or empty
  // (an empty grant is NOTHING_GRANTED).
  void bound(const QStringList& ids, const QString& error);

 public slots:
  // Activated and Deactivated, read from the whole message.
  void _on_shortcut_signal(const QDBusMessage& message);

 private:
  void _close_session();
  void _close_then(unsigned generation, std::function<void()> next);
  void _open(const std::vector<Shortcut>& shortcuts, unsigned generation);
  void _bind_in(const QString& session, const std::vector<Shortcut>& shortcuts, unsigned generation);

  QDBusConnection _bus;
  QString _session;
  bool _listening = false;
  unsigned _generation = 0;  // a later bind makes earlier answers stale
};

}  // namespace pv

Q_DECLARE_METATYPE(pv::PortalShortcut)
Q_DECLARE_METATYPE(pv::PortalShortcutList)
