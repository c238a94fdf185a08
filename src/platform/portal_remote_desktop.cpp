#include "platform/portal_remote_desktop.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "platform/portal_request.h"

namespace pv {
namespace {

using namespace portal_request;

constexpr int KEY_CALL_TIMEOUT_MS = 2000;

QString interface() { return QString::fromLatin1(PortalRemoteDesktop::INTERFACE); }
QString session_interface() { return QStringLiteral("org.freedesktop.portal.Session"); }

}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, QString restore_token, QObject* parent)
    : QObject(parent),
      _bus(std::move(bus)),
      _portal_watch(QString::fromLatin1(PORTAL_SERVICE), _bus, QDBusServiceWatcher::WatchForUnregistration),
      _backend_watch(_bus, QStringLiteral("org.freedesktop.impl.portal.RemoteDesktop")),
      _restore_token(std::move(restore_token)) {
  connect(&_portal_watch, &QDBusServiceWatcher::serviceUnregistered, this, &PortalRemoteDesktop::_on_portal_gone);
  connect(&_backend_watch, &PortalBackendWatch::gone, this, &PortalRemoteDesktop::_on_backend_gone);
}

PortalRemoteDesktop::~PortalRemoteDesktop() { _drop_session(true); }

unsigned PortalRemoteDesktop::version() {
  if (_version < 0) _version = static_cast<int>(interface_version(_bus, interface()));
  return static_cast<unsigned>(_version);
}

void PortalRemoteDesktop::_set_state(State state, const QString& failure) {
  _state = state;
  _failure = failure;
  emit state_changed();
}

void PortalRemoteDesktop::_drop_session(bool close) {
  ++_generation;
  _backend_watch.forget();
  if (_session.isEmpty()) return;
  _bus.disconnect(QString::fromLatin1(PORTAL_SERVICE), _session, session_interface(), QStringLiteral("Closed"), this,
                  SLOT(_on_session_closed()));
  if (close)
    _bus.send(QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), _session, session_interface(),
                                             QStringLiteral("Close")));
  _session.clear();
}

void PortalRemoteDesktop::open() {
  if (_given_up || _state != State::Closed) return;
  _drop_session(true);
  const unsigned generation = _generation;
  _set_state(State::Opening);
  QVariantMap options{{QStringLiteral("session_handle_token"), next_token()}};
  call(_bus, interface(), QStringLiteral("CreateSession"), {options}, this,
       [this, generation](unsigned response, const QVariantMap& results) {
         const QString session = session_handle(results);
         if (generation != _generation) {
           // Dropped meanwhile: this session is nobody's.
           if (!session.isEmpty())
             _bus.send(QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), session,
                                                      session_interface(), QStringLiteral("Close")));
           return;
         }
         if (response != 0 || session.isEmpty()) {
           _set_state(State::Closed, QString::fromLatin1(OPEN_FAILED));
           return;
         }
         _session = session;
         // Subscribed before anything else can close it.
         _bus.connect(QString::fromLatin1(PORTAL_SERVICE), _session, session_interface(), QStringLiteral("Closed"),
                      this, SLOT(_on_session_closed()));
         _select_devices(session, generation);
       });
}

void PortalRemoteDesktop::_select_devices(const QString& session, unsigned generation) {
  QVariantMap options{{QStringLiteral("types"), DEVICE_KEYBOARD}};
  if (version() >= PERSIST_VERSION) {
    options.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
    if (!_restore_token.isEmpty()) options.insert(QStringLiteral("restore_token"), _restore_token);
  }
  call(_bus, interface(), QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session)), options},
       this, [this, session, generation](unsigned response, const QVariantMap&) {
         if (generation != _generation) return;
         if (response != 0) {
           _drop_session(true);
           _set_state(State::Closed, QString::fromLatin1(OPEN_FAILED));
           return;
         }
         _start(session, generation);
       });
}

void PortalRemoteDesktop::_start(const QString& session, unsigned generation) {
  const bool token_sent = version() >= PERSIST_VERSION && !_restore_token.isEmpty();
  call(_bus, interface(), QStringLiteral("Start"),
       {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()}, this,
       [this, generation, token_sent](unsigned response, const QVariantMap& results) {
         if (generation != _generation) return;
         // A token is good once: whatever this Start gave replaces it.
         const QString token = results.value(QStringLiteral("restore_token")).toString();
         if (!token.isEmpty() || token_sent) {
           _restore_token = token;
           emit restore_token_changed(token);
         }
         if (response != 0) {
           _drop_session(true);
           // Our own failed call carries an error; the desktop's answer is
           // the user's (or the desktop's) no.
           if (results.contains(QStringLiteral("error")))
             _set_state(State::Closed, QString::fromLatin1(OPEN_FAILED));
           else
             _set_state(State::Refused, QString::fromLatin1(REFUSED));
           return;
         }
         const unsigned devices = results.value(QStringLiteral("devices")).toUInt();
         if (!(devices & DEVICE_KEYBOARD)) {
           // Consent was given, but not for the keyboard.
           _drop_session(true);
           _set_state(State::Refused, QString::fromLatin1(REFUSED));
           return;
         }
         _backend_watch.note_serving();
         _set_state(State::Started);
       });
}

bool PortalRemoteDesktop::wait_started(int timeout_ms) {
  // Its going may not have reached us yet.
  if (_state == State::Started && _backend_watch.serving_gone()) _on_backend_gone();
  open();
  if (_state != State::Opening) return _state == State::Started;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(this, &PortalRemoteDesktop::state_changed, &loop, [&] {
    if (_state != State::Opening) loop.quit();
  });
  deadline.start(timeout_ms);
  QPointer<PortalRemoteDesktop> alive(this);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!alive) return false;
  if (_state == State::Started) return true;
  // Still waiting for the user: the session stays on its way for the next
  // dictation, this one is not typed.
  if (_state == State::Opening) _failure = QString::fromLatin1(TIMED_OUT);
  return false;
}

bool PortalRemoteDesktop::_notify_key(unsigned key, bool down) {
  QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE),
                                                        QString::fromLatin1(PORTAL_PATH), interface(),
                                                        QStringLiteral("NotifyKeyboardKeycode"));
  message << QVariant::fromValue(QDBusObjectPath(_session)) << QVariantMap() << static_cast<int>(key)
          << static_cast<uint>(down ? 1 : 0);
  const QDBusMessage reply = _bus.call(message, QDBus::Block, KEY_CALL_TIMEOUT_MS);
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool PortalRemoteDesktop::send_chord(const std::vector<unsigned>& modifiers, unsigned key,
                                     const std::vector<unsigned>& let_go) {
  if (_state != State::Started) return false;
  std::vector<std::pair<unsigned, bool>> events;
  for (unsigned held : let_go) events.emplace_back(held, false);
  for (unsigned modifier : modifiers) events.emplace_back(modifier, true);
  events.emplace_back(key, true);
  events.emplace_back(key, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) events.emplace_back(*it, false);
  std::size_t sent = 0;
  if (!_backend_watch.serving_gone())
    while (sent < events.size() && _notify_key(events[sent].first, events[sent].second)) ++sent;
  // The frontend answers even where its backend has gone meanwhile.
  const bool backend_gone = _backend_watch.serving_gone();
  if (sent == events.size() && !backend_gone) return true;
  if (backend_gone) {
    _drop_session(true);
    _set_state(State::Closed, QString::fromLatin1(BACKEND_GONE));
    return false;
  }
  // Keys left down would stay held on the desktop: let go of what went down.
  for (std::size_t i = 0; i < sent; ++i)
    if (events[i].second) _notify_key(events[i].first, false);
  _drop_session(true);
  _set_state(State::Closed, QString::fromLatin1(KEY_FAILED));
  return false;
}

void PortalRemoteDesktop::give_up() {
  _given_up = true;
  _drop_session(true);
  _set_state(State::Closed, QString::fromLatin1(QUITTING));
}

void PortalRemoteDesktop::_on_session_closed() {
  _drop_session(false);
  if (_state != State::Refused) _set_state(State::Closed, QString::fromLatin1(CLOSED));
}

// The frontend keeps the session, which the backend that owns the name now
// never knew: it is closed there, and opened again at once where the kept
// token lets the desktop restore it without asking.
void PortalRemoteDesktop::_on_backend_gone() {
  if (_session.isEmpty() && _state != State::Started) return;
  _drop_session(true);
  if (_state == State::Refused) return;
  _set_state(State::Closed, QString::fromLatin1(BACKEND_GONE));
  if (!_restore_token.isEmpty() && version() >= PERSIST_VERSION) open();
}

void PortalRemoteDesktop::_on_portal_gone() {
  _drop_session(false);
  _version = -1;  // a portal that comes back may be another
  if (_state != State::Refused) _set_state(State::Closed, QString::fromLatin1(PORTAL_GONE));
}

}  // namespace pv
