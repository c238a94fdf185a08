#pragma once
// The first-run wizard: a frameless window that paints its own card and
// shadow and walks through welcome, trigger mode, hotkeys and spoken
// language. It never writes settings: `finish` hands the four answers back in
// `completed` and `on_completed`, once, and a close is reported through
// `on_closed`, once. Its owner deletes it; the window never deletes itself.
#include <QPoint>
#include <QPropertyAnimation>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "core/config/settings.h"
#include "ui/onboarding/onboarding_window.h"

namespace pv {

class BackButton;
class ModelPage;
class HotkeyCaptureControl;
class Page;
class PageStack;
class ShortcutPage;
class StepProgress;

namespace onboarding {
inline constexpr QSize WINDOW_SIZE(560, 400);
inline constexpr int SHADOW = 16;
// The window's and its welcome's rules; the other pages' come with the first
// of them.
extern const char* const ONBOARDING_STYLESHEET;
extern const char* const PAGES_STYLESHEET;
// Alpha of shadow layer i (SHADOW down to 1): 10 * (1 - i/SHADOW)^2, truncated.
int shadow_alpha(int i);
}  // namespace onboarding

class QtOnboardingWindow : public QWidget, public OnboardingWindow {
  Q_OBJECT

 public:
  QtOnboardingWindow(const AppSettings& settings, HotkeyCaptureControl* hotkey_controller,
                     std::function<QString(const QString&)> translate);

  void show() override { QWidget::show(); }
  void prepare_native_window() override;

  // Adds the local-model step before the language page; nothing when the
  // step offers no model.
  void add_model_step(OnboardingModelStep step);

  // The steps' pages in their order, each built when first asked for: a
  // window that shows its welcome holds no other page.
  int page_count() const { return static_cast<int>(_steps.size()); }
  Page* page(int index);
  ShortcutPage* shortcut_page();
  // Null when no model step was added.
  ModelPage* model_page();

  void go(int step, int direction);
  void next();
  void back();
  void finish();
  void close_animated();

  // How long the welcome shows untouched (its intro played, the pointer
  // gone) before its font engines go.
  static constexpr int WELCOME_REST_MS = 3000;
  // While the welcome rests, Qt keeps every font engine it drew with (each
  // with its copies of the face's layout tables, shaping plans and glyphs):
  // they go, and a repaint loads them again.
  void _release_welcome_fonts();
  QTimer* _welcome_rest;

  std::function<QString(const QString&)> t;
  // The interface language, for the digits of sizes.
  QString ui_lang;
  HotkeyCaptureControl* hotkey_controller;
  int step = -1;
  std::optional<QPoint> drag_offset;
  Json answers;
  QPropertyAnimation* fade;
  BackButton* back_button;
  StepProgress* progress;
  PageStack* stack;

 signals:
  void completed(const pv::Json& answers);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  enum class Step { WELCOME, ACTIVATION, SHORTCUTS, MODEL, LANGUAGE };
  Page* _page_of(Step step);
  // Stops a hotkey capture of the shortcut page, when it was built.
  void _cancel_capture();
  // No exception leaves the owner's callbacks into an event handler.
  void _report(const char* event, const std::function<void()>& callback);
  bool _closed_reported = false;
  std::vector<Step> _steps = {Step::WELCOME, Step::ACTIVATION, Step::SHORTCUTS, Step::LANGUAGE};
  std::array<Page*, 5> _built{};  // by Step, null until built
  std::optional<OnboardingModelStep> _model_offer;
};

}  // namespace pv
