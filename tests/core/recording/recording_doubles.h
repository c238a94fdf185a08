/*
 * Stands in for the overlay, input, update lock, audio engine and history around a
 * RecordingController, so a test can drive the controller without sound, windows or files. The
 * doubles keep plain public fields: a test sets some of them to choose what a double answers and
 * reads others to see what the controller asked for. Overlay, input, engine and history also
 * append short strings to one CallLog, which makes the order of calls across them visible.
 * ControllerRig builds the set, passes it to a real controller through its options and keeps hold
 * of callbacks the controller wants run later. Time therefore stands still until a test runs a
 * deferred call or fires the watchdog itself.
 */
#pragma once
// Doubles for the recording controller's neighbours: each records what it
// was asked, in one shared call log so tests can check the order.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/recording/recording_controller.h"

namespace pv::testing {

// Entries are matched as whole strings, so has("engine.start") stays false after "engine.start=1"
// was added; the value is part of the entry.
struct CallLog {
  QStringList calls;
  void add(const QString& call) { calls << call; }
  bool has(const QString& call) const { return calls.contains(call); }
  int count(const QString& call) const { return static_cast<int>(calls.count(call)); }
  void clear() { calls.clear(); }
};

// Records what the controller would show. The log is borrowed, not owned, and must outlive the
// double.
struct FakeOverlay : OverlayView {
  CallLog* log;
  bool active = false;
  bool loading = false;
  bool locked = false;
  bool lock_on_auto_close = false;  // an auto-closing panel locks it
  bool gives_way = false;           // a locked panel closes for a press
  int press_asked = 0;              // give_way_to_press() calls
  bool press_may_close_choice = false;
  QString shown;
  QString untyped_note;  // below an untyped text
  bool shown_auto_close = false, shown_error = false, shown_preserve = false;
  // The last panel was a notice with nothing to copy.
  bool shown_notice = false;
  QString choice;
  QString choice_accept;
  // Empty until show_choice() has run, so a test asserts it before calling it. Calling it with
  // true or false plays the user's answer.
  std::function<void(bool)> answer;
  std::vector<double> volumes;

  explicit FakeOverlay(CallLog* l) : log(l) {}
  void set_active(bool state) override {
    active = state;
    // The bool is formatted as a number, so the entry reads "overlay.active=1" or
    // "overlay.active=0".
    log->add(QStringLiteral("overlay.active=%1").arg(state));
  }
  bool is_active() const override { return active; }
  void set_loading(bool state) override {
    loading = state;
    log->add(QStringLiteral("overlay.loading=%1").arg(state));
  }
  void update_volume(double v) override { volumes.push_back(v); }
  bool is_result_locked() const override { return locked; }
  // The result says whether the panel is out of the way. An unlocked panel gives true whatever
  // gives_way is; a locked one gives true only when gives_way has just unlocked it, and otherwise
  // stays locked.
  bool give_way_to_press() override {
    ++press_asked;
    if (gives_way) locked = false;
    return !locked;
  }
  void let_press_close_choice() override { press_may_close_choice = true; }
  void show_result(const QString& text, bool auto_close, bool preserve_lines, bool error) override {
    shown = text;
    shown_auto_close = auto_close;
    shown_error = error;
    shown_preserve = preserve_lines;
    shown_notice = false;
    // Only an auto-closing result can set the lock here. Nothing in show_result() clears it, so a
    // lock set earlier survives a later result.
    if (auto_close && lock_on_auto_close) locked = true;
    log->add(QStringLiteral("overlay.show_result"));
  }
  // Goes through show_result(), so the log gets "overlay.show_result" and an auto-closing notice
  // can lock the panel too. The flag has to be set afterwards because show_result() resets it.
  void show_error_notice(const QString& text) override {
    show_result(text, true, false, true);
    shown_notice = true;
  }
  // Keeps the callback without running it, so the question stays open until the test answers. The
  // last argument is dropped.
  void show_choice(const QString& text, std::function<void(bool)> a, const QString& accept, const QString&) override {
    choice = text;
    choice_accept = accept;
    answer = std::move(a);
    log->add(QStringLiteral("overlay.show_choice"));
  }
  // Clears the auto-close and error flags but leaves shown_preserve and shown_notice as the
  // previous panel set them.
  void show_untyped_text(const QString& text, const QString& note) override {
    shown = text;
    untyped_note = note;
    shown_auto_close = shown_error = false;
    log->add(QStringLiteral("overlay.show_untyped_text"));
  }
  // Reports success even when nothing was shown, and leaves shown as it was; a test sees the
  // retraction only in the log.
  bool retract_result() override {
    log->add(QStringLiteral("overlay.retract"));
    return true;
  }
  void dismiss_immediately() override { log->add(QStringLiteral("overlay.dismiss")); }
};

// Plays the focused window and the keyboard. Its fields decide whether a paste succeeds and what
// is said about it afterwards.
struct FakeInput : DictationInput {
  CallLog* log;
  bool holding = false;
  bool ptt = true;
  // Unset until the controller first switches the hotkeys, so a test can tell "never touched" from
  // "switched on".
  std::optional<bool> hotkeys;
  bool editable = true;
  // What focused_window() says; unset: what editable says.
  std::optional<FocusedWindow> focus;
  bool paste_ok = true;
  bool may_wait = false;  // what write_may_wait says
  QString failure;  // last_write_failure after a refused paste
  QString note;     // last_write_note after a refused paste
  ClipboardLoss loss;  // last_clipboard_loss after any paste
  QStringList written;
  int dictations_started = 0;
  bool window_closed = false;  // what dictation_window_closed says

  explicit FakeInput(CallLog* l) : log(l) {}
  int typing_prepared = 0;
  int typing_released = 0;
  void dictation_started() override { ++dictations_started; }
  void prepare_typing() override { ++typing_prepared; }
  void release_typing() override { ++typing_released; }
  bool dictation_window_closed() override { return window_closed; }
  bool is_recording() const override { return holding; }
  void set_ptt_enabled(bool e) override {
    ptt = e;
    log->add(QStringLiteral("input.ptt=%1").arg(e));
  }
  void set_hotkeys_enabled(bool e) override {
    hotkeys = e;
    log->add(QStringLiteral("input.hotkeys=%1").arg(e));
  }
  bool has_focused_editable_input() override { return editable; }
  // The qualified call runs the base version. Without the qualifier it would call this override
  // again and never end.
  FocusedWindow focused_window() override { return focus ? *focus : DictationInput::focused_window(); }
  bool write_text(const QString& text) override {
    // The text is kept before the outcome is known, so written also holds texts whose paste was
    // refused through paste_ok.
    written << text;
    log->add(QStringLiteral("input.write"));
    return paste_ok;
  }
  bool write_may_wait() const override { return may_wait; }
  // Failure and note are hidden while paste_ok is true, so a test can set them up front. The
  // clipboard loss below is reported either way.
  QString last_write_failure() const override { return paste_ok ? QString() : failure; }
  QString last_write_note() const override { return paste_ok ? QString() : note; }
  ClipboardLoss last_clipboard_loss() const override { return loss; }
};

// Counts a notification only when an update is required and the caller asked to notify; required()
// is a silent query and leaves the count alone.
struct FakeUpdateLock : UpdateLock {
  bool is_required = false;
  int notified = 0;
  bool required() const override { return is_required; }
  bool is_locked(bool notify) override {
    if (is_required && notify) ++notified;
    return is_required;
  }
};

// An engine that captures nothing: it flips a flag, remembers each start request with its
// arguments and lets the test choose how it fails.
struct FakeEngine : RecordingEngine {
  CallLog* log;
  bool recording = false;
  bool start_refused = false;  // set_recording(true) leaves it idle
  bool remote = false;
  bool can_report = true;
  std::exception_ptr runtime_error;
  struct Start {
    std::int64_t session_id;
    QString source;
    bool translation_allowed;
    std::optional<LocalModelCheck> requirement;
  };
  std::vector<Start> starts;
  QStringList errors;

  explicit FakeEngine(CallLog* l) : log(l) {}
  bool is_recording() const override { return recording; }
  // A start is recorded before its outcome matters, so starts.size() counts requests, not
  // captures. With start_refused the request is stored and logged but recording stays false, and
  // the controller can notice the refusal only by asking is_recording().
  void set_recording(bool val, std::int64_t id, const QString& source, bool translation,
                     std::optional<LocalModelCheck> requirement) override {
    if (val) {
      starts.push_back({id, source, translation, requirement});
      recording = !start_refused;
      log->add(QStringLiteral("engine.start=%1").arg(id));
    } else {
      recording = false;
      log->add(QStringLiteral("engine.stop"));
    }
  }
  // Ends the capture like a stop but logs "engine.abort", which lets a test tell a discarded
  // capture from a finished one.
  void abort_recording() override {
    recording = false;
    log->add(QStringLiteral("engine.abort"));
  }
  std::exception_ptr local_runtime_error() const override { return runtime_error; }
  bool uses_remote_transcription() const override { return remote; }
  QString system_audio_device_id() const override { return QStringLiteral("speakers"); }
  QString system_audio_device_name() const override { return QStringLiteral("Speakers"); }
  // Keeps the message even when can_report is false, so a test can check what was tried as well as
  // the controller's reaction to the refusal.
  bool report_error(const QString& message) override {
    errors << message;
    return can_report;
  }
};

// The log starts out null and is checked before use, so this double also works on its own;
// ControllerRig points it at the shared log.
struct FakeHistory : LiveHistoryWriter {
  CallLog* log = nullptr;
  std::vector<Json> records;
  std::vector<Json> usage;
  std::vector<int> retention;
  std::vector<Callback> callbacks;
  bool accept = true;
  bool throw_on_record = false;
  // Throwing and refusing both leave before anything is stored. After an accepted call, records,
  // retention and callbacks grow together, so the same index in each belongs to one request. The
  // callback is only kept: the write stays unfinished until the test invokes it.
  bool record_transcription_async(const Json& payload, int days, Callback cb) override {
    if (throw_on_record) throw std::runtime_error("disk full");
    if (!accept) return false;
    if (log) log->add(QStringLiteral("history.record"));
    records.push_back(payload);
    retention.push_back(days);
    callbacks.push_back(std::move(cb));
    return true;
  }
  // Drops its callback and writes no log entry, so a usage record never completes here.
  bool record_usage_saving_async(const Json& payload, Callback) override {
    usage.push_back(payload);
    return true;
  }
  struct Delivery {
    QString item_id;
    bool typed = false;
    QString reason;
  };
  std::vector<Delivery> deliveries;
  bool record_delivery_async(const QString& item_id, bool typed, const QString& reason) override {
    if (log) log->add(QStringLiteral("history.delivery"));
    deliveries.push_back({item_id, typed, reason});
    return true;
  }
};

// The id doubles as the name, and the prompt is a fixed text that tests compare against.
inline Json dictation_mode(const char* id, Json applications = Json::array()) {
  return Json{{"id", id}, {"name", id}, {"prompt", "Rewrite."}, {"applications", applications}};
}

// A controller wired to the doubles, with settings the test can change.
struct ControllerRig {
  // Declared first because the doubles below take its address in their initialisers.
  CallLog log;
  FakeOverlay overlay{&log};
  FakeInput input{&log};
  FakeUpdateLock updates;
  FakeEngine engine{&log};
  FakeHistory history;
  AppSettings settings;
  QString model_source = QStringLiteral("cloud");
  bool model_busy = false;
  LocalModelCheck local_check;
  // One entry per local model check: the mode it was asked for and whether translation was
  // included.
  std::vector<std::pair<std::optional<Json>, bool>> local_checks;
  std::set<QString> focus_keys;
  int focus_queries = 0;
  QStringList cues;
  QStringList deleted;
  QStringList opened_jobs;
  std::vector<std::tuple<std::int64_t, QString, Json>> rewrites;
  bool rewrite_started = true;
  // Delay in milliseconds and callback, in the order asked. Nothing runs them; a test calls
  // deferred[0].second() to let the delay pass.
  std::vector<std::pair<int, std::function<void()>>> deferred;
  // Holds one timer at most: arming again replaces the previous one.
  std::optional<std::pair<int, std::function<void()>>> watchdog;
  int watchdog_cancels = 0;
  std::vector<Json> history_contexts;
  // The prefix shows that a text went through translation: the key "generic_error" is shown as
  // "T:generic_error", while a raw message stays without it.
  std::function<QString(const QString&)> translate = [](const QString& key) { return QStringLiteral("T:") + key; };
  // Declared last so that it is destroyed first, while the doubles and the fields its callbacks
  // reach through this still exist.
  std::unique_ptr<RecordingController> controller;

  // shown_on: the overlay the controller shows its results on, in place of
  // the double.
  explicit ControllerRig(OverlayView* shown_on = nullptr) {
    history.log = &log;
    settings.dictation_modes = Json::array();
    RecordingControllerOptions o;
    // Returns a copy of the current field at each call, so a test can change settings after the
    // controller was built.
    o.settings = [this] { return settings; };
    o.selected_model_source = [this] { return model_source; };
    o.audio_engine = &engine;
    o.input_manager = &input;
    // With another overlay passed in, the rig's own overlay double gets no calls and its fields
    // keep their defaults.
    o.overlay = shown_on ? shown_on : &overlay;
    o.history_service = &history;
    o.update_controller_provider = [this] { return &updates; };
    o.model_activation_running = [this] { return model_busy; };
    o.sync_active_prompt_profile = [this] { log.add(QStringLiteral("sync_prompt")); };
    o.translate = [this](const QString& key) { return translate(key); };
    o.history_operation_completed = [this](const Json&, std::exception_ptr, const Json& context) {
      history_contexts.push_back(context);
    };
    o.usage_saving_completed = [](const Json&, std::exception_ptr) {};
    o.open_recovered_audio = [this](const QString& job) { opened_jobs << job; };
    // The request is recorded even when rewrite_started is false, which plays a rewrite that could
    // not be started.
    o.request_dictation_mode_processing = [this](std::int64_t id, const QString& text, const Json& mode) {
      rewrites.emplace_back(id, text, mode);
      return rewrite_started;
    };
    o.defer = [this](int ms, std::function<void()> cb) { deferred.emplace_back(ms, std::move(cb)); };
    o.play_sound = [this](const QString& cue) {
      cues << cue;
      return true;
    };
    o.watchdog_defer = [this](int ms, std::function<void()> cb) { watchdog = std::pair{ms, std::move(cb)}; };
    o.watchdog_cancel = [this] {
      ++watchdog_cancels;
      watchdog.reset();
    };
    o.local_model_error = [this](const std::optional<Json>& mode, bool translation) {
      local_checks.emplace_back(mode, translation);
      return local_check;
    };
    o.focused_application_keys = [this] {
      ++focus_queries;
      return focus_keys;
    };
    // Claims success without touching the disk, so tests may pass paths that do not exist.
    o.delete_capture_wav = [this](const QString& path) {
      deleted << path;
      return true;
    };
    controller = std::make_unique<RecordingController>(std::move(o));
  }

  RecordingController& c() { return *controller; }

  // A press-to-talk capture of the next session, started and running.
  std::int64_t start_ptt() {
    c().on_ptt_started();
    return c().current_session_id();
  }
  // A press-to-talk dictation that has stopped and waits for its text.
  std::int64_t pending_ptt() {
    const auto id = start_ptt();
    c().on_capture_ready(id);
    c().on_ptt_stopped();
    return id;
  }
  void fire_watchdog() {
    if (!watchdog) {
      ADD_FAILURE() << "no watchdog armed";
      return;
    }
    // The callback is copied out and the slot emptied before the call. Resetting afterwards would
    // wipe a watchdog that the callback itself arms, and running it in place would let such a
    // re-arm destroy the function while it runs.
    auto cb = watchdog->second;
    watchdog.reset();
    cb();
  }
};

}  // namespace pv::testing
