/*
 * Turns NetworkManager's numeric state into a short reachability name and emits it as a signal. A
 * watch subscribes to StateChanged before it asks for the State property, so no change falls
 * between the two. Both ways end in _apply, which emits what it is given without comparing it with
 * the last name, so the same name can come twice in a row.
 */
#include "platform/network_reachability.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace pv {
namespace {

constexpr char SERVICE[] = "org.freedesktop.NetworkManager";
constexpr char PATH[] = "/org/freedesktop/NetworkManager";
constexpr char INTERFACE[] = "org.freedesktop.NetworkManager";

// NetworkManager's NMState values.
enum : quint32 {
  NM_STATE_ASLEEP = 10,
  NM_STATE_DISCONNECTED = 20,
  NM_STATE_DISCONNECTING = 30,
  NM_STATE_CONNECTING = 40,
  NM_STATE_CONNECTED_LOCAL = 50,
  NM_STATE_CONNECTED_SITE = 60,
  NM_STATE_CONNECTED_GLOBAL = 70,
};

}  // namespace

// Only exact values match: 60 gives "Site", while 40 or an unlisted 65 gives "Unknown".
QString NetworkReachability::name_of_state(quint32 state) {
  switch (state) {
    case NM_STATE_DISCONNECTED:
    case NM_STATE_DISCONNECTING:
      return QStringLiteral("Disconnected");
    case NM_STATE_CONNECTED_LOCAL:
      return QStringLiteral("Local");
    case NM_STATE_CONNECTED_SITE:
      return QStringLiteral("Site");
    case NM_STATE_CONNECTED_GLOBAL:
      return QStringLiteral("Online");
    default:  // asleep, connecting, unknown: nothing can be told
      return QStringLiteral("Unknown");
  }
}

std::unique_ptr<NetworkReachability> NetworkReachability::watch(QDBusConnection bus) {
  if (!bus.isConnected()) return nullptr;
  // Nothing waits on NetworkManager: without it the read fails and no
  // reachability is ever told, as without a watch.
  std::unique_ptr<NetworkReachability> watch(new NetworkReachability);
  bus.connect(QString::fromLatin1(SERVICE), QString::fromLatin1(PATH), QString::fromLatin1(INTERFACE),
              QStringLiteral("StateChanged"), watch.get(), SLOT(_on_state_changed(quint32)));
  QDBusMessage get =
      QDBusMessage::createMethodCall(QString::fromLatin1(SERVICE), QString::fromLatin1(PATH),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QString::fromLatin1(INTERFACE) << QStringLiteral("State");
  // The watch is the parent of the pending call and the context of its handler, so an answer that
  // comes after the watch is destroyed never reaches self.
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get), watch.get());
  NetworkReachability* self = watch.get();
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, self, [self](QDBusPendingCallWatcher* call) {
    const QDBusPendingReply<QDBusVariant> reply = *call;
    // Deleted later because the watcher is still emitting finished here.
    call->deleteLater();
    if (reply.isError()) return;
    bool ok = false;
    // Get wraps the property in a variant. A value that does not convert to a number leaves ok
    // false and emits nothing, instead of passing on a 0.
    const quint32 state = reply.value().variant().toUInt(&ok);
    if (ok) self->_apply(state);
  });
  return watch;
}

void NetworkReachability::_apply(quint32 state) { emit reachability_changed(name_of_state(state)); }

void NetworkReachability::_on_state_changed(quint32 state) { _apply(state); }

}  // namespace pv
