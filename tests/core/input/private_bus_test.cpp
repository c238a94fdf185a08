// The check that every bus test makes: a process on the bus that the test
// did not start is named, and the test's own processes are not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QTemporaryDir>

#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"

namespace pv {
namespace {

TEST(PrivateBus, NamesEveryConnectionItsTestDidNotStart) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  testing::PrivateBus bus(folder.path());
  ASSERT_TRUE(bus.start()) << bus.log().toStdString();
  // Ours: this process and a child it started.
  ASSERT_TRUE(QDBusConnection::connectToBus(bus.address(), "own").isConnected());
  ChildProcess child;
  child.start({"gdbus", "wait", "--address", bus.address(), "pv.test.never"});
  // A stranger: a process that left this test's tree, as one the machine
  // started for the bus would stand outside it.
  const pid_t stranger = ChildProcess::start_detached({"gdbus", "wait", "--address", bus.address(), "pv.test.never"});
  QStringList found;
  const bool named = testing::wait_until(
      [&] {
        found = bus.strangers();
        return !found.isEmpty();
      },
      20000);
  ::kill(stranger, SIGTERM);
  EXPECT_TRUE(named);
  ASSERT_EQ(found.size(), 1) << found.join(" | ").toStdString();
  EXPECT_THAT(found.front().toStdString(), ::testing::HasSubstr(" pid " + std::to_string(stranger) + " "));
  ASSERT_TRUE(testing::wait_until([&] { return bus.strangers().isEmpty(); }, 20000));
  child.stop(2.0);
  QDBusConnection::disconnectFromBus("own");
}

}  // namespace
}  // namespace pv
