/*
 * Checks how a desktop's answer about its colour scheme becomes a ColorScheme value and then a
 * theme choice. The fixture starts a bus for each test, and a test launches a child process on it
 * with the answer to give. Probes reach that process through connections opened to the same
 * address. The installed probe and the applied theme outlive a test, so teardown puts both back.
 */
#include "ui/foundations/color_scheme_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include "platform/process.h"
#include "support/private_bus.h"
#include "support/temp_env.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

// A private session bus with the portal stand-in answering as told.
class ColorSchemeProbeTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // A bus that activates nothing: with the real xdg-desktop-portal
    // installed, the standard session bus would start it in place of the
    // stand-in.
    _bus = std::make_unique<testing::PrivateBus>(root());
    ASSERT_TRUE(_bus->start()) << _bus->log().constData();
    address = _bus->address();
  }
  void TearDown() override {
    // An empty address means the bus never started; TearDown still runs after a fatal failure in
    // SetUp.
    if (_bus && !address.isEmpty()) {
      EXPECT_THAT(_bus->strangers(), ::testing::IsEmpty());
    }
    if (_portal) _portal->stop(2.0);
    for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
    _bus.reset();
    set_color_scheme_probe(nullptr);
    theme::apply_ui_theme("light");
    TempEnvTest::TearDown();
  }
  // Calling it again replaces the running portal, so one test can step through several answers on
  // one bus.
  void start_portal(const QString& answer) {
    if (_portal) _portal->stop(2.0);
    _portal = std::make_unique<ChildProcess>();
    _portal->start({PV_FAKES_DIR "/color_scheme_portal", address, answer});
    // The wait also ends when the child exits, so an early crash fails at once with its stderr
    // instead of using up the time-out.
    ASSERT_TRUE(testing::wait_until([this] { return _portal->stdout_data().contains("ready") || _portal->poll(); }))
        << _portal->stderr_data().constData();
    ASSERT_FALSE(_portal->poll().has_value()) << _portal->stderr_data().constData();
  }
  QDBusConnection connection() {
    // Qt hands back the existing connection for a name already in use, so a fresh name gives each
    // probe its own.
    const QString name = QUuid::createUuid().toString();
    _connections << name;
    return QDBusConnection::connectToBus(address, name);
  }
  QString address;

 private:
  std::unique_ptr<testing::PrivateBus> _bus;
  std::unique_ptr<ChildProcess> _portal;
  QStringList _connections;
};

TEST_F(ColorSchemeProbeTest, PortalAnswersMapToTheScheme) {
  struct Case {
    const char* answer;
    ColorScheme scheme;
  };
  const Case cases[] = {
      {"1", ColorScheme::Dark},        {"2", ColorScheme::Light},     {"0", ColorScheme::Unknown},
      {"7", ColorScheme::Unknown},     {"flat:1", ColorScheme::Dark}, {"text", ColorScheme::Unknown},
      {"error", ColorScheme::Unknown},
  };
  for (const Case& c : cases) {
    start_portal(c.answer);
    PortalColorSchemeProbe probe(connection());
    EXPECT_EQ(probe.color_scheme(), c.scheme) << c.answer;
  }
}

TEST_F(ColorSchemeProbeTest, NoAnswerNoPortalAndNoBusAreUnknownWithinTheTimeOut) {
  start_portal("silent");
  PortalColorSchemeProbe silent(connection());
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(silent.color_scheme(), ColorScheme::Unknown);
  // The lower bound shows that the probe really waited for the silent portal and did not fail
  // straight away.
  EXPECT_GE(timer.elapsed(), 200);
  EXPECT_LT(timer.elapsed(), 5000);

  const QString name = QUuid::createUuid().toString();
  PortalColorSchemeProbe no_bus(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name));
  EXPECT_EQ(no_bus.color_scheme(), ColorScheme::Unknown);
  // This name is not in _connections, so TearDown would not release it.
  QDBusConnection::disconnectFromBus(name);
}

TEST_F(ColorSchemeProbeTest, SystemPreferenceFollowsThePortal) {
  PortalColorSchemeProbe empty_bus(connection());
  EXPECT_EQ(empty_bus.color_scheme(), ColorScheme::Unknown) << "no portal on the bus";
  start_portal("1");
  set_color_scheme_probe(std::make_shared<PortalColorSchemeProbe>(connection()));
  EXPECT_TRUE(theme::apply_ui_theme("system"));
  // The installed probe stays the same while the answer goes from 1 to 2, so a probe that kept its
  // first result would fail here.
  start_portal("2");
  EXPECT_FALSE(theme::apply_ui_theme("system"));
}

}  // namespace
}  // namespace pv
