#pragma once
// A settings store in memory: counts its saves and can be told to fail them.
#include <functional>
#include <mutex>

#include "core/settings/settings_access.h"

namespace pv::testing {

class FakeSettings : public SettingsAccess {
 public:
  AppSettings settings() const override {
    std::lock_guard lock(_m);
    return value;
  }
  void update_settings(const std::function<void(AppSettings&)>& change) override {
    std::lock_guard lock(_m);
    change(value);
  }
  bool save_settings() override {
    std::lock_guard lock(_m);
    ++saves;
    return !fail_save;
  }
  AppSettings value;
  bool fail_save = false;
  int saves = 0;

 private:
  mutable std::mutex _m;
};

}  // namespace pv::testing
