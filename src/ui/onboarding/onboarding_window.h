#pragma once
// The first-run onboarding window.
namespace pv {

class OnboardingWindow {
 public:
  virtual ~OnboardingWindow() = default;
  virtual void show() = 0;
};

}  // namespace pv
