#include "platform/portal_global_shortcuts.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <map>
#include <memory>
#include <mutex>

#include "platform/portal_request.h"

namespace pv {
namespace {

using namespace portal_request;

QString interface() { return QString::fromLatin1(PortalGlobalShortcuts::INTERFACE); }

PortalShortcutList shortcut_list(const std::vector<PortalGlobalShortcuts::Shortcut>& shortcuts) {
  PortalShortcutList list;
  for (const PortalGlobalShortcuts::Shortcut& s : shortcuts) {
    QVariantMap properties{{QStringLiteral("description"), s.description}};
    if (!s.preferred_trigger.isEmpty()) properties.insert(QStringLiteral("preferred_trigger"), s.preferred_trigger);
    list.append({s.id, properties});
  }
  return list;
}

// The ids of the shortcuts an answer lists.
QStringList granted_ids(const QVariantMap& results) {
  QStringList ids;
  const QVariant value = results.value(QStringLiteral("shortcuts"));
  if (value.canConvert<QDBusArgument>()) {
    PortalShortcutList granted;
    value.value<QDBusArgument>() >> granted;
    for (const PortalShortcut& s : granted) ids.append(s.id);
  }
  return ids;
}

bool interface_gone(const QString& error_name) {
  return error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
}

// The portal itself is not on the bus (restarting, or not installed): the
// bus answers for it, whichever way it words it.
bool portal_away(const QString& error_name) {
  return error_name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.NoServer");
}

}  // namespace

void register_portal_shortcut_types() {
  static const bool once = [] {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
    return true;
  }();
  (void)once;
}

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      _bus(std::move(bus)),
      _portal_watch(QString::fromLatin1(PORTAL_SERVICE), _bus, QDBusServiceWatcher::WatchForOwnerChange),
      _backend_watch(_bus, QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")) {
  register_portal_shortcut_types();
  _hold_bound.setSingleShot(true);
  connect(&_hold_bound, &QTimer::timeout, this, &PortalGlobalShortcuts::_release_held_across_loss);
  connect(&_portal_watch, &QDBusServiceWatcher::serviceOwnerChanged, this, &PortalGlobalShortcuts::_on_portal_owner);
  connect(&_backend_watch, &PortalBackendWatch::registered, this, &PortalGlobalShortcuts::_on_backend_registered);
  connect(&_backend_watch, &PortalBackendWatch::gone, this, &PortalGlobalShortcuts::_on_backend_gone);
  _listening = true;
  for (const char* member : {"Activated", "Deactivated"})
    _listening = _bus.connect(QString::fromLatin1(PORTAL_SERVICE), QString::fromLatin1(PORTAL_PATH), interface(),
                              QString::fromLatin1(member), this, SLOT(_on_shortcut_signal(QDBusMessage))) &&
                 _listening;
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() { _close_session(); }

unsigned PortalGlobalShortcuts::version() const { return interface_version(_bus, interface()); }

void PortalGlobalShortcuts::_close_session() {
  if (_session.isEmpty()) return;
  QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), _session,
                                                      QStringLiteral("org.freedesktop.portal.Session"),
                                                      QStringLiteral("Close"));
  _bus.send(close);
  _session.clear();
}

void PortalGlobalShortcuts::set_hold_bounds(int away_ms, int after_rebind_ms) {
  _hold_away_ms = away_ms;
  _hold_after_rebind_ms = after_rebind_ms;
}

void PortalGlobalShortcuts::bind(const std::vector<Shortcut>& shortcuts) {
  const unsigned generation = ++_generation;
  // Let go only once this bind's state is set: a slot may bind again.
  _hold_bound.stop();
  QSet<QString> let_go = std::exchange(_held, {});
  let_go.unite(std::exchange(_held_across_loss, {}));
  _granted.clear();
  _answered = false;
  _backend_missing = false;
  _after_opening = nullptr;
  // The user's own new keys are bound; the same ones are first asked for.
  const bool ask_first = !_bound_once || shortcuts == _wanted;
  _wanted = shortcuts;
  // A CreateSession still on its way is awaited, and its session closed,
  // first: the desktop would otherwise hold both sets of keys.
  const bool opening = !_opening.isEmpty();
  for (const QString& id : std::as_const(let_go)) emit deactivated(id);
  if (generation != _generation) return;
  if (shortcuts.empty()) {
    if (!opening) _close_session();
    return;
  }
  auto open = [this, shortcuts, generation, ask_first] {
    if (ask_first)
      _open(shortcuts, generation);
    else
      _open_and_bind(shortcuts, generation);
  };
  if (opening)
    _after_opening = [this, generation, open = std::move(open)] { _close_then(generation, open); };
  else
    _close_then(generation, std::move(open));
}

void PortalGlobalShortcuts::_grant(const QStringList& ids, const QString& error) {
  _bound_once = true;
  _answered = true;
  _backend_missing = error == QLatin1String(BACKEND_MISSING);
  _granted = ids;
  if (!ids.isEmpty()) _backend_watch.note_serving();
  // A held key the desktop answered without sends nothing more. Any other
  // answer (portal or backend away, a refusal) leaves the hold to the
  // away bound: they may still come back and bind it.
  const bool desktop_answered = error.isEmpty() || error == QLatin1String(NOTHING_GRANTED);
  QStringList let_go;
  for (const QString& id : std::as_const(_held_across_loss))
    if (desktop_answered && !ids.contains(id)) let_go.append(id);
  for (const QString& id : std::as_const(let_go)) _held_across_loss.remove(id);
  // A desktop that repeats a held key would have said so by now, once it
  // bound it again.
  if (!_held_across_loss.isEmpty() && _repeats && !ids.isEmpty()) _hold_bound.start(_hold_after_rebind_ms);
  // Told once the set is settled: a slot may bind again, which empties it
  // and makes this answer stale.
  const unsigned generation = _generation;
  for (const QString& id : std::as_const(let_go)) emit deactivated(id);
  if (generation == _generation) emit bound(ids, error);
}

// The user is still speaking: the hold goes on until the shortcuts are
// bound again and the desktop says the key was let go, or for a bounded
// time.
void PortalGlobalShortcuts::_keep_held_across_loss() {
  _held_across_loss.unite(std::exchange(_held, {}));
  if (!_held_across_loss.isEmpty()) _hold_bound.start(_hold_away_ms);
}

void PortalGlobalShortcuts::_release_held_across_loss() {
  _hold_bound.stop();
  const QSet<QString> held = std::exchange(_held_across_loss, {});
  for (const QString& id : held) emit deactivated(id);
}

void PortalGlobalShortcuts::_on_portal_owner(const QString&, const QString& old_owner, const QString& new_owner) {
  _version = 0;
  // A rebind on its way (closing a session whose backend left) is lost with
  // the portal too.
  const bool rebinding = !_answered && !_wanted.empty();
  if (!old_owner.isEmpty() && (!_session.isEmpty() || !_opening.isEmpty() || !_granted.isEmpty() || rebinding)) {
    const unsigned generation = ++_generation;
    _session_at_loss = !_session.isEmpty() ? _session : _opening;
    // A portal that was replaced may still be there to close it (and the
    // desktop's session with it); one that is gone took it along.
    if (!_session.isEmpty()) {
      QDBusMessage close = QDBusMessage::createMethodCall(old_owner, _session,
                                                          QStringLiteral("org.freedesktop.portal.Session"),
                                                          QStringLiteral("Close"));
      _bus.send(close);
    }
    _session.clear();
    _opening.clear();
    _after_opening = nullptr;
    _backends_at_loss = PortalBackendWatch::backend_connections(_bus);
    _backend_watch.forget();
    _keep_held_across_loss();
    // A bind it never answered is lost with it, as a granted one is.
    const bool had = !_granted.isEmpty() || !_answered;
    _granted.clear();
    if (had) emit lost(QString::fromLatin1(PORTAL_GONE));
    if (generation != _generation) return;  // a slot bound again
  }
  if (!new_owner.isEmpty() && !_wanted.empty() && _session.isEmpty() && _opening.isEmpty()) {
    const unsigned generation = ++_generation;
    _answered = false;
    // Only the frontend restarted: its backend still holds our session.
    const QStringList stayed = PortalBackendWatch::still_connected(_bus, std::exchange(_backends_at_loss, {}));
    const QString stale = std::exchange(_session_at_loss, {});
    if (stayed.isEmpty() || stale.isEmpty())
      _open(_wanted, generation);
    else
      _close_stale_then_open(stayed, stale, generation);
  }
}

// The session a backend still holds from the frontend that left is closed
// there, as that frontend would have: a new one under its name then takes
// its place (KDE Plasma 5.27 fires the user's keys only there), where
// GNOME's backend would end at the name still in use. Where no backend
// closed it, a fresh name.
void PortalGlobalShortcuts::_close_stale_then_open(const QStringList& backends, const QString& stale,
                                                   unsigned generation) {
  auto replies = std::make_shared<int>(static_cast<int>(backends.size()));
  auto closed = std::make_shared<bool>(false);
  const bool ours = stale == session_path(_bus, QString::fromLatin1(SESSION_TOKEN));
  for (const QString& backend : backends) {
    QDBusMessage close = QDBusMessage::createMethodCall(backend, stale, QStringLiteral("org.freedesktop.impl.portal.Session"),
                                                        QStringLiteral("Close"));
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(close, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, replies, closed, ours, generation](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              if (!w->isError()) *closed = true;
              if (--*replies > 0 || generation != _generation) return;
              _open_session(_wanted, generation, true, !(*closed && ours));
            });
  }
}

// The frontend reaches a backend by its name once it has an owner: one that
// starts now may be the shortcut service the last bind could not reach.
void PortalGlobalShortcuts::_on_backend_registered(const QString&) {
  if (!_opening.isEmpty()) _backend_registered_while_opening = true;
  if (!_backend_missing || _wanted.empty() || !_session.isEmpty() || !_opening.isEmpty()) return;
  _backend_missing = false;
  const unsigned generation = ++_generation;
  _answered = false;
  _open(_wanted, generation);
}

// The frontend goes on answering for a session whose backend is gone, and
// fires nothing in it: it is closed there and a new one opened, which the
// frontend hands to the backend that now owns the name (or starts it).
void PortalGlobalShortcuts::_on_backend_gone() {
  if (_wanted.empty() || (_session.isEmpty() && _opening.isEmpty() && _granted.isEmpty())) return;
  const unsigned generation = ++_generation;
  _opening.clear();
  _after_opening = nullptr;
  _keep_held_across_loss();
  const bool had = !_granted.isEmpty() || !_answered;
  _granted.clear();
  _answered = false;
  _backend_missing = false;
  if (had) emit lost(QString::fromLatin1(BACKEND_GONE));
  if (generation != _generation) return;  // a slot bound again
  _close_then(generation, [this, generation] { _open(_wanted, generation); });
}

void PortalGlobalShortcuts::_close_then(unsigned generation, std::function<void()> next) {
  if (_session.isEmpty()) {
    next();
    return;
  }
  QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(PORTAL_SERVICE), _session,
                                                      QStringLiteral("org.freedesktop.portal.Session"),
                                                      QStringLiteral("Close"));
  _session.clear();
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(close), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, generation, next = std::move(next)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (generation == _generation) next();
          });
}

// Some desktops (KDE Plasma 5.27) take the shortcuts from CreateSession's
// options, keep them under the session's token and ignore BindShortcuts
// (which only opens their settings).
void PortalGlobalShortcuts::_open(const std::vector<Shortcut>& shortcuts, unsigned generation) {
  _open_session(shortcuts, generation, true);
}

void PortalGlobalShortcuts::_open_and_bind(const std::vector<Shortcut>& shortcuts, unsigned generation) {
  _open_session(shortcuts, generation, false);
}

QString PortalGlobalShortcuts::_fresh_session_token() {
  // Per connection, never one it used before.
  static std::mutex lock;
  static std::map<QString, unsigned> sessions;  // unique name -> fresh tokens taken
  std::lock_guard guard(lock);
  const unsigned taken = ++sessions[_bus.baseService()];
  return QStringLiteral("%1_%2").arg(QLatin1String(SESSION_TOKEN)).arg(taken + 1);
}

unsigned PortalGlobalShortcuts::_portal_version() {
  if (_version == 0) _version = version();
  return _version;
}

void PortalGlobalShortcuts::_open_session(const std::vector<Shortcut>& shortcuts, unsigned generation,
                                          bool ask_first, bool fresh_token) {
  // A session without our app id would reach the desktop as nobody's.
  const RegistrationResult registration = ensure_registered(_bus);
  if (registration.state == Registration::Failed) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, why = registration.error] {
          if (generation == _generation)
            _grant({}, QString::fromLatin1(APP_ID_UNREGISTERED) + QStringLiteral(": ") + why);
        },
        Qt::QueuedConnection);
    return;
  }
  // The same name first: KDE Plasma 5.27 keeps the user's keys under it, also
  // across a restart of its portal. A backend that still holds a session of
  // that name (only its frontend restarted) refuses it, and GNOME's ends
  // there: a fresh one then, or at once where the backend is known to
  // hold it.
  const QString token = fresh_token ? _fresh_session_token() : QString::fromLatin1(SESSION_TOKEN);
  QVariantMap options{{QStringLiteral("session_handle_token"), token},
                      {QStringLiteral("shortcuts"), QVariant::fromValue(shortcut_list(shortcuts))}};
  _opening = session_path(_bus, token);
  _opening_generation = generation;
  _backend_registered_while_opening = false;
  call(_bus, interface(), QStringLiteral("CreateSession"), {options}, this,
       [this, shortcuts, generation, ask_first, fresh_token](unsigned response, const QVariantMap& results) {
         // A portal that left meanwhile took its session with it.
         if (generation != _opening_generation) return;
         _opening.clear();
         const QString session = session_handle(results);
         if (generation != _generation) {
           // A later bind took over; this session is nobody's, and the
           // later one opens its own once it is closed.
           if (!session.isEmpty()) _session = session;
           if (auto next = std::exchange(_after_opening, nullptr))
             next();
           else
             _close_session();
           return;
         }
         // The frontend names the session whenever its backend answered:
         // without a name the backend was never reached, nor was it by a
         // frontend that no longer has the interface.
         const QString error_name = results.value(QStringLiteral("error_name")).toString();
         if (portal_away(error_name)) {
           // Bound again when it takes its name back.
           _grant({}, QString::fromLatin1(BACKEND_MISSING));
           return;
         }
         if (session.isEmpty() && (!results.contains(QStringLiteral("error")) || interface_gone(error_name))) {
           // A backend that took its name meanwhile is reached now.
           if (std::exchange(_backend_registered_while_opening, false)) {
             _open_session(shortcuts, generation, ask_first, fresh_token);
             return;
           }
           _grant({}, QString::fromLatin1(BACKEND_MISSING));
           return;
         }
         if (response != 0 || session.isEmpty()) {
           if (!fresh_token) {
             _open_session(shortcuts, generation, ask_first, true);
             return;
           }
           _grant({}, results.value(QStringLiteral("error"), QStringLiteral("session refused")).toString());
           return;
         }
         _session = session;
         const QStringList created = granted_ids(results);
         if (!created.isEmpty())
           _grant(created, {});
         else if (ask_first && _portal_version() < BIND_EVERY_SESSION_VERSION)
           _list_in(session, shortcuts, generation);
         else
           _bind_in(session, shortcuts, generation);
       });
}

// Binding again where the desktop holds them all would open its settings at
// every start (KDE Plasma 6.3 does).
void PortalGlobalShortcuts::_list_in(const QString& session, const std::vector<Shortcut>& shortcuts,
                                     unsigned generation) {
  call(_bus, interface(), QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()},
       this, [this, session, shortcuts, generation](unsigned response, const QVariantMap& results) {
         if (generation != _generation) return;
         const QStringList held = response == 0 ? granted_ids(results) : QStringList();
         bool all = true;
         for (const Shortcut& s : shortcuts) all = all && held.contains(s.id);
         if (all)
           _grant(held, {});
         else
           _bind_in(session, shortcuts, generation);
       });
}

void PortalGlobalShortcuts::_bind_in(const QString& session, const std::vector<Shortcut>& shortcuts,
                                     unsigned generation) {
  QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(shortcut_list(shortcuts)),
                         QString(), QVariantMap()};
  call(_bus, interface(), QStringLiteral("BindShortcuts"), arguments, this,
       [this, generation](unsigned response, const QVariantMap& results) {
         if (generation != _generation) return;
         // GNOME 48 answers a bind it made with 2 ("other") and the granted
         // shortcuts: what was granted is the answer.
         const QStringList ids = granted_ids(results);
         if (response != 0 && ids.isEmpty()) {
           _grant({}, results.value(QStringLiteral("error"), QStringLiteral("binding refused")).toString());
           return;
         }
         _grant(ids, ids.isEmpty() ? QString::fromLatin1(NOTHING_GRANTED) : QString());
       });
}

void PortalGlobalShortcuts::_on_shortcut_signal(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() < 2) return;
  const QString path = arguments[0].value<QDBusObjectPath>().path();
  if (path.isEmpty() || (path != _session && path != _opening)) return;
  const QString id = arguments[1].toString();
  if (message.member() == QLatin1String("Activated")) {
    // A key held on GNOME 48 repeats Activated every 30 ms.
    if (_held.contains(id)) {
      _repeats = true;
      return;
    }
    _held.insert(id);
    // The key held across a restart of the portal: the same hold goes on.
    if (_held_across_loss.remove(id)) {
      if (_held_across_loss.isEmpty()) _hold_bound.stop();
      return;
    }
    emit activated(id);
  }
  if (message.member() == QLatin1String("Deactivated")) {
    _held.remove(id);
    if (_held_across_loss.remove(id) && _held_across_loss.isEmpty()) _hold_bound.stop();
    emit deactivated(id);
  }
}

}  // namespace pv
