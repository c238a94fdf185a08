#pragma once
// The dictation overlay window: a frameless, always-on-top bubble that listens,
// processes and grows into a result, notice or question panel, with a quick
// menu and an application menu beside it. It never takes the keyboard focus
// from the application being dictated into; only an open panel accepts it
// when clicked. UI thread only.
#include <QIcon>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/recording/recording_ports.h"
#include "ui/foundations/download_numbers.h"
#include "ui/overlay/overlay.h"
#include "ui/overlay/overlay_geometry.h"

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QPropertyAnimation;
class QTimer;
class QVariantAnimation;
class QWidgetAction;

namespace pv {

class OverlayComboBox;
class RoundedMenu;
class ScreenChangeMonitor;

// Elapsed milliseconds on the overlay's clock (QElapsedTimer's rules: not
// started until start, an unstarted one counts as expired).
class OverlayElapsed {
 public:
  void start(const Clock& clock);
  qint64 restart(const Clock& clock);
  qint64 elapsed(const Clock& clock) const;
  bool has_expired(const Clock& clock, qint64 ms) const;
  bool is_valid() const { return _valid; }

 private:
  double _start = 0.0;
  bool _valid = false;
};

inline constexpr int QUICK_MENU_ICON_SIZE = 16;
inline constexpr int QUICK_MENU_ROW_INSET = 6;
inline constexpr int QUICK_SUBMENU_WIDTH = 132;

class OverlayWindow : public Overlay {
  Q_OBJECT
  friend class OverlayComboBox;
  friend class OverlayTestAccess;

 public:
  // (active origin: "", "record", "ptt", "system_audio" or "meeting"; can start)
  using RecordingState = std::pair<QString, bool>;
  using ChoiceCallback = std::function<void(bool)>;
  // Whether the X server has a compositing manager (translucency works).
  using CompositingProbe = std::function<bool()>;

  static constexpr int NOTIFICATION_TIMEOUT_MS = 5500;
  static constexpr int VOLUME_TIMEOUT_MS = 120;
  static constexpr int LIVE_PULSE_PERIOD_MS = 1550;
  static constexpr int CIRCLE_SIZE = overlay_geometry::CIRCLE_SIZE;
  static constexpr int MARK_X = 11;
  static constexpr int MARK_Y = 12;
  static constexpr int MARK_SIZE = 20;
  static constexpr int EXPANDED_WIDTH = overlay_geometry::EXPANDED_WIDTH;
  static constexpr int RESULT_HEIGHT = overlay_geometry::RESULT_HEIGHT;
  static constexpr int RESIZE_MARGIN = overlay_geometry::RESIZE_MARGIN;
  static constexpr int UNTYPED_TEXT_LINES = 3;
  static constexpr int OWN_WORDS_MAX_HEIGHT = 2 * RESULT_HEIGHT;
  // How long the closed panel's widgets, pixmaps and icons stay after the
  // bubble went back to its circle, and how long after a press the next
  // panel is made again, while the user speaks.
  static constexpr int PANEL_RELEASE_AFTER_MS = 5000;
  static constexpr int PANEL_PREPARE_AFTER_PRESS_MS = 250;

  // clock drives the tick, the pulse and the countdown; the real clock when
  // null. The language falls back to "en" when it has no text table.
  explicit OverlayWindow(const QString& lang = QStringLiteral("en"), Clock* clock = nullptr);
  ~OverlayWindow() override;

  const QString& lang() const { return _lang; }
  void configure(RecordingStateProvider recording_state_provider, SettingsProvider settings_provider) override;
  // Stylesheets, icons and logo for the current palette.
  void apply_theme();

  // OverlayView
  void set_active(bool state) override;
  bool is_active() const override { return _is_active; }
  void set_loading(bool state) override;
  void update_volume(double volume) override;
  bool is_result_locked() const override;
  QString locked_text() const override;
  QString shown_text() const override;
  QString question_text() const override;
  bool give_way_to_press() override;
  void let_press_close_choice() override;
  void show_result(const QString& text, bool auto_close = false, bool preserve_lines = false,
                   bool error = false) override;
  void show_choice(const QString& text, std::function<void(bool)> answer, const QString& accept_label = {},
                   const QString& reject_label = {}) override;
  void show_error_notice(const QString& text) override;
  void show_passing_notice(const QString& text) override;
  void show_untyped_text(const QString& text, const QString& note) override;
  bool retract_result() override;
  void dismiss_immediately() override;

  bool is_loading() const { return _is_loading; }
  void show_result(const QString& text, bool auto_close, bool preserve_lines, bool error,
                   const QStringList& bold_texts) override;
  void show_choice(const QString& text, ChoiceCallback callback, const QString& accept_label,
                   const QString& reject_label, const QStringList& bold_texts) override;
  bool is_asking() const { return static_cast<bool>(_choice_callback); }
  // The card holds the program's own words (a notice, an error, a question)
  // rather than a transcript: they are written to be read whole.
  bool shows_own_words() const {
    return _opening_own_words || (_result_mode && (_notice_only || _notification_error || is_asking()));
  }
  void show_notice(const QString& text, bool auto_close = false, const QStringList& bold_texts = {},
                   bool downloading = false) override;
  // Advances the download line (never back, at most the whole) and tells
  // the numbers under the notice; false without one.
  bool set_download_progress(std::int64_t done, std::int64_t total) override;
  // The notice's last line says the download's numbers as of now (each
  // second while it runs: a stall sends no report).
  void show_download_numbers();
  // Copies the panel text with feedback, or accepts an open question.
  void copy_result_text();
  // Closes the panel and, when one was open, emits result_closed.
  void close_result() override;

  void show_idle() override;
  void set_user_hidden(bool hidden) override;
  // Stores the flag without hidden_changed (start-up reads the setting).
  void set_user_hidden_silently(bool hidden) override { _user_hidden = hidden; }
  bool user_hidden() const override { return _user_hidden; }
  bool result_mode() const override { return _result_mode; }
  void show_with_entrance();
  void toggle_menu();
  bool meeting_available() const;
  // Replaces the meeting query of the quick menu (none: never offered).
  void set_meeting_available(std::function<bool()> query) override { _meeting_available = std::move(query); }
  // Test and start-up seam for the compositing-manager query.
  void set_compositing_probe(CompositingProbe probe);
  void set_status(const QString& line) override;
  void prepare_panel() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Texts
  QString _t(const QString& key) const;
  QString _label(const QString& key) const;

  // Panel
  // Opens the result panel; a non-empty note stands above the text.
  void _open_panel(const QString& text, bool auto_close, bool preserve_lines, bool error,
                   const QStringList& bold_texts, const QString& note);
  // The user's panel size, taller where a note must show whole above at
  // least UNTYPED_TEXT_LINES lines of the text, or where the program's own
  // words need more lines (up to OWN_WORDS_MAX_HEIGHT).
  QSize _panel_size() const;
  // Height of the editor's text laid out at the panel's text width.
  int _own_words_height(int panel_width) const;
  void _reject_choice();
  void _start_notification_timer();
  // Remaining share of the automatic-close countdown, or nullopt.
  std::optional<double> _countdown_fraction() const;

  // Tick and level
  void _animate();
  void _sync_animation_timer();
  void _restart_indicator_reveal();

  // Painting
  void _draw_waveform_mark(QPainter& painter, double left, double top, double hover = 0.0);
  void _draw_live_indicator(QPainter& painter, double left, double top);

  // Placement and motion
  QRect _area_at(const QPoint& point) const;
  void _ensure_compact_position();
  QRect _target_rect(bool expanded) const;
  bool _leaving() const;
  void _leave();
  void _slide_into_view(double progress);
  void _slide_finished();
  void _fit_visible_screen();
  void _animate_geometry(bool expanded);
  void _set_transition_rect(const QRectF& rect);
  void _transition_finished();

  // Hover and menu auto-close
  void _animate_circle_hover(bool hovered);
  void _close_menu_if_outside();

  // Theme and buttons
  void _ensure_panel();
  // Lets go of the panel once the bubble is back to its circle; the next
  // card or press makes it again.
  void _schedule_panel_release();
  void _release_panel();
  void _apply_panel_theme();
  static void _set_action_button(QPushButton* button, const QIcon& icon, const QString& label);
  void _set_confirmation(bool enabled);
  void _reset_copy_feedback();
  QPushButton* _header_button(const QString& text, const QString& label);

  // Content and layout
  void _set_result_focusable(bool focusable);
  void _offer_take_focus(bool focusable);
  void _leave_window_manager();
  void _refresh_content();
  void _layout_controls();
  // Without a compositing manager: a mask of the rounded outline.
  void _update_shape_mask();

  // Quick menu
  void _build_quick_menu();
  void _select_menu_setting(OverlayComboBox* combo, void (OverlayWindow::*signal)(const QString&));
  RecordingState _recording_state() const;
  void _refresh_availability();
  void _ensure_menus();
  void _apply_menu_theme();
  void _refresh_menu();

  // Floating menus
  RoundedMenu* _floating_menu(const QString& name);
  void _build_application_menu();
  void _toggle_application_menu();
  void _show_menu(QMenu* menu);
  QMenu* _visible_menu() const;
  void _hide_menus();
  void _position_menu(QWidget* menu);
  void _request_recording(const QString& source);
  void _request_application_action(void (OverlayWindow::*signal)());

  // Pointer
  Qt::Edges _result_edges_at(const QPointF& pos) const;
  void _update_resize_cursor(const QPointF& pos);
  void _resize_result(const QPoint& delta);

  // Runs a slot or timer edge; what it throws is traced, not raised.
  void _guarded(const char* event, const std::function<void()>& body) noexcept;

  Clock* _clock;
  QString _lang;
  std::optional<QPoint> _compact_pos;
  std::optional<QPoint> _drag_origin;
  std::optional<QPoint> _drag_window;
  bool _drag_moved = false;
  Qt::Edges _resize_edges;
  QRect _resize_geometry;
  QSize _result_size{EXPANDED_WIDTH, RESULT_HEIGHT};
  bool _expanded = false;
  QString _status;  // the compact bubble's tool tip
  bool _transitioning = false;
  QRectF _transition_rect;
  QRect _transition_target;
  QSize _transition_open_size;
  QPoint _entrance_target{0, 0};
  int _slide_distance = 56;
  bool _user_hidden = false;
  ChoiceCallback _choice_callback;
  bool _notice_only = false;
  // Set while a notice or a question opens its panel, before its flags are.
  bool _opening_own_words = false;
  bool _passing_notice = false;  // the open panel holds no start back
  bool _press_closes_choice = false;  // a press may answer the open question no
  QString _untyped_note;  // why a text was not typed, shown above it and never copied
  bool _notification_error = false;
  std::optional<double> _download_progress;
  // The download's reports on the overlay's clock, for its numbers line.
  download_numbers::Pace _download_pace;
  RecordingStateProvider _recording_state_provider;
  std::optional<RecordingState> _last_recording_state;
  SettingsProvider _settings_provider;
  std::function<bool()> _meeting_available;
  bool _result_mode = false;
  // Counts opened panels, so a close can tell that a callback opened one.
  quint64 _panel_serial = 0;
  bool _is_active = false;
  bool _is_loading = false;
  double _target_volume = 0.0;
  double _current_volume = 0.0;
  double _phase = 0.0;
  OverlayElapsed _animation_clock;
  OverlayElapsed _live_pulse_clock;
  OverlayElapsed _volume_clock;
  OverlayElapsed _notification_clock;
  bool _composited = true;
  CompositingProbe _compositing_probe;

  QTimer* anim_timer = nullptr;
  QTimer* _availability_timer = nullptr;
  QTimer* _notification_timer = nullptr;
  QTimer* _copy_timer = nullptr;
  QTimer* _menu_close_timer = nullptr;
  QTimer* _panel_release_timer = nullptr;
  QTimer* _panel_prepare_timer = nullptr;
  // Tells the download's numbers again, reports or not: a stall shows.
  QTimer* _download_numbers_timer = nullptr;
  QVariantAnimation* _circle_hover = nullptr;
  QVariantAnimation* _indicator_reveal = nullptr;
  QVariantAnimation* _entrance_anim = nullptr;
  QVariantAnimation* expand_anim = nullptr;
  QString _assets_dir;

  // The header and the panel (_ensure_panel); null until first needed.
  QLabel* brand = nullptr;
  QPushButton* minimize_btn = nullptr;
  QPlainTextEdit* editor = nullptr;
  // Why the text below was not typed: its own line, outside the scrolling text.
  QLabel* untyped_note_label = nullptr;
  QPushButton* copy_btn = nullptr;
  QPushButton* close_btn = nullptr;

  RoundedMenu* quick_menu = nullptr;
  RoundedMenu* application_menu = nullptr;
  QPushButton* dictation_action = nullptr;
  QPushButton* meeting_action = nullptr;
  QPushButton* system_action = nullptr;
  std::vector<std::pair<QPushButton*, QString>> _quick_menu_icons;
  // Sets each capture row's icon: its own, or the stop mark while it stops.
  void _apply_quick_menu_icons();
  OverlayComboBox* translation_combo = nullptr;
  OverlayComboBox* mode_combo = nullptr;
  std::vector<std::pair<QLabel*, QString>> _quick_row_icons;
  QLabel* priority_hint = nullptr;
  QWidgetAction* _priority_menu_action = nullptr;
  QWidgetAction* _capture_menu_action = nullptr;
  QPropertyAnimation* menu_fade = nullptr;
  std::vector<QPushButton*> _application_buttons;
  QWidget* _application_divider = nullptr;

  QPixmap _header_logo;
  QIcon _copy_icon;
  QIcon _close_icon;
  QIcon _confirm_icon;
  ScreenChangeMonitor* _screen_monitor = nullptr;
};

// The five-bar waveform mark (a 20 x 20 design) scaled into bounds.
void paint_waveform(QPainter& painter, const QRectF& bounds, double volume = 0.0, double phase = 0.0);

}  // namespace pv
