#pragma once
// The desktop's portal backends that serve one of the frontend's
// interfaces. The frontend hands a session on to its backend and never says
// when that backend left the bus (an upgrade restarts it): the session is
// gone with it, though the frontend still answers calls into it. What
// served a session is noted when it starts and watched from then on; a
// backend's unique name is never given again, so one no longer on the bus
// has gone for good. UI thread.
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

namespace pv {

class PortalBackendWatch : public QObject {
  Q_OBJECT

 public:
  // The bus names portal backends take (…desktop.kde, …desktop.gnome).
  static constexpr const char* BACKEND_NAMESPACE = "org.freedesktop.impl.portal.desktop";

  // impl_interface: what a backend exports at the portal's path for the
  // frontend ("org.freedesktop.impl.portal.GlobalShortcuts").
  PortalBackendWatch(QDBusConnection bus, QString impl_interface, QObject* parent = nullptr);

  // The unique names of the connections that own a backend's name now.
  static QStringList backend_connections(const QDBusConnection& bus);
  // Those of connections still on the bus.
  static QStringList still_connected(const QDBusConnection& bus, const QStringList& connections);

  // A session started now: the backends on the bus serve it. Those that
  // turn out not to export the interface are dropped when they answer.
  void note_serving();
  // Nothing served is watched any more.
  void forget() {
    _serving.clear();
    _asking.clear();
    _confirmed.clear();
    _left_unsure = false;
  }
  // A noted backend has left the bus; asks the bus, so that a change it has
  // not yet told is seen too.
  bool serving_gone() const;

 signals:
  // A noted backend left the bus (or its name was taken over).
  void gone();
  // A backend's name has a new owner.
  void registered(const QString& name);

 private:
  void _on_owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);
  void _settle_left();

  QDBusConnection _bus;
  QString _interface;
  QDBusServiceWatcher _watch;
  QStringList _serving;    // noted, not known to lack the interface
  QStringList _asking;     // noted, not yet answered
  QStringList _confirmed;  // said they export the interface
  // A noted backend left before it was known whether it served.
  bool _left_unsure = false;
  unsigned _noted = 0;  // a later note makes earlier answers stale
};

}  // namespace pv
