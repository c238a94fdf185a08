/*
 * Makes portal calls over D-Bus and registers the program's app id before them. call() registers,
 * works out the Request's object path from the connection's unique name and a fresh token,
 * subscribes a ResponseReceiver there and only then sends the method. The receiver passes the
 * first outcome, a Response or a failure, to the Answer and then deletes itself. Registration
 * results are remembered per connection name together with the portal's unique bus name, so a
 * restarted portal is asked again; one mutex covers that memory and the app id.
 */
#include "platform/portal_request.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pv::portal_request {
namespace {

// Receives one Response signal and disconnects itself.
class ResponseReceiver : public QObject {
  Q_OBJECT

 public:
  // parent owns the receiver: if it is destroyed before an outcome arrives, the receiver goes with
  // it and the answer does not run.
  ResponseReceiver(QDBusConnection bus, QString path, Answer answer, QObject* parent)
      : QObject(parent), _bus(std::move(bus)), _path(std::move(path)), _answer(std::move(answer)) {}

  // False means the signal could not be hooked up, which call() turns into RESPONSE_FAILED. The
  // slot is matched by its text, so a changed on_response signature fails at run time, not at
  // compile time.
  bool subscribe() {
    return _bus.connect(QString::fromLatin1(PORTAL_SERVICE), _path, QStringLiteral("org.freedesktop.portal.Request"),
                        QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
  }
  // Reached from the Response signal, a failed subscription or an error reply; the first one wins
  // and later ones are dropped.
  void finish(unsigned response, const QVariantMap& results) {
    if (_finished) return;
    _finished = true;
    _bus.disconnect(QString::fromLatin1(PORTAL_SERVICE), _path, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, SLOT(on_response(uint, QVariantMap)));
    // Moved to the stack first, and no member is touched after the answer starts, so the answer
    // may destroy this receiver's parent.
    Answer answer = std::move(_answer);
    // Deferred because this may be running inside the receiver's own slot.
    deleteLater();
    if (answer) answer(response, results);
  }
  // The portal may name another request path than the one we expected
  // (older frontends): follow it.
  void follow(const QString& path) {
    if (_finished || path == _path || path.isEmpty()) return;
    // Must happen while _path still holds the old path, since a disconnect has to name the same
    // path as its connect.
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

// What a portal process (its unique name) answered a connection's Register.
struct RegistryAnswer {
  QString owner;
  RegistrationResult result;
  bool settled = true;      // false: asked again at the next call
  bool unanswered = false;  // the last ask ran out of time: it may have been taken
};

// The app id, and per connection what its portal answered.
std::mutex registry_lock;  // guards the three below
QString registered_app_id;
QString toolkit_registered_connection;
// Keyed by connection name. An entry whose owner differs from the current portal's is ignored and
// overwritten by the next ask.
std::map<QString, RegistryAnswer> registered_with;

// The portal has not (yet) seen the desktop file.
bool app_info_missing(const QDBusMessage& reply) {
  // Recognised by the message text, not the error name. A refusal worded otherwise counts as final
  // for that portal process.
  return reply.errorMessage().contains(QLatin1String("App info not found"));
}

// ServiceUnknown is included, so a desktop with no portal at all also ends as NoRegistry rather
// than Failed.
bool registry_absent(const QString& error) {
  for (const char* name : {"org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
                           "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.ServiceUnknown"})
    if (error == QLatin1String(name)) return true;
  return false;
}

// The sender element of portal object paths: the unique name ":1.42" becomes "1_42".
QString sender_part(const QDBusConnection& bus) {
  QString name = bus.baseService();
  if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
  return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

}  // namespace

// Forgets all earlier answers, so the next call on each connection registers again. Waits while
// another thread is inside ensure_registered.
void set_host_app_id(const QString& app_id, const QString& toolkit_connection) {
  std::lock_guard guard(registry_lock);
  registered_app_id = app_id;
  toolkit_registered_connection = app_id.isEmpty() ? QString() : toolkit_connection;
  registered_with.clear();
}

QString host_app_id() {
  std::lock_guard guard(registry_lock);
  return registered_app_id;
}

RegistrationResult ensure_registered(const QDBusConnection& bus) {
  if (!bus.isConnected()) return {};
  // Held across the call: two threads never both register one connection.
  std::lock_guard guard(registry_lock);
  if (registered_app_id.isEmpty()) return {};
  QDBusConnectionInterface* daemon = bus.interface();
  const auto portal_owner = [daemon] {
    return daemon ? daemon->serviceOwner(QString::fromLatin1(PORTAL_SERVICE)).value() : QString();
  };
  const QString owner = portal_owner();
  const auto it = registered_with.find(bus.name());
  // If the entry says ":1.20" and the portal is now ":1.35", it is a new process: the entry does
  // not count and the full retry time applies.
  const bool known = !owner.isEmpty() && it != registered_with.end() && it->second.owner == owner;
  if (known && it->second.settled) return it->second.result;
  const bool asked_unanswered = known && it->second.unanswered;
  // A portal that was already asked at length gets one more ask per call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(known ? 0 : REGISTER_RETRY_MS);
  // Doubles after each wait. With instant refusals the waits are 25, 50, 100, 200, 400 and 800 ms,
  // 1575 in all; a further 1600 would pass the 3000 ms limit, so the loop ends.
  std::chrono::milliseconds pause(25);
  QDBusMessage message = QDBusMessage::createMethodCall(
      QString::fromLatin1(PORTAL_SERVICE), QString::fromLatin1(PORTAL_PATH),
      QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
  message << registered_app_id << QVariantMap();
  for (;;) {
    // A portal not running yet is started by this call, so it is still the
    // first one it hears from us.
    const QDBusMessage reply = bus.call(message, QDBus::Block, REGISTER_TIMEOUT_MS);
    RegistryAnswer answer;
    // With no owner beforehand, the call itself may have started the portal, so its name is looked
    // up afterwards.
    answer.owner = owner.isEmpty() ? portal_owner() : owner;
    if (reply.type() == QDBusMessage::ReplyMessage) {
      answer.result = {Registration::Registered, {}};
    } else if (registry_absent(reply.errorName())) {
      answer.result = {Registration::NoRegistry, {}};
    } else if ((asked_unanswered || bus.name() == toolkit_registered_connection) &&
               reply.errorMessage().contains(QLatin1String("already associated"))) {
      // The ask that ran out of time was taken after all, or the toolkit's
      // registration of the same id came first.
      answer.result = {Registration::Registered, {}};
    } else {
      answer.result = {Registration::Failed, reply.errorName() + QStringLiteral(": ") + reply.errorMessage()};
      // A timeout is not retried in this loop. It is remembered, so that "already associated" at
      // the next call can be read as success.
      answer.unanswered = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
      answer.settled = !answer.unanswered && !app_info_missing(reply);
    }
    if (!answer.settled && !answer.unanswered && std::chrono::steady_clock::now() + pause < deadline) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
      continue;
    }
    // Without an owner a later restart could not be noticed, so nothing is remembered.
    if (!answer.owner.isEmpty()) registered_with[bus.name()] = answer;
    return answer.result;
  }
}

// Blocks for up to 3 seconds on top of any registration. Registers first because this may be the
// connection's first portal call.
unsigned interface_version(const QDBusConnection& bus, const QString& interface) {
  if (!bus.isConnected()) return 0;
  ensure_registered(bus);
  QDBusMessage get =
      QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), QString::fromLatin1(PORTAL_PATH),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << interface << QStringLiteral("version");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  // Properties.Get wraps the value in a D-Bus variant, which has to be opened before the number
  // can be read.
  return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

QString next_token() {
  // Atomic, so threads calling at the same time still get different tokens.
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("parlovance%1").arg(++counter);
}

void call(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
          QObject* context, Answer answer) {
  // The result is not looked at: a failed registration does not stop the request.
  ensure_registered(bus);
  const QString token = next_token();
  // The options map is taken off the end, extended and put back. An empty list gains a map of its
  // own, and a handle_token set by the caller is replaced.
  QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
  options.insert(QStringLiteral("handle_token"), token);
  arguments.append(options);
  // For ":1.42" and token "parlovance3" this ends in "/request/1_42/parlovance3".
  const QString path =
      QString::fromLatin1(PORTAL_PATH) + QStringLiteral("/request/") + sender_part(bus) + QLatin1Char('/') + token;
  auto* receiver = new ResponseReceiver(bus, path, std::move(answer), context);
  // Here the answer runs before call() returns, and the method is not sent.
  if (!receiver->subscribe()) {
    receiver->finish(RESPONSE_FAILED, {});
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE),
                                                        QString::fromLatin1(PORTAL_PATH), interface, method);
  message.setArguments(arguments);
  // A child of the receiver, so it disappears too once the receiver is deleted.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), receiver);
  QPointer<ResponseReceiver> guarded(receiver);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver, [guarded](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!guarded) return;
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    // After an error no Response will come, so the request ends here. On success the receiver
    // keeps waiting, on the returned path if that differs.
    if (reply.isError())
      guarded->finish(RESPONSE_FAILED, {{QStringLiteral("error"), reply.error().message()},
                                        {QStringLiteral("error_name"), reply.error().name()}});
    else
      guarded->follow(reply.value().path());
  });
}

// Built from strings alone, with the same sender element as request paths; the bus is not asked.
QString session_path(const QDBusConnection& bus, const QString& session_token) {
  return QString::fromLatin1(PORTAL_PATH) + QStringLiteral("/session/") + sender_part(bus) + QLatin1Char('/') +
         session_token;
}

QString session_handle(const QVariantMap& results) {
  const QVariant handle = results.value(QStringLiteral("session_handle"));
  // The exact type is checked so that a plain string takes the toString() path below. A missing
  // key gives an empty string.
  if (handle.canConvert<QDBusObjectPath>() && handle.metaType() == QMetaType::fromType<QDBusObjectPath>())
    return handle.value<QDBusObjectPath>().path();
  return handle.toString();
}

}  // namespace pv::portal_request

#include "portal_request.moc"
