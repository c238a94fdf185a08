#include "ui/onboarding/shortcut_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/input/hotkey_capture_control.h"
#include "core/input/hotkey_utils.h"
#include "ui/kit/setup_components.h"
#include "ui/onboarding/onboarding_drawing.h"
#include "ui/onboarding/qt_onboarding_window.h"

namespace pv {

using namespace onboarding;
using hotkey_utils::hotkeys_conflict;
using hotkey_utils::normalize_hotkey_entries;

namespace {

struct Row {
  const char* target;
  const char* title_key;
  const char* icon;
  const char* description_key;
};
constexpr Row ROWS[] = {
    {ShortcutPage::DICTATION, "settings_dictation_title", "microphone.png", "onboarding_dictation_description"},
    {ShortcutPage::CAPTURE, "settings_capture_title", "capture_audio.png", "onboarding_capture_description"},
};

}  // namespace

ShortcutCard::ShortcutCard() {
  setObjectName(QStringLiteral("ShortcutCard"));
  setAttribute(Qt::WA_StyledBackground);
  setAttribute(Qt::WA_Hover);
  setProperty("capturing", false);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
}

void ShortcutCard::set_capturing(bool capturing) {
  if (property("capturing").toBool() == capturing) return;
  setProperty("capturing", capturing);
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void ShortcutCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  emit clicked();
}

ShortcutPage::ShortcutPage(QtOnboardingWindow* window) : Page(window), hotkey_controller(window->hotkey_controller) {
  add_title(t(QStringLiteral("onboarding_shortcuts_title")));
  auto* host = new QWidget();
  auto* row_layout = new QHBoxLayout(host);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(8);
  for (const Row& row : ROWS) {
    const QString target = QString::fromLatin1(row.target);
    auto* card = new ShortcutCard();
    connect(card, &ShortcutCard::clicked, this, [this, target] { _activate_capture(target); });
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    auto* field = new HotkeyCaptureField(t(QStringLiteral("hotkey_capture_placeholder")));
    field->set_uniform_width(200);
    connect(field, &HotkeyCaptureField::clicked, this, [this, target] { _activate_capture(target); });
    layout->addStretch(1);
    layout->addWidget(icon_label(QString::fromLatin1(row.icon), 26), 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    layout->addWidget(text_label(t(QString::fromLatin1(row.title_key)), QStringLiteral("SettingsSectionTitle")));
    layout->addSpacing(6);
    layout->addWidget(text_label(t(QString::fromLatin1(row.description_key)), QStringLiteral("MenuItemSubtitle")));
    layout->addSpacing(14);
    layout->addWidget(field, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    row_layout->addWidget(card, 1);
    fields.emplace_back(target, field);
    cards.emplace_back(target, card);
    drafts.emplace_back(target, Json::array());
    staged.push_back(card);
  }
  add_content(host, true);
  problem_note = text_label(QString(), QStringLiteral("ShortcutProblemNote"));
  problem_note->setWordWrap(true);
  problem_note->hide();
  root->addSpacing(8);
  root->addWidget(problem_note);
  continue_button = add_continue(t(QStringLiteral("onboarding_continue")));
  if (hotkey_controller) {
    connect(hotkey_controller, &HotkeyCaptureControl::hotkey_capture_updated, this, &ShortcutPage::_on_capture_updated);
    connect(hotkey_controller, &HotkeyCaptureControl::hotkey_capture_finished, this,
            &ShortcutPage::_on_capture_finished);
    connect(hotkey_controller, &HotkeyCaptureControl::hotkey_capture_canceled, this,
            &ShortcutPage::_on_capture_canceled);
  }
}

Json& ShortcutPage::_draft(const QString& target) {
  for (auto& [key, draft] : drafts) {
    if (key == target) return draft;
  }
  drafts.emplace_back(target, Json::array());
  return drafts.back().second;
}

const Json* ShortcutPage::_find_draft(const QString& target) const {
  for (const auto& [key, draft] : drafts) {
    if (key == target) return &draft;
  }
  return nullptr;
}

QSet<QString> ShortcutPage::_validation_errors() const {
  QSet<QString> errors;
  const Json* dictation = _find_draft(DICTATION);
  const Json* capture = _find_draft(CAPTURE);
  if (!dictation || dictation->empty()) errors.insert(DICTATION);
  if (capture && !capture->empty() && dictation && hotkeys_conflict(*capture, *dictation)) {
    errors.insert(DICTATION);
    errors.insert(CAPTURE);
  }
  return errors;
}

QSet<QString> ShortcutPage::_conflicting_targets(const QString& target, const Json& entries) const {
  const Json normalized = normalize_hotkey_entries(entries);
  QSet<QString> result;
  if (normalized.empty()) return result;
  for (const auto& [key, draft] : drafts) {
    if (key != target && hotkeys_conflict(normalized, draft)) result.insert(key);
  }
  return result;
}

void ShortcutPage::_activate_capture(const QString& target) {
  if (target == capture_target) return;
  cancel_capture();
  if (!hotkey_controller || !hotkey_controller->begin_hotkey_capture()) return;
  capture_target = target;
  original_entries = _draft(target);
  _draft(target) = Json::array();
  invalid.clear();
  _sync();
}

void ShortcutPage::_show_conflict(const QString& target, const QSet<QString>& targets) {
  _draft(target) = Json::array();
  invalid = targets;
  _sync();
}

void ShortcutPage::_on_capture_updated(const Json& entries) {
  if (!capturing()) return;
  const QSet<QString> conflicts = _conflicting_targets(capture_target, entries);
  if (!conflicts.isEmpty()) {
    _show_conflict(capture_target, conflicts);
    return;
  }
  const Json normalized = normalize_hotkey_entries(entries);
  _draft(capture_target) = normalized;
  if (!normalized.empty()) invalid.clear();
  _sync();
}

void ShortcutPage::_on_capture_finished(const Json& entries) {
  if (!capturing()) return;
  const QSet<QString> conflicts = _conflicting_targets(capture_target, entries);
  if (!conflicts.isEmpty()) {
    _show_conflict(capture_target, conflicts);
    if (!hotkey_controller->begin_hotkey_capture()) cancel_capture();
    return;
  }
  _draft(capture_target) = normalize_hotkey_entries(entries);
  capture_target.clear();
  original_entries = Json::array();
  hotkey_controller->restore_hotkeys_after_capture();
  invalid = _validation_errors();
  _sync();
}

void ShortcutPage::cancel_capture() {
  if (!capturing()) return;
  _draft(capture_target) = original_entries;
  capture_target.clear();
  original_entries = Json::array();
  if (hotkey_controller) hotkey_controller->restore_hotkeys_after_capture();
  _sync();
}

void ShortcutPage::refresh() {
  cancel_capture();
  for (const auto& [key, field] : fields) {
    _draft(key) = normalize_hotkey_entries(assistant->answers.value(key.toStdString(), Json::array()));
  }
  invalid = _validation_errors();
  _sync();
}

void ShortcutPage::_sync() {
  for (const auto& [key, field] : fields) {
    const bool active = key == capture_target;
    for (const auto& [card_key, card] : cards) {
      if (card_key == key) card->set_capturing(active);
    }
    field->set_capture_active(active);
    field->set_placeholder_text(active ? QStringLiteral("...") : t(QStringLiteral("hotkey_capture_placeholder")));
    const Json* draft = _find_draft(key);
    field->set_tokens(hotkey_utils::hotkey_display_tokens(draft ? *draft : Json::array()));
    field->set_invalid(invalid.contains(key) && !active);
  }
  // A red target that holds keys clashes with the other one; an empty one
  // is the dictation shortcut still missing.
  bool clash = false;
  for (const QString& key : invalid) {
    const Json* draft = _find_draft(key);
    if (draft && !draft->empty()) clash = true;
  }
  QString note;
  if (!invalid.isEmpty())
    note = t(clash ? QStringLiteral("onboarding_shortcuts_conflict")
                   : QStringLiteral("onboarding_shortcuts_dictation_required"));
  problem_note->setText(note);
  problem_note->setVisible(!note.isEmpty());
  const bool valid = !capturing() && _validation_errors().isEmpty();
  if (valid) {
    for (const auto& [key, draft] : drafts) assistant->answers[key.toStdString()] = Json(draft);
  }
  continue_button->setEnabled(valid);
}

}  // namespace pv
