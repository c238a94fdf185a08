#include "core/crash/monitored_operation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/common/error.h"

namespace pv::monitored_operation {
namespace {

struct Log {
  std::vector<std::string> events;
};

class RecordingReporter : public Reporter {
 public:
  explicit RecordingReporter(Log& log, bool throw_everywhere = false) : _log(log), _throw(throw_everywhere) {}
  std::unique_ptr<CallScope> begin(std::string_view name, std::string_view op, const Json& context) override {
    _log.events.push_back("begin " + std::string(name) + " " + std::string(op) + " " + context.dump());
    if (_throw) throw std::runtime_error("reporter broke");
    return std::make_unique<Scope>(_log);
  }

 private:
  struct Scope : CallScope {
    explicit Scope(Log& log) : log(log) {}
    void completed(std::int64_t) override { log.events.push_back("completed"); }
    void failed(const std::exception_ptr& error, std::int64_t) override {
      log.events.push_back(is_cancelled(error) ? "cancelled" : "failed");
      throw std::runtime_error("reporting failed too");
    }
    Log& log;
  };
  Log& _log;
  bool _throw;
};

class Cancelled : public Error, public CancelledMarker {
 public:
  Cancelled() : Error("cancelled") {}
};

class MonitoredOperationTest : public ::testing::Test {
 protected:
  void TearDown() override { set_reporter(nullptr); }
};

TEST_F(MonitoredOperationTest, WithoutReporterOnlyTheCallHappens) {
  EXPECT_EQ(run("desktop.x", "history", Json::object(), [] { return 7; }), 7);
  EXPECT_THROW(run("desktop.x", "history", Json::object(), []() -> int { throw Error("boom"); }), Error);
}

TEST_F(MonitoredOperationTest, OutcomesReachTheReporterAndErrorsPassUnchanged) {
  Log log;
  set_reporter(std::make_shared<RecordingReporter>(log));
  EXPECT_EQ(run("desktop.history_list", "history", Json{{"limit", 5}}, [] { return std::string("ok"); }), "ok");
  try {
    run("desktop.history_read", "history", Json::object(), [] { throw Error("history_item_not_found"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "history_item_not_found");  // the reporter's own failure is swallowed
  }
  EXPECT_THROW(run("desktop.history_audio_export", "history", Json::object(), [] { throw Cancelled(); }), Cancelled);
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin desktop.history_list history {\"limit\":5}", "completed",
                                                  "begin desktop.history_read history {}", "failed",
                                                  "begin desktop.history_audio_export history {}", "cancelled"}));
}

TEST_F(MonitoredOperationTest, BrokenReporterNeverBreaksTheOperation) {
  Log log;
  set_reporter(std::make_shared<RecordingReporter>(log, /*throw_everywhere=*/true));
  int calls = 0;
  run("desktop.x", "history", Json::object(), [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(is_cancelled(nullptr));
  EXPECT_FALSE(is_cancelled(std::make_exception_ptr(Error("x"))));
}

}  // namespace
}  // namespace pv::monitored_operation
