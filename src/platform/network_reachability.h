#pragma once
// The network's reachability as NetworkManager tells it on the system bus:
// its state property, read without waiting, and its StateChanged signal.
// This stands in for Qt Network's reachability plugin, which would bring
// Qt Network and its libraries into the process for one number.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>

namespace pv {

class NetworkReachability : public QObject {
  Q_OBJECT
 public:
  // A watch on bus (the system bus), or null when it is not connected. The
  // first reachability_changed carries the state once it is read.
  static std::unique_ptr<NetworkReachability> watch(QDBusConnection bus = QDBusConnection::systemBus());

  // "Online", "Site", "Local", "Disconnected" or "Unknown", as Qt names its
  // reachability values.
  static QString name_of_state(quint32 state);

 signals:
  void reachability_changed(const QString& name);

 private:
  NetworkReachability() = default;
  void _apply(quint32 state);

 private slots:
  void _on_state_changed(quint32 state);
};

}  // namespace pv
