#include "platform/portal_global_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>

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
    : QObject(parent), _bus(std::move(bus)) {
  register_portal_shortcut_types();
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

void PortalGlobalShortcuts::bind(const std::vector<Shortcut>& shortcuts) {
  const unsigned generation = ++_generation;
  if (shortcuts.empty()) {
    _close_session();
    return;
  }
  _close_then(generation, [this, shortcuts, generation] { _open(shortcuts, generation); });
}

// The frontend closes the backend's session before it answers, so a session
// opened afterwards under the same token never meets the old one.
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
// (which only opens their settings): the token stays the same between runs
// so that the keys the user chose there stay ours.
void PortalGlobalShortcuts::_open(const std::vector<Shortcut>& shortcuts, unsigned generation) {
  QVariantMap options{{QStringLiteral("session_handle_token"), QString::fromLatin1(SESSION_TOKEN)},
                      {QStringLiteral("shortcuts"), QVariant::fromValue(shortcut_list(shortcuts))}};
  call(_bus, interface(), QStringLiteral("CreateSession"), {options}, this,
       [this, shortcuts, generation](unsigned response, const QVariantMap& results) {
         const QString session = session_handle(results);
         if (generation != _generation) {
           // A later bind took over; this session is nobody's.
           if (!session.isEmpty()) {
             _session = session;
             _close_session();
           }
           return;
         }
         if (response != 0 || session.isEmpty()) {
           emit bound({}, results.value(QStringLiteral("error"), QStringLiteral("session refused")).toString());
           return;
         }
         _session = session;
         const QStringList created = granted_ids(results);
         if (created.isEmpty())
           _bind_in(session, shortcuts, generation);
         else
           emit bound(created, {});
       });
}

void PortalGlobalShortcuts::_bind_in(const QString& session, const std::vector<Shortcut>& shortcuts,
                                     unsigned generation) {
  QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(shortcut_list(shortcuts)),
                         QString(), QVariantMap()};
  call(_bus, interface(), QStringLiteral("BindShortcuts"), arguments, this,
       [this, generation](unsigned response, const QVariantMap& results) {
         if (generation != _generation) return;
         if (response != 0) {
           emit bound({}, results.value(QStringLiteral("error"), QStringLiteral("binding refused")).toString());
           return;
         }
         const QStringList ids = granted_ids(results);
         emit bound(ids, ids.isEmpty() ? QString::fromLatin1(NOTHING_GRANTED) : QString());
       });
}

void PortalGlobalShortcuts::_on_shortcut_signal(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() < 2) return;
  if (arguments[0].value<QDBusObjectPath>().path() != _session || _session.isEmpty()) return;
  const QString id = arguments[1].toString();
  if (message.member() == QLatin1String("Activated")) emit activated(id);
  if (message.member() == QLatin1String("Deactivated")) emit deactivated(id);
}

}  // namespace pv
