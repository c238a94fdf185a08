#pragma once
// A hotkey capture double that, like the real controller, sends the empty
// update from inside begin; and a wizard window built on it.
#include <QStringList>
#include <memory>

#include "core/input/hotkey_capture_control.h"
#include "support/widget_test.h"
#include "ui/onboarding/qt_onboarding_window.h"

namespace pv::testing {

struct FakeCapture : HotkeyCaptureControl {
  bool allow = true;
  int begins = 0;
  int restores = 0;
  bool begin_hotkey_capture() override {
    ++begins;
    if (!allow) return false;
    emit hotkey_capture_updated(Json::array());
    return true;
  }
  void restore_hotkeys_after_capture() override { ++restores; }
};

class OnboardingTest : public WidgetTest {
 protected:
  QtOnboardingWindow* make_window(const AppSettings& settings = AppSettings()) {
    auto* window = new QtOnboardingWindow(settings, &capture, [this](const QString& key) { return text(key); });
    return window;
  }
  FakeCapture capture;
};

}  // namespace pv::testing
