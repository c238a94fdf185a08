/*
 * Drives the translation preload coordinator with hand-fired timers and checks what it preloads,
 * reports and leaves armed. The fixture supplies the preload, blocker and report callbacks and
 * records preloads and events in plain members. A test sets a blocker or a failure, sends a
 * request, fires the armed timer and reads those members. The path runs from a request through a
 * debounce to a blocker check, then to a preload, a growing backoff or a pause. The last test uses
 * real timers instead.
 */
#include "core/translation/translation_preload.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/manual_timers.h"

namespace pv {
namespace {

struct Event {
  QString name;
  Json fields;
  std::string error;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  // Overwrites any timer_factory in the options, so no test built here waits on real time. The
  // callbacks hold this, so the coordinator must go before the fixture; each test keeps it as a
  // local.
  std::unique_ptr<TranslationPreloadCoordinator> make(TranslationPreloadCoordinator::Options options = {}) {
    options.timer_factory = timers.factory();
    return std::make_unique<TranslationPreloadCoordinator>(
        [this](const QString& reason) {
          // Recorded before the throw, so preloads also lists attempts that failed.
          preloads.append(reason);
          if (preload_failure) throw std::runtime_error(*preload_failure);
          return true;
        },
        [this] {
          // Runs ahead of the answer, which lets a test change the blocker or call back into the
          // coordinator in the middle of a check.
          if (on_check) on_check();
          if (blocker_fails) throw std::runtime_error("engine state unreadable");
          return blocker;
        },
        [this](const QString& name, const Json& fields, const std::exception* error) {
          events.push_back({name, fields, error ? error->what() : ""});
        },
        options);
  }
  std::vector<Event> named(const QString& name) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  testing::ManualTimers timers;
  QString blocker;
  bool blocker_fails = false;
  std::function<void()> on_check;
  std::optional<std::string> preload_failure;
  QStringList preloads;
  std::vector<Event> events;
};

TEST_F(CoordinatorTest, RequestsAreDebouncedIntoOnePreload) {
  auto coordinator = make();
  EXPECT_TRUE(coordinator->request("translation_settings_changed"));
  // Trimming makes this equal to the reason already pending, hence false; the request is still
  // reported, as the four events below show.
  EXPECT_FALSE(coordinator->request(" translation_settings_changed "));
  EXPECT_TRUE(coordinator->request("model_source_changed"));
  EXPECT_TRUE(coordinator->request("   "));
  ASSERT_EQ(timers.made.size(), 1u);  // later requests keep the first expiry
  EXPECT_EQ(timers.made[0]->delay, 1.5);

  const auto requested = named("requested");
  ASSERT_EQ(requested.size(), 4u);
  EXPECT_EQ(requested[0].fields, (Json{{"reason", "translation_settings_changed"}, {"coalesced", false}}));
  EXPECT_EQ(requested[1].fields["coalesced"], true);
  EXPECT_EQ(requested[2].fields["coalesced"], true);
  EXPECT_EQ(requested[3].fields["reason"], "unspecified");

  timers.fire_armed();
  // Reasons come out sorted and joined by commas, not in request order:
  // translation_settings_changed was asked for first but stands second.
  EXPECT_EQ(preloads, QStringList{"model_source_changed,translation_settings_changed,unspecified"});
  EXPECT_EQ(named("started").back().fields["started"], true);
  EXPECT_EQ(timers.armed(), nullptr);
}

TEST_F(CoordinatorTest, APersistentBlockerBacksOffThenPauses) {
  auto coordinator = make();
  blocker = "recording_active";
  coordinator->request("qwen_downloaded");
  // The delay doubles from 1 second and is capped: the fifth would be 16 but stays at 15.
  const double expected[] = {1.0, 2.0, 4.0, 8.0, 15.0};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    timers.fire_armed();
    // A copy, because the vector returned by named is gone at the end of this statement.
    const Event deferred = named("deferred").back();
    EXPECT_EQ(deferred.fields, (Json{{"blocking_reason", "recording_active"},
                                     {"attempt", attempt},
                                     {"delay_seconds", expected[attempt - 1]}}));
    ASSERT_NE(timers.armed(), nullptr);
    EXPECT_EQ(timers.armed()->delay, expected[attempt - 1]);
  }
  timers.fire_armed();
  EXPECT_EQ(named("paused").back().fields,
            (Json{{"blocking_reason", "recording_active"}, {"attempt", 6}, {"delay_seconds", 0.0}}));
  EXPECT_EQ(timers.armed(), nullptr);

  // Paused on the same blocker: an activity change does nothing.
  coordinator->activity_changed();
  EXPECT_EQ(timers.armed(), nullptr);
  // Another blocker: debounce again, and the count starts over.
  blocker = "capture_active";
  coordinator->activity_changed();
  ASSERT_NE(timers.armed(), nullptr);
  EXPECT_EQ(timers.armed()->delay, 1.5);
  timers.fire_armed();
  EXPECT_EQ(named("deferred").back().fields["attempt"], 1);
  EXPECT_TRUE(preloads.isEmpty());
}

TEST_F(CoordinatorTest, ActivityWhileBackingOffKeepsTheCountForTheSameBlocker) {
  auto coordinator = make();
  blocker = "recording_active";
  coordinator->request("a");
  for (int i = 0; i < 3; ++i) timers.fire_armed();
  EXPECT_EQ(named("deferred").back().fields["attempt"], 3);
  auto backoff = timers.armed();
  coordinator->activity_changed();
  EXPECT_TRUE(backoff->cancelled);
  EXPECT_EQ(timers.armed()->delay, 1.5);
  timers.fire_armed();
  EXPECT_EQ(named("deferred").back().fields["attempt"], 4);

  // A request while backing off leaves the armed timer alone; one while
  // paused re-arms the debounce and resets the count.
  timers.fire_armed();
  timers.fire_armed();
  ASSERT_FALSE(named("paused").empty());
  coordinator->request("b");
  EXPECT_EQ(timers.armed()->delay, 1.5);
  timers.fire_armed();
  EXPECT_EQ(named("deferred").back().fields["attempt"], 1);
}

TEST_F(CoordinatorTest, AnActivityChangeDuringTheChecksSkipsThatFiring) {
  auto coordinator = make();
  coordinator->request("a");
  auto first = timers.armed();
  int checks = 0;
  // One firing asks for the blocker twice. The hook re-enters the coordinator from inside that
  // callback, so the callback cannot run under a non-recursive lock that activity_changed also
  // takes.
  on_check = [&] {
    if (++checks == 2) coordinator->activity_changed();  // between the two checks
  };
  testing::ManualTimers::fire(first);
  EXPECT_TRUE(preloads.isEmpty());
  ASSERT_NE(timers.armed(), nullptr);
  EXPECT_EQ(timers.armed()->delay, 1.5);
  on_check = nullptr;
  timers.fire_armed();
  // The skipped firing kept its reason pending, so it is preloaded once, by the replacement timer.
  EXPECT_EQ(preloads, QStringList{"a"});
}

TEST_F(CoordinatorTest, StaleAndCancelledTimersDoNothing) {
  auto coordinator = make();
  coordinator->request("a");
  auto stale = timers.armed();
  coordinator->activity_changed();  // replaces it
  // Fires the handle despite its cancellation, as when a callback has already begun and can no
  // longer be stopped.
  testing::ManualTimers::fire(stale);
  EXPECT_TRUE(preloads.isEmpty());

  coordinator->cancel_pending("  user_changed_mind ");
  EXPECT_EQ(named("cancelled").back().fields["reason"], "  user_changed_mind ");
  EXPECT_EQ(timers.armed(), nullptr);
  coordinator->shutdown();
  // After shutdown a request is refused without a report, while cancel_pending still reports.
  EXPECT_FALSE(coordinator->request("b"));
  coordinator->cancel_pending();
  EXPECT_EQ(named("cancelled").back().fields["reason"], "unspecified");
  EXPECT_EQ(named("requested").size(), 1u);
  coordinator->activity_changed();
  EXPECT_EQ(timers.armed(), nullptr);
}

TEST_F(CoordinatorTest, FailuresAreReportedAndNothingStaysPending) {
  auto coordinator = make();
  // Longer than the 240 characters kept in the event's error field; the exception passed beside it
  // keeps all 300.
  preload_failure = std::string(300, 'e');
  coordinator->request("a");
  timers.fire_armed();
  const Event failed = named("failed").back();
  EXPECT_EQ(failed.fields["code"], "qwen_preload_failed");
  EXPECT_EQ(failed.fields["reason"], "a");
  EXPECT_EQ(failed.fields["error"].get<std::string>().size(), 240u);
  EXPECT_EQ(failed.error.size(), 300u);
  EXPECT_EQ(timers.armed(), nullptr);

  // A blocker check that throws inside the timer counts as "unknown" and
  // keeps a timer armed for the pending reason.
  preload_failure.reset();
  blocker_fails = true;
  coordinator->request("b");
  timers.fire_armed();
  EXPECT_EQ(named("deferred").back().fields["blocking_reason"], "unknown");
  ASSERT_NE(timers.armed(), nullptr);
  blocker_fails = false;
  timers.fire_armed();
  // Just b: the failed reason was dropped, not carried into this preload.
  EXPECT_EQ(preloads.back(), "b");
}

TEST_F(CoordinatorTest, SettingsAreClampedAtConstruction) {
  TranslationPreloadOptions options;
  options.debounce_seconds = -1;
  // Raised to the floor of 0.05; the maximum of 0.02 is lifted as well, so that it does not fall
  // below the retry delay.
  options.retry_seconds = 0.01;
  options.max_retry_seconds = 0.02;
  options.max_deferred_attempts = 0;
  auto coordinator = make(options);
  EXPECT_EQ(coordinator->_debounce_seconds(), 0.0);
  EXPECT_EQ(coordinator->_retry_seconds(), 0.05);
  EXPECT_EQ(coordinator->_max_retry_seconds(), 0.05);
  EXPECT_EQ(coordinator->_max_deferred_attempts(), 1);
  blocker = "heavy_task_active";
  coordinator->request("a");
  timers.fire_armed();
  // The attempt that reaches the limit pauses instead of deferring, so a limit of 1 allows no
  // retry at all.
  EXPECT_EQ(named("paused").back().fields["attempt"], 1);
  EXPECT_TRUE(named("deferred").empty());
}

TEST(CoordinatorRealTimers, PreloadsAfterTheDebounceOnItsOwnThread) {
  // Declared before the coordinator so that it outlives it: the preload callback writes to it
  // through a reference.
  std::promise<QString> done;
  TranslationPreloadCoordinator coordinator(
      [&](const QString& reason) {
        done.set_value(reason);
        return true;
      },
      [] { return QString(); }, {},
      [] {
        TranslationPreloadOptions options;
        options.debounce_seconds = 0.01;
        return options;
      }());
  coordinator.request("qwen_model_changed");
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), "qwen_model_changed");
}

}  // namespace
}  // namespace pv
