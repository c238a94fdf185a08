#pragma once
// The dictation modes page: one row per mode (built-in and the user's), an
// add button, and the modeless dialog that adds or edits a mode. Every
// change is saved through the controller's callable; the settings record is
// written only after that succeeded.
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/common/json.h"
#include "ui/setup/setup_meetings_page.h"

namespace pv {

class ApplicationCatalog;
class ApplicationSource;
class DictationModeDialog;
class ElidedTextLabel;
class MediaActionButton;
class PageHeader;
class PageWorkers;
class ScrollEdgeFadeController;
class SettingsAccess;

inline constexpr int DICTATION_MODE_ROW_HEIGHT = 62;

// Built-in mode id to the text key of the short description a row shows
// while the built-in prompt is unchanged.
const std::map<QString, QString>& BUILTIN_MODE_TEXT_KEYS();

// One mode: name, prompt line, application icons (or "no apps") and a
// delete button. A left click or Return, Enter or Space asks to edit.
class DictationModeRow : public QWidget {
  Q_OBJECT

 public:
  DictationModeRow(const QString& mode_id, const QString& name, const QString& prompt, const QString& edit_text,
                   const QString& delete_text, const Json& applications, ApplicationCatalog* catalog,
                   const std::function<QString(const QString&)>& translate, QWidget* parent = nullptr);

  const QString mode_id;
  ElidedTextLabel* name_label;
  ElidedTextLabel* prompt_label;
  MediaActionButton* delete_button;

 signals:
  void editRequested(const QString& mode_id);
  void deleteRequested(const QString& mode_id);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

struct SetupAssistantPageArgs {
  SettingsAccess* settings = nullptr;
  // True when the modes were stored.
  std::function<bool(const Json& modes, const QString& active_mode_id)> save_modes;
  std::function<QString(const QString&)> translate;
  std::shared_ptr<ApplicationSource> application_source;
  PageWorkers* workers = nullptr;
  QWidget* parent = nullptr;
};

class SetupAssistantPageWidget : public QWidget, public SetupAssistantPage {
  Q_OBJECT

 public:
  explicit SetupAssistantPageWidget(SetupAssistantPageArgs args);
  ~SetupAssistantPageWidget() override;

  void refresh() override;

  void _load_catalog();
  Json _modes() const;
  QString _active_mode_id() const;
  bool _save_modes(const Json& modes, const QString& active_mode_id);
  void _refresh_mode_rows();
  void _show_mode_dialog(const std::optional<Json>& mode = std::nullopt);
  void _finish_mode_dialog(DictationModeDialog* dialog, const std::optional<QString>& mode_id, int result);
  void _add_mode();
  void _edit_mode(const QString& mode_id);
  void _delete_mode(const QString& mode_id);
  // "mode-" and 16 lower-case hexadecimal digits of a random UUID.
  static QString new_mode_id();

  SettingsAccess* settings;
  std::function<QString(const QString&)> t;
  ApplicationCatalog* catalog;
  QPointer<DictationModeDialog> _mode_dialog;
  PageHeader* page_header;
  QWidget* modes_container;
  QVBoxLayout* modes_layout;
  QScrollArea* scroll_area;
  ScrollEdgeFadeController* scroll_fade;
  QLabel* modes_empty;
  QLabel* modes_error;
  MediaActionButton* add_mode_button;

 private:
  void _build_ui();
  // Runs body for a timer or signal; a failure is traced, never thrown on.
  void _guarded(const char* event, const std::function<void()>& body) noexcept;

  std::function<bool(const Json&, const QString&)> _save_modes_callback;
};

}  // namespace pv
