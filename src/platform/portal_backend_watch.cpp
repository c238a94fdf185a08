/*
 * Notes which portal backends are on the bus when a session starts, then narrows them down by
 * asking each for its introspection data. Answers move a connection from _asking to _confirmed, or
 * drop it from _serving. Owner changes on the bus are checked against these lists and emit gone
 * when a backend that served, or may have served, has left.
 */
#include "platform/portal_backend_watch.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/portal_request.h"

namespace pv {

// The trailing * makes the watcher cover the whole namespace, so backends that start later are
// reported too.
PortalBackendWatch::PortalBackendWatch(QDBusConnection bus, QString impl_interface, QObject* parent)
    : QObject(parent),
      _bus(std::move(bus)),
      _interface(std::move(impl_interface)),
      _watch(QString::fromLatin1(BACKEND_NAMESPACE) + QLatin1Char('*'), _bus,
             QDBusServiceWatcher::WatchForOwnerChange) {
  connect(&_watch, &QDBusServiceWatcher::serviceOwnerChanged, this, &PortalBackendWatch::_on_owner_changed);
}

QStringList PortalBackendWatch::backend_connections(const QDBusConnection& bus) {
  QStringList owners;
  const QDBusConnectionInterface* daemon = bus.interface();
  if (!daemon) return owners;
  const QString prefix = QString::fromLatin1(BACKEND_NAMESPACE) + QLatin1Char('.');
  const QStringList names = daemon->registeredServiceNames().value();
  for (const QString& name : names) {
    if (!name.startsWith(prefix)) continue;
    // Empty when the name lost its owner since the list was read. One connection may own several
    // backend names and is listed once.
    const QString owner = daemon->serviceOwner(name).value();
    if (!owner.isEmpty() && !owners.contains(owner)) owners.append(owner);
  }
  return owners;
}

QStringList PortalBackendWatch::still_connected(const QDBusConnection& bus, const QStringList& connections) {
  QStringList there;
  const QDBusConnectionInterface* daemon = bus.interface();
  if (!daemon) return there;
  for (const QString& connection : connections)
    if (daemon->isServiceRegistered(connection).value()) there.append(connection);
  return there;
}

void PortalBackendWatch::note_serving() {
  // Captured by the handlers below, so answers to an earlier note are ignored.
  const unsigned noted = ++_noted;
  _serving = backend_connections(_bus);
  _asking = _serving;
  _confirmed.clear();
  _left_unsure = false;
  // Every backend but the one the desktop names for the interface would
  // make a restart of an unrelated one end our session.
  for (const QString& connection : std::as_const(_serving)) {
    QDBusMessage introspect = QDBusMessage::createMethodCall(
        connection, QString::fromLatin1(portal_request::PORTAL_PATH),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(introspect, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, noted, connection](QDBusPendingCallWatcher* w) {
      w->deleteLater();
      // After forget(), or once the connection has left, it is no longer in _asking, and a late
      // answer is dropped here as well.
      if (noted != _noted || !_asking.removeOne(connection)) return;
      const QDBusPendingReply<QString> reply = *w;
      // No answer: kept, as the one that served may be too busy to say.
      if (!reply.isError()) {
        // The quotes match the whole attribute value, so a longer interface name that merely
        // begins the same does not count.
        if (reply.value().contains(QStringLiteral("\"") + _interface + QStringLiteral("\"")))
          _confirmed.append(connection);
        else
          _serving.removeAll(connection);
      }
      _settle_left();
    });
  }
}

// A backend that left before it said what it serves was ours unless
// another one still here serves the interface.
void PortalBackendWatch::_settle_left() {
  if (!_left_unsure) return;
  if (!_confirmed.isEmpty()) {
    _left_unsure = false;
    return;
  }
  // Waits for the last answer. If A leaves unanswered and B then confirms, gone is not emitted; if
  // B lacks the interface or its call fails, it is.
  if (!_asking.isEmpty()) return;
  _left_unsure = false;
  emit gone();
}

bool PortalBackendWatch::serving_gone() const {
  // Until a backend confirms, the loss of any noted one counts; afterwards only the confirmed ones
  // matter.
  const QStringList& known = _confirmed.isEmpty() ? _serving : _confirmed;
  return !known.isEmpty() && still_connected(_bus, known).size() < known.size();
}

void PortalBackendWatch::_on_owner_changed(const QString& name, const QString& old_owner, const QString& new_owner) {
  // Removing the owner first means a connection that gives up two backend names is handled only
  // once.
  if (!old_owner.isEmpty() && _serving.removeAll(old_owner) > 0) {
    _asking.removeAll(old_owner);
    if (_confirmed.removeAll(old_owner) > 0) {
      _left_unsure = false;
      emit gone();
    } else if (_confirmed.isEmpty()) {
      // Which one served is not known yet: told once the others answer.
      _left_unsure = true;
      _settle_left();
    }
  }
  // Comes after gone, so on a takeover the loss is told before the new owner.
  if (!new_owner.isEmpty()) emit registered(name);
}

}  // namespace pv
