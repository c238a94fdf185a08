// The relay against the stand-in application on a socket of the temporary
// folder, with a hand-driven clock: pauses advance it instead of sleeping.
#include "core/mcp/app_relay.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fakes/mcp_app_stand_in.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using fakes::McpAppStandIn;
using fakes::StandInAnswer;

// The hooks made by relay() write pauses, launched and waits without a lock, so it suits tests
// that call ask() from one thread; the parallel test builds its own options around a mutex. The
// hooks also hold this, so a relay must not outlive the fixture. Calling relay()->ask() twice uses
// two relays, and what the first learned about the application is lost; tests that depend on that
// memory keep the pointer.
class AppRelayTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    socket = path("app.sock");
  }

  // A relay whose pauses move the fake clock; launches are counted and may
  // bring the stand-in up.
  std::unique_ptr<AppRelay> relay(std::function<void()> on_launch = {}, bool start_again_once_answered = true) {
    AppRelayOptions options;
    options.start_again_once_answered = start_again_once_answered;
    options.clock = &clock;
    // Records the requested length and moves the clock by the same amount, so a deadline measured
    // on this clock can pass without real waiting.
    options.sleep = [this](double seconds) {
      pauses.push_back(seconds);
      clock.advance(seconds);
    };
    // on_launch is captured by value because the launcher runs after relay() has returned. The
    // check is needed because calling an empty std::function throws.
    options.launcher = [this, on_launch](const QStringList& command) {
      launched.push_back(command);
      if (on_launch) on_launch();
    };
    // The third argument counts calls that had to wait, not pauses: a call that pauses three times
    // still leaves waits at 1.
    return std::make_unique<AppRelay>(
        socket, QStringList{"/opt/parlovance/parlovance"}, [this] { ++waits; }, options);
  }

  QString socket;
  testing::FakeClock clock;
  std::vector<double> pauses;
  std::vector<QStringList> launched;
  int waits = 0;
};

TEST_F(AppRelayTest, ARunningApplicationAnswersAtOnce) {
  McpAppStandIn app(socket, {StandInAnswer::data(Json{{"dictations", Json::array()}})});
  app.listen();
  EXPECT_EQ(relay()->ask("search_dictations", Json{{"query", "café"}, {"limit", 20}}),
            (Json{{"dictations", Json::array()}}));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(pauses.empty());
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0], (Json{{"mcp", "search_dictations"}, {"arguments", {{"query", "café"}, {"limit", 20}}}}));

  // A call without arguments still sends an empty object under "arguments", not null and not a
  // missing key.
  relay()->ask("dictate");
  EXPECT_EQ(app.requests()[1], (Json{{"mcp", "dictate"}, {"arguments", Json::object()}}));
}

TEST_F(AppRelayTest, NothingListeningStartsTheApplicationOnceAndWaitsForIt) {
  McpAppStandIn app(socket,
                    {StandInAnswer::retry(), StandInAnswer::retry(), StandInAnswer::data({{"state", "listening"}})});
  auto r = relay([&] { app.listen(); });
  EXPECT_EQ(r->ask("dictate"), (Json{{"state", "listening"}}));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], QStringList{"/opt/parlovance/parlovance"});
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(pauses, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(app.requests().size(), 3u);
}

// A reply of any kind shows that the application exists, so "retry" leads to a pause and another
// request, never to a launch. Two such replies give two pauses within one announced wait.
TEST_F(AppRelayTest, AStartingApplicationIsPolledWithoutStartingAnother) {
  // ok true beside retry true still means "starting".
  McpAppStandIn app(socket, {StandInAnswer::retry(), StandInAnswer::raw("{\"ok\": true, \"retry\": true}\n"),
                             StandInAnswer::data({{"n", 1}})});
  app.listen();
  EXPECT_EQ(relay()->ask("list_meetings"), (Json{{"n", 1}}));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(pauses.size(), 2u);
}

// The launcher reports success but nothing ever listens. The relay pauses 90 times, one second
// each on the fake clock, and gives up at 90.0 seconds without launching a second time.
TEST_F(AppRelayTest, AnApplicationThatNeverAnswersFailsAfterTheDeadline) {
  AppRelayOptions options;
  options.clock = &clock;
  int attempts_paused = 0;
  options.sleep = [&](double seconds) {
    ++attempts_paused;
    clock.advance(seconds);
  };
  options.launcher = [&](const QStringList&) { launched.push_back({}); };
  AppRelay relay(socket, {"/usr/bin/parlovance"}, {}, options);
  const double start = clock.monotonic_seconds();
  try {
    relay.ask("dictate");
    FAIL() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), APP_START_TIMEOUT_MESSAGE);
  }
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_EQ(attempts_paused, 90);
  EXPECT_EQ(clock.monotonic_seconds() - start, 90.0);
}

// Nothing was started, so the call does not wait out the start-up deadline.
TEST_F(AppRelayTest, AStartThatCannotBeginIsToldAtOnceWithThePathItTried) {
  AppRelayOptions options;
  options.clock = &clock;
  options.sleep = [&](double seconds) { clock.advance(seconds); };
  options.launcher = [&](const QStringList&) {
    launched.push_back({});
    // The system's description of ENOENT is what appears in parentheses in the expected message;
    // the "cannot start" wording of this exception does not.
    throw std::system_error(ENOENT, std::generic_category(), "cannot start /missing/parlovance (spawn)");
  };
  AppRelay relay(socket, {"/missing/parlovance"}, {}, options);
  const double start = clock.monotonic_seconds();
  try {
    relay.ask("dictate");
    FAIL() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "app_launch_failed");
    EXPECT_EQ(e.message(),
              "Parlovance could not be started from /missing/parlovance (No such file or directory). "
              "Start Parlovance from its menu entry, then try again.");
  }
  EXPECT_EQ(launched.size(), 1u);
  // Pauses are what moves this clock, so a difference of zero shows that the call failed before
  // its first pause.
  EXPECT_EQ(clock.monotonic_seconds() - start, 0.0);
}

// A single pause jumps 200 seconds, well past the 90-second limit. The relay must still make the
// request that follows the pause and take its answer, rather than give up as soon as the clock has
// run out.
TEST_F(AppRelayTest, AnAnswerAfterTheDeadlineIsStillTaken) {
  McpAppStandIn app(socket, {StandInAnswer::retry(), StandInAnswer::data({{"late", true}})});
  app.listen();
  AppRelayOptions options;
  options.clock = &clock;
  options.sleep = [&](double) { clock.advance(200); };
  AppRelay relay(socket, {}, {}, options);
  EXPECT_EQ(relay.ask("dictate"), (Json{{"late", true}}));
}

TEST_F(AppRelayTest, RepliesAreReadKeyByKey) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    std::optional<Json> data;  // nullopt: AppError with the text
    const char* error = "";
  };
  // Absent, null and empty data all become an empty object, so callers never receive null. A reply
  // that is not ok without usable text, or a connection closed without a byte, gets the general
  // failure message. The end of the stream ends a reply as well as a newline does, and a reply
  // arriving in pieces is joined before it is parsed.
  const Case cases[] = {
      {"data missing", StandInAnswer::raw("{\"ok\": true}\n"), Json::object()},
      {"data null", StandInAnswer::data(nullptr), Json::object()},
      {"data empty", StandInAnswer::data(Json::object()), Json::object()},
      {"reply in pieces", StandInAnswer::pieces("{\"ok\": true, \"data\": {\"text\": \"caf\\u00e9 ok\"}}\n"),
       Json{{"text", "café ok"}}},
      {"refusal", StandInAnswer::error("No meeting has this id."), std::nullopt, "No meeting has this id."},
      {"refusal without text", StandInAnswer::raw("{\"ok\": false}\n"), std::nullopt, APP_REQUEST_FAILED_MESSAGE},
      {"empty refusal text", StandInAnswer::error(""), std::nullopt, APP_REQUEST_FAILED_MESSAGE},
      {"empty object", StandInAnswer::raw("{}\n"), std::nullopt, APP_REQUEST_FAILED_MESSAGE},
      {"closed without a byte", StandInAnswer::close(), std::nullopt, APP_REQUEST_FAILED_MESSAGE},
      {"reply without newline", StandInAnswer::raw("{\"ok\": true, \"data\": {\"a\": 1}}"), Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that it is gone before the next case listens on the same socket
    // path.
    McpAppStandIn app(socket, {c.answer});
    app.listen();
    if (c.data) {
      EXPECT_EQ(relay()->ask("x"), *c.data);
    } else {
      try {
        relay()->ask("x");
        ADD_FAILURE() << "no failure";
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
    EXPECT_TRUE(launched.empty());
  }
}

// These replies are not one readable JSON object: a blank line, cut-off JSON, an array, two values
// on one line, and a byte that is not valid UTF-8. They raise RelayExchangeError, whereas a
// well-formed "{}" counts as a refusal and raises AppError.
TEST_F(AppRelayTest, UnreadableRepliesReachTheCallerAsTheirOwnFailure) {
  const QByteArray replies[] = {"\n", "{\"ok\": tru\n", "[1, 2]\n", "{\"ok\": true} {}\n", "{\"ok\": \"\xff\"}\n"};
  for (const QByteArray& reply : replies) {
    SCOPED_TRACE(reply.toStdString());
    McpAppStandIn app(socket, {StandInAnswer::raw(reply)});
    app.listen();
    EXPECT_THROW(relay()->ask("x"), RelayExchangeError);
  }
}

TEST_F(AppRelayTest, CancelEndsAStalledExchangeAndAWaitingCall) {
  McpAppStandIn app(socket, {StandInAnswer::stall()});
  app.listen();
  // Built without options, so this relay and the one below run on the real clock and real pauses;
  // cancel() has to interrupt actual blocking.
  AppRelay stalled(socket, {});
  auto first = std::async(std::launch::async, [&] { return stalled.ask("x"); });
  // Waits until the request has arrived, so that cancel() hits the relay while it is reading a
  // reply that does not come.
  ASSERT_TRUE(testing::wait_until([&] { return app.requests().size() == 1; }, 10000));

  // Nothing listening elsewhere: the real pause is cut short too.
  AppRelay waiting(path("absent.sock"), {});
  auto second = std::async(std::launch::async, [&] { return waiting.ask("x"); });
  // Nothing waits for the second call to begin, so its cancel() may come before, during or after
  // its first connection attempt. RelayCancelledError is expected in each case.
  stalled.cancel();
  waiting.cancel();
  EXPECT_THROW(first.get(), RelayCancelledError);
  EXPECT_THROW(second.get(), RelayCancelledError);
}

// Calls that find the application absent together start it once and wait
// for that start; once it has answered, a later absence starts it again.
TEST_F(AppRelayTest, ParallelCallsStartTheApplicationOnce) {
  constexpr int CALLS = 6;
  McpAppStandIn first(socket, {StandInAnswer::data({{"up", 1}})});
  McpAppStandIn second(socket, {StandInAnswer::data({{"up", 2}})});
  std::mutex lock;  // guards paused and up
  std::condition_variable changed;
  int paused = 0;
  bool up = false;
  AppRelayOptions options;
  options.clock = &clock;
  // The application comes up only once every call has missed it.
  options.sleep = [&](double seconds) {
    std::unique_lock guard(lock);
    // A call pauses after missing the socket, and earlier callers stay blocked below until up is
    // set. No call can therefore be counted twice, and the sixth count means that six different
    // calls have missed the application.
    if (++paused == CALLS) {
      first.listen();
      up = true;
      changed.notify_all();
    }
    // Waiting releases the mutex so the other calls can enter the hook. The time limit keeps a
    // lost call from hanging the test. The lock is held again afterwards, so the clock is advanced
    // by one thread at a time.
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return up; });
    clock.advance(seconds);
  };
  // Atomic because the launcher may run on any of the calling threads.
  std::atomic<int> launches{0};
  options.launcher = [&](const QStringList&) {
    if (++launches == 2) second.listen();
  };
  AppRelay relay(socket, {"/opt/parlovance/parlovance"}, {}, options);
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < CALLS; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return relay.ask("list_meetings"); }));
  for (auto& call : calls) EXPECT_EQ(call.get(), (Json{{"up", 1}}));
  EXPECT_EQ(launches.load(), 1);

  first.stop();
  QFile::remove(socket);
  // The sleep hook does not block this time: up is still true and the pause count is already past
  // CALLS.
  EXPECT_EQ(relay.ask("list_meetings"), (Json{{"up", 2}}));
  EXPECT_EQ(launches.load(), 2);
}

// No launcher is set, so the relay starts a real program: the first entry of the command is the
// executable, the rest are its arguments.
TEST_F(AppRelayTest, TheDetachedStartRunsTheLaunchCommandOnce) {
  const QString record = path("launches.txt");
  AppRelayOptions options;
  options.clock = &clock;
  // Waits for the started program to listen, without a fixed sleep.
  options.sleep = [&](double seconds) {
    testing::wait_until([&] { return QFileInfo::exists(socket); }, 5000);
    clock.advance(seconds);
  };
  AppRelay relay(socket, {PV_FAKES_DIR "/mcp_app_stand_in", socket, record, "1"}, {}, options);
  EXPECT_EQ(relay.ask("dictate"), (Json{{"answered", 1}}));
  QFile file(record);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Comparing the whole file shows a single start; a second one would have added to the record.
  EXPECT_EQ(file.readAll(), "launched\n");
}

// A start that ends without serving fails the call at once instead of at
// the start-up deadline; the end with no display has its own message.
// The user quit the application while a command waited on it: the command
// is told so, and neither it nor a later call starts the application again.
TEST_F(AppRelayTest, AnApplicationThatQuitsOrGoesAfterAnsweringIsNotStartedAgain) {
  const auto expect_error = [](AppRelay& r, const std::string& code) {
    try {
      r.ask("get_transcription", Json{{"job_id", "j"}});
      ADD_FAILURE() << "the call succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), code);
    }
  };
  {
    SCOPED_TRACE("said it quits");
    // The first answer matters: the relay treats an application that has answered it differently
    // from one it has never reached, which is why the same relay is kept for the later calls.
    McpAppStandIn app(socket, {StandInAnswer::data({{"status", "running"}}),
                               StandInAnswer::raw("{\"ok\": false, \"quitting\": true, \"error\": \"bye\"}\n")});
    app.listen();
    auto r = relay();
    EXPECT_EQ(r->ask("get_transcription", Json{{"job_id", "j"}}), (Json{{"status", "running"}}));
    expect_error(*r, "app_quit");
    app.stop();
    // The socket is gone now, but the relay remembers the announced quit and reports app_quit
    // again instead of launching.
    expect_error(*r, "app_quit");
  }
  {
    SCOPED_TRACE("went without a word, from a command that waits on its work");
    McpAppStandIn app(socket, {StandInAnswer::data({{"status", "running"}})});
    app.listen();
    // With the flag off, an application that vanishes after answering gives app_gone. In the
    // parallel test the same absence leads to a new launch.
    auto r = relay({}, /*start_again_once_answered=*/false);
    r->ask("get_transcription", Json{{"job_id", "j"}});
    app.stop();
    expect_error(*r, "app_gone");
  }
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(pauses.empty());
}

// Real processes on the real clock: exit status 69 is told as a missing display, another status
// such as 3 as a failed start, and a program that cannot be run as a failed launch. "none" is just
// a label, since that case brings its own command.
TEST_F(AppRelayTest, AStartThatEndsFailsTheCallAtOnce) {
  const struct {
    const char* exit_code;
    std::string error;
    QStringList command;
  } cases[] = {{"69", "app_no_display", {}},
               {"3", "app_start_failed", {}},
               {"none", "app_launch_failed", {"/nonexistent/parlovance", "dictate"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    const QStringList command =
        c.command.isEmpty() ? QStringList{"/bin/sh", "-c", QStringLiteral("exit %1").arg(c.exit_code)} : c.command;
    AppRelay relay(socket, command);
    const auto begun = std::chrono::steady_clock::now();
    try {
      relay.ask("dictate");
      ADD_FAILURE() << "the call succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.error);
      // A start that could not begin names the path it tried.
      if (!c.command.isEmpty()) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("/nonexistent/parlovance"));
      }
    }
    // Ten real seconds is far below the 90-second start-up limit, so passing means that the end of
    // the process was noticed, not that the deadline ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace pv
