// The focus worker's X connection on a real X server: let go once the
// dictations have settled, and opened again by the next question.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>

#include "core/input/focused_input.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// The process's open sockets: each X connection is one.
int open_sockets() {
  int count = 0;
  for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot)) {
    char target[64] = {};
    const QByteArray path = QByteArrayLiteral("/proc/self/fd/") + fd.toLatin1();
    if (::readlink(path.constData(), target, sizeof target - 1) > 0 && QByteArray(target).startsWith("socket:"))
      ++count;
  }
  return count;
}

TEST(FocusedInputConnectionX11, TheWorkersConnectionIsLetGoAndOpenedAgainByTheNextQuestion) {
  // Another process's window: the worker asks the server for its class.
  const auto ask = [] { focused_input::application_keys_of(0x400001, 1); };
  ask();
  const int asking = open_sockets();
  focused_input::release_focused_input_connection();
  EXPECT_TRUE(testing::wait_until([&] { return open_sockets() == asking - 1; }, 5000));
  ask();
  EXPECT_EQ(open_sockets(), asking);
  focused_input::stop_focused_input();
}

}  // namespace
}  // namespace pv
