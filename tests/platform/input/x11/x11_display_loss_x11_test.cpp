// Our X connections to a server that stops answering, as an XWayland held
// still after its compositor went: cut, a call waiting on one returns and
// its loss is told; one forgotten before is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/x11_display_loss.h"
#include "support/temp_env.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace pv {
namespace {

TEST(X11DisplayLoss, CutConnectionsStopWaitingOnAServerThatNoLongerAnswers) {
  const char* server = std::getenv("PV_XVFB_PID");
  ASSERT_NE(server, nullptr) << "run through tests/support/xvfb_launch.sh";
  const pid_t pid = static_cast<pid_t>(std::atoi(server));
  Display* kept = XOpenDisplay(nullptr);
  Display* forgotten = XOpenDisplay(nullptr);
  ASSERT_TRUE(kept && forgotten);
  std::atomic<bool> kept_lost{false}, forgotten_lost{false};
  x11_display_loss::keep_running(kept, &kept_lost);
  x11_display_loss::keep_running(forgotten, &forgotten_lost);
  x11_display_loss::forget(forgotten);

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    XSync(kept, False);
    returned = true;
  });
  // Checking that it does not return while nothing cuts it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  x11_display_loss::cut_all();
  EXPECT_TRUE(testing::wait_until([&] { return returned.load(); }, 5000));
  ::kill(pid, SIGCONT);
  waiting.join();
  EXPECT_TRUE(kept_lost.load());

  XSync(forgotten, False);
  EXPECT_FALSE(forgotten_lost.load());
  XCloseDisplay(forgotten);
  x11_display_loss::forget(kept);
  XCloseDisplay(kept);
}

}  // namespace
}  // namespace pv
