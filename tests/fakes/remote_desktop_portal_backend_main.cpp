// Stand-in desktop backend of the portal's RemoteDesktop interface, for the
// real xdg-desktop-portal frontend: owns
// org.freedesktop.impl.portal.desktop.pvremote and forwards the key codes a
// started session is given into the compositor through a virtual keyboard
// of its own, as mutter injects them. Each Start stands for the desktop's
// consent dialog, answered as told: "--refuse" refuses it and then closes
// the session, as GNOME does; otherwise it is granted ("--no-keyboard": for
// the pointer alone). It offers keyboard, pointer and touchscreen, as GNOME
// and KDE do. org.parlovance.test.Drive.CloseSessions closes every session as
// the desktop would. Prints "ready", "select types=<mask>",
// "dialog <n> granted|refused", "key <code> <state>" and "closed <n>".
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "platform/portal_remote_desktop.h"
#include "platform/wayland_seat.h"
#include "stand_in_output.h"

namespace {

using pv::stand_in::say;
constexpr unsigned KEYBOARD = pv::PortalRemoteDesktop::DEVICE_KEYBOARD;
constexpr unsigned POINTER = 2;
constexpr unsigned ALL_DEVICES = 7;

}  // namespace

// One session object, where the frontend calls Close and hears Closed.
class Session : public QObject {
  Q_OBJECT

 public:
  bool started = false;
};

class SessionAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Session")
  Q_PROPERTY(uint version READ version)

 public:
  explicit SessionAdaptor(Session* session) : QDBusAbstractAdaptor(session) {}
  uint version() const { return 1; }
  std::function<void()> on_close;

 public slots:
  void Close() {
    if (on_close) on_close();
  }
};

class Backend : public QObject {
  Q_OBJECT

 public:
  Backend(QDBusConnection bus, bool refuse, bool keyboard)
      : _bus(std::move(bus)), _refuse(refuse), _keyboard(keyboard) {}

  uint create(const QString& path) {
    auto session = std::make_unique<Session>();
    auto* adaptor = new SessionAdaptor(session.get());
    // Not at once: QtDBus still answers this call through the object.
    adaptor->on_close = [this, path] {
      QMetaObject::invokeMethod(this, [this, path] { forget(path); }, Qt::QueuedConnection);
    };
    if (!_bus.registerObject(path, session.get())) return 2;
    _sessions[path] = {std::move(session), adaptor};
    return 0;
  }
  uint start(const QString& path, QVariantMap& results) {
    auto it = _sessions.find(path);
    if (it == _sessions.end()) return 2;
    ++_dialogs;
    say(QStringLiteral("dialog %1 %2").arg(_dialogs).arg(_refuse ? "refused" : "granted"));
    if (_refuse) {
      // The answer goes out first, then the session closes.
      QMetaObject::invokeMethod(this, [this, path] { close(path); }, Qt::QueuedConnection);
      return 1;
    }
    it->second.session->started = true;
    results.insert(QStringLiteral("devices"), _keyboard ? KEYBOARD : POINTER);
    return 0;
  }
  bool started(const QString& path) const {
    auto it = _sessions.find(path);
    return it != _sessions.end() && it->second.session->started;
  }
  void forget(const QString& path) {
    _bus.unregisterObject(path);
    _sessions.erase(path);
  }
  void close_all() {
    say(QStringLiteral("closed %1").arg(_sessions.size()));
    while (!_sessions.empty()) close(_sessions.begin()->first);
  }
  void close(const QString& path) {
    if (!_sessions.count(path)) return;
    _bus.send(QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.impl.portal.Session"),
                                         QStringLiteral("Closed")));
    forget(path);
  }

 private:
  struct Entry {
    std::unique_ptr<Session> session;
    SessionAdaptor* adaptor = nullptr;
  };
  QDBusConnection _bus;
  bool _refuse;
  bool _keyboard;
  int _dialogs = 0;
  std::map<QString, Entry> _sessions;
};

class RemoteDesktopAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.RemoteDesktop")
  Q_PROPERTY(uint AvailableDeviceTypes READ available_device_types)
  Q_PROPERTY(uint version READ version)

 public:
  RemoteDesktopAdaptor(QObject* owner, Backend* backend, pv::WaylandSeat* seat)
      : QDBusAbstractAdaptor(owner), _backend(backend), _seat(seat) {}
  uint available_device_types() const { return ALL_DEVICES; }
  uint version() const { return 1; }

 public slots:
  uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QVariantMap&,
                     QVariantMap&) {
    return _backend->create(session.path());
  }
  uint SelectDevices(const QDBusObjectPath&, const QDBusObjectPath&, const QString&, const QVariantMap& options,
                     QVariantMap&) {
    say(QStringLiteral("select types=%1").arg(options.value(QStringLiteral("types")).toUInt()));
    return 0;
  }
  uint Start(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QString&,
             const QVariantMap&, QVariantMap& results) {
    return _backend->start(session.path(), results);
  }
  void NotifyKeyboardKeycode(const QDBusObjectPath& session, const QVariantMap&, int keycode, uint state) {
    if (!_backend->started(session.path())) return;
    say(QStringLiteral("key %1 %2").arg(keycode).arg(state));
    if (_seat) _seat->send_key(static_cast<unsigned>(keycode), state != 0);
  }

 private:
  Backend* _backend;
  pv::WaylandSeat* _seat;
};

class DriveAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.parlovance.test.Drive")

 public:
  DriveAdaptor(QObject* owner, Backend* backend) : QDBusAbstractAdaptor(owner), _backend(backend) {}

 public slots:
  void CloseSessions() { _backend->close_all(); }

 private:
  Backend* _backend;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool refuse = app.arguments().contains(QStringLiteral("--refuse"));
  std::unique_ptr<pv::WaylandSeat> seat = pv::WaylandSeat::connect();
  if (!seat || !seat->has_virtual_keyboard()) {
    std::fprintf(stderr, "remote_desktop_portal_backend: no virtual keyboard from the compositor\n");
    return 1;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  Backend backend(bus, refuse, !app.arguments().contains(QStringLiteral("--no-keyboard")));
  QObject root;
  new RemoteDesktopAdaptor(&root, &backend, seat.get());
  new DriveAdaptor(&root, &backend);
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &root) ||
      !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.pvremote"))) {
    std::fprintf(stderr, "remote_desktop_portal_backend: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "remote_desktop_portal_backend_main.moc"
