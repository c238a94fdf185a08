#pragma once
// Settings in memory for the gallery's windows: a record in the entry's
// language that the window reads and changes, and saves that always succeed.
#include <QString>
#include <functional>

#include "core/settings/settings_access.h"

namespace pv::screenshots {

class GallerySettings : public SettingsAccess {
 public:
  explicit GallerySettings(const QString& lang = {}) { record.ui_lang = lang; }
  AppSettings settings() const override { return record; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(record); }
  bool save_settings() override { return true; }
  AppSettings record;
};

}  // namespace pv::screenshots
