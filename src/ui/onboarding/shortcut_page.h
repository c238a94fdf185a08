#pragma once
// The wizard's hotkey page: two cards, dictation and system audio, each with a
// capture field. A click starts a live capture through the hotkey layer; a
// combination equal to the other hotkey is refused on the spot, a cancelled
// capture puts the earlier value back, and the answers change only while both
// hotkeys are valid and nothing is being captured.
#include <QSet>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "ui/onboarding/onboarding_pages.h"

namespace pv {

class HotkeyCaptureControl;
class HotkeyCaptureField;

class ShortcutCard : public QWidget {
  Q_OBJECT

 public:
  ShortcutCard();
  void set_capturing(bool capturing);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class ShortcutPage : public Page {
  Q_OBJECT

 public:
  static constexpr const char* DICTATION = "press_to_talk_hotkey";
  static constexpr const char* CAPTURE = "system_audio_hotkey";

  explicit ShortcutPage(QtOnboardingWindow* window);

  bool capturing() const { return !capture_target.isEmpty(); }
  void refresh() override;
  void leave() override { cancel_capture(); }
  void cancel_capture();

  QSet<QString> _validation_errors() const;
  QSet<QString> _conflicting_targets(const QString& target, const Json& entries) const;
  void _activate_capture(const QString& target);
  void _show_conflict(const QString& target, const QSet<QString>& targets);
  void _on_capture_updated(const Json& entries);
  void _on_capture_finished(const Json& entries);
  void _on_capture_canceled() { cancel_capture(); }
  void _sync();

  HotkeyCaptureControl* hotkey_controller;
  QString capture_target;
  Json original_entries = Json::array();
  QSet<QString> invalid;
  // In row order: dictation, then system audio.
  std::vector<std::pair<QString, Json>> drafts;
  std::vector<std::pair<QString, HotkeyCaptureField*>> fields;
  std::vector<std::pair<QString, ShortcutCard*>> cards;
  QPushButton* continue_button;
  // Says why keys are red and the page cannot be left.
  QLabel* problem_note;

 private:
  Json& _draft(const QString& target);
  const Json* _find_draft(const QString& target) const;
};

}  // namespace pv
