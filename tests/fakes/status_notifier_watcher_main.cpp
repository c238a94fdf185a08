// Stands in for the desktop's status area on a private bus: the watcher
// (org.kde.StatusNotifierWatcher, answered as KDE's own watcher answers it:
// an item is taken when its name is on the bus and dropped when the name
// goes, a host always counts as registered) and the host, which clicks an
// item when told.
// Usage: status_notifier_watcher <bus address>
// Prints "ready" once it owns the watcher's name, "item <service><path>" for
// each item registered and "gone <service><path>" for each dropped. A line
// "activate X Y" on standard input calls org.kde.StatusNotifierItem.Activate
// (X, Y) on the last item, as a host does on a left click, and prints
// "answered" when the item has replied.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <cstdio>

#include "stand_in_output.h"

namespace {

using pv::stand_in::say;

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered_items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  explicit Watcher(QDBusConnection bus)
      : _bus(bus), _names(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
    connect(&_names, &QDBusServiceWatcher::serviceUnregistered, this, &Watcher::_drop);
  }

  QStringList registered_items() const { return _items; }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

  // Activate on the last item; false when there is none.
  bool activate(int x, int y) {
    if (_items.isEmpty()) return false;
    const QString item = _items.last();
    const int slash = item.indexOf(u'/');
    QDBusMessage call = QDBusMessage::createMethodCall(
        item.left(slash), item.mid(slash), QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    call << x << y;
    auto* pending = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* done) {
      say(done->isError() ? "failed " + done->error().message() : QStringLiteral("answered"));
      done->deleteLater();
    });
    return true;
  }

 public slots:
  // A path names an object of the caller; anything else a service whose
  // item sits at the usual path.
  void RegisterStatusNotifierItem(const QString& service_or_path) {
    const bool path_only = service_or_path.startsWith(u'/');
    const QString service = path_only ? message().service() : service_or_path;
    const QString id = service + (path_only ? service_or_path : QStringLiteral("/StatusNotifierItem"));
    if (_items.contains(id)) return;
    if (!_bus.interface()->isServiceRegistered(service).value()) return;
    _names.addWatchedService(service);
    _items << id;
    say("item " + id);
    emit StatusNotifierItemRegistered(id);
  }
  // KDE's watcher takes any host without keeping it.
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& id);
  void StatusNotifierItemUnregistered(const QString& id);
  void StatusNotifierHostRegistered();
  void StatusNotifierHostUnregistered();

 private:
  void _drop(const QString& service) {
    _names.removeWatchedService(service);
    for (auto it = _items.begin(); it != _items.end();) {
      if (!it->startsWith(service + u'/')) {
        ++it;
        continue;
      }
      const QString id = *it;
      it = _items.erase(it);
      say("gone " + id);
      emit StatusNotifierItemUnregistered(id);
    }
  }

  QDBusConnection _bus;
  QDBusServiceWatcher _names;
  QStringList _items;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: status_notifier_watcher <bus address>\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("watcher"));
  Watcher watcher(bus);
  if (!bus.isConnected() ||
      !bus.registerObject(
          QStringLiteral("/StatusNotifierWatcher"), &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "status_notifier_watcher: cannot serve on the bus\n");
    return 1;
  }
  // Nothing more to do once the input ends: the test stops the stand-in.
  pv::stand_in::StdinLines input(
      [&](const QByteArray& line) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() == 3 && words[0] == "activate" && watcher.activate(words[1].toInt(), words[2].toInt())) return;
        say("unknown " + QString::fromUtf8(line));
      },
      nullptr);
  say(QStringLiteral("ready"));
  return app.exec();
}

#include "status_notifier_watcher_main.moc"
