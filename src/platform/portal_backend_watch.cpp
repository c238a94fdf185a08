#include "platform/portal_backend_watch.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "platform/portal_request.h"

namespace pv {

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
  const unsigned noted = ++_noted;
  _serving = backend_connections(_bus);
  // Every backend but the one the desktop names for the interface would
  // make a restart of an unrelated one end our session.
  for (const QString& connection : _serving) {
    QDBusMessage introspect = QDBusMessage::createMethodCall(
        connection, QString::fromLatin1(portal_request::PORTAL_PATH),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(introspect, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, noted, connection](QDBusPendingCallWatcher* w) {
      w->deleteLater();
      const QDBusPendingReply<QString> reply = *w;
      // No answer: kept, as the one that served may be too busy to say.
      if (noted != _noted || reply.isError()) return;
      if (!reply.value().contains(QStringLiteral("\"") + _interface + QStringLiteral("\"")))
        _serving.removeAll(connection);
    });
  }
}

bool PortalBackendWatch::serving_gone() const {
  return !_serving.isEmpty() && still_connected(_bus, _serving).size() < _serving.size();
}

void PortalBackendWatch::_on_owner_changed(const QString& name, const QString& old_owner, const QString& new_owner) {
  if (!old_owner.isEmpty() && _serving.contains(old_owner)) {
    _serving.removeAll(old_owner);
    emit gone();
  }
  if (!new_owner.isEmpty()) emit registered(name);
}

}  // namespace pv
