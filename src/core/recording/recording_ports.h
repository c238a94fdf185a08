#pragma once
// What the recording controller needs of its neighbours, as small
// interfaces: the dictation overlay, the input manager, the update lock and
// the audio engine. The real components implement them (the engine through
// AudioEngineRecording); tests hand in doubles.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "core/common/json.h"
#include "core/input/clipboard_loss.h"
#include "core/input/focused_window.h"

namespace pv {

// The dictation overlay: listening and processing states, the result panel.
class OverlayView {
 public:
  virtual ~OverlayView() = default;
  virtual void set_active(bool state) = 0;
  // The listening state last set.
  virtual bool is_active() const = 0;
  virtual void set_loading(bool state) = 0;
  virtual void update_volume(double volume) = 0;
  // The panel must not be disturbed: a notice, a question or a running
  // automatic-close timer is on screen.
  virtual bool is_result_locked() const = 0;
  // The words of the panel that holds starts back; empty when none does.
  virtual QString locked_text() const { return {}; }
  // The words of any locked panel (a failure a start just showed, too).
  virtual QString shown_text() const { return locked_text(); }
  // A press or a start came while the panel is locked. A panel whose words
  // are kept elsewhere (a notice, a result already typed, a question that a
  // no loses nothing by) closes as its close button would, and true; a
  // question the user must answer first says so on its card at once, and
  // false.
  virtual bool give_way_to_press() { return !is_result_locked(); }
  // The open question is one that a press may answer no (what it offers
  // stays at hand elsewhere).
  virtual void let_press_close_choice() {}
  virtual void show_result(const QString& text, bool auto_close = false, bool preserve_lines = false,
                           bool error = false) = 0;
  virtual void show_choice(const QString& text, std::function<void(bool)> answer, const QString& accept_label = {},
                           const QString& reject_label = {}) = 0;
  // What went wrong, in the program's own words: it closes by itself and
  // offers nothing to copy.
  virtual void show_error_notice(const QString& text) { show_result(text, true, false, true); }
  // A notice of the program's own, not a dictation's: it closes by itself
  // and holds no start back, so a press meanwhile starts a dictation.
  virtual void show_passing_notice(const QString& text) { show_result(text, true, false, true); }
  // A dictation that was not typed: its text first, why below it; the copy
  // button copies the text alone.
  virtual void show_untyped_text(const QString& text, const QString& note) = 0;
  // Collapses the result panel without the result-closed signal; false when
  // no panel was open.
  virtual bool retract_result() = 0;
  virtual void dismiss_immediately() = 0;
};

// The global hotkeys and the paste road of the input manager.
class DictationInput {
 public:
  virtual ~DictationInput() = default;
  // A press-to-talk hold is under way.
  virtual bool is_recording() const = 0;
  virtual void set_ptt_enabled(bool enabled) = 0;
  virtual void set_hotkeys_enabled(bool enabled) = 0;
  // An editable control of the foreground application has the focus.
  virtual bool has_focused_editable_input() = 0;
  // The focused window as this session tells it; by default what
  // has_focused_editable_input() says, without a name.
  virtual FocusedWindow focused_window() {
    return {has_focused_editable_input() ? FocusedWindow::Field::editable : FocusedWindow::Field::none, {}};
  }
  // A dictation starts: its text is meant for the window with the focus now.
  virtual void dictation_started() {}
  // That window has gone since (closed or withdrawn); false where the
  // session cannot tell.
  virtual bool dictation_window_closed() { return false; }
  // The dictation's stop was asked: the keys of a desktop's binding that
  // ran it may still be down when its text is pasted.
  virtual void dictation_stopped() {}
  // While a dictation is spoken: opens again what its text will be typed
  // through, so that the delivery does not wait for it.
  virtual void prepare_typing() {}
  // The dictations have settled: lets go of what typing keeps open between
  // them; the next prepare_typing() or write opens it again.
  virtual void release_typing() {}
  // Pastes the text into the focused application; false when it did not.
  virtual bool write_text(const QString& text) = 0;
  // The next write_text may wait on the user (a consent still to be given).
  virtual bool write_may_wait() const { return false; }
  // Why the last write_text did not type the text (a short code such as
  // "no_keyboard_road"); empty after one that did.
  virtual QString last_write_failure() const { return {}; }
  // An interface text that explains that failure to the user, given once
  // per cause; empty: the plain "not typed".
  virtual QString last_write_note() const { return {}; }
  // What the last write_text could not keep of the user's clipboard,
  // typed or not.
  virtual ClipboardLoss last_clipboard_loss() const { return {}; }
  // A hold begun and ended by the desktop's own key binding (our press and
  // release commands) rather than by our hotkey listener; says what the
  // event did, so the command can tell its user.
  // ended_by_key: a release whose hold our own hotkey listener ended just
  // before (the same key heard through X11).
  enum class HoldChange { changed, already_held, not_held, tap_over, off, ended_by_key };
  virtual HoldChange hold_pressed() { return HoldChange::off; }
  virtual HoldChange hold_released() { return HoldChange::off; }
};

// What became of one dictation, as the paste road reported it: typed only
// when the road said the text was sent into a field known to take it; sent
// when it went to a window whose field the desktop does not tell (why then
// names the window); otherwise why, in the user's words, and as a short
// code that is stored with the dictation ("no_field", or the road's failure
// such as "no_keyboard_road").
struct DictationOutcome {
  bool typed = false;
  QString why;
  QString reason;
  bool sent = false;
  QString window;  // the window it was sent to, where the desktop names it
};

// The mandatory-update lock.
class UpdateLock {
 public:
  virtual ~UpdateLock() = default;
  // A mandatory update is pending.
  virtual bool required() const = 0;
  // required(); when true and notify, the setup window shows the update first.
  virtual bool is_locked(bool notify = false) = 0;
};

// (message, missing component names) of a local model check.
using LocalModelCheck = std::pair<QString, QStringList>;

// The capture side of the audio engine as the controller drives it.
class RecordingEngine {
 public:
  virtual ~RecordingEngine() = default;
  virtual bool is_recording() const = 0;
  virtual void set_recording(bool val, std::int64_t session_id, const QString& source, bool translation_allowed,
                             std::optional<LocalModelCheck> local_model_requirement) = 0;
  virtual void abort_recording() = 0;
  // Why the local recognition runtime cannot be used, null when it can.
  virtual std::exception_ptr local_runtime_error() const = 0;
  virtual bool uses_remote_transcription() const = 0;
  virtual QString system_audio_device_id() const = 0;
  virtual QString system_audio_device_name() const = 0;
  // Emits the engine's error signal; false when the engine cannot.
  virtual bool report_error(const QString& message) = 0;
};

}  // namespace pv

namespace pv {

// The two asynchronous history writers the controller uses.
class LiveHistoryWriter {
 public:
  using Callback = std::function<void(const Json& result, std::exception_ptr error)>;
  virtual ~LiveHistoryWriter() = default;
  // False when the service is closing and nothing was queued.
  virtual bool record_transcription_async(const Json& payload, int retention_days, Callback callback) = 0;
  virtual bool record_usage_saving_async(const Json& payload, Callback callback) = 0;
  // Whether the dictation written as item_id (its "_history_record_id") was
  // typed; false when nothing was queued.
  virtual bool record_delivery_async(const QString& item_id, bool typed, const QString& reason) = 0;
};

}  // namespace pv
