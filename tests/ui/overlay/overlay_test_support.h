/*
 * Lets tests reach into an OverlayWindow and move its animations by hand instead of by real time.
 * The accessor class forwards to the overlay's own members, building the panel or the menus first
 * where a part depends on them. The fixture gives one fake clock to both the overlay and the
 * animation driver, so a call to step moves the time that both of them read. Set-up and tear-down
 * run in opposite orders because the accessor refers to the overlay, and the driver to the clock.
 */
#pragma once
// Access to the overlay's inner state for its tests, and an animation driver
// that runs Qt's animations on the tests' fake clock.
#include <QAnimationDriver>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidgetAction>
#include <cmath>
#include <memory>

#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "ui/overlay/overlay_combo_box.h"
#include "ui/overlay/overlay_window.h"

namespace pv {

class OverlayTestAccess {
 public:
  // Keeps only a reference, so the overlay must outlive this object.
  explicit OverlayTestAccess(OverlayWindow& o) : o(o) {}
  OverlayWindow& o;

  QTimer* anim_timer() { return o.anim_timer; }
  QTimer* availability_timer() { return o._availability_timer; }
  QTimer* notification_timer() { return o._notification_timer; }
  QTimer* copy_timer() { return o._copy_timer; }
  QTimer* menu_close_timer() { return o._menu_close_timer; }
  QTimer* panel_release_timer() { return o._panel_release_timer; }
  QTimer* panel_prepare_timer() { return o._panel_prepare_timer; }
  QVariantAnimation* indicator_reveal() { return o._indicator_reveal; }
  QVariantAnimation* entrance_anim() { return o._entrance_anim; }
  QVariantAnimation* expand_anim() { return o.expand_anim; }
  QVariantAnimation* circle_hover() { return o._circle_hover; }
  // The panel is made at its first use; these parts make it first.
  OverlayWindow& with_panel() {
    // Runs on each access, so even a plain read such as copy_icon() prepares the panel as a side
    // effect.
    o.prepare_panel();
    return o;
  }
  QPushButton* copy_btn() { return with_panel().copy_btn; }
  QPushButton* close_btn() { return with_panel().close_btn; }
  QPushButton* minimize_btn() { return with_panel().minimize_btn; }
  QPlainTextEdit* editor() { return with_panel().editor; }
  QLabel* untyped_note() { return with_panel().untyped_note_label; }
  QLabel* brand() { return with_panel().brand; }
  // The menus are made at their first open; these parts make them first.
  OverlayWindow& with_menus() {
    o._ensure_menus();
    return o;
  }
  QLabel* priority_hint() { return with_menus().priority_hint; }
  QMenu* quick_menu() { return with_menus().quick_menu; }
  QMenu* application_menu() { return with_menus().application_menu; }
  QPushButton* dictation_action() { return with_menus().dictation_action; }
  QPushButton* meeting_action() { return with_menus().meeting_action; }
  QPushButton* system_action() { return with_menus().system_action; }
  OverlayComboBox* translation_combo() { return with_menus().translation_combo; }
  OverlayComboBox* mode_combo() { return with_menus().mode_combo; }
  QWidgetAction* capture_menu_action() { return with_menus()._capture_menu_action; }
  QWidgetAction* priority_menu_action() { return with_menus()._priority_menu_action; }
  // Refers to the overlay's own vector, so it must not be used after the overlay is gone.
  const std::vector<QPushButton*>& application_buttons() { return with_menus()._application_buttons; }
  QIcon confirm_icon() { return with_panel()._confirm_icon; }
  QIcon copy_icon() { return with_panel()._copy_icon; }
  QString t(const QString& key) { return o._t(key); }
  QString label(const QString& key) { return o._label(key); }
  bool expanded() { return o._expanded; }
  bool transitioning() { return o._transitioning; }
  bool notice_only() { return o._notice_only; }
  std::optional<double> download_progress() { return o._download_progress; }
  // Read as it stands, without preparing the panel or the menus first.
  QTimer* download_numbers_timer() { return o._download_numbers_timer; }
  void show_download_numbers() { o.show_download_numbers(); }
  // Returned by reference, as are the size, volumes and phase below, so a test can set the state
  // as well as read it.
  std::optional<QPoint>& compact_pos() { return o._compact_pos; }
  QSize& result_size() { return o._result_size; }
  QRectF transition_rect() { return o._transition_rect; }
  double& target_volume() { return o._target_volume; }
  double& current_volume() { return o._current_volume; }
  double& phase() { return o._phase; }
  void animate() { o._animate(); }
  void refresh_menu() { o._refresh_menu(); }
  void refresh_availability() { o._refresh_availability(); }
  void toggle_application_menu() { o._toggle_application_menu(); }
  void animate_geometry(bool expanded) { o._animate_geometry(expanded); }
  void close_menu_if_outside() { o._close_menu_if_outside(); }
  std::optional<double> countdown() { return o._countdown_fraction(); }
  // The cast is unchecked: the widget must already carry a QGraphicsOpacityEffect, not another
  // effect or none.
  double opacity(QWidget* widget) { return static_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())->opacity(); }
};

namespace testing {

// Qt's animations advance only when step is called, by the fake clock's time.
class ManualAnimationDriver : public QAnimationDriver {
 public:
  explicit ManualAnimationDriver(FakeClock& clock) : _clock(clock) { install(); }
  ~ManualAnimationDriver() override { uninstall(); }
  // Like Qt's own driver: milliseconds since the driver started.
  qint64 elapsed() const override { return now() - _base; }
  // Newly started animations join the timer on the next event-loop pass.
  void step(int ms) {
    QCoreApplication::processEvents();
    // The clock moves before advance(), which makes Qt read elapsed(); the other way round, the
    // animations would see the old time. Dividing by 1000.0 keeps the fraction: 16 ms becomes
    // 0.016 s, where integer division would give 0.
    _clock.advance(ms / 1000.0);
    advance();
  }

 protected:
  void start() override {
    // Set before the base class starts, so that elapsed() counts from zero. If the clock reads 5 s
    // here, _base is 5000, and after step(16) elapsed() returns 16.
    _base = now();
    QAnimationDriver::start();
  }

 private:
  // Rounds rather than truncates, because summed fractions of a second can land just under a whole
  // millisecond.
  qint64 now() const { return std::llround(_clock.monotonic_seconds() * 1000.0); }
  FakeClock& _clock;
  qint64 _base = 0;
};

// One overlay per test on a fake clock with a manual animation driver.
class OverlayTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Installed before the overlay exists, so that animations started during its construction
    // already run on the fake clock.
    driver = std::make_unique<ManualAnimationDriver>(clock);
    overlay = std::make_unique<OverlayWindow>(QStringLiteral("en"), &clock);
    access = std::make_unique<OverlayTestAccess>(*overlay);
  }
  void TearDown() override {
    // The accessor goes first, as it refers to the overlay; the driver stays installed until the
    // overlay and its animations are destroyed.
    access.reset();
    overlay.reset();
    driver.reset();
    TempEnvTest::TearDown();
  }
  // Runs the animations to their ends.
  void settle() {
    // Covers 60 × 16 = 960 ms of fake time; a longer animation would still be running afterwards.
    for (int i = 0; i < 60; ++i) driver->step(16);
    QApplication::processEvents();
  }

  // Declared before the driver and the overlay, so it is destroyed after them; both hold on to its
  // address.
  FakeClock clock;
  std::unique_ptr<ManualAnimationDriver> driver;
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<OverlayTestAccess> access;
};

}  // namespace testing
}  // namespace pv
