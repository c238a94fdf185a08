#pragma once
// Settings held in memory for the dictation modes page.
#include "core/settings/settings_access.h"

namespace pv::testing {

class MemorySettings : public SettingsAccess {
 public:
  AppSettings settings() const override { return record; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(record); }
  bool save_settings() override { return true; }
  AppSettings record;
};

}  // namespace pv::testing
