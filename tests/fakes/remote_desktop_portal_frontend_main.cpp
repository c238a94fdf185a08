// Stand-in of the xdg-desktop-portal frontend's RemoteDesktop interface at
// version 2, the first that persists sessions (xdg-desktop-portal 1.18 on;
// Debian 12's 1.16 has version 1, so the real frontend cannot show restore
// tokens here). Owns org.freedesktop.portal.Desktop and answers as the real
// frontend does: each call returns a Request whose Response carries the
// result; session_handle is a string; SelectDevices refuses a restore token
// that is not a UUID; a Start with a known token (single use) restores the
// session without the consent dialog, and a session that asked to persist
// gets a fresh token in Start's results. With --hold-start the consent
// dialog is never answered, as while the user looks at it: Start's Request
// gets no Response. Prints "ready", "dialog <n>", "restored",
// "token <uuid>" and "key <code> <state>".
// Also the host Registry of xdg-desktop-portal 1.19 on: Register(app_id)
// before a connection's first portal call, for an id with a desktop file
// in the data folders, gives the connection that app id ("registered
// <id>"); after a first call, or a second Register, it fails "Connection
// already associated with an application ID", and without a desktop file
// (or with one whose Exec program is not there, which GLib does not take)
// "App info not found" ("register refused <why>"). Like the real one, it
// looks desktop files up in an index of the applications folders: with
// --app-info-lag-ms N the index is made at the start, as a portal that has
// looked up other programs has one, and made again only N ms after a
// folder changed, as GLib's index notices a change only once its monitor
// thread tells it (without: the folders as they are).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusAbstractAdaptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <map>

#include "platform/portal_remote_desktop.h"
#include "stand_in_output.h"

namespace {

using pv::stand_in::say;
constexpr unsigned KEYBOARD = pv::PortalRemoteDesktop::DEVICE_KEYBOARD;
constexpr unsigned ALL_DEVICES = 7;  // keyboard, pointer, touchscreen: GNOME's and KDE's

}  // namespace

class Frontend : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
  Q_PROPERTY(uint AvailableDeviceTypes READ available_device_types)
  Q_PROPERTY(uint version READ version)

 public:
  Frontend(QDBusConnection bus, bool hold_start) : _bus(std::move(bus)), _hold_start(hold_start) {}
  uint available_device_types() const { return ALL_DEVICES; }
  uint version() const { return 2; }

 public slots:
  QDBusObjectPath CreateSession(const QVariantMap& options) {
    _callers.insert(message().service());
    const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                               .arg(sender_part(), options.value(QStringLiteral("session_handle_token")).toString());
    _sessions[handle].owner = message().service();
    return respond(options, 0, {{QStringLiteral("session_handle"), handle}});
  }
  // A connection's app is fixed at its first portal call.
  bool called(const QString& sender) const { return _callers.contains(sender); }

  QDBusObjectPath SelectDevices(const QDBusObjectPath& handle, const QVariantMap& options) {
    Session* session = find(handle);
    if (!session) return fail(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Invalid session"));
    const QString token = options.value(QStringLiteral("restore_token")).toString();
    if (options.contains(QStringLiteral("restore_token")) && QUuid::fromString(token).isNull())
      return fail(QStringLiteral("org.freedesktop.portal.Error.InvalidArgument"),
                  QStringLiteral("Restore token is not a valid UUID string"));
    session->persist_mode = options.value(QStringLiteral("persist_mode")).toUInt();
    session->restore_token = token;
    return respond(options, 0, {});
  }
  QDBusObjectPath Start(const QDBusObjectPath& handle, const QString&, const QVariantMap& options) {
    Session* session = find(handle);
    if (!session) return fail(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Invalid session"));
    if (!session->restore_token.isEmpty() && _tokens.remove(session->restore_token))
      say(QStringLiteral("restored"));
    else
      say(QStringLiteral("dialog %1").arg(++_dialogs));
    if (_hold_start) return request_path(options);
    session->started = true;
    QVariantMap results{{QStringLiteral("devices"), KEYBOARD}};
    if (session->persist_mode != 0) {
      const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
      _tokens.insert(token);
      results.insert(QStringLiteral("persist_mode"), session->persist_mode);
      results.insert(QStringLiteral("restore_token"), token);
      say(QStringLiteral("token ") + token);
    }
    return respond(options, 0, results);
  }
  void NotifyKeyboardKeycode(const QDBusObjectPath& handle, const QVariantMap&, int keycode, uint state) {
    Session* session = find(handle);
    if (!session || !session->started) {
      fail(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Invalid session"));
      return;
    }
    say(QStringLiteral("key %1 %2").arg(keycode).arg(state));
  }

 private:
  struct Session {
    QString owner;
    unsigned persist_mode = 0;
    QString restore_token;
    bool started = false;
  };

  QString sender_part() const { return message().service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')); }
  // The request path the caller's handle_token names, answered once the
  // method has returned.
  QDBusObjectPath respond(const QVariantMap& options, unsigned response, const QVariantMap& results) {
    const QString path = request_path(options).path();
    QTimer::singleShot(0, this, [this, path, response, results] {
      QDBusMessage signal =
          QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
      signal << response << results;
      _bus.send(signal);
    });
    return QDBusObjectPath(path);
  }
  QDBusObjectPath request_path(const QVariantMap& options) const {
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                               .arg(sender_part(), options.value(QStringLiteral("handle_token")).toString()));
  }
  Session* find(const QDBusObjectPath& handle) {
    auto it = _sessions.find(handle.path());
    return it == _sessions.end() || it->second.owner != message().service() ? nullptr : &it->second;
  }
  QDBusObjectPath fail(const QString& name, const QString& text) {
    sendErrorReply(name, text);
    return {};
  }

  QDBusConnection _bus;
  bool _hold_start = false;
  std::map<QString, Session> _sessions;
  QSet<QString> _tokens;  // issued, not used yet
  QSet<QString> _callers;  // connections whose app is fixed
  int _dialogs = 0;
};

// The desktop files of the applications folders, as GLib's index has them.
class AppIndex : public QObject {
 public:
  explicit AppIndex(int lag_ms) : _lag_ms(lag_ms) {
    if (_lag_ms < 0) return;
    _known = _seen = listing();
    connect(&_poll, &QTimer::timeout, this, [this] {
      if (listing() == _seen) return;
      _seen = listing();
      QTimer::singleShot(_lag_ms, this, [this, seen = _seen] { _known = seen; });
    });
    _poll.start(10);
  }
  bool knows(const QString& desktop_file) const {
    if (_lag_ms < 0) return usable(QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktop_file));
    return _known.contains(desktop_file);
  }

 private:
  static QSet<QString> listing() {
    QSet<QString> files;
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation))
      for (const QString& file : QDir(folder).entryList({QStringLiteral("*.desktop")}, QDir::Files))
        if (usable(QDir(folder).filePath(file))) files.insert(file);
    return files;
  }
  // The file's Exec program is there: its first word, quoted or not.
  static bool usable(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.startsWith("Exec=")) continue;
      const QString exec = QString::fromUtf8(line.mid(5)).trimmed();
      const QString program = exec.startsWith(QLatin1Char('"')) ? exec.mid(1).section(QLatin1Char('"'), 0, 0)
                                                                 : exec.section(QLatin1Char(' '), 0, 0);
      return QDir::isAbsolutePath(program) ? QFileInfo(program).isExecutable()
                                           : !QStandardPaths::findExecutable(program).isEmpty();
    }
    return false;
  }
  int _lag_ms;
  QSet<QString> _known, _seen;
  QTimer _poll;
};

class Registry : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.host.portal.Registry")
  Q_PROPERTY(uint version READ version)

 public:
  Registry(Frontend* frontend, QDBusConnection bus, int lag_ms)
      : QDBusAbstractAdaptor(frontend), _frontend(frontend), _bus(std::move(bus)), _index(lag_ms) {}
  uint version() const { return 1; }

 public slots:
  void Register(const QString& app_id, const QVariantMap&, const QDBusMessage& message) {
    const QString sender = message.service();
    QString refused;
    if (_frontend->called(sender) || _registered.contains(sender))
      refused = QStringLiteral("Connection already associated with an application ID");
    else if (!_index.knows(app_id + QStringLiteral(".desktop")))
      refused = QStringLiteral("App info not found for '%1'").arg(app_id);
    message.setDelayedReply(true);
    if (!refused.isEmpty()) {
      say(QStringLiteral("register refused ") + refused);
      _bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                                         QStringLiteral("Could not register app ID: ") + refused));
      return;
    }
    _registered.insert(sender);
    say(QStringLiteral("registered ") + app_id);
    _bus.send(message.createReply());
  }

 private:
  Frontend* _frontend;
  QDBusConnection _bus;
  QSet<QString> _registered;
  AppIndex _index;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Frontend frontend(bus, app.arguments().contains(QStringLiteral("--hold-start")));
  const QStringList arguments = app.arguments();
  const qsizetype lag = arguments.indexOf(QStringLiteral("--app-info-lag-ms"));
  new Registry(&frontend, bus, lag >= 0 && lag + 1 < arguments.size() ? arguments[lag + 1].toInt() : -1);
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &frontend,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                              QDBusConnection::ExportAdaptors) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "remote_desktop_portal_frontend: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "remote_desktop_portal_frontend_main.moc"
