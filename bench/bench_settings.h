#pragma once
// Settings held in memory, for benchmarks that build pages or windows.
#include <functional>

#include "core/settings/settings_access.h"

namespace pv::bench {

class MemorySettings : public SettingsAccess {
 public:
  AppSettings settings() const override { return record; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(record); }
  bool save_settings() override { return true; }
  AppSettings record;
};

}  // namespace pv::bench
