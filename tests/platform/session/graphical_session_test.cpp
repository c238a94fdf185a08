// Whether the desktop application can show its windows, from the session's
// variables and Qt's own options, before Qt would abort on a missing display.
#include "platform/graphical_session.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include "support/temp_env.h"

namespace pv {
namespace {

TEST(GraphicalSession, AnyDisplayQtCanUseIsAcceptedAndTheOthersNamed) {
  int unused = 700;
  while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused))) ++unused;
  const QString dead = QStringLiteral(":%1").arg(unused);
  struct Case {
    const char* name;
    QString display;
    QString wayland;
    QString platform;  // QT_QPA_PLATFORM
    QStringList arguments;
    const char* reason;  // nullptr: usable
  };
  const Case cases[] = {
      {"a Wayland session without XWayland", {}, "wayland-0", {}, {}, nullptr},
      {"a Wayland session whose X server is gone", dead, "wayland-0", {}, {}, nullptr},
      {"another platform answers for itself", {}, {}, "offscreen", {}, nullptr},
      {"another platform on the command line", {}, {}, {}, {"parlovance", "-platform", "wayland"}, nullptr},
      {"no session at all", {}, {}, {}, {}, "no graphical session"},
      {"an X display nobody serves", dead, {}, {}, {}, "cannot open the X display"},
      {"X asked for on a Wayland session without XWayland", {}, "wayland-0", "xcb", {}, "no graphical session"},
      {"a dead display on the command line", {}, "wayland-0", "xcb", {"parlovance", "--display", dead},
       "cannot open the X display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    const auto set_or_unset = [&env](const char* name, const QString& value) {
      if (value.isEmpty())
        env.unset(name);
      else
        env.set(name, value);
    };
    set_or_unset("DISPLAY", c.display);
    set_or_unset("WAYLAND_DISPLAY", c.wayland);
    set_or_unset("QT_QPA_PLATFORM", c.platform);
    const std::optional<QString> reason = graphical_session::unusable_reason(c.arguments);
    if (!c.reason) {
      EXPECT_FALSE(reason.has_value()) << reason.value_or(QString()).toStdString();
    } else {
      ASSERT_TRUE(reason.has_value());
      EXPECT_TRUE(reason->contains(QLatin1String(c.reason))) << reason->toStdString();
    }
  }
}

}  // namespace
}  // namespace pv
