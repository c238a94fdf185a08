// The user's clipboard after the program quits, on a real headless sway:
// the keeper (the program itself in its serving mode) offers through data
// control exactly the types and bytes it was given, and ends when another
// client copies or the compositor goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/input/clipboard_keeper.h"
#include "platform/process.h"
#include "platform/wayland_seat.h"
#include "support/keeper_processes.h"
#include "support/session_child.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::process_ended;
using testing::wait_until;

// 1x1 PNG.
const QByteArray PNG = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

SelectionContents rich() {
  return {{{QStringLiteral("text/html"), "<b>Gr\xc3\xbc\xc3\x9f</b> \xe6\x97\xa5"},
           {QStringLiteral("text/plain;charset=utf-8"), "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
           {QStringLiteral("text/plain"), "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
           {QStringLiteral("image/png"), PNG}}};
}

class ClipboardKeeperWayland : public testing::KeeperTest {
 protected:
  ClipboardKeeperWayland() : KeeperTest(QStringLiteral(PV_PARLOVANCE_EXE)) {}
  void SetUp() override {
    if (!testing::use_session_display(env)) GTEST_SKIP() << "needs tests/support/sway_launch.sh";
    KeeperTest::SetUp();
  }

  testing::ScopedEnv env;
};

TEST_F(ClipboardKeeperWayland, ServesTheExactClipboardUntilAnotherClientCopies) {
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), {}});
  ASSERT_TRUE(pid);
  const std::unique_ptr<WaylandSeat> user = WaylandSeat::connect(false);
  ASSERT_TRUE(user && user->has_data_control());
  std::optional<SelectionContents> seen;
  const auto offered = [&] {
    seen = user->read_selection();
    return seen && !seen->empty();
  };
  ASSERT_TRUE(wait_until(offered, 15000));
  EXPECT_EQ(seen->formats, rich().formats);

  ASSERT_NE(user->set_selection({{{QStringLiteral("text/plain"), "copied later"}}}), 0u);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper still runs";
}

TEST_F(ClipboardKeeperWayland, EndsWhenTheCompositorGoes) {
  // A compositor of its own, to be stopped.
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
  QFile config(runtime.filePath("sway.conf"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("xwayland disable\n");
  config.close();
  QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
  environment.removeIf([](const QString& entry) {
    return entry.startsWith("WAYLAND_DISPLAY=") || entry.startsWith("SWAYSOCK=") || entry.startsWith("DISPLAY=") ||
           entry.startsWith("XDG_RUNTIME_DIR=");
  });
  environment << "XDG_RUNTIME_DIR=" + runtime.path() << "WLR_BACKENDS=headless"
              << "WLR_LIBINPUT_NO_DEVICES=1"
              << "WLR_RENDERER=pixman";
  ChildProcess sway;
  ChildProcess::Options options;
  options.environment = environment;
  sway.start({"sway", "-c", config.fileName()}, options);
  QString socket;
  ASSERT_TRUE(wait_until(
      [&] {
        const QStringList sockets =
            QDir(runtime.path()).entryList({"wayland-*"}, QDir::System).filter(QRegularExpression("^wayland-[0-9]+$"));
        if (!sockets.isEmpty()) socket = runtime.filePath(sockets.front());
        return !socket.isEmpty() || sway.poll().has_value();
      },
      20000));
  ASSERT_FALSE(socket.isEmpty()) << sway.stderr_data().toStdString();
  env.set("WAYLAND_DISPLAY", socket);
  std::unique_ptr<WaylandSeat> user;
  ASSERT_TRUE(wait_until([&] { return (user = WaylandSeat::connect(false)) != nullptr; }, 15000));
  const auto pid = clipboard_keeper::start(Road::Wayland, Kept{rich(), {}});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto seen = user->read_selection();
        return seen && !seen->empty();
      },
      15000));
  user.reset();
  sway.stop(5.0);
  EXPECT_TRUE(wait_until([&] { return process_ended(*pid); }, 15000)) << "the keeper outlived its compositor";
}

}  // namespace
}  // namespace pv
