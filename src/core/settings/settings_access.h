#pragma once
// The live settings as services other than the store see them: a copy to
// read, a change made under the store's lock, and a save. AuthManager is the
// one real implementation; tests give services a small stand-in.
#include <functional>

#include "core/config/settings.h"

namespace pv {

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  // A copy of the live record.
  virtual AppSettings settings() const = 0;
  // Changes the live record in place (not saved).
  virtual void update_settings(const std::function<void(AppSettings&)>& change) = 0;
  // Writes the record; false when the primary settings file was not written.
  virtual bool save_settings() = 0;
};

}  // namespace pv
