// Hotkey drafts and their capture. The drafts are what the two fields show;
// they reach the settings only through the grouped save. While a capture
// runs the hotkey layer has the normal hotkeys off, and every way out of a
// capture gives them back.
#include <algorithm>

#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_utils.h"
#include "ui/kit/setup_components.h"
#include "ui/settings/app_settings_tab.h"

namespace pv {

namespace {

// A QSet has no fixed order. Sorting gives the same trace text for the same targets on each run.
Json sorted_targets(const QSet<QString>& targets) {
  QStringList list(targets.begin(), targets.end());
  list.sort();
  Json out = Json::array();
  for (const QString& target : list) out.push_back(target.toStdString());
  return out;
}

}  // namespace

// An unknown target gives nullptr, which _refresh_hotkey_fields() skips. The same goes for a field
// that has not been built.
HotkeyCaptureField* AppSettingsTab::_hotkey_field(const QString& target) const {
  if (target == QLatin1String("press_to_talk")) return hotkey_selector;
  if (target == QLatin1String("system_audio")) return system_audio_key_selector;
  return nullptr;
}

// Returns a normalized copy, so changing the result does not change the draft. An unknown target
// reads as an empty list, the same as a hotkey that is not set.
Json AppSettingsTab::_hotkey_draft(const QString& target) const {
  if (target == QLatin1String("press_to_talk"))
    return hotkey_utils::normalize_hotkey_entries(_press_to_talk_hotkey_draft);
  if (target == QLatin1String("system_audio"))
    return hotkey_utils::normalize_hotkey_entries(_system_audio_hotkey_draft);
  return Json::array();
}

void AppSettingsTab::_set_hotkey_draft(const QString& target, const Json& entries) {
  if (target == QLatin1String("press_to_talk")) {
    _press_to_talk_hotkey_draft = hotkey_utils::normalize_hotkey_entries(entries);
  } else if (target == QLatin1String("system_audio")) {
    _system_audio_hotkey_draft = hotkey_utils::normalize_hotkey_entries(entries);
  }
}

// Press-to-talk must have a combination; system audio may stay empty. Two combinations that
// conflict mark both fields, as either one could be changed to solve it. Press-to-talk set and
// system audio empty gives an empty set, which lets save_settings() go on.
QSet<QString> AppSettingsTab::_hotkey_validation_errors() const {
  QSet<QString> invalid;
  const Json press_to_talk = _hotkey_draft(QStringLiteral("press_to_talk"));
  const Json system_audio = _hotkey_draft(QStringLiteral("system_audio"));
  if (press_to_talk.empty()) invalid.insert(QStringLiteral("press_to_talk"));
  if (!system_audio.empty() && hotkey_utils::hotkeys_conflict(press_to_talk, system_audio)) {
    invalid.insert(QStringLiteral("press_to_talk"));
    invalid.insert(QStringLiteral("system_audio"));
  }
  return invalid;
}

// Compares with the drafts of the other targets and not with the stored settings. The target
// itself is left out, so pressing a field's present combination again is no conflict, and empty
// entries conflict with nothing.
QSet<QString> AppSettingsTab::_conflicting_hotkey_targets(const QString& target, const Json& entries) const {
  const Json normalized = hotkey_utils::normalize_hotkey_entries(entries);
  QSet<QString> conflicting;
  if (normalized.empty()) return conflicting;
  for (const QString& other : HOTKEY_TARGETS) {
    if (other != target && hotkey_utils::hotkeys_conflict(normalized, _hotkey_draft(other))) conflicting.insert(other);
  }
  return conflicting;
}

void AppSettingsTab::_show_hotkey_conflict(const QString& target, const Json& entries,
                                           const QSet<QString>& conflicting_targets) {
  // The refused combination is not kept: the field being captured goes empty. What it held before
  // the capture stays in _hotkey_capture_original_entries, from where _cancel_hotkey_capture() can
  // put it back.
  _set_hotkey_draft(target, Json::array());
  // The mark goes on the field that already holds the combination.
  _invalid_hotkey_fields = conflicting_targets;
  diag_trace::trace_event("setup_window", "hotkey_capture.rejected_conflict",
                          Json{{"target", target.toStdString()},
                               {"entries", hotkey_utils::normalize_hotkey_entries(entries)},
                               {"conflicting_targets", sorted_targets(conflicting_targets)}});
  _refresh_hotkey_fields();
}

// Redraws both fields from the drafts, the capture target and the two sets of marks. It changes
// none of these, so it can be called after any change to them.
void AppSettingsTab::_refresh_hotkey_fields() {
  for (const QString& target : HOTKEY_TARGETS) {
    HotkeyCaptureField* field = _hotkey_field(target);
    if (!field) continue;
    const bool active = target == _hotkey_capture_target;
    field->set_capture_active(active);
    field->set_placeholder_text(active ? QStringLiteral("...") : t(QStringLiteral("hotkey_capture_placeholder")));
    field->set_tokens(hotkey_utils::hotkey_display_tokens(_hotkey_draft(target)));
    // The field being captured shows no mark, even if its old combination was taken or invalid,
    // since that combination is being replaced. The mark returns at the next refresh after the
    // capture if the target is still in its set.
    const bool taken = _taken_hotkey_fields.contains(target) && !active;
    field->set_invalid((_invalid_hotkey_fields.contains(target) || taken) && !active);
    if (QLabel* note = target == QLatin1String("system_audio") ? system_audio_taken_note : hotkey_taken_note)
      note->setVisible(taken);
  }
}

void AppSettingsTab::show_taken_hotkeys(const QSet<QString>& rows) {
  // The new rows replace the earlier ones, so an empty set takes the marks and notes away.
  _taken_hotkey_fields = rows;
  _refresh_hotkey_fields();
}

void AppSettingsTab::_sync_window_global_event_filter() {
  if (_args.sync_global_event_filter) _args.sync_global_event_filter();
}

void AppSettingsTab::_activate_hotkey_capture(const QString& target) {
  if (!_args.hotkey_controller) return;
  if (_hotkey_capture_target == target) return;
  // A capture open on the other field is cancelled first. That gives its draft back and frees the
  // saved-entries member, which has room for one capture.
  if (!_hotkey_capture_target.isEmpty()) _cancel_hotkey_capture();
  // Asked before anything of the new capture is set: when the controller refuses, the drafts, the
  // marks and the target stay as they are.
  if (!_args.hotkey_controller->begin_hotkey_capture()) return;
  _hotkey_capture_target = target;
  // Has to be read before the next line empties the draft; a cancel would otherwise restore an
  // empty field.
  _hotkey_capture_original_entries = _hotkey_draft(target);
  _set_hotkey_draft(target, Json::array());
  _invalid_hotkey_fields.clear();
  _refresh_hotkey_fields();
  _sync_window_global_event_filter();
}

// Ends a capture and puts the old combination back. Without a capture it does nothing, so callers
// may call it without asking first.
void AppSettingsTab::_cancel_hotkey_capture() {
  if (_hotkey_capture_target.isEmpty()) return;
  _set_hotkey_draft(_hotkey_capture_target, _hotkey_capture_original_entries);
  // Cleared after the restore above, which needs it, and before the refresh below, which would
  // otherwise still draw the field as capturing.
  _hotkey_capture_target.clear();
  _hotkey_capture_original_entries = Json::array();
  if (_args.hotkey_controller) _args.hotkey_controller->restore_hotkeys_after_capture();
  _refresh_hotkey_fields();
  _sync_window_global_event_filter();
}

// Shows the combination while it is being pressed. Only the draft changes here; saving waits for
// _on_hotkey_capture_finished().
void AppSettingsTab::_on_hotkey_capture_updated(const Json& entries) {
  if (_hotkey_capture_target.isEmpty()) return;
  const QSet<QString> conflicting = _conflicting_hotkey_targets(_hotkey_capture_target, entries);
  if (!conflicting.isEmpty()) {
    _show_hotkey_conflict(_hotkey_capture_target, entries, conflicting);
    return;
  }
  const Json normalized = hotkey_utils::normalize_hotkey_entries(entries);
  _set_hotkey_draft(_hotkey_capture_target, normalized);
  // The empty update at the start of a capture leaves the marks alone.
  if (!normalized.empty()) _invalid_hotkey_fields.clear();
  _refresh_hotkey_fields();
}

void AppSettingsTab::_on_hotkey_capture_finished(const Json& entries) {
  if (_hotkey_capture_target.isEmpty()) return;
  // A copy, because the member is cleared further down while the name is still needed.
  const QString target = _hotkey_capture_target;
  const Json normalized = hotkey_utils::normalize_hotkey_entries(entries);
  diag_trace::trace_event("setup_window", "hotkey_capture.ui_finished",
                          Json{{"target", target.toStdString()}, {"entries", normalized}});
  const QSet<QString> conflicting = _conflicting_hotkey_targets(target, entries);
  if (!conflicting.isEmpty()) {
    _show_hotkey_conflict(target, entries, conflicting);
    // Capture again for the same field; when that is refused (a recording
    // started), the field gets back what it had.
    if (_args.hotkey_controller && _args.hotkey_controller->begin_hotkey_capture()) return;
    // The target is still set at this point, so the cancel finds the capture and restores both the
    // old entries and the normal hotkeys.
    _cancel_hotkey_capture();
    return;
  }
  _set_hotkey_draft(target, normalized);
  // The capture must be closed before the save at the end. save_settings() cancels one that is
  // still open, and that would put the old combination over the one just captured.
  _hotkey_capture_target.clear();
  _hotkey_capture_original_entries = Json::array();
  if (_args.hotkey_controller) _args.hotkey_controller->restore_hotkeys_after_capture();
  _invalid_hotkey_fields.clear();
  _refresh_hotkey_fields();
  _sync_window_global_event_filter();
  _save_settings_auto();
}

void AppSettingsTab::_on_hotkey_capture_canceled() {
  if (_hotkey_capture_target.isEmpty()) return;
  diag_trace::trace_event("setup_window", "hotkey_capture.ui_canceled",
                          Json{{"target", _hotkey_capture_target.toStdString()}});
  _cancel_hotkey_capture();
}

}  // namespace pv
