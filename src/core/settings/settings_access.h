#pragma once
// The live settings as services other than the store see them: a copy to
// read, a change made under the store's lock, and a save. AuthManager is the
// one real implementation; tests give services a small stand-in.
#include <functional>
#include <string>

#include "core/common/json.h"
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

// The protected state as other services see it: entries that only this user
// on this installation can write, since its key never lies in the settings
// folder that users sync and restore.
class ProtectedState {
 public:
  virtual ~ProtectedState() = default;
  // One entry; null when absent.
  virtual Json protected_value(const std::string& key) const = 0;
  // Replaces one entry (null removes it) and writes the state; throws when
  // it cannot be written.
  virtual void keep_protected_value(const std::string& key, Json value) = 0;
};

}  // namespace pv
