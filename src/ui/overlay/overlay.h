#pragma once
// The dictation overlay as the application controller drives it: the
// recording controller's OverlayView plus the bubble, notices, questions and
// the quick menu's requests. A widget (the overlay is a window) whose
// requests are signals.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/common/json.h"
#include "core/recording/recording_ports.h"

namespace pv {

class Overlay : public QWidget, public OverlayView {
  Q_OBJECT

 public:
  // (active origin, can start)
  using RecordingStateProvider = std::function<std::pair<QString, bool>()>;
  // (translation enabled, target language, dictation modes, active mode id)
  struct SettingsView {
    bool translation_enabled = false;
    QString translation_target_lang;
    Json dictation_modes = Json::array();
    QString active_dictation_mode_id;
  };
  using SettingsProvider = std::function<SettingsView()>;

  using OverlayView::show_choice;
  using OverlayView::show_result;
  using QWidget::QWidget;

  virtual void configure(RecordingStateProvider recording_state_provider, SettingsProvider settings_provider) = 0;
  // The compact idle bubble, unless the user hid it.
  virtual void show_idle() = 0;
  virtual void show_notice(const QString& text, bool auto_close = false, const QStringList& bold_texts = {},
                           bool downloading = false) = 0;
  virtual void show_result(const QString& text, bool auto_close, bool preserve_lines, bool error,
                           const QStringList& bold_texts) = 0;
  virtual void show_choice(const QString& text, std::function<void(bool)> answer, const QString& accept_label,
                           const QString& reject_label, const QStringList& bold_texts) = 0;
  // Moves the notice's download line forward to done of total bytes and
  // says the numbers under the notice; false when no line is shown.
  virtual bool set_download_progress(std::int64_t done, std::int64_t total) = 0;
  // Closes the panel (rejecting an open question) and emits result_closed.
  virtual void close_result() = 0;
  // The question on screen with its choices in words; empty when none is asked.
  virtual QString question_text() const { return {}; }
  // A result, notice or question panel is shown.
  virtual bool result_mode() const = 0;
  virtual bool user_hidden() const = 0;
  // Stores the flag without emitting hidden_changed.
  virtual void set_user_hidden_silently(bool hidden) = 0;
  // Stores the flag, emits hidden_changed on a change, hides or shows.
  virtual void set_user_hidden(bool hidden) = 0;
  // Whether the quick menu offers its meeting entry.
  virtual void set_meeting_available(std::function<bool()> query) = 0;
  // What the compact bubble says when pointed at (the shortcut's state);
  // empty: nothing.
  virtual void set_status(const QString&) {}
  // A question (show_choice) waits for its answer.
  virtual bool is_asking() const { return false; }
  // The bubble is on screen; raise_bubble brings it in front.
  virtual bool is_bubble_visible() const { return false; }
  virtual void raise_bubble() {}
  // Stylesheets and icons for the current palette.
  virtual void apply_theme() {}
  // Makes the result panel ahead of its first use (idle time after the start).
  virtual void prepare_panel() {}
  // Where the copy button puts the text; unset: the application's clipboard.
  void set_copy_text(std::function<void(const QString&)> copy) { _copy_text = std::move(copy); }

 protected:
  std::function<void(const QString&)> _copy_text;

 public:

 signals:
  void result_closed();
  void recording_requested(const QString& source);
  void translation_requested(const QString& language);
  void mode_requested(const QString& mode_id);
  void restart_requested();
  void quit_requested();
  void open_app_requested();
  void hidden_changed(bool hidden);
};

}  // namespace pv
