#include "platform/portal_probe.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <vector>

#include "platform/portal_request.h"

namespace pv {

PortalProbe::PortalProbe(QDBusConnection bus, QStringList interfaces, QObject* context,
                         std::function<void(const Versions&)> late, bool waited)
    : _context(context), _late(std::move(late)), _gave_up(!waited) {
  _thread.reset(QThread::create([this, bus, interfaces] { _run(bus, interfaces); }));
  _thread->setObjectName(QStringLiteral("ParlovancePortalProbe"));
  _thread->start();
}

PortalProbe::~PortalProbe() {
  {
    std::lock_guard guard(_lock);
    _late = nullptr;
  }
  _thread->wait();
}

std::optional<PortalProbe::Versions> PortalProbe::wait(int ms) {
  std::unique_lock guard(_lock);
  if (!_answered.wait_for(guard, std::chrono::milliseconds(ms), [this] { return _versions.has_value(); }))
    _gave_up = true;
  return _gave_up ? std::nullopt : _versions;
}

bool PortalProbe::answered() {
  std::lock_guard guard(_lock);
  return _versions.has_value();
}

void PortalProbe::_run(QDBusConnection bus, QStringList interfaces) {
  Versions versions;
  try {
    // All asked at once: the bound holds for the whole probe, not per interface.
    std::vector<QDBusPendingCall> calls;
    QStringList asked;
    portal_request::ensure_registered(bus);
    for (const QString& interface : interfaces) {
      versions[interface] = 0;
      if (!bus.isConnected()) continue;
      asked << interface;
      QDBusMessage get = QDBusMessage::createMethodCall(
          QString::fromLatin1(portal_request::PORTAL_SERVICE), QString::fromLatin1(portal_request::PORTAL_PATH),
          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << interface << QStringLiteral("version");
      calls.push_back(bus.asyncCall(get, ASK_TIMEOUT_MS));
    }
    for (qsizetype i = 0; i < static_cast<qsizetype>(calls.size()); ++i) {
      calls[i].waitForFinished();
      const QDBusMessage reply = calls[i].reply();
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        versions[asked[i]] = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
      // A portal still starting may answer a later ask.
      else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
               reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        versions.erase(asked[i]);
    }
  } catch (...) {
    // An ask that failed counts as an absent interface.
  }
  std::lock_guard guard(_lock);
  _versions = versions;
  _answered.notify_all();
  if (!_gave_up || !_late || !_context) return;
  QMetaObject::invokeMethod(
      _context, [late = _late, versions] { late(versions); }, Qt::QueuedConnection);
}

}  // namespace pv
