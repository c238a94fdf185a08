// The update button, its notice and the mandatory-update lock.
#include <QGraphicsOpacityEffect>
#include <QLabel>

#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

// Any JSON type can stand for a yes: 0 and null read as false, 2 as true, and a string counts by
// being non-empty, so even "0" is true. A missing key, an array or an object gives false.
bool flag(const Json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return false;
}

// Values that are not strings come back as their JSON text, so a version given as the number 3
// reads "3". A missing key and null both give an empty string, which callers treat as absent.
QString trimmed_text(const Json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  return QString::fromStdString(it->dump()).trimmed();
}

// A mandatory update counts as an update even when has_update is missing or false.
bool has_update(const Json& info) { return flag(info, "has_update") || flag(info, "is_mandatory"); }

}  // namespace

void SetupWindowWidget::set_update_state(const Json& update_info) {
  // Anything but an object is treated as an empty one, which has no update and so takes the
  // clearing branch below.
  Json copy = update_info.is_object() ? update_info : Json::object();
  if (!has_update(copy)) {
    _update_info = Json::object();
    _update_installing = _update_prefetching = _update_ready = false;
    _set_mandatory_update_lock(false);
    return;
  }
  copy["has_update"] = true;
  _update_info = copy;
  const bool mandatory = flag(copy, "is_mandatory");
  // The switch to the menu has to come before the lock: show_page returns early once
  // _blocking_ui_locked is set. A window locked already is not moved again.
  if (mandatory && !_mandatory_update_locked && _current_page != QLatin1String("menu"))
    show_page(QStringLiteral("menu"));
  _set_mandatory_update_lock(mandatory);
}

void SetupWindowWidget::set_update_installing(bool installing) {
  _update_installing = installing;
  if (installing) _update_progress = 0;
  _refresh_update_button();
}

void SetupWindowWidget::set_update_prefetching(bool prefetching) {
  _update_prefetching = prefetching;
  if (prefetching) _update_progress = 0;
  _refresh_update_button();
}

void SetupWindowWidget::set_update_ready(bool ready) {
  _update_ready = ready;
  _refresh_update_button();
}

void SetupWindowWidget::set_update_site_fallback(bool enabled) {
  _update_site_fallback = enabled;
  _refresh_update_button();
}

void SetupWindowWidget::set_update_progress(int percent) {
  // Out-of-range reports are pinned, so 130 becomes 100 and -5 becomes 0.
  _update_progress = std::clamp(percent, 0, 100);
  _refresh_update_button();
}

void SetupWindowWidget::set_update_install_error(const QString&) {
  _update_installing = false;
  _refresh_update_button();
}

void SetupWindowWidget::_request_update_install() {
  if (_host && _host->has_controller && _host->open_available_update) _host->open_available_update();
}

// Derives the whole footer from the stored flags and _update_info, so each setter changes its
// field and then calls this. The widgets are tested for null before use.
void SetupWindowWidget::_refresh_update_button() {
  const bool update = has_update(_update_info);
  // Progress flags mean nothing without a known update, so busy stays false then and the button is
  // hidden below.
  const bool busy = update && (_update_installing || _update_prefetching);
  const bool metadata_ready =
      !trimmed_text(_update_info, "url").isEmpty() && !trimmed_text(_update_info, "installer_sha256").isEmpty();
  const QString version = trimmed_text(_update_info, "version");
  // Known but not installable yet: the greyed button says why in words.
  const bool greyed = update && !busy && !metadata_ready && !_update_site_fallback;
  QString tooltip;
  if (greyed)
    tooltip = t(QStringLiteral("update_no_installer"));
  else if (busy && _update_installing && _update_ready)
    tooltip = t(QStringLiteral("update_tooltip_installing"));
  else if (busy)
    tooltip = t(QStringLiteral("update_tooltip_downloading"))
                  .replace(QStringLiteral("{progress}"), QString::number(_update_progress));
  else if (_update_site_fallback)
    tooltip = t(QStringLiteral("update_tooltip_site"));
  else if (!version.isEmpty())
    tooltip = t(_update_ready ? QStringLiteral("update_tooltip_ready") : QStringLiteral("update_tooltip_available"))
                  .replace(QStringLiteral("{version}"), version);
  else
    tooltip = t(QStringLiteral("update_action"));
  // The button takes progress as a fraction: 45 percent is passed as 0.45, while the tooltip shows
  // 45.
  if (IconActionButton* button = _update_button) {
    const QString kind =
        _update_ready && !busy && !_update_site_fallback ? QStringLiteral("install") : QStringLiteral("download");
    button->set_action_state(kind, busy ? _update_progress / 100.0 : 0.0, busy, t(QStringLiteral("update_action")));
    button->setToolTip(tooltip);
    const bool enabled = update && !busy && (metadata_ready || _update_site_fallback);
    button->setEnabled(enabled);
    button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    button->setVisible(update);
  }
  if (_update_required_label) _update_required_label->setVisible(update && _mandatory_update_locked);
  // Under the mandatory lock the required label takes this place, so the two notices are not shown
  // side by side.
  if (_update_unavailable_label) _update_unavailable_label->setVisible(greyed && !_mandatory_update_locked);
  if (_settings_page) _settings_page->set_update_status(update);
}

void SetupWindowWidget::_set_mandatory_update_lock(bool locked) {
  _mandatory_update_locked = locked;
  _refresh_blocking_ui_state();
  _refresh_update_button();
}

// Applies the lock to the widgets only when it changes, which keeps repeated update reports from
// stacking up new effects.
void SetupWindowWidget::_refresh_blocking_ui_state() {
  const bool locked = _mandatory_update_locked;
  if (locked == _blocking_ui_locked) return;
  _blocking_ui_locked = locked;
  std::vector<QWidget*> blocked;
  for (QWidget* widget : {static_cast<QWidget*>(_navigation_area.data()), static_cast<QWidget*>(_content_stack.data())})
    if (widget) blocked.push_back(widget);
  // Minimise and close are faded with the rest but stay enabled, since only the blocked list is
  // disabled.
  std::vector<QWidget*> faded = blocked;
  for (QWidget* widget : {static_cast<QWidget*>(_minimize_button.data()), static_cast<QWidget*>(_close_button.data())})
    if (widget) faded.push_back(widget);
  for (QWidget* widget : blocked) widget->setEnabled(!locked);
  for (QWidget* widget : faded) {
    if (locked) {
      // A widget owns its graphics effect, and an effect serves one widget, so each gets a new
      // one. Setting null on unlock deletes it.
      auto* effect = new QGraphicsOpacityEffect(widget);
      effect->setOpacity(0.42);
      widget->setGraphicsEffect(effect);
    } else {
      widget->setGraphicsEffect(nullptr);
    }
  }
}

}  // namespace pv
