#pragma once
// Settings in memory for the gallery's windows: a record in the entry's
// language that the window reads and changes, and saves that always succeed.
#include <QString>
#include <functional>

#include "core/settings/settings_access.h"
#include "ui/foundations/theme.h"

namespace pv::screenshots {

class GallerySettings : public SettingsAccess {
 public:
  // The theme the entry is shown in is the one its settings have chosen.
  explicit GallerySettings(const QString& lang = {}) {
    record.ui_lang = lang;
    record.ui_theme = theme::is_dark_theme() ? QStringLiteral("dark") : QStringLiteral("light");
  }
  AppSettings settings() const override { return record; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(record); }
  bool save_settings() override { return true; }
  AppSettings record;
};

}  // namespace pv::screenshots
