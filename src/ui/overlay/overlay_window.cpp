// The overlay object: construction, texts, theme, content layout and the
// result, notice and question panel.
#include "ui/overlay/overlay_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/diagnostics/diag_trace.h"
#include "core/input/session_roads.h"
#include "platform/idle_resources.h"
#include "platform/x11_window_focus.h"
#include "ui/foundations/screen_changes.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/foundations/size_text.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/setup_widgets.h"
#include "ui/overlay/overlay_geometry.h"
#include "ui/overlay/result_blocks.h"

// The overlay's own icons, linked from this static library.
static void register_overlay_assets() { Q_INIT_RESOURCE(overlay_assets); }

namespace pv {
namespace {

namespace geo = overlay_geometry;

// The interface texts, read once per process before the first overlay.
const setup_i18n::TranslationMap& I18N() {
  static const setup_i18n::TranslationMap map = setup_i18n::build_setup_i18n_map();
  return map;
}

// The overlay's own label keys and the interface texts that hold them.
struct LabelKey {
  const char* key;
  const char* text_key;
};

const LabelKey LABELS[] = {
    {"mode", "overlay_mode"},
    {"dictation", "overlay_start_dictation"},
    {"stop_dictation", "overlay_stop_dictation"},
    {"stop_system", "overlay_stop_system_audio"},
    {"copied", "overlay_copied"},
    {"collapse", "overlay_minimize"},
};

}  // namespace

QString overlay_priority_label(const QString& lang) {
  // A language without a table of its own gets the English text.
  return I18N().text(I18N().table(lang) ? lang : QStringLiteral("en"), QStringLiteral("overlay_priority_hint"));
}

// ---- elapsed time on the injectable clock ----

void OverlayElapsed::start(const Clock& clock) {
  _start = clock.monotonic_seconds();
  _valid = true;
}

qint64 OverlayElapsed::elapsed(const Clock& clock) const {
  if (!_valid) return 0;
  // The tiny addition makes up for binary rounding before the floor: a span that comes out as
  // 249.9999999999 ms still counts as 250.
  return static_cast<qint64>(std::floor((clock.monotonic_seconds() - _start) * 1000.0 + 1e-6));
}

// Gives the time since the last start and begins anew in one call. The first call on a timer that
// was never started gives 0.
qint64 OverlayElapsed::restart(const Clock& clock) {
  const qint64 ms = elapsed(clock);
  start(clock);
  return ms;
}

// A timer that was never started counts as expired, although its elapsed time is 0. The limit
// itself is still in time: 500 of 500 ms has not expired, 501 has.
bool OverlayElapsed::has_expired(const Clock& clock, qint64 ms) const { return !_valid || elapsed(clock) > ms; }

// ---- construction ----

OverlayWindow::OverlayWindow(const QString& lang, Clock* clock)
    : Overlay(nullptr), _clock(clock ? clock : &Clock::system()) {
  // The static value makes the registration run once per process, however many overlays are made.
  // The function stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
  static const bool assets_registered = (register_overlay_assets(), true);
  Q_UNUSED(assets_registered);
  _lang = lang.trimmed().toLower();
  // The list of languages, not a table: the bubble goes up before any is read.
  if (!I18N().locales().contains(_lang)) _lang = QStringLiteral("en");

  // The window starts without accepting the focus, so the bubble does not take it from the program
  // the user types in. _set_result_focusable lifts this for an open card and sets it again
  // afterwards.
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus);
  // Under XWayland the compositor would float a tool window mid-screen and
  // focus it: unmanaged, the bubble keeps its own place and the user's focus.
  if (session_roads::wayland_session() && QGuiApplication::platformName() == QLatin1String("xcb"))
    setWindowFlag(Qt::X11BypassWindowManagerHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setObjectName(QStringLiteral("Overlay"));
  setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(theme::TOOLTIP_STYLESHEET)));
  // Without tracking, mouse moves would arrive only while a button is held down.
  setMouseTracking(true);

  anim_timer = new QTimer(this);
  // _animate divides by this interval, so a different value also changes the speed of the phase
  // and of the smoothing.
  anim_timer->setInterval(16);
  anim_timer->setTimerType(Qt::PreciseTimer);
  connect(anim_timer, &QTimer::timeout, this, [this] { _guarded("animate", [this] { _animate(); }); });
  _availability_timer = new QTimer(this);
  _availability_timer->setInterval(500);
  connect(_availability_timer, &QTimer::timeout, this,
          [this] { _guarded("refresh_availability", [this] { _refresh_availability(); }); });
  _notification_timer = new QTimer(this);
  // Fires once to close the card. While it runs it also locks the card and feeds the countdown
  // line, through isActive().
  _notification_timer->setSingleShot(true);
  _notification_timer->setTimerType(Qt::PreciseTimer);
  connect(_notification_timer, &QTimer::timeout, this, [this] { _guarded("auto_close", [this] { close_result(); }); });
  _copy_timer = new QTimer(this);
  _copy_timer->setSingleShot(true);
  connect(_copy_timer, &QTimer::timeout, this, [this] { _reset_copy_feedback(); });
  _menu_close_timer = new QTimer(this);
  _menu_close_timer->setSingleShot(true);
  _menu_close_timer->setInterval(240);
  connect(_menu_close_timer, &QTimer::timeout, this,
          [this] { _guarded("close_menu", [this] { _close_menu_if_outside(); }); });

  _panel_release_timer = new QTimer(this);
  _panel_release_timer->setSingleShot(true);
  _panel_release_timer->setInterval(PANEL_RELEASE_AFTER_MS);
  connect(_panel_release_timer, &QTimer::timeout, this,
          [this] { _guarded("release_panel", [this] { _release_panel(); }); });
  _panel_prepare_timer = new QTimer(this);
  _panel_prepare_timer->setSingleShot(true);
  _panel_prepare_timer->setInterval(PANEL_PREPARE_AFTER_PRESS_MS);
  connect(_panel_prepare_timer, &QTimer::timeout, this,
          [this] { _guarded("prepare_panel", [this] { prepare_panel(); }); });
  _download_numbers_timer = new QTimer(this);
  _download_numbers_timer->setInterval(1000);
  connect(_download_numbers_timer, &QTimer::timeout, this,
          [this] { _guarded("download_numbers", [this] { show_download_numbers(); }); });

  // These animations all run from 0 to 1 and are read as a share of the way, with the overlay as
  // their parent and owner. Only the duration and the easing differ.
  const auto animation = [this](int duration, QEasingCurve::Type easing) {
    auto* anim = new QVariantAnimation(this);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(duration);
    anim->setEasingCurve(easing);
    return anim;
  };
  _circle_hover = animation(180, QEasingCurve::InOutSine);
  connect(_circle_hover, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { update(); });
  _indicator_reveal = animation(200, QEasingCurve::InOutSine);
  connect(_indicator_reveal, &QVariantAnimation::valueChanged, this, [this](const QVariant&) { update(); });
  _entrance_anim = animation(420, QEasingCurve::InOutCubic);
  connect(_entrance_anim, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { _slide_into_view(value.toDouble()); });
  connect(_entrance_anim, &QVariantAnimation::finished, this,
          [this] { _guarded("slide_finished", [this] { _slide_finished(); }); });
  // Not made by the helper above: its values are rectangles, which _animate_geometry sets anew
  // before each run.
  expand_anim = new QVariantAnimation(this);
  expand_anim->setDuration(260);
  expand_anim->setEasingCurve(QEasingCurve::InOutCubic);
  connect(expand_anim, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { _set_transition_rect(value.toRectF()); });
  connect(expand_anim, &QVariantAnimation::finished, this,
          [this] { _guarded("transition_finished", [this] { _transition_finished(); }); });

  _assets_dir = theme::assets_dir();
  // Only an X11 window needs a compositing manager for its translucency.
  _compositing_probe = window_shape::translucency_available;
  // Comes after _assets_dir is set. The panel does not exist yet, so only the window's own style
  // is applied here, and _ensure_panel themes the panel when it makes it.
  apply_theme();

  _screen_monitor =
      new ScreenChangeMonitor(this, [this] { _guarded("fit_screen", [this] { _fit_visible_screen(); }); });
  // A screen change is not acted on during a slide, so a fit is asked for when it ends. Slots run
  // in the order of connection, so _slide_finished has done its work by then.
  connect(_entrance_anim, &QVariantAnimation::finished, _screen_monitor, &ScreenChangeMonitor::schedule);
  _refresh_content();
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::prepare_panel() {
  // The editor stands for the whole panel: its widgets are made together and dropped together, so
  // this one pointer tells whether they exist.
  if (editor) return;
  _ensure_panel();
  _refresh_content();
}

// The header and the result panel: made at their first use (or when the
// controller has a moment after the start), so that the idle bubble, which
// shows none of them, goes up without their fonts, text layout and icons.
void OverlayWindow::_ensure_panel() {
  // Stopped even when the panel is already there, since the caller is about to use it and a
  // pending release would delete it.
  _panel_release_timer->stop();
  if (editor) return;
  brand = new QLabel(QStringLiteral("Parlovance"), this);
  brand->setAttribute(Qt::WA_TransparentForMouseEvents);
  minimize_btn = _header_button(QString(QChar(0x2212)), _label(QStringLiteral("collapse")));
  connect(minimize_btn, &QPushButton::clicked, this, [this] {
    _guarded("minimize", [this] {
      // For a hidden overlay, shrinking the card would leave a circle on screen that the user
      // asked not to see. The card is closed instead, and the window leaves.
      if (_user_hidden)
        close_result();
      else
        _animate_geometry(false);
    });
  });
  editor = new QPlainTextEdit(this);
  editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  untyped_note_label = new QLabel(this);
  untyped_note_label->setObjectName(QStringLiteral("UntypedNote"));
  untyped_note_label->setWordWrap(true);
  untyped_note_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  untyped_note_label->setTextInteractionFlags(Qt::NoTextInteraction);
  untyped_note_label->hide();
  copy_btn = new QPushButton(this);
  connect(copy_btn, &QPushButton::clicked, this, [this] { _guarded("copy", [this] { copy_result_text(); }); });
  close_btn = new QPushButton(this);
  connect(close_btn, &QPushButton::clicked, this, [this] { _guarded("close", [this] { close_result(); }); });
  for (QPushButton* button : {copy_btn, close_btn}) {
    button->setCursor(Qt::PointingHandCursor);
    // Pointer-only: the panel's buttons never take the focus from the editor.
    button->setFocusPolicy(Qt::NoFocus);
  }
  for (QWidget* widget :
       std::initializer_list<QWidget*>{brand, minimize_btn, editor, untyped_note_label, copy_btn, close_btn}) {
    // The widget owns its effect. _refresh_content and paintEvent cast graphicsEffect() to this
    // type without a check, so a widget added to the fades there must get one here as well.
    widget->setGraphicsEffect(new QGraphicsOpacityEffect(widget));
    widget->hide();
  }
  // The theme comes first because it loads the icons that the next two calls put on the buttons.
  _apply_panel_theme();
  _set_action_button(copy_btn, _copy_icon, _t(QStringLiteral("overlay_copy")));
  _set_action_button(close_btn, _close_icon, _t(QStringLiteral("overlay_close")));
}

void OverlayWindow::_schedule_panel_release() {
  // Starting a timer that is already running begins its wait again, so the panel goes only after a
  // full quiet interval. An open card, or a minimised result that can be opened again, keeps it.
  if (editor && !_expanded && !_result_mode) _panel_release_timer->start();
}

// A shown card leaves its widgets polished, its text laid out and its
// glyphs and pixmaps cached: about a quarter of a megabyte that the idle
// circle never uses. Made again in a few milliseconds, ahead of the card.
void OverlayWindow::_release_panel() {
  // Checked again when the timer fires, and more strictly than when it was started: a recording or
  // its processing may have begun since, and a card is likely to follow.
  if (!editor || _expanded || _result_mode || _transitioning || _is_active || _is_loading) return;
  // The pointer is cleared along with the widget, since a null editor is how the other methods
  // know that there is no panel. Each effect goes with its widget.
  const auto drop = [](auto*& widget) {
    delete widget;
    widget = nullptr;
  };
  drop(brand);
  drop(minimize_btn);
  drop(editor);
  drop(untyped_note_label);
  drop(copy_btn);
  drop(close_btn);
  // The note went with its label: a size taken now has none to make room for.
  _untyped_note.clear();
  _header_logo = QPixmap();
  _copy_icon = _close_icon = _confirm_icon = QIcon();
  // Styles draw other windows' frames from the same cache.
  const QWidgetList windows = QApplication::topLevelWidgets();
  // The cache belongs to the whole process, so it is emptied only if no other top-level window is
  // visible.
  if (std::none_of(windows.begin(), windows.end(), [this](QWidget* w) { return w != this && w->isVisible(); }))
    QPixmapCache::clear();
  // Freed, it would stay resident in the heap's free lists.
  idle_resources::release_free_heap();
}

void OverlayWindow::configure(RecordingStateProvider recording_state_provider, SettingsProvider settings_provider) {
  _recording_state_provider = std::move(recording_state_provider);
  _settings_provider = std::move(settings_provider);
  _refresh_content();
}

void OverlayWindow::set_compositing_probe(CompositingProbe probe) {
  _compositing_probe = std::move(probe);
  // The probe is asked at once, and without one the window counts as composited. The mask depends
  // on the answer, so it is cut again.
  _composited = !_compositing_probe || _compositing_probe();
  _update_shape_mask();
}

// Timer, animation and button handlers go through here, because an exception must not pass through
// Qt's event loop. It is traced under the event's name and then dropped. What the body had already
// changed stays changed.
void OverlayWindow::_guarded(const char* event, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& exc) {
    diag_trace::trace_exception("overlay", event, "OVERLAY_CALLBACK_FAILED", &exc);
  } catch (...) {
    diag_trace::trace_exception("overlay", event, "OVERLAY_CALLBACK_FAILED");
  }
}

// ---- texts ----

QString OverlayWindow::_t(const QString& key) const { return I18N().text(_lang, key); }

QString OverlayWindow::_label(const QString& key) const {
  for (const LabelKey& row : LABELS)
    if (key == QLatin1String(row.key)) return _t(QLatin1String(row.text_key));
  // An unknown key comes back as it is, so a missing row shows up as the key itself and not as an
  // empty label.
  return key;
}

// ---- theme and action buttons ----

void OverlayWindow::apply_theme() {
  setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(theme::TOOLTIP_STYLESHEET)));
  // Parts that do not exist yet are passed over. The panel gets the current theme when it is made,
  // so a theme change need not create it.
  if (editor) _apply_panel_theme();
  _apply_menu_theme();
  update();
}

// Works on the panel's widgets without checking them, so it may be called only when they exist:
// from _ensure_panel once they are made, or from apply_theme behind its test.
void OverlayWindow::_apply_panel_theme() {
  const QDir assets(_assets_dir);
  const QString actions = assets.filePath(QStringLiteral("actions"));
  const auto file = [](const QString& folder, const char* name) { return QDir(folder).filePath(QLatin1String(name)); };
  // Loaded at three times the size it is drawn at, which leaves detail for screens with a high
  // pixel density.
  _header_logo = theme::fitted_pixmap(theme::logo_path(_assets_dir), 3 * MARK_SIZE, 3 * MARK_SIZE);

  brand->setStyleSheet(theme::themed_stylesheet(
      QStringLiteral("color:@accent@;font-size:13px;font-weight:700;background:transparent;")));
  minimize_btn->setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QPushButton {background:transparent;color:@accent@;border:0;border-radius:8px;font-size:17px;}"
      "QPushButton:hover {background:@surface_active_alt@;} QPushButton:disabled {color:@text_disabled@;}")));
  untyped_note_label->setStyleSheet(theme::themed_stylesheet(
      QStringLiteral("color:@text_error@;font-size:12px;font-weight:600;background:transparent;")));
  editor->setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QPlainTextEdit {background:@surface_card_soft@;border:1px solid @border_page@;border-radius:7px;"
      "color:@text_primary@;font-size:13px;padding:7px;selection-background-color:@selection_soft@;}"
      "QScrollBar:vertical {background:@transparent@;border:none;width:10px;margin:2px 0;}"
      "QScrollBar::handle:vertical {background:@scroll_handle@;border:none;border-radius:@control_radius@;"
      "min-height:24px;}QScrollBar::handle:vertical:hover {background:@scroll_handle_hover@;}"
      "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical {background:@transparent@;border:none;height:0;}"
      "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical {background:@transparent@;}")));

  _copy_icon = theme::themed_icon(file(actions, "overlay-copy.png"), QStringLiteral("text_on_accent"));
  _close_icon = theme::themed_icon(file(actions, "overlay-close.png"), QStringLiteral("text_on_accent"));
  _confirm_icon = theme::themed_icon(file(actions, "overlay-confirm.png"), QStringLiteral("text_on_accent"));
  // A theme change may come while a question is open or just after a copy. The button then keeps
  // its confirm icon, now in the new colours.
  copy_btn->setIcon(_choice_callback || _copy_timer->isActive() ? _confirm_icon : _copy_icon);
  close_btn->setIcon(_close_icon);
  // The rules with [confirmation="true"] depend on a dynamic property of the button, which
  // _set_confirmation sets.
  copy_btn->setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QPushButton {background:@accent@;border:0;border-radius:8px;}QPushButton:hover {background:@accent_hover@;}"
      "QPushButton[confirmation=\"true\"] {background:@update_green@;}"
      "QPushButton[confirmation=\"true\"]:hover {background:@update_green_hover@;}")));
  close_btn->setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QPushButton {background:@danger@;border:0;border-radius:8px;}QPushButton:hover {background:@danger_hover@;}")));
}

void OverlayWindow::_apply_menu_theme() {
  // Without a quick menu there is nothing to style. Past this point the hint, the application menu
  // and its divider are used unchecked, so they must exist whenever the quick menu does.
  if (!quick_menu) return;
  const QDir assets(_assets_dir);
  const QString actions = assets.filePath(QStringLiteral("actions"));
  const QString navigation = assets.filePath(QStringLiteral("navigation"));
  const auto file = [](const QString& folder, const char* name) { return QDir(folder).filePath(QLatin1String(name)); };
  // The path goes into a url() of the style sheet, where a backslash would be read as an escape,
  // so the separators are turned into forward slashes.
  const QString chevron = QDir(actions)
                              .filePath(theme::is_dark_theme() ? QStringLiteral("overlay-chevron-dark.png")
                                                               : QStringLiteral("overlay-chevron.png"))
                              .replace(QLatin1Char('\\'), QLatin1Char('/'));
  quick_menu->setStyleSheet(
      theme::dropdown_menu_stylesheet() +
      theme::themed_stylesheet(
          QStringLiteral(
              "QMenu#QuickMenu {padding:3px;}QLabel {color:@text_primary@;background:transparent;font-size:13px;}"
              "QPushButton, QComboBox {background:transparent;color:@accent@;border:0;"
              "border-radius:@control_radius@;font-size:13px;padding:0 @row_inset@px;}"
              "QPushButton {text-align:left;}QPushButton:hover, QComboBox[settingsHovered=\"true\"], QComboBox:on "
              "{background:@button_light_hover@;}QPushButton:pressed {background:@button_light_pressed@;}"
              "QPushButton:disabled, QComboBox:disabled {background:transparent;color:@text_disabled@;}"
              "QComboBox::drop-down {subcontrol-origin:content;subcontrol-position:top right;width:@icon_size@px;"
              "border:0;background:transparent;}QComboBox::down-arrow {image:url(\"@chevron@\");width:22px;"
              "height:22px;}"),
          {{QStringLiteral("chevron"), chevron},
           {QStringLiteral("row_inset"), QUICK_MENU_ROW_INSET},
           {QStringLiteral("icon_size"), QUICK_MENU_ICON_SIZE}}));
  _apply_quick_menu_icons();
  for (const auto& [label, name] : _quick_row_icons)
    label->setPixmap(theme::themed_icon(QDir(navigation).filePath(name), QStringLiteral("accent"))
                         .pixmap(QUICK_MENU_ICON_SIZE, QUICK_MENU_ICON_SIZE));
  priority_hint->setStyleSheet(theme::themed_stylesheet(QStringLiteral("color:@text_muted@;font-size:12px;")));
  application_menu->setStyleSheet(
      theme::dropdown_menu_stylesheet() +
      theme::themed_stylesheet(QStringLiteral(
          "QMenu#ApplicationMenu {padding:3px;}QPushButton {background:transparent;border:0;"
          "border-radius:@control_radius@;color:@text_secondary@;font-size:13px;font-weight:500;text-align:left;"
          "padding:0 6px;}QPushButton:hover {background:@button_light_hover@;}"
          "QPushButton#RestartApplication {color:@restart_action@;}QPushButton#QuitApplication "
          "{color:@quit_action@;}QPushButton:disabled, QPushButton#RestartApplication:disabled, "
          "QPushButton#QuitApplication:disabled {background:transparent;color:@text_disabled@;}")));
  // The icons go by position: restart, quit, hide, then menu. Another order of the buttons would
  // give them the wrong icons, and with any other number of buttons none is set.
  if (_application_buttons.size() == 4) {
    _application_buttons[0]->setIcon(
        theme::themed_icon(file(actions, "overlay-restart.svg"), QStringLiteral("restart_action")));
    _application_buttons[1]->setIcon(
        theme::themed_icon(file(actions, "overlay-quit.svg"), QStringLiteral("quit_action")));
    _application_buttons[2]->setIcon(
        theme::themed_icon(file(actions, "overlay-hide.svg"), QStringLiteral("text_secondary")));
    _application_buttons[3]->setIcon(theme::ink_icon(file(navigation, "menu.png")));
  }
  _application_divider->setStyleSheet(theme::themed_stylesheet(QStringLiteral("background-color:@divider@;")));
}

void OverlayWindow::_set_action_button(QPushButton* button, const QIcon& icon, const QString& label) {
  button->setIcon(icon);
  button->setIconSize(QSize(20, 20));
  button->setToolTip(label);
  button->setAccessibleName(label);
}

void OverlayWindow::_set_confirmation(bool enabled) {
  _ensure_panel();
  // Restyling is spared when nothing changes. A button without the property reads as false, which
  // is the plain copy look.
  if (copy_btn->property("confirmation").toBool() == enabled) return;
  copy_btn->setProperty("confirmation", enabled);
  // Qt does not look at property selectors again by itself when a property changes. Taking the
  // style off and putting it back makes the new colours apply.
  copy_btn->style()->unpolish(copy_btn);
  copy_btn->style()->polish(copy_btn);
}

void OverlayWindow::_reset_copy_feedback() {
  // The panel may already be released, and then there is no button to set back.
  if (!copy_btn) return;
  _set_action_button(copy_btn, _copy_icon, _t(QStringLiteral("overlay_copy")));
}

QPushButton* OverlayWindow::_header_button(const QString& text, const QString& label) {
  auto* button = new QPushButton(text, this);
  button->setToolTip(label);
  button->setAccessibleName(label);
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// ---- content and layout ----

void OverlayWindow::_layout_controls() {
  if (!editor) {
    // The idle circle has no controls to place. An expanded or moving card needs them, so the
    // panel is made here if nobody has done it before.
    if (!_expanded && !_transitioning) return;
    _ensure_panel();
  }
  // During a transition the controls follow the moving rectangle inside the larger canvas. At rest
  // they follow the whole window.
  const QRect frame = _transitioning ? _transition_rect.toRect() : QRect(0, 0, width(), height());
  const int x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
  brand->setGeometry(x + 43, y + 7, 92, 30);
  minimize_btn->setGeometry(x + w - 36, y + 7, 28, 30);
  if (!_expanded && !_transitioning) return;
  // The 80 pixels are the left margin of 12, a gap of 12, the button column of 44 and the right
  // margin of 12. _own_words_height and _panel_size use the same sum and must change with it.
  const int text_width = std::max(30, w - 80);
  // The note keeps its lines above the text, which scrolls in what is left.
  int note_height = 0;
  if (!_untyped_note.isEmpty()) {
    untyped_note_label->ensurePolished();  // its style sheet's font sets its height
    // A long note is cut off so that the text keeps some room. The lower limit of 0 matters during
    // a transition, when the frame may be far lower than a card.
    note_height = std::min(untyped_note_label->heightForWidth(text_width), std::max(0, h - 55 - 42 - 6));
    untyped_note_label->setGeometry(x + 12, y + 43, text_width, note_height);
    note_height += 6;
  }
  // The 55 pixels are the 43 above the text and the 12 below it. The text does not go under 48
  // pixels, even while the frame is still small.
  editor->setGeometry(x + 12, y + 43 + note_height, text_width, std::max(48, h - 55 - note_height));
  copy_btn->setGeometry(x + w - 56, y + 50, 44, 44);
  // A notice has no copy button, so the close button moves up into its place: 50 pixels below the
  // top instead of 102.
  const int close_top = copy_btn->y() + (_notice_only ? 0 : copy_btn->height() + 8);
  close_btn->setGeometry(x + w - 56, close_top, 44, 44);
}

void OverlayWindow::_refresh_content() {
  // Comes first because it may create the panel, which the test below then finds.
  _layout_controls();
  if (!editor) {
    // The idle bubble without its panel: nothing of it to fade.
    setCursor(Qt::PointingHandCursor);
    update();
    return;
  }
  // At rest everything is either shown or hidden. Only a transition uses the values in between,
  // which follow from how far the rectangle has opened towards its full size.
  double header = _expanded ? 1.0 : 0.0;
  double body = header;
  if (_transitioning) {
    const double open = geo::openness(_transition_rect.size(), _transition_open_size);
    header = geo::header_opacity(open);
    body = geo::body_opacity(open);
  }
  const std::pair<QWidget*, double> fades[] = {{brand, header},
                                               {minimize_btn, header},
                                               {editor, body},
                                               {untyped_note_label, _untyped_note.isEmpty() ? 0.0 : body},
                                               {close_btn, body},
                                               {copy_btn, _notice_only ? 0.0 : body}};
  for (const auto& [widget, opacity] : fades) {
    static_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())->setOpacity(opacity);
    // A widget faded to nothing is also hidden, since an invisible button would still take clicks.
    // While the card moves, clicks pass through all of them.
    widget->setVisible(opacity > 0.0);
    widget->setAttribute(Qt::WA_TransparentForMouseEvents, _transitioning || widget == brand);
  }
  setCursor(_expanded ? Qt::ArrowCursor : Qt::PointingHandCursor);
  // The text can be edited only in a result at rest. Notices and questions are fixed, because
  // question_text, locked_text and shown_text read the words back from the editor.
  editor->setReadOnly(_transitioning || !_result_mode || _notice_only || _choice_callback);
  update();
}

void OverlayWindow::_set_result_focusable(bool focusable) {
  // Once there is a native window, the flag is changed on it directly. QWidget::setWindowFlag
  // would hide a window that is on screen.
  if (QWindow* handle = windowHandle()) {
    handle->setFlag(Qt::WindowDoesNotAcceptFocus, !focusable);
    _offer_take_focus(focusable);
  } else {
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, !focusable);
  }
}

void OverlayWindow::_leave_window_manager() {
  // Done once: the flag stays set, so later calls end here.
  if (windowFlags() & Qt::X11BypassWindowManagerHint) return;
  diag_trace::trace_event("overlay", "overlay.focused_without_input");
  // Changing the flag through the widget hides the window. Its visibility and place are noted
  // first, so that it can be shown again where it was.
  const bool shown = isVisible();
  const QRect place = geometry();
  setWindowFlag(Qt::X11BypassWindowManagerHint);
  if (!shown) return;
  setGeometry(place);
  show();
}

// Without input the bubble must not offer to take the focus either: i3
// makes a window that offers it the active one when the focused one closes.
void OverlayWindow::_offer_take_focus(bool focusable) {
  // The handle is tested before winId(), which would otherwise create the native window just to
  // answer.
  if (QGuiApplication::platformName() == QLatin1String("xcb") && windowHandle())
    x11_window_focus::offer_take_focus(static_cast<unsigned long>(winId()), focusable);
}

void OverlayWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _layout_controls();
  _update_shape_mask();
  // A fit puts the window back to its computed rectangle. During a transition or while the user
  // drags an edge, it would work against the change under way.
  if (!_transitioning && !_resize_edges) _screen_monitor->schedule();
}

// ---- result, notice and question panel ----

bool OverlayWindow::is_result_locked() const {
  // Locked means that a notice, a question or a running countdown holds the card. A plain result
  // that waits without a countdown is not locked, and neither is a passing notice.
  return _result_mode && isVisible() && !_passing_notice &&
         (_notice_only || _choice_callback || _notification_timer->isActive());
}

QString OverlayWindow::question_text() const {
  return _result_mode && isVisible() && _choice_callback && editor ? editor->toPlainText().trimmed() : QString();
}

// Only a question that must be answered first holds a start back.
QString OverlayWindow::locked_text() const {
  return is_result_locked() && _choice_callback && !_press_closes_choice && editor ? editor->toPlainText().trimmed()
                                                                                   : QString();
}

QString OverlayWindow::shown_text() const {
  return is_result_locked() && editor ? editor->toPlainText().trimmed() : QString();
}

// Tells whether a press may start something. A locked notice or timed result is closed to make
// way, and so is a question that let_press_close_choice has marked. Any other question stays, and
// the press is refused.
bool OverlayWindow::give_way_to_press() {
  if (!is_result_locked()) return true;
  if (!_choice_callback || _press_closes_choice) {
    close_result();
    return true;
  }
  // The key was heard: the card says why nothing started, at once.
  const QString why = _t(QStringLiteral("overlay_answer_first_note"));
  // Pressing again while the note is already there only raises the card, without another layout.
  if (_untyped_note != why) {
    _untyped_note = why;
    untyped_note_label->setText(why);
    // The note is set by now, so the target has room for it. The card grows if that changes its
    // size and is otherwise only laid out again.
    if (_expanded && !_transitioning && geometry() != _target_rect(true))
      _animate_geometry(true);
    else
      _refresh_content();
  }
  raise();
  return false;
}

// Has an effect only while a question is open. The next panel clears the mark, so it must be set
// again for each question.
void OverlayWindow::let_press_close_choice() { _press_closes_choice = static_cast<bool>(_choice_callback); }

void OverlayWindow::set_loading(bool state) {
  _hide_menus();
  const bool was = _is_loading;
  _is_loading = state;
  if (_is_loading) _target_volume = _current_volume = 0.0;
  // Repeating the same state must not restart the reveal, or the ring would blink.
  if (_is_loading != was) _restart_indicator_reveal();
  // A dictation typed without a card leaves the panel made while it was
  // spoken: let go once the words are in, not while they are recognised.
  if (_is_loading) _panel_release_timer->stop();
  if (was && !_is_loading && !_is_active) _schedule_panel_release();
  // Called after the state and the reveal are set, because it decides by those members whether the
  // tick is needed.
  _sync_animation_timer();
  _refresh_content();
}

void OverlayWindow::set_active(bool state) {
  _hide_menus();
  const bool was = _is_active;
  _is_active = state;
  if (!_is_active) _target_volume = _current_volume = 0.0;
  // The card this dictation ends in is made while the user speaks, not
  // in the press's own turn nor after the release.
  if (_is_active && !was) {
    _panel_release_timer->stop();
    if (!editor) _panel_prepare_timer->start();
  }
  // While loading, the reveal belongs to the ring, so a change of the listening state leaves it
  // alone.
  if (!_is_loading && _is_active != was) _restart_indicator_reveal();
  if (was && !_is_active && !_is_loading) _schedule_panel_release();
  // A bubble that is not on screen comes up with the recording. For an overlay hidden by the user,
  // show_idle returns at once.
  if (!isVisible()) show_idle();
  _sync_animation_timer();
  _refresh_content();
}

void OverlayWindow::show_result(const QString& text, bool auto_close, bool preserve_lines, bool error) {
  show_result(text, auto_close, preserve_lines, error, {});
}

void OverlayWindow::show_result(const QString& text, bool auto_close, bool preserve_lines, bool error,
                                const QStringList& bold_texts) {
  _open_panel(text, auto_close, preserve_lines, error, bold_texts, {});
}

void OverlayWindow::_open_panel(const QString& text, bool auto_close, bool preserve_lines, bool error,
                                const QStringList& bold_texts, const QString& note) {
  QString value = text.trimmed();
  // Empty text opens nothing and leaves an open panel as it is: only the
  // listening and processing states end.
  if (value.isEmpty()) {
    set_loading(false);
    set_active(false);
    return;
  }
  _hide_menus();
  _ensure_panel();
  // This panel replaces the open one, and also one that an answer callback
  // opened meanwhile: every question it replaces is answered false.
  while (_choice_callback) _reject_choice();
  _notification_timer->stop();
  _copy_timer->stop();
  _download_progress.reset();
  _download_numbers_timer->stop();

  // The number marks each new panel. retract_result and dismiss_immediately compare it around an
  // answer callback to learn whether that callback opened another one.
  ++_panel_serial;
  _notice_only = false;
  _passing_notice = false;
  _press_closes_choice = false;
  // Set before the panel's size is taken, which makes room for it.
  _untyped_note = note;
  untyped_note_label->setText(note);
  _notification_error = error;
  _result_mode = true;
  _is_active = false;
  _is_loading = false;
  _indicator_reveal->stop();
  _target_volume = _current_volume = 0.0;

  _set_confirmation(false);
  _reset_copy_feedback();
  _set_action_button(close_btn, _close_icon, _t(QStringLiteral("overlay_close")));

  // Text whose lines must stay as they are skips the formatting. show_untyped_text asks for this
  // because it has already formatted its text.
  if (!preserve_lines) value = result_blocks::format_result_blocks(value);
  editor->setPlainText(value);
  if (!bold_texts.isEmpty()) {
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    QTextDocument* document = editor->document();
    for (const QString& name : bold_texts) {
      if (name.isEmpty()) continue;
      // Each search starts from the match before it, so every place where the text occurs turns
      // bold, not only the first.
      QTextCursor match = document->find(name);
      while (!match.isNull()) {
        match.mergeCharFormat(bold);
        match = document->find(name, match);
      }
    }
  }

  if (!isVisible() || _leaving()) {
    // With the overlay hidden there is no circle to open from, so the stored place is dropped and
    // the card comes up at the default one.
    if (_user_hidden) _compact_pos.reset();
    expand_anim->stop();
    // A window that is not on screen opens at full size and slides in. It does not grow out of a
    // circle that was never visible.
    _expanded = true;
    _transitioning = false;
    _set_result_focusable(true);
    show_with_entrance();
    _refresh_content();
  } else if (_expanded) {
    // A card of another height (with or without a note) grows or shrinks
    // in place.
    const QRect target = _target_rect(true);
    // During a transition the window's geometry is only the canvas, so the new target is compared
    // with the one already under way. If they are equal, the running animation goes on
    // undisturbed.
    if (_transitioning ? _transition_target != target : geometry() != target)
      _animate_geometry(true);
    else
      _refresh_content();
  } else {
    _animate_geometry(true);
  }
  raise();
  // Started last, and before the tick is synchronised, since a running countdown is one of the
  // reasons for the tick.
  if (auto_close) _start_notification_timer();
  _sync_animation_timer();
}

void OverlayWindow::_start_notification_timer() {
  // The clock and the timer start together: the timer closes the card, and the clock tells how
  // much of the line is left to draw.
  _notification_clock.start(*_clock);
  _notification_timer->start(NOTIFICATION_TIMEOUT_MS);
}

std::optional<double> OverlayWindow::_countdown_fraction() const {
  if (!_notification_timer->isActive()) return std::nullopt;
  // The share runs from 1 down to 0. With an interval of 8000 ms and 2000 ms gone, it is 0.75. The
  // lower limit of 1 keeps the division valid for an interval of 0.
  const int interval = std::max(1, _notification_timer->interval());
  const qint64 remaining = std::max<qint64>(0, interval - _notification_clock.elapsed(*_clock));
  return static_cast<double>(remaining) / interval;
}

void OverlayWindow::show_choice(const QString& text, std::function<void(bool)> answer, const QString& accept_label,
                                const QString& reject_label) {
  show_choice(text, std::move(answer), accept_label, reject_label, {});
}

void OverlayWindow::show_choice(const QString& text, ChoiceCallback callback, const QString& accept_label,
                                const QString& reject_label, const QStringList& bold_texts) {
  // A question that cannot be shown is answered at once, so no caller waits.
  if (text.trimmed().isEmpty()) {
    // Blank text opens no card, but this call still ends the listening and processing states.
    show_result(text);
    if (callback) callback(false);
    return;
  }
  const QString reject = reject_label.isEmpty() ? _t(QStringLiteral("local_choice_refuse")) : reject_label;
  // The buttons are icons: the question says in words what each one does.
  const QString choices = accept_label.isEmpty() ? QString()
                                                 : _t(QStringLiteral("overlay_choice_words"))
                                                       .replace(QStringLiteral("{accept}"), accept_label)
                                                       .replace(QStringLiteral("{reject}"), reject);
  const bool opening = std::exchange(_opening_own_words, true);  // an answer may open a panel meanwhile
  show_result(choices.isEmpty() ? text : text + QLatin1Char('\n') + choices, false, true, false, bold_texts);
  // The former value is put back, not simply false. A notice opened by an answer callback in
  // between then leaves the mark set for the rest of this opening.
  _opening_own_words = opening;
  // Stored only after the panel is open. _open_panel answers every pending question with false, so
  // a callback set earlier would be refused before the user saw it.
  _choice_callback = std::move(callback);
  // The button's look also comes after the opening, which sets the plain copy look each time.
  _set_confirmation(true);
  _set_action_button(copy_btn, _confirm_icon, accept_label);
  _set_action_button(close_btn, _close_icon, reject);
  _refresh_content();
}

void OverlayWindow::show_untyped_text(const QString& text, const QString& note) {
  const QString body = result_blocks::format_result_blocks(text.trimmed());
  const QString why = note.trimmed();
  // With no text to show, the reason becomes the card's text instead of a note above nothing.
  if (body.isEmpty()) {
    show_result(why, false, true);
    return;
  }
  _open_panel(body, false, true, false, {}, why);
}

// Lays the text out on its own, without touching the editor, to learn how high the card must be at
// the given width. It needs the panel to exist, which _panel_size checks before calling.
int OverlayWindow::_own_words_height(int panel_width) const {
  editor->ensurePolished();
  const int text_width = std::max(30, panel_width - 80);
  // The editor's frame and padding, as the style sheet makes them.
  const int frame_w = editor->width() - editor->contentsRect().width();
  const int frame_h = editor->height() - editor->contentsRect().height();
  const qreal margin = editor->document()->documentMargin();
  // Room as if the scroll bar showed: the text must fit either way.
  const qreal line_width = text_width - frame_w - 2 * margin - editor->verticalScrollBar()->sizeHint().width();
  const QFontMetricsF metrics(editor->font());
  int lines = 0;
  for (const QString& paragraph : editor->toPlainText().split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, editor->font());
    QTextOption option = editor->document()->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int here = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(line_width);
      ++here;
    }
    layout.endLayout();
    // An empty paragraph still takes one line. Three paragraphs, the second empty and the third
    // wrapped once, make 1 + 1 + 2 = 4 lines, and with the spare one below, room for 5.
    lines += std::max(1, here);
  }
  // One line more: the editor counts a line cut by its last pixel as hidden.
  return 55 + static_cast<int>(std::ceil((lines + 1) * metrics.lineSpacing() + 2 * margin)) + frame_h;
}

QSize OverlayWindow::_panel_size() const {
  // The note's label is used below without a check. A note is set only while the panel exists, and
  // _release_panel clears it together with the label.
  if (_untyped_note.isEmpty()) {
    if (!editor || !shows_own_words()) return _result_size;
    // The card grows with its words up to OWN_WORDS_MAX_HEIGHT, beyond which the text scrolls. It
    // does not get lower than the size in _result_size.
    const int needed = std::min(_own_words_height(_result_size.width()), int{OWN_WORDS_MAX_HEIGHT});
    return {_result_size.width(), std::max(_result_size.height(), needed)};
  }
  // The same arithmetic as _layout_controls: the header above, the margin
  // below and the gap between the note and the text.
  const int text_width = std::max(30, _result_size.width() - 80);
  untyped_note_label->ensurePolished();  // its style sheet's font sets its height
  editor->ensurePolished();
  const int note = untyped_note_label->heightForWidth(text_width);
  // The editor's frame and document margin, each counted at the top and at the bottom, so that
  // UNTYPED_TEXT_LINES whole lines fit inside them.
  const int chrome = 2 * editor->frameWidth() + 2 * static_cast<int>(std::ceil(editor->document()->documentMargin()));
  const int text = UNTYPED_TEXT_LINES * editor->fontMetrics().lineSpacing() + chrome;
  return {_result_size.width(), std::max(_result_size.height(), 43 + note + 6 + text + 12)};
}

void OverlayWindow::show_notice(const QString& text, bool auto_close, const QStringList& bold_texts, bool downloading) {
  if (text.trimmed().isEmpty()) {
    show_result(text);
    return;
  }
  const bool opening = std::exchange(_opening_own_words, true);  // an answer may open a panel meanwhile
  // A download's numbers take the notice's last line; until the first
  // report it says the download is starting, and holds the line's room.
  show_result(downloading ? text.trimmed() + QLatin1Char('\n') + _t(QStringLiteral("onboarding_model_starting")) : text,
              auto_close, true, false, bold_texts);
  _opening_own_words = opening;
  // Set after show_result, because opening a panel clears this mark and the download's share.
  _notice_only = true;
  // A value here, even 0, means that a download is being shown. set_download_progress refuses
  // reports without it, and the painted line shows it in place of the countdown.
  _download_progress = downloading ? std::optional<double>(0.0) : std::nullopt;
  _download_pace.clear();
  // The numbers are renewed each second as well as with each report, since they also depend on the
  // current time.
  if (downloading) _download_numbers_timer->start();
  _refresh_content();
}

void OverlayWindow::show_passing_notice(const QString& text) {
  show_result(text, true, false, true);
  // A passing notice does not lock the panel, so give_way_to_press lets a press through without
  // closing it. If blank text opened nothing and no result is open, both marks stay false.
  _passing_notice = _result_mode;
  // Words about the program, nothing to copy: no copy button.
  _notice_only = _result_mode;
  _refresh_content();
}

void OverlayWindow::show_error_notice(const QString& text) {
  if (text.trimmed().isEmpty()) {
    show_result(text);
    return;
  }
  const bool opening = std::exchange(_opening_own_words, true);  // an answer may open a panel meanwhile
  // The last true marks it as an error, which draws the countdown line in the danger colour. The
  // true before it keeps the lines as given.
  show_result(text, true, true, true, {});
  _opening_own_words = opening;
  _notice_only = true;
  _refresh_content();
}

bool OverlayWindow::set_download_progress(std::int64_t done, std::int64_t total) {
  // The result tells the caller whether a download notice is still open. After it was closed or
  // replaced, the reports no longer have a place to go.
  if (!_download_progress) return false;
  // A total of 0 or less gives no share to work out. The line and the numbers then stay as they
  // are, and the answer is still true.
  if (total > 0) {
    // More bytes than announced count as complete: 120 of 100 gives 1.0, and a negative count
    // gives 0.
    const double fraction = static_cast<double>(std::clamp<std::int64_t>(done, 0, total)) / static_cast<double>(total);
    // The line does not run backwards. After 0.6, a report of 0.4 leaves it at 0.6.
    _download_progress = std::max(*_download_progress, fraction);
    _download_pace.report(done, total, _clock->monotonic_seconds());
    show_download_numbers();
  }
  update();
  return true;
}

void OverlayWindow::show_download_numbers() {
  // The timer stops itself when it finds no download or no panel, so a tick that comes late does
  // no harm.
  if (!_download_progress || !editor) {
    _download_numbers_timer->stop();
    return;
  }
  const QString numbers = download_numbers::line(
      _download_pace, _clock->monotonic_seconds(), [this](const QString& key) { return _t(key); },
      size_text::locale_of(_lang));
  // From the end of the text back to the start of its last line, with the anchor kept: this
  // selects that line, and insertText then replaces it. It relies on the notice having been opened
  // with a line to spare for the numbers.
  QTextCursor last_line(editor->document());
  last_line.movePosition(QTextCursor::End);
  last_line.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
  // Until there are numbers, the words about starting stay. An unchanged line is not written
  // again, which spares a new layout each second.
  if (numbers.isEmpty() || last_line.selectedText() == numbers) return;
  last_line.insertText(numbers);
  // A longer line may wrap: the card grows to show it whole.
  if (_expanded && !_transitioning && geometry() != _target_rect(true)) _animate_geometry(true);
}

void OverlayWindow::_reject_choice() {
  // The callback is taken out before it runs. It may open a new question, whose callback must not
  // be overwritten, and the same question cannot be answered twice.
  ChoiceCallback callback = std::exchange(_choice_callback, nullptr);
  if (callback) callback(false);
}

void OverlayWindow::copy_result_text() {
  // In a question this button means yes. The callback is taken out first, so that close_result
  // finds nothing to refuse, and it runs last, so that whatever it opens is not closed again.
  if (_choice_callback) {
    ChoiceCallback callback = std::exchange(_choice_callback, nullptr);
    close_result();
    callback(true);
    return;
  }
  const QString text = editor ? editor->toPlainText().trimmed() : QString();
  if (text.isEmpty()) return;
  // A copy function that was set takes the place of the clipboard.
  if (_copy_text)
    _copy_text(text);
  else
    QApplication::clipboard()->setText(text);
  _set_action_button(copy_btn, _confirm_icon, _label(QStringLiteral("copied")));
  // The confirm icon stays for 1600 ms, then _reset_copy_feedback puts the copy icon back. Another
  // copy begins the wait again.
  _copy_timer->start(1600);
}

// Closes the panel without the result_closed signal, and answers an open question with false. The
// result is true only if this call closed a panel, which close_result uses to decide whether to
// emit.
bool OverlayWindow::retract_result() {
  if (!_result_mode) return false;
  const quint64 serial = _panel_serial;
  _reject_choice();
  // The callback opened a new panel: that one stays, so that its own
  // question is not left pending unseen.
  if (_panel_serial != serial) return false;
  _notification_timer->stop();
  _copy_timer->stop();
  _download_progress.reset();
  _download_numbers_timer->stop();
  // Cleared before the window moves, because the end of the movement reads it to decide on the
  // focus, the text and the release of the panel.
  _result_mode = false;
  _is_loading = false;
  _is_active = false;
  // A hidden overlay leaves the screen altogether. Otherwise the card shrinks back to the idle
  // circle.
  if (_user_hidden)
    _leave();
  else
    _animate_geometry(false);
  _sync_animation_timer();
  return true;
}

void OverlayWindow::close_result() {
  if (retract_result()) emit result_closed();
}

// Unlike close_result, this neither shrinks the card nor emits result_closed. It also works
// without an open result and ends listening and processing.
void OverlayWindow::dismiss_immediately() {
  const quint64 serial = _panel_serial;
  _reject_choice();
  // If the answer opened a new panel, that one is left alone, as in retract_result.
  if (_panel_serial != serial) return;
  _notification_timer->stop();
  _copy_timer->stop();
  expand_anim->stop();
  _indicator_reveal->stop();
  _hide_menus();
  _result_mode = _is_loading = _is_active = false;
  _download_progress.reset();
  _download_numbers_timer->stop();
  // Set before show_idle, which works out the window's rectangle from it: the window goes straight
  // to the circle.
  _expanded = false;
  _transitioning = false;
  _resize_edges = {};
  _drag_origin.reset();
  _drag_window.reset();
  _target_volume = _current_volume = 0.0;
  if (editor) editor->clear();
  _set_result_focusable(false);
  _schedule_panel_release();
  // For a hidden overlay the show_idle below does nothing, so the window is taken off the screen
  // here, along with any slide under way.
  if (_user_hidden) {
    _entrance_anim->stop();
    hide();
  }
  show_idle();
  _sync_animation_timer();
}

}  // namespace pv
