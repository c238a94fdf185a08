#include "platform/portal_request.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <atomic>
#include <memory>

namespace pv::portal_request {
namespace {

// Receives one Response signal and disconnects itself.
class ResponseReceiver : public QObject {
  Q_OBJECT

 public:
  ResponseReceiver(QDBusConnection bus, QString path, Answer answer, QObject* parent)
      : QObject(parent), _bus(std::move(bus)), _path(std::move(path)), _answer(std::move(answer)) {}

  bool subscribe() {
    return _bus.connect(QString::fromLatin1(PORTAL_SERVICE), _path, QStringLiteral("org.freedesktop.portal.Request"),
                        QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
  }
  void finish(unsigned response, const QVariantMap& results) {
    if (_finished) return;
    _finished = true;
    _bus.disconnect(QString::fromLatin1(PORTAL_SERVICE), _path, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
    Answer answer = std::move(_answer);
    deleteLater();
    if (answer) answer(response, results);
  }
  // The portal may name another request path than the one we expected
  // (older frontends): follow it.
  void follow(const QString& path) {
    if (_finished || path == _path || path.isEmpty()) return;
    _bus.disconnect(QString::fromLatin1(PORTAL_SERVICE), _path, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
    _path = path;
    subscribe();
  }

 public slots:
  void on_response(uint response, const QVariantMap& results) { finish(response, results); }

 private:
  QDBusConnection _bus;
  QString _path;
  Answer _answer;
  bool _finished = false;
};

QString sender_part(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
  return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

}  // namespace

unsigned interface_version(const QDBusConnection& bus, const QString& interface) {
  if (!bus.isConnected()) return 0;
  QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), QString::fromLatin1(PORTAL_PATH),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << QStringLiteral("version");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

QString next_token() {
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("parlovance%1").arg(++counter);
}

void call(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
          QObject* context, Answer answer) {
  const QString token = next_token();
  QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
  options.insert(QStringLiteral("handle_token"), token);
  arguments.append(options);
  const QString path = QString::fromLatin1(PORTAL_PATH) + QStringLiteral("/request/") + sender_part(bus) +
                       QLatin1Char('/') + token;
  auto* receiver = new ResponseReceiver(bus, path, std::move(answer), context);
  if (!receiver->subscribe()) {
    receiver->finish(RESPONSE_FAILED, {});
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE),
                                                        QString::fromLatin1(PORTAL_PATH), interface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), receiver);
  QPointer<ResponseReceiver> guarded(receiver);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver, [guarded](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!guarded) return;
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError())
      guarded->finish(RESPONSE_FAILED, {{QStringLiteral("error"), reply.error().message()}});
    else
      guarded->follow(reply.value().path());
  });
}

QString session_handle(const QVariantMap& results) {
  const QVariant handle = results.value(QStringLiteral("session_handle"));
  if (handle.canConvert<QDBusObjectPath>() && handle.metaType() == QMetaType::fromType<QDBusObjectPath>())
    return handle.value<QDBusObjectPath>().path();
  return handle.toString();
}

}  // namespace pv::portal_request

#include "portal_request.moc"
