/*
 * Drives the update controller through its whole cycle with fakes: check, offer, prefetch,
 * confirming check, install, quit, plus the mandatory lock and the retry schedule. In the main
 * fixture no thread runs: workers are kept as callbacks, the test runs them itself, and their
 * queued messages go back to the controller's apply methods, as a UI loop would do it. Time is a
 * plain number that the tests advance by hand. The last two tests use real threads and a local
 * HTTPS server instead, to show that a stalled download ends on shutdown and that nothing is
 * reported afterwards.
 */
#include "core/updates/update_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <deque>

#include "core/net/backend_errors.h"
#include "core/net/connectivity.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

namespace su = silent_updater;

// Digests must be 64 hex digits to survive normalization, and a repeated 'a' or 'b' meets that.
// Two different ones let a test tell an old offer from a newer one.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');
// Has to be https without user info or control characters, because normalization turns other URLs
// into an empty string and the offer could then not be installed.
const char* URL_A = "https://downloads.example.com/a";

// Answers a check with whatever the test has set. It has no lock: the fixture runs workers on the
// test thread, and the shutdown tests never start a check.
class FakeAuth : public UpdateAuth {
 public:
  std::optional<Json> check_for_updates(const QString& current_version) override {
    // Recorded before the error is thrown, so a failing check leaves its version here too.
    versions.push_back(current_version);
    if (error) std::rethrow_exception(error);
    return answer;
  }
  AppSettings settings() const override { return record; }
  // Applies the change to the record in memory at once. Saving is counted separately, so a test
  // can tell a changed setting from a saved one.
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(record); }
  bool save_settings() override {
    ++saves;
    return true;
  }

  // An empty optional stands for a check that returned nothing without throwing, which the
  // controller treats as a failure of its own kind.
  std::optional<Json> answer;
  std::exception_ptr error;
  std::vector<QString> versions;
  AppSettings record;
  int saves = 0;
};

// Holds worker messages until a test takes them. The mutex matters in the shutdown tests, where
// real worker threads put messages while the test thread reads.
class RecordingQueue : public UiTaskQueue {
 public:
  void put(const QString& kind, UiTask task) override {
    std::lock_guard lock(mutex);
    items.emplace_back(kind, std::move(task));
  }
  std::deque<std::pair<QString, UiTask>> take() {
    std::lock_guard lock(mutex);
    // Swaps in an empty deque under the lock, so the caller can walk the result unlocked while new
    // messages gather in the fresh one.
    return std::exchange(items, {});
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }
  std::mutex mutex;
  std::deque<std::pair<QString, UiTask>> items;
};

// Appends each call to a list instead of keeping the latest value, so tests can check order and
// repetition, such as prefetching going true and then false, as well as the final state through
// back().
class FakeWindow : public UpdateWindow {
 public:
  void set_update_state(const Json& info) override { states.push_back(info); }
  void set_update_ready(bool value) override { ready.push_back(value); }
  void set_update_prefetching(bool value) override { prefetching.push_back(value); }
  void set_update_installing(bool value) override { installing.push_back(value); }
  void set_update_progress(int value) override { progress.push_back(value); }
  void set_update_install_error(const QString& reason) override { errors.push_back(reason); }
  void set_update_site_fallback(bool value) override { fallback.push_back(value); }

  std::vector<Json> states;
  std::vector<bool> ready, prefetching, installing, fallback;
  std::vector<int> progress;
  std::vector<QString> errors;
};

// Takes base by value, so the caller's object stays as it was. The merge is shallow: a key in
// extra replaces the whole value in base, and new keys are added.
Json merged(Json base, const Json& extra) {
  for (const auto& [key, value] : extra.items()) base[key] = value;
  return base;
}

// The smallest good answer: the source is "online" and there is no update. Passing a different
// source through extra turns it into a cached answer.
Json online(const Json& extra = Json::object()) {
  return merged(Json{{"source", "online"}, {"has_update", false}, {"is_mandatory", false}}, extra);
}

// Builds on online(), so it counts as a good check. Tests that need a cached offer override source
// with merged().
Json offer(const std::string& sha = SHA_A, bool mandatory = false) {
  return online(Json{{"has_update", true},
                     {"is_mandatory", mandatory},
                     {"version", "2.0.0"},
                     {"url", URL_A},
                     {"installer_sha256", sha}});
}

// Owns the fakes and one controller wired to them. Tests act on the controller, then call
// run_workers_and_drain() to let the started work happen.
class UpdateControllerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Off by default, so an offer alone starts no prefetch and tests decide when the download
    // begins. Tests of automatic fetching switch it on themselves.
    auth.record.auto_update_enabled = false;
    make();
  }

  // Replaces the controller but keeps the fakes and counters. A test that calls it in a loop
  // starts with fresh controller state, while lists such as prefetch_calls and started go on
  // growing unless it clears them.
  void make(bool with_download_page = true) {
    // The old controller goes before the new one is built, so two never share the queue and fakes.
    controller.reset();
    UpdateController::Options options;
    // Runs the callback at once rather than after the delay, so its effect is visible as soon as
    // the controller call returns. The delay is kept for checking.
    options.defer = [this](int delay, UpdateController::Callback callback) {
      deferred_delays.push_back(delay);
      callback();
    };
    options.monotonic_clock = [this] { return now; };
    options.is_development_instance = [this] { return development; };
    // Starts nothing: the body waits in bodies until a test runs it. This lets a test look at the
    // state in between, with a worker in flight, and choose the order in which workers finish.
    options.thread_starter = [this](const QString& name, UpdateController::Callback body) {
      started.push_back(name);
      bodies.push_back(std::move(body));
    };
    // Progress is reported before the error is thrown, so a failing prefetch reports it too. The
    // value 150 lies outside 0 to 100 on purpose: the window must get 100.
    options.installer_prefetcher = [this](const QString& url, const QString& sha, const ProgressCallback& progress,
                                          double deadline, std::shared_ptr<HttpSession>) {
      prefetch_calls.push_back({url, sha});
      prefetch_deadline = deadline;
      if (progress) progress(150);
      if (prefetch_error) std::rethrow_exception(prefetch_error);
    };
    // Mirrors the prefetcher at the low end: -5 must reach the window as 0. The pid in the result
    // is looked for later in the trace of the started install.
    options.silent_update_installer = [this](const QString& url, const QString& sha, const QString& ui_lang,
                                             const QString& model_id, const ProgressCallback& progress,
                                             std::shared_ptr<HttpSession>) -> Json {
      install_calls.push_back({url, sha, ui_lang, model_id});
      if (progress) progress(-5);
      if (install_error) std::rethrow_exception(install_error);
      return Json{{"installer_path", "/tmp/x"}, {"pid", 4242}};
    };
    if (with_download_page) options.open_download_page = [this] { ++pages_opened; };
    controller = std::make_unique<UpdateController>(
        auth, QStringLiteral("  1.2.3 \n"), queue, connectivity,
        [this]() -> UpdateWindow* { return has_window ? &window : nullptr; }, [this] { ++setups_shown; },
        [this] { ++quits; }, [this] { ++locks; }, [this] { ++unlocks; }, std::move(options));
  }

  // Runs the started workers, then hands their messages over as the drain does.
  void run_workers_and_drain() {
    // Loops because applying a result can start another worker: a check for install leads to an
    // install worker, whose result is applied in a later pass. It ends when no worker waits and
    // the queue is empty.
    while (!bodies.empty() || queue.size()) {
      // Takes the whole batch out first, so workers started while messages are applied land in an
      // empty list and run in the next pass.
      auto run = std::exchange(bodies, {});
      for (auto& body : run) body();
      for (auto& [kind, task] : queue.take()) {
        drained.push_back(kind);
        const Json& p = task.payload;
        if (kind == "update") {
          std::optional<Json> payload;
          // A null payload means the check gave no answer and is passed on as an empty optional.
          // The key is read without a default, so the worker's message has to contain it in either
          // case.
          if (!p["payload"].is_null()) payload = p["payload"];
          controller->apply_update_check_result(payload, task.error, p.value("for_install", false));
        } else if (kind == "update_prefetch") {
          controller->apply_update_prefetch_result(p);
        } else if (kind == "silent_update_progress") {
          controller->apply_silent_update_progress(p.value("progress", 0));
        } else if (kind == "silent_update_install") {
          controller->apply_silent_update_install_result(p);
        }
      }
    }
  }

  // One finished check with this answer.
  void check_with(std::optional<Json> answer, std::exception_ptr error = nullptr) {
    // Sets both answer and error, so an error left by an earlier case doesn't leak into this
    // check.
    auth.answer = std::move(answer);
    auth.error = error;
    ASSERT_TRUE(controller->check_updates_async());
    run_workers_and_drain();
  }

  // An offered update whose installer a prefetch made ready.
  void make_ready(const std::string& sha = SHA_A) {
    check_with(offer(sha));
    ASSERT_TRUE(controller->open_available_update());
    run_workers_and_drain();
    ASSERT_TRUE(controller->_installer_ready());
  }

  FakeAuth auth;
  RecordingQueue queue;
  ConnectivityController connectivity;
  FakeWindow window;
  // Read anew each time the controller asks for its window, so a test can take the window away
  // midway.
  bool has_window = true;
  bool development = false;
  // The controller's clock. It moves only when a test adds to it, which makes retry times exact.
  double now = 1000.0;
  int setups_shown = 0, quits = 0, locks = 0, unlocks = 0, pages_opened = 0;
  std::vector<int> deferred_delays;
  std::vector<QString> started;
  std::vector<UpdateController::Callback> bodies;
  std::vector<QString> drained;
  std::vector<std::pair<QString, QString>> prefetch_calls;
  double prefetch_deadline = 0;
  std::exception_ptr prefetch_error;
  std::vector<std::vector<QString>> install_calls;
  std::exception_ptr install_error;
  // Keeps the events across make(), so looping tests clear it before they count events.
  testing::TraceCapture traces;
  // Declared last and so destroyed first, while the fakes and counters that the controller and its
  // callbacks refer to still exist.
  std::unique_ptr<UpdateController> controller;
};

TEST_F(UpdateControllerTest, FirstDueTestStartsACheckWithTheTrimmedVersion) {
  EXPECT_TRUE(controller->check_updates_if_due());
  EXPECT_EQ(started, std::vector<QString>{"ParlovanceUpdateCheck"});
  auth.answer = online();
  run_workers_and_drain();
  // The constructor was given "  1.2.3 \n", so the surrounding white space must be gone by the
  // time the backend is asked.
  EXPECT_EQ(auth.versions, std::vector<QString>{"1.2.3"});
  EXPECT_EQ(drained, std::vector<QString>{"update"});
  EXPECT_FALSE(controller->check_inflight);
}

TEST_F(UpdateControllerTest, FailedChecksBackOffUpToTheCapAndAGoodCheckResets) {
  // The wait doubles from 300 seconds with each failure: the eighth is 300 * 128 = 38400. The
  // ninth would be 76800 and is cut to 43200, where it stays.
  const double delays[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43200, 43200};
  int n = 0;
  for (double delay : delays) {
    SCOPED_TRACE(++n);
    // Alternate the kinds of failure: each counts the same.
    if (n % 3 == 0)
      check_with(std::nullopt);
    else if (n % 3 == 1)
      check_with(online(Json{{"source", "cached_offline"}}));
    else
      check_with(std::nullopt, std::make_exception_ptr(BackendError("signed_policy", "network_error", "down")));
    EXPECT_EQ(controller->failed_checks, n);
    EXPECT_DOUBLE_EQ(controller->next_check_at, now + delay);
    // Stops half a second short of the due time, where the check must still be refused, then moves
    // on exactly to it.
    now += delay - 0.5;
    EXPECT_FALSE(controller->check_updates_if_due());
    now += 0.5;
  }
  check_with(online());
  EXPECT_EQ(controller->failed_checks, 0);
  // A good check waits as long as the cap, so the counter and not the delay tells the two apart.
  EXPECT_DOUBLE_EQ(controller->next_check_at, now + 43200);
  check_with(online(Json{{"source", "cached_offline"}}));
  // Back to the first step of 300, which proves that the good check reset the series.
  EXPECT_DOUBLE_EQ(controller->next_check_at, now + 300);
  // An answer without source is no good check either.
  check_with(Json{{"has_update", false}});
  EXPECT_EQ(controller->failed_checks, 2);
}

TEST_F(UpdateControllerTest, StartsAreRefusedWhileACheckOrAnUnrequestedInstallRuns) {
  ASSERT_TRUE(controller->check_updates_async());
  EXPECT_FALSE(controller->check_updates_async());
  EXPECT_FALSE(controller->check_updates_if_due());
  EXPECT_EQ(started.size(), 1u);
  auth.answer = online();
  run_workers_and_drain();

  // Set by hand to get both combinations. A running install blocks checks, except while the
  // install request itself still waits for the check that confirms it; refusing that one would
  // leave the request stuck.
  controller->install_inflight = true;
  EXPECT_FALSE(controller->check_updates_async());
  controller->_install_requested = true;
  EXPECT_TRUE(controller->check_updates_async());
}

TEST_F(UpdateControllerTest, DevelopmentInstanceNeverChecksAndOnlyClearsTheFlag) {
  development = true;
  EXPECT_FALSE(controller->check_updates_async());
  EXPECT_FALSE(controller->check_updates_if_due());
  EXPECT_FALSE(controller->open_available_update());
  controller->check_inflight = true;
  // Applied directly, since a development instance can't start a check. The offer is mandatory, so
  // if it were processed it would lock the app; only the in-flight flag may change.
  controller->apply_update_check_result(offer(SHA_A, true), nullptr);
  EXPECT_FALSE(controller->check_inflight);
  EXPECT_FALSE(controller->required);
  EXPECT_EQ(controller->failed_checks, 0);
  EXPECT_TRUE(window.states.empty());
  EXPECT_EQ(connectivity.snapshot().state, "unknown");
}

TEST_F(UpdateControllerTest, NormalizesPayloadsIntoTheSevenKeys) {
  struct Case {
    const char* name;
    Json payload;
    Json expected_subset;
  } cases[] = {
      {"none",
       nullptr,
       {{"has_update", false}, {"is_mandatory", false}, {"version", ""}, {"url", ""}, {"installer_sha256", ""}}},
      {"mandatory alone offers an update", {{"is_mandatory", 1}}, {{"has_update", true}, {"is_mandatory", true}}},
      {"http url", {{"url", "http://downloads.example.com/a"}}, {{"url", ""}}},
      {"user info", {{"url", "https://user:pw@downloads.example.com/a"}}, {{"url", ""}}},
      {"control character", {{"url", "https://downloads.example.com/a\nb"}}, {{"url", ""}}},
      {"safe url", {{"url", URL_A}}, {{"url", URL_A}}},
      {"digest trimmed and lowered",
       {{"installer_sha256", " " + std::string(64, 'A') + " "}},
       {{"installer_sha256", SHA_A}}},
      {"short digest", {{"installer_sha256", "abc"}}, {{"installer_sha256", ""}}},
      {"versions as text",
       {{"version", " 2.0 "}, {"min_supported_version", 3}, {"current_version", false}},
       {{"version", "2.0"}, {"min_supported_version", "3"}, {"current_version", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> payload;
    // The null case stands for a check without an answer and is passed as an empty optional, not
    // as a Json null.
    if (!c.payload.is_null()) payload = c.payload;
    const Json info = UpdateController::normalize_update_payload(payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // Compares the order too: the keys must come out in this sequence whatever the input held, and
    // none may be missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"has_update", "is_mandatory", "version", "url", "installer_sha256",
                                              "min_supported_version", "current_version"}));
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ(info[key], value) << key;
  }
}

TEST_F(UpdateControllerTest, MandatoryPayloadLocksOnceRefreshesAndUnlocks) {
  check_with(offer(SHA_A, true));
  EXPECT_TRUE(controller->required);
  EXPECT_EQ(locks, 1);
  // The lock shows the setup window through defer with a delay of 0. The second mandatory answer
  // must not do it again, so the list keeps its one entry.
  EXPECT_EQ(deferred_delays, std::vector<int>{0});
  EXPECT_EQ(setups_shown, 1);
  EXPECT_EQ(controller->mandatory_info["installer_sha256"], SHA_A);

  check_with(offer(SHA_B, true));
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(deferred_delays.size(), 1u);
  // The lock itself is not repeated, but the stored info has to follow the newer offer, or an
  // install would use the old digest.
  EXPECT_EQ(controller->mandatory_info["installer_sha256"], SHA_B);
  EXPECT_EQ(window.states.back()["installer_sha256"], SHA_B);

  // A failed check leaves the lock as it is.
  check_with(std::nullopt, std::make_exception_ptr(BackendError("signed_policy", "network_error", "down")));
  check_with(std::nullopt);
  EXPECT_TRUE(controller->required);
  EXPECT_EQ(unlocks, 0);

  // A cached answer without the mandatory mark still lifts it.
  check_with(online(Json{{"source", "cached_offline"}}));
  EXPECT_FALSE(controller->required);
  EXPECT_EQ(unlocks, 1);
  EXPECT_EQ(controller->mandatory_info, Json::object());
  check_with(online());
  // Unlocking happens on the change from required to not required, so another answer without the
  // mark does nothing.
  EXPECT_EQ(unlocks, 1);
}

TEST_F(UpdateControllerTest, IsLockedShowsTheWindowOnlyWhenAskedAndLocked) {
  struct Case {
    bool locked;
    bool notify;
    bool answer;
    int shown;
  } cases[] = {{false, false, false, 0}, {false, true, false, 0}, {true, false, true, 0}, {true, true, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.locked << c.notify);
    controller->required = c.locked;
    setups_shown = 0;
    EXPECT_EQ(controller->is_locked(c.notify), c.answer);
    EXPECT_EQ(setups_shown, c.shown);
  }
}

TEST_F(UpdateControllerTest, ErrorsAndCachedAnswersMarkConnectivityWithTheirReasons) {
  check_with(std::nullopt, std::make_exception_ptr(BackendError("signed_policy", "network_error", "down")));
  EXPECT_EQ(connectivity.snapshot().state, "offline");
  EXPECT_EQ(connectivity.snapshot().source, "update_check");
  check_with(online());
  EXPECT_EQ(connectivity.snapshot().state, "online");
  // Not a connectivity problem: still marked, as unavailable.
  check_with(std::nullopt, std::make_exception_ptr(std::runtime_error("bad bundle")));
  EXPECT_EQ(connectivity.snapshot().state, "service_unavailable");
  check_with(online());
  check_with(online(Json{{"source", "cached_offline"}, {"connectivity_reason", "offline"}}));
  EXPECT_EQ(connectivity.snapshot().state, "offline");
  // The window kept the state of the last payload-carrying answer.
  EXPECT_EQ(window.states.size(), 3u);
}

TEST_F(UpdateControllerTest, OnlineAnswerWithoutUpdateDeletesDownloadedInstallers) {
  const QString dir = su::_ensure_update_dir();
  // The file name is derived from the digest, so the planted file counts as the installer for
  // SHA_A. Its content doesn't matter here.
  const QString kept = dir + "/" + su::_installer_file_name(QString::fromStdString(SHA_A));
  auto plant = [&] {
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
  };
  plant();
  // Set by hand in place of a prefetch, to show that the controller forgets the digest together
  // with the file.
  controller->prefetched_sha256 = QString::fromStdString(SHA_A);
  check_with(offer());
  EXPECT_TRUE(QFile::exists(kept));
  EXPECT_EQ(controller->prefetched_sha256, QString::fromStdString(SHA_A));
  // This answer says there is no update either, but it is cached. Deleting on it could throw away
  // an installer that is still on offer.
  check_with(online(Json{{"source", "cached_offline"}}));
  EXPECT_TRUE(QFile::exists(kept));
  check_with(online());
  EXPECT_FALSE(QFile::exists(kept));
  EXPECT_TRUE(controller->prefetched_sha256.isEmpty());
}

TEST_F(UpdateControllerTest, RoutineResultWhileAnInstallRequestWaitsStartsTheCheckForInstall) {
  make_ready();
  auth.answer = offer();
  ASSERT_TRUE(controller->check_updates_async());  // routine
  // With the routine check in flight the press starts no second one: it only records the request.
  // The size of 1 checked below confirms that.
  ASSERT_TRUE(controller->open_available_update());
  EXPECT_TRUE(controller->_install_requested);
  EXPECT_EQ(window.installing.back(), true);
  const double next = controller->next_check_at;
  const int states = static_cast<int>(window.states.size());
  // A marker: if the routine online result were applied in full, it would set the state to
  // "online" and this would be lost.
  connectivity.mark_failure("offline");
  // Only the routine worker runs: its result starts the check for install.
  auto run = std::exchange(bodies, {});
  ASSERT_EQ(run.size(), 1u);
  run[0]();
  auto items = queue.take();
  ASSERT_EQ(items.size(), 1u);
  // Called by hand instead of draining, to stop between the routine result and the check it
  // starts. The schedule, window state and connectivity must be untouched, because the routine
  // answer is set aside for the new check.
  controller->apply_update_check_result(items[0].second.payload["payload"], nullptr, false);
  EXPECT_TRUE(controller->check_inflight);
  EXPECT_TRUE(controller->_install_requested);
  EXPECT_EQ(controller->next_check_at, next);
  EXPECT_EQ(static_cast<int>(window.states.size()), states);
  EXPECT_EQ(connectivity.snapshot().state, "offline");
  ASSERT_EQ(bodies.size(), 1u);
  run_workers_and_drain();
  EXPECT_EQ(install_calls.size(), 1u);
  EXPECT_EQ(quits, 1);
}

TEST_F(UpdateControllerTest, InstallRequestOutcomesAfterItsCheck) {
  struct Case {
    const char* name;
    std::optional<Json> answer;
    std::exception_ptr error;
    const char* notice;  // nullptr: none
    bool installs;
  } cases[] = {
      {"online offer installs", offer(), nullptr, nullptr, true},
      {"check error", std::nullopt, std::make_exception_ptr(BackendError("signed_policy", "network_error", "down")),
       "offline", false},
      {"no payload", std::nullopt, nullptr, "service_unavailable", false},
      {"cached answer", merged(offer(), Json{{"source", "cached_offline"}}), nullptr, "service_unavailable", false},
      {"no update any more", online(), nullptr, nullptr, false},
      {"update without url", merged(offer(), Json{{"url", "http://x.example.com/a"}}), nullptr,
       "invalid_update_metadata", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window = FakeWindow();
    install_calls.clear();
    quits = 0;
    make();
    // Each case starts with a ready installer, so the next press is an install request and the
    // case's answer decides its outcome.
    make_ready();
    traces.clear();
    auth.answer = c.answer;
    auth.error = c.error;
    ASSERT_TRUE(controller->open_available_update());
    run_workers_and_drain();
    EXPECT_FALSE(controller->_install_requested);
    // Only an online offer with a usable URL and digest installs. The http URL in the last case is
    // emptied by normalization, which is why it ends as invalid metadata.
    EXPECT_EQ(install_calls.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(quits, c.installs ? 1 : 0);
    EXPECT_FALSE(controller->install_inflight);
    const auto blocked = traces.named("install_blocked");
    if (c.notice) {
      ASSERT_EQ(blocked.size(), 1u);
      EXPECT_EQ(blocked[0].payload["reason"], c.notice);
      EXPECT_EQ(controller->install_failures, 1);
      ASSERT_FALSE(window.errors.empty());
      EXPECT_EQ(window.errors.back(), c.notice);
    } else {
      EXPECT_TRUE(blocked.empty());
      // An update that has been withdrawn is a normal outcome: the request ends without a notice
      // and isn't counted as a failure.
      EXPECT_EQ(controller->install_failures, 0);
    }
  }
}

TEST_F(UpdateControllerTest, PressPrefetchesThenInstallsAfterAnOnlineConfirmationAndQuitsOnce) {
  auth.record.ui_lang = "fr";
  auth.record.transcription_model = "small";
  check_with(offer());
  EXPECT_TRUE(prefetch_calls.empty());  // auto update is off
  EXPECT_TRUE(controller->open_available_update());
  EXPECT_TRUE(controller->prefetch_inflight);
  // A press during the prefetch is refused, so the same installer isn't fetched twice.
  EXPECT_FALSE(controller->open_available_update());
  run_workers_and_drain();
  EXPECT_EQ(prefetch_deadline, 900);
  EXPECT_EQ(window.prefetching, (std::vector<bool>{true, false}));
  EXPECT_EQ(window.ready.back(), true);
  EXPECT_EQ(window.progress, std::vector<int>{100});

  auth.answer = offer();
  EXPECT_TRUE(controller->open_available_update());
  // A ready installer isn't launched straight away: the press first starts a check, and the
  // install worker follows only when that check confirms the offer online.
  EXPECT_EQ(started.back(), "ParlovanceUpdateCheck");
  run_workers_and_drain();
  EXPECT_EQ(started.back(), "ParlovanceUpdateInstall");
  ASSERT_EQ(install_calls.size(), 1u);
  EXPECT_EQ(install_calls[0], (std::vector<QString>{URL_A, QString::fromStdString(SHA_A), "fr", "small"}));
  // The 100 comes from the prefetch reporting 150, the 0 from the install reporting -5.
  EXPECT_EQ(window.progress, (std::vector<int>{100, 0}));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(controller->install_inflight);
  // The check also marked connectivity, but the download came later, so its source is the one that
  // remains.
  EXPECT_EQ(connectivity.snapshot().source, "update_download");
  const auto launched = traces.named("silent_install.started");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].payload["pid"], 4242);
}

TEST_F(UpdateControllerTest, AutoUpdatePrefetchesAfterAnOnlineOfferAndWhenSwitchedOn) {
  check_with(offer());
  EXPECT_TRUE(prefetch_calls.empty());
  // The offer is already known from the check above, so switching on starts the prefetch without a
  // new check.
  controller->set_auto_update_enabled(true);
  EXPECT_EQ(auth.saves, 1);
  EXPECT_TRUE(controller->prefetch_inflight);
  // Switching off lets the running prefetch finish and be applied.
  controller->set_auto_update_enabled(false);
  run_workers_and_drain();
  EXPECT_TRUE(controller->_installer_ready());

  make();
  auth.record.auto_update_enabled = true;
  check_with(offer(SHA_B));
  // The list survives make(), so this is one call from each controller.
  EXPECT_EQ(prefetch_calls.size(), 2u);
  EXPECT_TRUE(controller->_installer_ready());
  // A cached offer never prefetches.
  check_with(merged(offer(), Json{{"source", "cached_offline"}}));
  EXPECT_EQ(prefetch_calls.size(), 2u);
}

TEST_F(UpdateControllerTest, PrefetchFailuresCountUnlessNetworkOrSuperseded) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* event;
    const char* field;
    const char* value;
    int failures;
  } cases[] = {
      {"mismatch", std::make_exception_ptr(SilentUpdateError("sha256_mismatch")), "prefetch.failed", "code",
       "sha256_mismatch", 1},
      {"network", std::make_exception_ptr(SilentUpdateError("download_failed")), "prefetch.interrupted", "reason",
       "download_failed", 0},
      {"timeout", std::make_exception_ptr(SilentUpdateError("download_timeout")), "prefetch.interrupted", "reason",
       "download_timeout", 0},
      {"other error", std::make_exception_ptr(BackendError("x", "y")), "prefetch.failed", "code",
       "prefetch_BackendError", 1},
      {"plain error", std::make_exception_ptr(std::runtime_error("disk")), "prefetch.failed", "code",
       "prefetch_std::runtime_error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    traces.clear();
    prefetch_error = c.error;
    check_with(offer());
    ASSERT_TRUE(controller->open_available_update());
    run_workers_and_drain();
    const auto events = traces.named(c.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload[c.field], c.value);
    // Interrupted downloads must not count, because two counted failures send the user to the
    // download page and a poor connection would soon do that.
    EXPECT_EQ(controller->install_failures, c.failures);
    EXPECT_FALSE(controller->prefetch_inflight);
    EXPECT_FALSE(controller->_installer_ready());
  }
}

TEST_F(UpdateControllerTest, SupersededPrefetchIsNotCountedAndFetchesTheCurrentInstaller) {
  check_with(offer(SHA_A));
  ASSERT_TRUE(controller->open_available_update());
  // The update info moves on while the prefetch runs.
  auth.answer = offer(SHA_B);
  // Holds the first prefetch back, so that the drain below runs only the check. The controller
  // still sees the prefetch as running when SHA_B arrives.
  auto prefetch = std::exchange(bodies, {});
  ASSERT_TRUE(controller->check_updates_async());
  run_workers_and_drain();
  prefetch_error = std::make_exception_ptr(SilentUpdateError("sha256_mismatch"));
  // The late failure belongs to SHA_A while the current offer is SHA_B. It is therefore traced as
  // superseded, and the drain below starts a second prefetch for the current digest.
  prefetch[0]();
  prefetch_error = nullptr;
  run_workers_and_drain();
  EXPECT_EQ(traces.named("prefetch.superseded").size(), 1u);
  EXPECT_EQ(controller->install_failures, 0);
  ASSERT_EQ(prefetch_calls.size(), 2u);
  EXPECT_EQ(prefetch_calls[1].second, QString::fromStdString(SHA_B));
  EXPECT_EQ(controller->prefetched_sha256, QString::fromStdString(SHA_B));
}

TEST_F(UpdateControllerTest, TwoCountedFailuresTurnTheButtonIntoTheDownloadPage) {
  for (bool with_page : {true, false}) {
    SCOPED_TRACE(with_page);
    make(with_page);
    pages_opened = 0;
    traces.clear();
    // Affects only the install callback, so the prefetch in make_ready() still succeeds and both
    // counted failures come from installing.
    install_error = std::make_exception_ptr(SilentUpdateError("installer_launch_failed", "no exec"));
    make_ready();
    for (int i = 0; i < 2; ++i) {
      auth.answer = offer();
      ASSERT_TRUE(controller->open_available_update());
      run_workers_and_drain();
    }
    EXPECT_EQ(controller->install_failures, 2);
    EXPECT_EQ(traces.named("silent_install.failed").size(), 2u);
    EXPECT_EQ(traces.named("install_error_displayed").size(), 2u);
    EXPECT_EQ(window.fallback.back(), with_page);
    // Taken after the two failures, to show below that opening the page starts no further check.
    const size_t checks = std::count(started.begin(), started.end(), "ParlovanceUpdateCheck");
    EXPECT_TRUE(controller->open_available_update());
    if (with_page) {
      EXPECT_TRUE(controller->open_available_update());
      EXPECT_EQ(pages_opened, 2);
      EXPECT_EQ(traces.named("download_page.opened").at(0).payload["failures"], 2);
      EXPECT_EQ(std::count(started.begin(), started.end(), "ParlovanceUpdateCheck"), static_cast<long>(checks));
    } else {
      // Without a page the press still asks for an install.
      EXPECT_EQ(pages_opened, 0);
      // The fallback needs somewhere to go. Without a page the button keeps asking for installs,
      // so the user is not left without a way to update.
      EXPECT_TRUE(controller->_install_requested);
    }
    run_workers_and_drain();
  }
  install_error = nullptr;
}

TEST_F(UpdateControllerTest, ProgressIsClampedAndNothingIsShownWithoutAWindow) {
  for (auto [in, out] : {std::pair{150, 100}, {-5, 0}, {57, 57}}) controller->apply_silent_update_progress(in);
  EXPECT_EQ(window.progress, (std::vector<int>{100, 0, 57}));
  has_window = false;
  check_with(offer(SHA_A, true));
  // The lock has to hold without a window as well, so the controller's own state changes even
  // though nothing can be shown.
  EXPECT_TRUE(controller->required);
  EXPECT_EQ(controller->current_info["has_update"], true);
  EXPECT_TRUE(window.states.empty());
}

// Real threads, real download: shutdown cancels a stalled prefetch through
// the session and drops what would have come after.
class UpdateControllerShutdownTest : public testing::TempEnvTest {
 protected:
  // Declared before the server, so it outlives it: members are destroyed in reverse order.
  fakes::ScopedTrustTestCa trust;
  fakes::HttpsTestServer server;
};

TEST_F(UpdateControllerShutdownTest, ShutdownDuringAStalledPrefetchEndsInTimeAndAppliesNothing) {
  FakeAuth auth;
  RecordingQueue queue;
  ConnectivityController connectivity;
  FakeWindow window;
  fakes::ScriptedReply stalled = fakes::ScriptedReply::text(200, std::string(4096, 'x'));
  stalled.content_type = "application/octet-stream";
  // The reply stops after 1024 of its 4096 bytes, so the download can't finish by itself and only
  // a cancel ends it early.
  stalled.stall_after = 1024;
  server.script("GET", "/installer", {stalled});
  // Created after the fakes, so it is destroyed before the objects it refers to. It gets no
  // options, so the real thread starter and downloader are used.
  UpdateController controller(
      auth, QStringLiteral("1.0"), queue, connectivity, [&]() -> UpdateWindow* { return &window; }, [] {}, [] {}, [] {},
      [] {});
  controller.set_update_state(
      Json{{"has_update", true}, {"url", server.url("/installer")}, {"installer_sha256", SHA_A}});
  ASSERT_TRUE(controller._prefetch_installer_async());
  // Waits until the request has reached the server, so that shutdown meets a download under way
  // and not a worker that hasn't begun.
  ASSERT_TRUE(testing::wait_until([&] { return !server.requests_to("/installer").empty(); }, 20000));
  const auto begun = std::chrono::steady_clock::now();
  controller.shutdown(std::chrono::milliseconds(5000));
  // The limit equals the time given to shutdown, so staying below it means the worker ended and
  // the wait didn't simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // Progress before the stall may have arrived; nothing comes after shutdown.
  const auto before = queue.take();
  for (const auto& [kind, task] : before) EXPECT_EQ(kind, "silent_update_progress");
  // A success that arrives late must be dropped. The in-flight flag staying true shows that the
  // result was not applied at all.
  controller.apply_update_prefetch_result(Json{{"ok", true}, {"installer_sha256", SHA_A}});
  EXPECT_TRUE(controller.prefetch_inflight);
  EXPECT_FALSE(controller._prefetch_installer_async());
  EXPECT_FALSE(controller.check_updates_async());
  EXPECT_EQ(queue.size(), 0u);
}

// Shutdown, and the cut that quit makes without waiting, end a stalled
// install download: the worker removes its part file and reports nothing.
TEST_F(UpdateControllerShutdownTest, AStalledInstallEndsInTimeAndLeavesNoPartFile) {
  for (const bool cut_first : {false, true}) {
    SCOPED_TRACE(cut_first ? "cut_downloads" : "shutdown");
    FakeAuth auth;
    RecordingQueue queue;
    ConnectivityController connectivity;
    fakes::ScriptedReply stalled = fakes::ScriptedReply::text(200, std::string(4 * 1024 * 1024, 'x'));
    stalled.content_type = "application/octet-stream";
    // 2 MiB and 5 bytes of 4 MiB is just over half, so progress reaches the 50 that the test waits
    // for and then stops.
    stalled.stall_after = 2 * 1024 * 1024 + 5;
    server.script("GET", "/installer", {stalled});
    UpdateController controller(
        auth, QStringLiteral("1.0"), queue, connectivity, [] { return static_cast<UpdateWindow*>(nullptr); }, [] {},
        [] {}, [] {}, [] {});
    // Starts the install directly, without an offer or a confirming check, because only the end of
    // its download matters here.
    ASSERT_TRUE(controller._install_available_update_async(QString::fromStdString(server.url("/installer")),
                                                           QString::fromStdString(SHA_A)));
    // Hidden files are listed too, so a part file with a hidden name would also be seen.
    auto update_files = [] { return QDir(su::_update_dir()).entryList(QDir::Files | QDir::Hidden); };
    // Two blocks written: the part file is there.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          // take() empties the queue, so the final size check sees only messages put after the
          // progress of 50.
          for (const auto& [kind, task] : queue.take())
            if (task.payload.value("progress", 0) >= 50) return true;
          return false;
        },
        20000));
    ASSERT_EQ(update_files().size(), 1u);
    const auto begun = std::chrono::steady_clock::now();
    if (cut_first) {
      controller.cut_downloads();
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(500)) << "the cut never waits";
      // The cut returns without waiting for the worker, so the part file may still be there for a
      // moment and the test has to poll for its removal.
      EXPECT_TRUE(testing::wait_until([&] { return update_files().isEmpty(); }, 3000));
    }
    controller.shutdown(std::chrono::milliseconds(5000));
    // Measured from before the cut, so it covers both steps. It is below the 5 seconds shutdown
    // may wait, so a worker that only ended by timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    EXPECT_TRUE(update_files().isEmpty());
    EXPECT_EQ(queue.size(), 0u) << "nothing is reported after shutdown began";
  }
}

}  // namespace
}  // namespace pv
