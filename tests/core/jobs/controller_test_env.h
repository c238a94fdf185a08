/*
 * Wires an AudioFileController to fakes that are members of the test fixture. A test adjusts those
 * members, calls make(), drives the controller, then reads what the fakes recorded and what the
 * repository stored. Most dependencies are lambdas that look at the fixture when called, so
 * changes made after make() still take effect. State shared with a worker thread sits behind three
 * mutexes: one in the recognizer, one for settings and plan, one for the message queue. The
 * controller holds raw pointers into the fixture and has to be destroyed first.
 */
#pragma once
// Fixture of the audio-file controller tests: the real job repository in a
// temporary folder, a scripted recognizer, fake UI ports, a capturing task
// queue and a hand-driven clock whose sleeps only move time.
#include <QDir>
#include <QFile>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/audio/wav_writer.h"
#include "core/engine/audio_engine_inference.h"
#include "core/history/history_media.h"
#include "core/jobs/audio_file_controller.h"
#include "jobs_test_env.h"
#include "support/trace_capture.h"

namespace pv::testing::jobs {

// Scripted recognizer: each call to transcribe_audio_file takes the next
// step (or answers "text of <file name>" when the script is empty).
class ScriptedRecognizer : public AudioFileRecognizer {
 public:
  using Step = std::function<Json(const QString& path)>;

  // The step is moved out under the lock but run after it is released, because a step may lock m
  // itself (push_stall does) and std::mutex is not recursive.
  Json transcribe_audio_file(const QString& path, std::optional<double> timeout) override {
    Step step;
    {
      std::lock_guard lock(m);
      calls.push_back(path);
      timeouts.push_back(timeout);
      if (!script.empty()) {
        step = std::move(script.front());
        script.pop_front();
      }
    }
    if (step) return step(path);
    // The default text is the name without folder or last extension: /plan/seg1.wav answers
    // "seg1".
    return answer(QFileInfo(path).completeBaseName());
  }
  bool cancel_file_transcription() override {
    std::lock_guard lock(m);
    ++cancel_count;
    // Stays set until a stalled step consumes it, so a cancel that arrives just before the stall
    // still cuts it.
    cancelled = true;
    cv.notify_all();
    return cancel_answer;
  }
  // Counts down per call: live_polls = 2 answers true, true, then false, which lets a waiting loop
  // end by itself.
  bool live_inference_priority_active() override {
    std::lock_guard lock(m);
    if (live_polls > 0) {
      --live_polls;
      return true;
    }
    return false;
  }
  QString active_inference_mode() const override {
    std::lock_guard lock(m);
    return mode;
  }
  bool uses_remote_transcription() const override { return remote; }
  bool uses_cloud_transcription() const override { return cloud; }
  Json local_transcription_choice(const QString& code) const override {
    return Json{{"kind", "model"}, {"signature", "sig"}, {"model_path", "/models/m.bin"}, {"code", code}};
  }
  std::exception_ptr local_runtime_error() const override { return runtime_error; }
  bool is_recording() override { return recording; }
  void begin_translation_preload_exclusion(const QString& token) override {
    // Throws before recording, so a failed begin leaves no "+" entry. The signed tokens share one
    // list, which lets a test check that begin and end pair up in order.
    if (exclusion_fails) throw Error("exclusion_failed", "translation preload is broken");
    std::lock_guard lock(m);
    exclusions.push_back("+" + token);
  }
  void end_translation_preload_exclusion(const QString& token) override {
    std::lock_guard lock(m);
    exclusions.push_back("-" + token);
  }

  static Json answer(const QString& text) {
    return Json{{"text", text},
                {"language", "en"},
                {"segments", Json::array({{{"text", text}, {"start", 0.5}, {"end", 2.0}}})}};
  }
  void push(Step step) {
    std::lock_guard lock(m);
    script.push_back(std::move(step));
  }
  // Takes the error by value and keeps its static type, so the thrown object matches handlers for
  // exactly E. Nothing is thrown until the recognizer reaches this step.
  template <class E>
  void push_failure(E error) {
    push([error](const QString&) -> Json { throw error; });
  }
  // A request that blocks until cancel_file_transcription cuts it.
  void push_stall() {
    push([this](const QString&) -> Json {
      std::unique_lock lock(m);
      // Announced under m, so a test can wait on cv until the request is really blocked; the wait
      // below then releases m for the cancel.
      stalled = true;
      cv.notify_all();
      cv.wait(lock, [&] { return cancelled; });
      // Reset so that a later stall blocks again.
      cancelled = false;
      throw AudioFileTranscriptionPreempted();
    });
  }
  std::vector<QString> call_list() const {
    std::lock_guard lock(m);
    return calls;
  }

  // Mutable because const getters lock it too.
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<Step> script;
  std::vector<QString> calls;
  std::vector<std::optional<double>> timeouts;
  std::vector<QString> exclusions;
  int cancel_count = 0;
  bool cancelled = false;
  bool stalled = false;
  bool cancel_answer = true;
  int live_polls = 0;
  QString mode = QStringLiteral("audio_file");
  bool remote = false;
  bool cloud = false;
  bool recording = false;
  std::atomic<bool> exclusion_fails{false};
  std::exception_ptr runtime_error;
};

struct FakePage : AudioFilePagePort {
  void on_audio_file_transcription_finished(const Json& payload) override { finished.push_back(payload); }
  void select_audio_file_job(const QString& job_id) override { selected.push_back(job_id); }
  std::vector<Json> finished;
  std::vector<QString> selected;
};

struct FakeWindow : SetupWindowPort {
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  void show_page(const QString& page) override { pages.push_back(page); }
  void raise_and_activate() override { ++raised; }
  bool visible = true;
  bool minimized = false;
  std::vector<QString> pages;
  int raised = 0;
};

struct FakeTray : TrayIconPort {
  void show_app_message(const QString& message, int timeout_ms, const QString& action) override {
    messages.push_back({message, timeout_ms, action});
  }
  std::vector<std::tuple<QString, int, QString>> messages;
};

struct FakeUpdates : UpdateControllerPort {
  bool is_locked(bool) override { return locked; }
  bool required() const override { return is_required; }
  Json current_info() const override { return info; }
  bool locked = false;
  bool is_required = false;
  Json info = Json::object();
};

// Answers are used up one per call, whatever the session id: {false, true} gives false, true, then
// false from there on.
struct FakeRecording : RecordingControllerPort {
  std::int64_t pending_session_id() const override { return pending; }
  bool is_live_capture_cancelled(std::int64_t) override {
    if (!cancelled_answers.empty()) {
      const bool answer = cancelled_answers.front();
      cancelled_answers.pop_front();
      return answer;
    }
    return false;
  }
  std::int64_t pending = 0;
  std::deque<bool> cancelled_answers;
};

// A plan of n 60-second segments without files (the recognizer never reads
// them), as the real planner shapes it.
inline Json fake_plan(int n, const QString& signature = QStringLiteral("sig")) {
  Json segments = Json::array();
  for (int i = 0; i < n; ++i) {
    // With no overlap the owned range equals the full one. For i = 1 the path ends in seg2.wav and
    // both ranges run from 60 to 120 s.
    segments.push_back({{"index", i},
                        {"path", QStringLiteral("/plan/seg%1.wav").arg(i + 1)},
                        {"start_seconds", i * 60.0},
                        {"end_seconds", (i + 1) * 60.0},
                        {"owned_start_seconds", i * 60.0},
                        {"owned_end_seconds", (i + 1) * 60.0}});
  }
  return Json{{"schema_version", 4},     {"duration_seconds", n * 60.0}, {"source_signature", signature},
              {"segment_seconds", 60.0}, {"overlap_seconds", 0.0},       {"cleanup_dir", ""},
              {"segments", segments}};
}

class ControllerTest : public JobsTest {
 protected:
  // Does not build the controller, so a test can still change settings or dependencies before
  // calling make().
  void SetUp() override {
    JobsTest::SetUp();
    open();
    settings.model_source = "local";
    settings.transcription_model = "base";
  }
  void TearDown() override {
    // Has to go before the base teardown, while the repository and clock it points to still exist.
    controller.reset();
    JobsTest::TearDown();
  }

  // The repository pointer is read here and not on use, so the repository must already be open.
  AudioFileControllerDeps deps() {
    AudioFileControllerDeps d;
    d.settings = [this] {
      std::lock_guard lock(settings_lock);
      return settings;
    };
    d.is_cloud_transcription_quota_exhausted = [this] { return quota_exhausted.load(); };
    d.audio_engine = &engine;
    d.task_queue = [this](const QString& kind, const Json& payload) {
      std::lock_guard lock(queue_lock);
      queue.emplace_back(kind, payload);
    };
    // Reads the pointer on each call; resetting window makes the controller see no window.
    d.window_provider = [this]() -> SetupWindowPort* { return window.get(); };
    d.audio_page_provider = [this]() -> AudioFilePagePort* { return &page; };
    d.tray_icon_provider = [this]() -> TrayIconPort* { return tray.get(); };
    d.update_controller_provider = [this]() -> UpdateControllerPort* { return &updates; };
    d.recording_controller_provider = [this]() -> RecordingControllerPort* { return &recording; };
    d.model_activation_running = [this] { return activation_running; };
    // Other keys come back as "T:" plus the key, so tests can match messages without real
    // translations.
    d.translate = [](const QString& key) {
      return key == "audio_file_tray_ready_named" ? QStringLiteral("Ready: {name}") : "T:" + key;
    };
    d.job_repository = repo.get();
    d.clock = &clock;
    d.sleep = [this](double seconds) {
      // The hook runs before the clock moves, so it sees the time at which the sleep began and can
      // change state mid-wait.
      if (on_sleep) on_sleep(seconds);
      clock.advance(seconds);
    };
    d.build_segment_plan = [this](const QString&, bool, const QString&) {
      std::lock_guard lock(settings_lock);
      return plan;
    };
    return d;
  }
  AudioFileController& make(AudioFileControllerDeps d) {
    // The new controller is built before the old one is destroyed; references from an earlier
    // make() then dangle.
    controller = std::make_unique<AudioFileController>(std::move(d));
    return *controller;
  }
  AudioFileController& make() { return make(deps()); }

  // A clean 16 kHz mono WAV of the given length, used in place.
  QString wav(const QString& name, double seconds = 1.0) {
    const QString file = path("media/" + name);
    QDir().mkpath(path("media"));
    WavWriter writer(file, 1, 2, 16000);
    // 16000 mono samples of 2 bytes make 32000 bytes per second, so 0.5 s writes 16000 bytes.
    writer.write_frames(QByteArray(static_cast<int>(seconds * 32000), '\x10'));
    writer.close();
    return file;
  }
  QString queued_job(const QString& source, const QString& status = "queued") {
    const Json job = repo->create(Json{{"source_value", source}, {"source_name", QFileInfo(source).fileName()}});
    const QString id = QString::fromStdString(job["id"]);
    // Written straight to the table, so the other columns stay as create() left them.
    if (status != "queued") sql("UPDATE audio_file_jobs SET status = ? WHERE id = ?", {status, id});
    return id;
  }
  // Registers a running request for job_id as the worker would.
  std::int64_t running_request(const QString& job_id, const QString& source = "/media/talk.wav") {
    // Needs make() first, since controller is null until then. The request must exist before the
    // job id can be attached to it.
    const std::int64_t request = controller->_begin_audio_file_transcription_request(source);
    controller->_set_request_job_id(request, job_id);
    repo->mark_started(job_id, "prepare");
    return request;
  }
  // Returns a copy, so callers can loop over it while the worker keeps adding messages.
  std::vector<std::pair<QString, Json>> messages() {
    std::lock_guard lock(queue_lock);
    return queue;
  }
  std::vector<Json> messages_of(const QString& kind) {
    std::vector<Json> out;
    for (const auto& [k, p] : messages())
      if (k == kind) out.push_back(p);
    return out;
  }
  std::vector<QString> kinds() {
    std::vector<QString> out;
    for (const auto& [k, p] : messages()) out.push_back(k);
    return out;
  }
  void clear_messages() {
    std::lock_guard lock(queue_lock);
    queue.clear();
  }
  QString status(const QString& id) { return QString::fromStdString(repo->get(id)["status"]); }
  bool worker_idle() { return !controller->job_worker_running(); }

  // Guards plan as well as settings; hold it when changing either while a worker runs.
  std::mutex settings_lock;
  AppSettings settings;
  Json plan = fake_plan(1);
  std::atomic<bool> quota_exhausted{false};
  bool activation_running = false;
  ScriptedRecognizer engine;
  FakePage page;
  std::unique_ptr<FakeWindow> window = std::make_unique<FakeWindow>();
  std::unique_ptr<FakeTray> tray = std::make_unique<FakeTray>();
  FakeUpdates updates;
  FakeRecording recording;
  std::function<void(double)> on_sleep;
  std::mutex queue_lock;
  std::vector<std::pair<QString, Json>> queue;
  TraceCapture traces;
  // Declared last, so it is also destroyed before the members it points to.
  std::unique_ptr<AudioFileController> controller;
};

}  // namespace pv::testing::jobs
