#pragma once
// The glossary page: chooses the active glossary, creates, renames and
// deletes glossaries in an inline panel, and edits the heard-to-written
// pairs of the chosen one. Every change is stored at once and then handed
// to recognition through the sync callable.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/glossary/glossary.h"
#include "core/glossary/glossary_service.h"
#include "ui/glossary/prompt_rewrite_list.h"

namespace pv {

class MediaActionButton;
class RoundedComboBox;
class ScrollEdgeFadeController;

inline constexpr int PROMPT_FORM_HORIZONTAL_MARGIN = 14;
inline constexpr int PROMPT_PRIMARY_FIELD_HEIGHT = 44;

// The calls the page makes of the glossary store; failures are thrown.
class GlossaryPageService {
 public:
  virtual ~GlossaryPageService() = default;
  virtual QString active_project_id() const = 0;
  virtual std::vector<GlossaryListItem> list_glossaries() const = 0;
  virtual GlossaryEntries get_entries(const QString& glossary_id) const = 0;
  virtual void set_active_project(const QString& glossary_id) = 0;
  // The new glossary's id.
  virtual QString create_glossary(const QString& name) = 0;
  virtual void rename_glossary(const QString& glossary_id, const QString& name) = 0;
  virtual void delete_glossary(const QString& glossary_id) = 0;
  // The entries as stored (cleaned, repeated heard texts merged).
  virtual GlossaryEntries replace_entries(const QString& glossary_id, const GlossaryEntries& entries) = 0;
};

// The application's GlossaryService behind that interface.
std::unique_ptr<GlossaryPageService> make_glossary_page_service(std::shared_ptr<GlossaryService> service);

class SetupPromptPage : public QWidget {
  Q_OBJECT

 public:
  // Reads the service; a failure there leaves the constructor.
  SetupPromptPage(std::unique_ptr<GlossaryPageService> glossary_service,
                  std::function<QString(const QString&)> translate, std::function<void()> sync_active_prompt_profile,
                  QWidget* parent = nullptr);

  QString _localized_glossary_name(const GlossaryListItem& summary) const;
  void _refresh_glossary_selectors(const std::optional<QString>& prompt_selection = std::nullopt);
  void _update_glossary_toolbar_state();
  void _refresh_prompt_metadata();
  void _reset_rewrite_list();
  void _set_rewrite_editor_mode(bool editing = false);
  void _reset_rewrite_form();

  void _on_glossary_selection_changed(int index);
  void _show_glossary_name_editor(const QString& mode);
  void _show_glossary_delete_confirmation();
  void _cancel_glossary_editor();
  void _commit_glossary_editor();

  static QString _normalize_prompt_text(const QString& value);
  static QString _normalize_prompt_key(const QString& value);
  void _persist_prompt_context();
  void _on_rewrite_primary_action();
  void _add_rewrite_pair();
  void _edit_rewrite_pair(int index);
  void _update_rewrite_pair(int index);
  void _delete_rewrite_pair(int index);

  std::unique_ptr<GlossaryPageService> glossary_service;
  std::function<QString(const QString&)> t;
  QString _selected_glossary_id;
  // One list with the model's rows; replaced only with reset_entries.
  std::shared_ptr<GlossaryEntries> _rewrite_pairs;
  int _editing_rewrite_index = -1;
  QString _glossary_editor_mode;

  QWidget* rewrite_panel = nullptr;
  RoundedComboBox* glossary_combo = nullptr;
  MediaActionButton* glossary_new_btn = nullptr;
  MediaActionButton* glossary_rename_btn = nullptr;
  // Says that the general glossary is never renamed or deleted.
  QLabel* glossary_general_note = nullptr;
  MediaActionButton* glossary_delete_btn = nullptr;
  QWidget* glossary_editor_panel = nullptr;
  QLabel* glossary_editor_title = nullptr;
  QLineEdit* glossary_editor_input = nullptr;
  QPushButton* glossary_editor_cancel = nullptr;
  QPushButton* glossary_editor_confirm = nullptr;
  QLabel* glossary_editor_error = nullptr;
  QLineEdit* rewrite_source_input = nullptr;
  QLineEdit* rewrite_target_input = nullptr;
  MediaActionButton* rewrite_primary_btn = nullptr;
  // The inline error of a pair change the store refused.
  QLabel* rewrite_error = nullptr;
  PromptRewriteListView* rewrite_list_view = nullptr;
  PromptRewriteListModel* rewrite_list_model = nullptr;
  PromptRewriteListDelegate* rewrite_list_delegate = nullptr;
  QWidget* rewrite_table_card = nullptr;
  ScrollEdgeFadeController* rewrite_list_fade = nullptr;

 private:
  void _build_page();
  // Reloads the pairs from the store after a failed change and says so.
  void _recover_from_store_failure(const char* action, const std::exception* error);
  // Runs a handler step; a store failure inside it is recovered from here,
  // so nothing leaves the slot.
  template <typename Step>
  void _guarded(const char* action, Step step) {
    try {
      step();
    } catch (const std::exception& error) {
      _recover_from_store_failure(action, &error);
    } catch (...) {
      _recover_from_store_failure(action, nullptr);
    }
  }
  void _sync();

  std::function<void()> _sync_active_prompt_profile;
};

}  // namespace pv
