#include "platform/network_reachability.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QStringList>
#include <QUuid>

#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// NetworkManager's object as far as the watch reads it.
class FakeNetworkManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
  Q_PROPERTY(uint State READ state)
 public:
  explicit FakeNetworkManager(uint state) : _state(state) {}
  uint state() const { return _state; }
  void change(uint state) {
    _state = state;
    emit StateChanged(state);
  }
 signals:
  void StateChanged(uint state);

 private:
  uint _state;
};

class NetworkReachabilityTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    _bus = std::make_unique<testing::PrivateBus>(root());
    ASSERT_TRUE(_bus->start()) << _bus->log().constData();
  }
  void TearDown() override {
    for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
    _bus.reset();
    TempEnvTest::TearDown();
  }
  QDBusConnection connection() {
    const QString name = QUuid::createUuid().toString();
    _connections << name;
    return QDBusConnection::connectToBus(_bus->address(), name);
  }
  // Puts manager on the bus under NetworkManager's name, on a connection
  // of its own (closed to give the name back).
  QString serve(FakeNetworkManager& manager) {
    const QString name = QUuid::createUuid().toString();
    QDBusConnection service = QDBusConnection::connectToBus(_bus->address(), name);
    EXPECT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/NetworkManager"), &manager,
                                       QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals));
    EXPECT_TRUE(service.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
    _connections << name;
    return name;
  }
  // Every name the watch reported, in order.
  static QStringList* record(NetworkReachability& watch) {
    auto* names = new QStringList;
    QObject::connect(&watch, &NetworkReachability::reachability_changed, &watch,
                     [names](const QString& name) { names->append(name); });
    QObject::connect(&watch, &QObject::destroyed, [names] { delete names; });
    return names;
  }

 private:
  std::unique_ptr<testing::PrivateBus> _bus;
  QStringList _connections;
};

TEST_F(NetworkReachabilityTest, TheStateReadAtTheStartIsToldByQtsNames) {
  struct Case {
    uint state;
    const char* name;
  };
  const Case cases[] = {{70, "Online"},       {60, "Site"},    {50, "Local"},   {20, "Disconnected"},
                        {30, "Disconnected"}, {40, "Unknown"}, {10, "Unknown"}, {0, "Unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    FakeNetworkManager manager(c.state);
    const QString service = serve(manager);
    auto watch = NetworkReachability::watch(connection());
    ASSERT_TRUE(watch);
    QStringList* names = record(*watch);
    EXPECT_TRUE(testing::wait_until([&] { return !names->isEmpty(); }));
    EXPECT_EQ(names->join(','), QString::fromLatin1(c.name));
    // Given back before the next case asks for it.
    EXPECT_TRUE(QDBusConnection(service).unregisterService(QStringLiteral("org.freedesktop.NetworkManager")));
  }
}

TEST_F(NetworkReachabilityTest, AChangeOfStateIsToldAsItComes) {
  FakeNetworkManager manager(70);
  serve(manager);
  auto watch = NetworkReachability::watch(connection());
  ASSERT_TRUE(watch);
  QStringList* names = record(*watch);
  ASSERT_TRUE(testing::wait_until([&] { return names->size() == 1; }));
  manager.change(20);
  ASSERT_TRUE(testing::wait_until([&] { return names->size() == 2; }));
  manager.change(70);
  ASSERT_TRUE(testing::wait_until([&] { return names->size() == 3; }));
  EXPECT_EQ(names->join(','), QStringLiteral("Online,Disconnected,Online"));
}

TEST_F(NetworkReachabilityTest, WithoutNetworkManagerNothingIsToldAndWithoutABusNoWatch) {
  QDBusConnection bus = connection();
  auto watch = NetworkReachability::watch(bus);
  ASSERT_TRUE(watch);
  QStringList* names = record(*watch);
  // The bus answers one connection's calls in order: once this one is
  // answered, so is the watch's read.
  ASSERT_TRUE(bus.interface()->isServiceRegistered(QStringLiteral("org.example.None")).isValid());
  QCoreApplication::processEvents();
  EXPECT_TRUE(names->isEmpty());

  EXPECT_FALSE(NetworkReachability::watch(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"), QStringLiteral("none"))));
  QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace pv

#include "network_reachability_test.moc"
