/*
 * Runs the wizard as a frameless window that paints its own card and shadow and keeps its position
 * as an index into _steps. The first showEvent fades it in and queues go(0, 1); next() and back()
 * then also pass through go(), which lets the old page leave, refreshes the new one and hands it
 * to the stack. Pages are built on first use and kept. They share the answers, which start from
 * the settings and are reported by finish(), while closeEvent reports the closing once.
 */
#include "ui/onboarding/qt_onboarding_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_capture_control.h"
#include "core/input/hotkey_utils.h"
#include "platform/idle_resources.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/setup_components.h"
#include "ui/onboarding/onboarding_drawing.h"
#include "ui/onboarding/model_page.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/shortcut_page.h"

namespace pv {

namespace onboarding {

// Names between @ signs stand for theme values that themed_stylesheet fills in. The constructor
// gives these rules to the whole window, and the welcome's widgets are matched by object name, so
// a renamed widget loses its look without any error.
const char* const ONBOARDING_STYLESHEET = R"(
    QWidget {
        background: @transparent@;
        border: none;
        color: @text_base@;
        font-family: 'Segoe UI', system-ui, sans-serif;
    }
    QLabel { background: @transparent@; color: @text_base@; }
    QLabel#BrandName { font-size: 62px; font-weight: 700; color: @accent@; }
    QLabel#WelcomeTagline { font-size: 14px; color: @text_muted_alt@; }
    QPushButton#WelcomeStartButton {
        background-color: @accent@;
        border: 1px solid @accent@;
        border-radius: @control_radius@;
        color: @text_on_accent@;
        font-size: 13px;
        font-weight: 700;
    }
    QPushButton#WelcomeStartButton:hover { background-color: @accent_hover@; }
    QPushButton#WelcomeStartButton:pressed { background-color: @accent_pressed@; }
)";

// Given to the stack by _page_of when a page other than the welcome is first asked for. The
// capturing rule follows a widget property, and Qt applies a change of it only when the widget is
// polished again.
const char* const PAGES_STYLESHEET = R"(
    QLabel#PageTitle { font-size: 18px; font-weight: 700; color: @text_primary@; }
    QLabel#SettingsSectionTitle { color: @text_primary@; font-size: 15px; font-weight: 700; }
    QLabel#MenuItemSubtitle { font-size: 12px; color: @text_menu_subtitle@; }
    QLabel#ShortcutProblemNote { font-size: 12px; color: @danger@; }
    QProgressBar#OnboardingModelBar { background-color: @border_page@; border: none; border-radius: 4px; }
    QProgressBar#OnboardingModelBar::chunk { background-color: @accent@; border-radius: 4px; }
    QPushButton#OnboardingSkipButton { color: @text_muted_alt@; font-size: 12px; padding: 4px 12px; }
    QPushButton#OnboardingSkipButton:hover { color: @accent@; }
    QLabel#OptionLabel { font-size: 13px; font-weight: 600; color: @text_secondary@; }
    QLabel#HotkeyChip {
        background-color: @surface_page@;
        border: 1px solid @border_page@;
        border-radius: @control_radius@;
        color: @text_secondary@;
        font-size: 11px;
        font-weight: 800;
    }
    QWidget#ShortcutCard {
        background-color: @surface_page_alt@;
        border: 1px solid @border_page_alt@;
        border-radius: @control_radius@;
    }
    QWidget#ShortcutCard:hover {
        background-color: @surface_page@;
        border-color: @accent_border_soft@;
    }
    QWidget#ShortcutCard[capturing="true"] {
        background-color: @surface_page@;
        border-color: @accent@;
    }
    QPushButton#AssistantPrimaryButton {
        background-color: @accent@;
        border: 1px solid @accent@;
        border-radius: @control_radius@;
        color: @text_on_accent@;
        font-size: 12px;
        font-weight: 700;
        padding: 0px 18px;
    }
    QPushButton#AssistantPrimaryButton:hover { background-color: @accent_hover@; }
    QPushButton#AssistantPrimaryButton:pressed { background-color: @accent_pressed@; }
    QPushButton#AssistantPrimaryButton:disabled {
        background-color: @accent_disabled@;
        border-color: @accent_disabled@;
    }
)";

// Falls off with the square of the distance: 10 at the card, 2 halfway out, since 2.5 is cut to a
// whole number, and 0 at the full SHADOW distance. The cast to double keeps the fraction in the
// division.
int shadow_alpha(int i) {
  const double w = std::pow(1.0 - static_cast<double>(i) / SHADOW, 2);
  return static_cast<int>(10 * w);
}

}  // namespace onboarding

using namespace onboarding;
using setup_card_metrics::WINDOW_CORNER_RADIUS;

QtOnboardingWindow::QtOnboardingWindow(const AppSettings& settings, HotkeyCaptureControl* hotkey_controller,
                                       std::function<QString(const QString&)> translate)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      t(std::move(translate)),
      ui_lang(settings.ui_lang),
      hotkey_controller(hotkey_controller) {
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QStringLiteral("Parlovance"));
  setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(theme::TOOLTIP_STYLESHEET) +
                                         QString::fromLatin1(ONBOARDING_STYLESHEET)));
  setFixedSize(WINDOW_SIZE + QSize(2 * SHADOW, 2 * SHADOW));
  // Without a compositor the translucent shadow margin would show black: the
  // window is cut to its card instead.
  new RoundedWindowMask(this, WINDOW_CORNER_RADIUS, QStringLiteral("border_app"), SHADOW);
  // The settings fill the answers first, so pages open on the present choices and a wizard
  // finished without changes hands them back, the hotkeys in normalised form.
  answers = Json::object();
  answers["dictation_trigger_mode"] = settings.dictation_trigger_mode.toStdString();
  answers["press_to_talk_hotkey"] = hotkey_utils::normalize_hotkey_entries(settings.press_to_talk_hotkey);
  answers["system_audio_hotkey"] = hotkey_utils::normalize_hotkey_entries(settings.system_audio_hotkey);
  answers["spoken_language"] = settings.spoken_language.toStdString();
  fade = new QPropertyAnimation(this, "windowOpacity", this);
  _welcome_rest = new QTimer(this);
  _welcome_rest->setSingleShot(true);
  _welcome_rest->setInterval(WELCOME_REST_MS);
  connect(_welcome_rest, &QTimer::timeout, this, &QtOnboardingWindow::_release_welcome_fonts);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(SHADOW + 12, SHADOW + 12, SHADOW + 12, SHADOW + 24);
  root->setSpacing(12);
  auto* top = new QHBoxLayout();
  back_button = new BackButton(QStringLiteral("OnboardingBackButton"));
  back_button->setToolTip(t(QStringLiteral("onboarding_back")));
  connect(back_button, &QPushButton::clicked, this, &QtOnboardingWindow::back);
  // Hiding the button on the first step must not free its room, or the progress bar would shift.
  keep_size_when_hidden(back_button);
  top->addWidget(back_button);
  top->addStretch(1);
  progress = new StepProgress(3);
  top->addWidget(progress, 0, Qt::AlignVCenter);
  top->addStretch(1);
  auto* close_button = new ThemedCloseButton(QStringLiteral("OnboardingCloseButton"));
  close_button->setToolTip(t(QStringLiteral("overlay_close")));
  connect(close_button, &QPushButton::clicked, this, &QtOnboardingWindow::close_animated);
  top->addWidget(close_button);
  root->addLayout(top);
  stack = new PageStack();
  root->addWidget(stack, 1);
  // The welcome shows first; the other pages wait for their first visit.
  _page_of(Step::WELCOME);
}

// Only the first valid offer counts. The model goes in just before the last step, whose index then
// grows by one; call this before the wizard gets there, as step is not adjusted. The progress
// shows one segment for each step after the welcome and is resized to match.
void QtOnboardingWindow::add_model_step(OnboardingModelStep offered) {
  if (_model_offer || !offered.offered()) return;
  _model_offer = std::move(offered);
  _steps.insert(_steps.end() - 1, Step::MODEL);
  progress->count = page_count() - 1;
  progress->setFixedSize(progress->count * StepProgress::SEGMENT + (progress->count - 1) * StepProgress::GAP,
                         StepProgress::HEIGHT);
}

Page* QtOnboardingWindow::_page_of(Step kind) {
  // slot refers into _built, so the assignments below also keep the page for later calls. Asking
  // for the model page without an offer returns null and leaves the slot empty, so the page can
  // still be built once an offer comes.
  Page*& slot = _built[static_cast<size_t>(kind)];
  if (slot) return slot;
  // The other pages' rules wait with them: the welcome alone is styled and
  // held while it shows.
  if (kind != Step::WELCOME && stack->styleSheet().isEmpty())
    stack->setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(PAGES_STYLESHEET)));
  switch (kind) {
    case Step::WELCOME:
      slot = new WelcomePage(this);
      break;
    case Step::ACTIVATION:
      slot = new ActivationPage(this);
      break;
    case Step::SHORTCUTS:
      slot = new ShortcutPage(this);
      break;
    case Step::MODEL:
      if (!_model_offer) return nullptr;
      slot = new ModelPage(this, *_model_offer);
      break;
    case Step::LANGUAGE:
      slot = new LanguagePage(this);
      break;
  }
  stack->add(slot);
  return slot;
}

Page* QtOnboardingWindow::page(int index) {
  if (index < 0 || index >= page_count()) return nullptr;
  return _page_of(_steps[static_cast<size_t>(index)]);
}

ShortcutPage* QtOnboardingWindow::shortcut_page() { return static_cast<ShortcutPage*>(_page_of(Step::SHORTCUTS)); }

ModelPage* QtOnboardingWindow::model_page() { return static_cast<ModelPage*>(_page_of(Step::MODEL)); }

// Looks into _built directly, since shortcut_page() would build the page just to cancel nothing.
void QtOnboardingWindow::_cancel_capture() {
  if (Page* built = _built[static_cast<size_t>(Step::SHORTCUTS)]) static_cast<ShortcutPage*>(built)->cancel_capture();
}

// The index is clamped, so next() on the last step and back() on the first stay put. Before the
// first page is shown step is negative and there is none to leave. The new page is refreshed
// before the stack shows it, so it appears with its answers in place.
void QtOnboardingWindow::go(int target, int direction) {
  const int last = page_count() - 1;
  target = std::max(0, std::min(target, last));
  if (step >= 0 && step <= last) page(step)->leave();
  step = target;
  Page* shown = page(step);
  shown->refresh();
  stack->show_page(shown, direction);
  back_button->setVisible(step > 0);
  progress->animate_to(step, step > 0);
  if (step == 0)
    _welcome_rest->start();
  else
    _welcome_rest->stop();
}

void QtOnboardingWindow::next() { go(step + 1, 1); }

void QtOnboardingWindow::back() { go(step - 1, -1); }

void QtOnboardingWindow::finish() {
  // The fade-out keeps the window on screen for a moment; a second finish
  // must not report the answers again.
  if (property("_finished").toBool()) return;
  setProperty("_finished", true);
  for (QPushButton* button : findChildren<QPushButton*>()) button->setEnabled(false);
  _cancel_capture();
  emit completed(Json(answers));
  _report("onboarding.completed_callback_failed", [this] {
    if (on_completed) on_completed(Json(answers));
  });
  close_animated();
}

// The fade starts from the present opacity, so closing during the fade-in does not flash. The link
// to close is made here because the fade-in uses the same animation and must not close the window;
// UniqueConnection keeps repeated calls from adding another.
void QtOnboardingWindow::close_animated() {
  fade->stop();
  fade->setDuration(160);
  fade->setStartValue(windowOpacity());
  fade->setEndValue(0.0);
  connect(fade, &QAbstractAnimation::finished, this, &QWidget::close, Qt::UniqueConnection);
  fade->start();
}

void QtOnboardingWindow::prepare_native_window() {
  ensurePolished();
  if (QLayout* root = layout()) root->activate();
  (void)winId();
}

void QtOnboardingWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // step is set by the first go(), so a window shown again after that keeps its place and page.
  if (step >= 0) return;
  // Centred on its screen like the setup window: on X11 a window without a
  // position of its own goes where the window manager likes.
  if (!testAttribute(Qt::WA_Moved))
    if (const QScreen* target = screen() ? screen() : QGuiApplication::primaryScreen()) {
      const QRect available = target->availableGeometry();
      QRect placed(QPoint(), frameGeometry().size());
      placed.moveCenter(available.center());
      move(std::max(placed.left(), available.left()), std::max(placed.top(), available.top()));
    }
  setWindowOpacity(0.0);
  fade->stop();
  fade->setDuration(200);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->start();
  // The first page waits for the event loop's next turn, after this show event has been handled.
  QTimer::singleShot(0, this, [this] { go(0, 1); });
}

void QtOnboardingWindow::changeEvent(QEvent* event) {
  // Keys go elsewhere once the window is inactive, so a capture must not stay open.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) _cancel_capture();
  QWidget::changeEvent(event);
}

void QtOnboardingWindow::closeEvent(QCloseEvent* event) {
  _cancel_capture();
  QWidget::closeEvent(event);
  // Qt sends a close event again to a window already closed: report once.
  if (!event->isAccepted() || _closed_reported) return;
  // Set before the callback, so a close event that arrives during it is not reported again.
  _closed_reported = true;
  _report("onboarding.closed_callback_failed", [this] {
    if (on_closed) on_closed();
  });
}

// Keeps a standard exception from a caller's callback out of Qt's event handling. It is traced and
// control returns, so finish() still goes on to close the window.
void QtOnboardingWindow::_report(const char* event, const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("onboarding", event, "onboarding_callback_failed", &error);
  }
}

void QtOnboardingWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    drag_offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
}

// The distance from pointer to window corner stays as it was at the press: pressed at (500, 300)
// with the window at (400, 200), a move to (520, 310) puts the window at (420, 210).
void QtOnboardingWindow::mouseMoveEvent(QMouseEvent* event) {
  if (drag_offset && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *drag_offset);
}

void QtOnboardingWindow::mouseReleaseEvent(QMouseEvent*) { drag_offset.reset(); }

void QtOnboardingWindow::leaveEvent(QEvent* event) {
  // A hover drew the start button again, with its engine loaded again.
  if (step == 0) _welcome_rest->start();
  QWidget::leaveEvent(event);
}

void QtOnboardingWindow::_release_welcome_fonts() {
  // The window may have been hidden or have left the welcome since the timer started. Below, fonts
  // are dropped first and the heap is released last, so that the memory they held can be part of
  // it.
  if (step != 0 || !isVisible()) return;
  QFont::cleanup();
  // The start's deep calls (styles, layouts, the fonts' first loads) left
  // pages of this thread's stack resident below the event loop.
  idle_resources::release_unused_stack();
  // What they held lies scattered over the heap the welcome's first paint
  // used.
  idle_resources::release_free_heap();
}

void QtOnboardingWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(SHADOW, SHADOW, -SHADOW, -SHADOW);
  painter.setPen(Qt::NoPen);
  // Each layer is i px larger than the card on every side and moved 4 px down. The layers overlap,
  // so their faint alphas add up towards the card, and the radius grows with i to keep the corners
  // concentric.
  for (int i = SHADOW; i >= 1; --i) {
    painter.setBrush(QColor(59, 35, 26, shadow_alpha(i)));
    const double r = WINDOW_CORNER_RADIUS + i;
    painter.drawRoundedRect(
        QRectF(QPointF(card.left() - i, card.top() - i + 4), QPointF(card.right() + i, card.bottom() + i + 4)), r, r);
  }
  painter.setBrush(qcolor(QStringLiteral("surface_app")));
  painter.setPen(QPen(qcolor(QStringLiteral("border_app")), 1));
  painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), WINDOW_CORNER_RADIUS, WINDOW_CORNER_RADIUS);
}

}  // namespace pv
