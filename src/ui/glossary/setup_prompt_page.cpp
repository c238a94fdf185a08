/*
 * Builds the glossary page and keeps three things in step: the stored glossary, the shared list of
 * pairs and the widgets. A pair edit changes the shared list through the list model, writes the
 * whole list to the store, then shows what the store returned. Choosing, creating or deleting a
 * glossary swaps in a freshly loaded list and returns the pair form to adding. The selected
 * glossary id and the index of the pair being edited decide what the buttons act on, so both must
 * be right before the list or form is refreshed. The sync callback runs last, after the store has
 * taken the change.
 */
#include "ui/glossary/setup_prompt_page.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "core/diagnostics/diag_trace.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/kit/code_point_limit.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"

namespace pv {
namespace {

using namespace setup_card_metrics;
using glossary::GENERAL_GLOSSARY_ID;

// The id the page uses for the general glossary. The store's active project is an empty string in
// that case, so the page turns empty into this id when reading and this id into empty when
// writing.
const QString GENERAL = QString::fromLatin1(GENERAL_GLOSSARY_ID);

// Forwards the page's calls to the shared service and converts where the two differ: creation
// returns just the new id, and entries are sent as JSON.
class ServiceAdapter : public GlossaryPageService {
 public:
  explicit ServiceAdapter(std::shared_ptr<GlossaryService> service) : _service(std::move(service)) {}
  QString active_project_id() const override { return _service->active_project_id(); }
  std::vector<GlossaryListItem> list_glossaries() const override { return _service->list_glossaries(); }
  GlossaryEntries get_entries(const QString& id) const override { return _service->get_entries(id); }
  void set_active_project(const QString& id) override { _service->set_active_project(id); }
  QString create_glossary(const QString& name) override { return _service->create_glossary(name).id; }
  void rename_glossary(const QString& id, const QString& name) override { _service->rename_glossary(id, name); }
  void delete_glossary(const QString& id) override { _service->delete_glossary(id); }
  GlossaryEntries replace_entries(const QString& id, const GlossaryEntries& entries) override {
    // Started as an array, so a list with no pairs is sent as an empty array.
    Json raw = Json::array();
    for (const GlossaryEntry& entry : entries) raw.push_back(entry.to_dict());
    // The result is the list as the service returns it, which may differ from the one sent, so
    // callers should go on with the result.
    return _service->replace_entries(id, raw);
  }

 private:
  std::shared_ptr<GlossaryService> _service;
};

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text.toUpper());
  label->setObjectName(QStringLiteral("DeviceLabel"));
  // The rule's padding frames the label, and a framed label indents its text.
  label->setIndent(0);
  return label;
}

// A style sheet rule that tests a dynamic property is not applied again when the property changes.
// Removing and reapplying the style makes the new value show, so call this after each change of
// such a property.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

}  // namespace

std::unique_ptr<GlossaryPageService> make_glossary_page_service(std::shared_ptr<GlossaryService> service) {
  return std::make_unique<ServiceAdapter>(std::move(service));
}

// Loads the state first and builds the widgets last, because the list model is created over the
// pair list loaded here.
SetupPromptPage::SetupPromptPage(std::unique_ptr<GlossaryPageService> service,
                                 std::function<QString(const QString&)> translate,
                                 std::function<void()> sync_active_prompt_profile, QWidget* parent)
    : QWidget(parent),
      glossary_service(std::move(service)),
      t(std::move(translate)),
      _sync_active_prompt_profile(std::move(sync_active_prompt_profile)) {
  _selected_glossary_id = glossary_service->active_project_id();
  // An empty active id means that no project glossary is active, so the general one is shown.
  if (_selected_glossary_id.isEmpty()) _selected_glossary_id = GENERAL;
  _rewrite_pairs = std::make_shared<GlossaryEntries>(glossary_service->get_entries(_selected_glossary_id));
  _build_page();
}

// Creates the widgets, connects them, and only then sets the form's mode and fills the selector.
// Those last two calls use widgets made earlier, so they must stay at the end.
void SetupPromptPage::_build_page() {
  setObjectName(QStringLiteral("PromptPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(0);
  // Widgets made without a parent here are adopted by the widget whose layout receives them, and
  // are deleted along with it.
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setMaximumHeight(PAGE_CARD_HEIGHT);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(card, 1);
  layout->addStretch(0);
  auto* card_layout = new QVBoxLayout(card);
  // The right margin gives up PROMPT_SCROLLBAR_SHIFT, and the form rows add it back as their own
  // margin. With a shift of 5, the pair list reaches 5 pixels further right than the toolbar and
  // the form above it. Change both places together.
  card_layout->setContentsMargins(PAGE_CARD_MARGINS[0], PAGE_CARD_MARGINS[1],
                                  PAGE_CARD_MARGINS[2] - PROMPT_SCROLLBAR_SHIFT, PAGE_CARD_MARGINS[3]);
  card_layout->setSpacing(PAGE_HEADER_CONTENT_GAP);
  card_layout->addWidget(new PageHeader(t(QStringLiteral("prompt_page_title")), QStringLiteral("spellings.png")));

  rewrite_panel = new QWidget;
  rewrite_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  card_layout->addWidget(rewrite_panel, 1);
  auto* rewrite_layout = new QVBoxLayout(rewrite_panel);
  rewrite_layout->setContentsMargins(0, 0, 0, 0);
  rewrite_layout->setSpacing(10);
  auto* form_rows = new QVBoxLayout;
  form_rows->setContentsMargins(0, 0, PROMPT_SCROLLBAR_SHIFT, 0);
  rewrite_layout->addLayout(form_rows);

  // Glossary toolbar: caption, then the selector and its buttons.
  auto* toolbar = new QWidget;
  toolbar->setObjectName(QStringLiteral("GlossaryToolbar"));
  toolbar->setAttribute(Qt::WA_StyledBackground);
  auto* toolbar_layout = new QVBoxLayout(toolbar);
  toolbar_layout->setContentsMargins(PROMPT_FORM_HORIZONTAL_MARGIN, 12, PROMPT_FORM_HORIZONTAL_MARGIN, 12);
  toolbar_layout->setSpacing(8);
  toolbar_layout->addWidget(caption(t(QStringLiteral("glossary_selector_label"))));
  auto* controls = new QHBoxLayout;
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(7);
  glossary_combo = new RoundedComboBox;
  glossary_combo->setObjectName(QStringLiteral("GlossaryCombo"));
  glossary_combo->setFixedHeight(PROMPT_PRIMARY_FIELD_HEIGHT);
  glossary_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  glossary_rename_btn = new MediaActionButton(nullptr, QStringLiteral("edit"), t(QStringLiteral("glossary_rename")));
  glossary_delete_btn = new MediaActionButton(nullptr, QStringLiteral("delete"), t(QStringLiteral("glossary_delete")));
  glossary_new_btn = new MediaActionButton(nullptr, QStringLiteral("add"), t(QStringLiteral("glossary_new")));
  controls->addWidget(glossary_combo, 1, Qt::AlignVCenter);
  controls->addWidget(glossary_rename_btn);
  controls->addWidget(glossary_delete_btn);
  controls->addWidget(glossary_new_btn);
  toolbar_layout->addLayout(controls);
  // Why the general glossary's buttons are greyed, beside them.
  glossary_general_note = new QLabel(t(QStringLiteral("glossary_general_fixed")));
  glossary_general_note->setObjectName(QStringLiteral("MenuItemSubtitle"));
  glossary_general_note->setWordWrap(true);
  toolbar_layout->addWidget(glossary_general_note);
  form_rows->addWidget(toolbar);

  // Inline name editor: create, rename or confirm a deletion.
  glossary_editor_panel = new QWidget;
  glossary_editor_panel->setObjectName(QStringLiteral("GlossaryEditorPanel"));
  glossary_editor_panel->setAttribute(Qt::WA_StyledBackground);
  auto* editor_layout = new QVBoxLayout(glossary_editor_panel);
  editor_layout->setContentsMargins(PROMPT_FORM_HORIZONTAL_MARGIN, 10, PROMPT_FORM_HORIZONTAL_MARGIN, 10);
  editor_layout->setSpacing(5);
  auto* editor_row = new QHBoxLayout;
  editor_row->setContentsMargins(0, 0, 0, 0);
  editor_row->setSpacing(8);
  glossary_editor_title = new QLabel;
  glossary_editor_title->setObjectName(QStringLiteral("GlossaryEditorTitle"));
  glossary_editor_title->setWordWrap(true);
  glossary_editor_title->setFixedWidth(180);
  glossary_editor_input = new QLineEdit;
  glossary_editor_input->setObjectName(QStringLiteral("GlossaryNameInput"));
  glossary_editor_input->setPlaceholderText(t(QStringLiteral("glossary_name_placeholder")));
  glossary_editor_input->setFixedHeight(36);
  // The limit counts code points, unlike QLineEdit's own maxLength, which counts UTF-16 units.
  code_point_limit::limit_line_edit(glossary_editor_input, glossary::MAX_GLOSSARY_NAME_LENGTH);
  glossary_editor_input->setMinimumWidth(140);
  glossary_editor_input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  glossary_editor_cancel = new QPushButton(t(QStringLiteral("glossary_cancel")));
  glossary_editor_cancel->setObjectName(QStringLiteral("GlossaryEditorButton"));
  glossary_editor_cancel->setFixedHeight(36);
  glossary_editor_cancel->setCursor(Qt::PointingHandCursor);
  glossary_editor_confirm = new QPushButton(t(QStringLiteral("glossary_save")));
  glossary_editor_confirm->setObjectName(QStringLiteral("GlossaryEditorConfirm"));
  glossary_editor_confirm->setFixedHeight(36);
  glossary_editor_confirm->setCursor(Qt::PointingHandCursor);
  editor_row->addWidget(glossary_editor_title, 0, Qt::AlignVCenter);
  editor_row->addWidget(glossary_editor_input, 1);
  editor_row->addWidget(glossary_editor_cancel);
  editor_row->addWidget(glossary_editor_confirm);
  editor_layout->addLayout(editor_row);
  glossary_editor_error = new QLabel;
  glossary_editor_error->setObjectName(QStringLiteral("GlossaryEditorError"));
  glossary_editor_error->hide();
  editor_layout->addWidget(glossary_editor_error);
  // The panel stays hidden until a mode is chosen. Create, rename and delete share it, so each
  // opening sets the title, the button text and the input's visibility again.
  glossary_editor_panel->hide();
  form_rows->addWidget(glossary_editor_panel);

  // Pair form: heard = written, then the add or save button.
  auto* input_row = new QHBoxLayout;
  input_row->setContentsMargins(0, 0, 0, 0);
  input_row->setSpacing(10);
  auto* input_panel = new QWidget;
  input_panel->setObjectName(QStringLiteral("PromptRewriteInputPanel"));
  input_panel->setAttribute(Qt::WA_StyledBackground);
  input_panel->setFixedHeight(90);
  input_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* panel_layout = new QHBoxLayout(input_panel);
  panel_layout->setContentsMargins(PROMPT_FORM_HORIZONTAL_MARGIN, 12, PROMPT_FORM_HORIZONTAL_MARGIN, 12);
  panel_layout->setSpacing(12);
  auto make_column = [](QLabel* label, QLineEdit* input) {
    auto* column = new QWidget;
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(8);
    column_layout->addWidget(label);
    column_layout->addWidget(input);
    return column;
  };
  auto make_input = [this](const QString& placeholder) {
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("PromptRewriteInput"));
    input->setPlaceholderText(placeholder);
    input->setFixedHeight(PROMPT_PRIMARY_FIELD_HEIGHT);
    // Twice the entry limit: the cut to 80 is the form's test, not typing.
    code_point_limit::limit_line_edit(input, 2 * glossary::MAX_ENTRY_TEXT_LENGTH);
    // Enter in either field does the same as the button beside them, whether it adds or saves.
    connect(input, &QLineEdit::returnPressed, this, &SetupPromptPage::_on_rewrite_primary_action);
    return input;
  };
  const QString heard = t(QStringLiteral("prompt_heard_placeholder"));
  const QString written = t(QStringLiteral("prompt_written_placeholder"));
  rewrite_source_input = make_input(heard);
  rewrite_target_input = make_input(written);
  panel_layout->addWidget(make_column(caption(heard), rewrite_source_input), 1);
  auto* equals_column = new QWidget;
  equals_column->setFixedWidth(14);
  auto* equals_layout = new QVBoxLayout(equals_column);
  // The top margin moves the sign down past the caption line of the neighbouring columns. The
  // button column uses the same 18 pixels, so change them together.
  equals_layout->setContentsMargins(0, 18, 0, 0);
  equals_layout->setSpacing(0);
  auto* equals = new QLabel(QStringLiteral("="));
  equals->setObjectName(QStringLiteral("PromptRuleEquals"));
  equals_layout->addWidget(equals, 0, Qt::AlignCenter);
  equals_layout->addStretch(1);
  panel_layout->addWidget(equals_column, 0, Qt::AlignCenter);
  panel_layout->addWidget(make_column(caption(written), rewrite_target_input), 1);
  auto* button_column = new QWidget;
  button_column->setFixedWidth(MEDIA_ROW_CONTROL_SIZE);
  auto* button_layout = new QVBoxLayout(button_column);
  button_layout->setContentsMargins(0, 18, 0, 0);
  button_layout->setSpacing(0);
  rewrite_primary_btn = new MediaActionButton(nullptr, QStringLiteral("add"), t(QStringLiteral("prompt_add")));
  button_layout->addWidget(rewrite_primary_btn, 0, Qt::AlignCenter);
  button_layout->addStretch(1);
  panel_layout->addWidget(button_column, 0, Qt::AlignCenter);
  input_row->addWidget(input_panel, 1);
  form_rows->addLayout(input_row);
  rewrite_error = new QLabel;
  rewrite_error->setObjectName(QStringLiteral("GlossaryEditorError"));
  rewrite_error->setWordWrap(true);
  rewrite_error->hide();
  form_rows->addWidget(rewrite_error);

  rewrite_table_card = new QWidget;
  rewrite_table_card->setObjectName(QStringLiteral("PromptRewriteTableCard"));
  rewrite_table_card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* table_layout = new QVBoxLayout(rewrite_table_card);
  table_layout->setContentsMargins(0, 0, 0, 0);
  table_layout->setSpacing(0);
  // The model holds the same list object as the page, not a copy. Whenever _rewrite_pairs is
  // pointed at a new list, reset_entries must follow, or the page and the view would work on
  // different lists.
  rewrite_list_model = new PromptRewriteListModel(_rewrite_pairs, this);
  rewrite_list_view = new PromptRewriteListView(t(QStringLiteral("prompt_empty")), this);
  // A view does not take ownership of its delegate, so the parent given here is what deletes it.
  rewrite_list_delegate = new PromptRewriteListDelegate(rewrite_list_view, t(QStringLiteral("prompt_edit")),
                                                        t(QStringLiteral("glossary_delete")));
  rewrite_list_view->setModel(rewrite_list_model);
  rewrite_list_view->setItemDelegate(rewrite_list_delegate);
  rewrite_list_fade = new ScrollEdgeFadeController(rewrite_list_view, QStringLiteral("surface_page"));
  table_layout->addWidget(rewrite_list_view);
  rewrite_layout->addWidget(rewrite_table_card, 1);

  // Connected before the selector is first filled. The refresh blocks the selector's signals, so
  // filling it does not count as a choice by the user.
  connect(glossary_combo, &QComboBox::currentIndexChanged, this, &SetupPromptPage::_on_glossary_selection_changed);
  connect(glossary_new_btn, &QPushButton::clicked, this,
          [this] { _show_glossary_name_editor(QStringLiteral("create")); });
  connect(glossary_rename_btn, &QPushButton::clicked, this,
          [this] { _show_glossary_name_editor(QStringLiteral("rename")); });
  connect(glossary_delete_btn, &QPushButton::clicked, this, [this] { _show_glossary_delete_confirmation(); });
  connect(glossary_editor_input, &QLineEdit::returnPressed, this, &SetupPromptPage::_commit_glossary_editor);
  connect(glossary_editor_cancel, &QPushButton::clicked, this, [this] { _cancel_glossary_editor(); });
  connect(glossary_editor_confirm, &QPushButton::clicked, this, [this] { _commit_glossary_editor(); });
  connect(rewrite_primary_btn, &QPushButton::clicked, this, [this] { _on_rewrite_primary_action(); });
  // The delegate sends row numbers, which serve directly as indexes into _rewrite_pairs because
  // the model shows that list in order.
  connect(rewrite_list_delegate, &PromptRewriteListDelegate::editRequested, this, &SetupPromptPage::_edit_rewrite_pair);
  connect(rewrite_list_delegate, &PromptRewriteListDelegate::deleteRequested, this,
          &SetupPromptPage::_delete_rewrite_pair);

  _set_rewrite_editor_mode(false);
  _refresh_prompt_metadata();
}

// ---- refresh ----

QString SetupPromptPage::_localized_glossary_name(const GlossaryListItem& summary) const {
  // The general glossary's name comes from the translations, whatever name the store gives it.
  // Other glossaries show their stored name.
  if (summary.id == GENERAL) return t(QStringLiteral("glossary_general"));
  return summary.name;
}

// Rebuilds the selector from the store and selects the requested glossary, or the page's current
// one when the request is absent or empty. The list is read before the selector is cleared, so a
// failed read leaves the old items in place.
void SetupPromptPage::_refresh_glossary_selectors(const std::optional<QString>& prompt_selection) {
  const std::vector<GlossaryListItem> summaries = glossary_service->list_glossaries();
  if (!glossary_combo) return;
  QString chosen = prompt_selection && !prompt_selection->isEmpty() ? *prompt_selection : _selected_glossary_id;
  if (chosen.isEmpty()) chosen = GENERAL;
  int index = -1;
  {
    // Without the blocker, clear() would report index -1 to _on_glossary_selection_changed, which
    // reads that as the general glossary and would make it the active one.
    const QSignalBlocker blocker(glossary_combo);
    glossary_combo->clear();
    // The label carries the entry count, so a glossary named Medical with 12 pairs reads "Medical
    // ·  12". The id travels as item data, since a label is neither stable nor sure to be unique.
    for (const GlossaryListItem& summary : summaries)
      glossary_combo->addItem(
          _localized_glossary_name(summary) + QStringLiteral("  \u00B7  ") + QString::number(summary.entry_count),
          summary.id);
    // When the id is not found, the first item is shown but index stays -1, which is how the test
    // below knows the selection was missing.
    index = glossary_combo->findData(chosen);
    glossary_combo->setCurrentIndex(std::max(0, index));
  }
  // A selection the store no longer lists (a stored active id whose glossary
  // is gone): the page follows what the selector shows, so edits never aim
  // at a missing glossary.
  if (index < 0 && glossary_combo->count() > 0) {
    const QString shown = glossary_combo->itemData(0).toString();
    if (shown != _selected_glossary_id) {
      _selected_glossary_id = shown;
      _rewrite_pairs = std::make_shared<GlossaryEntries>(glossary_service->get_entries(shown));
      // The index being edited belongs to the old list, so it is dropped before the model gets the
      // new one.
      _reset_rewrite_form();
      rewrite_list_model->reset_entries(_rewrite_pairs);
    }
  }
  _update_glossary_toolbar_state();
}

// The general glossary can be neither renamed nor deleted here, so both buttons are disabled and
// the note explaining it is shown.
void SetupPromptPage::_update_glossary_toolbar_state() {
  const bool general = _selected_glossary_id == GENERAL;
  for (QPushButton* button :
       {static_cast<QPushButton*>(glossary_rename_btn), static_cast<QPushButton*>(glossary_delete_btn)}) {
    if (!button) continue;
    button->setEnabled(!general);
    button->setCursor(general ? Qt::ArrowCursor : Qt::PointingHandCursor);
  }
  if (glossary_general_note) glossary_general_note->setVisible(general);
}

void SetupPromptPage::_refresh_prompt_metadata() { _refresh_glossary_selectors(_selected_glossary_id); }

// Shows the list that _rewrite_pairs now points to, so callers must replace that pointer first. It
// also hides the pair error, so a message meant to stay must be set afterwards.
void SetupPromptPage::_reset_rewrite_list() {
  _reset_rewrite_form();
  rewrite_error->hide();
  rewrite_list_model->reset_entries(_rewrite_pairs);
  rewrite_list_view->set_empty_text(t(QStringLiteral("prompt_empty")));
  _refresh_prompt_metadata();
}

// Changes only the button's icon and texts. Whether a click adds or saves depends on
// _editing_rewrite_index, so the two must be changed together.
void SetupPromptPage::_set_rewrite_editor_mode(bool editing) {
  if (!rewrite_primary_btn) return;
  rewrite_primary_btn->set_state(editing ? QStringLiteral("edit") : QStringLiteral("add"));
  const QString text = t(editing ? QStringLiteral("prompt_edit") : QStringLiteral("prompt_add"));
  rewrite_primary_btn->setAccessibleName(text);
  rewrite_primary_btn->setToolTip(text);
}

void SetupPromptPage::_reset_rewrite_form() {
  // -1 means that no row is being edited and the next save adds a pair.
  _editing_rewrite_index = -1;
  if (rewrite_source_input) rewrite_source_input->clear();
  if (rewrite_target_input) rewrite_target_input->clear();
  _set_rewrite_editor_mode(false);
}

// ---- failures ----

void SetupPromptPage::_sync() {
  // A failure is traced and goes no further. The change is already in the store by then, so it
  // must not be treated as a failed save.
  try {
    if (_sync_active_prompt_profile) _sync_active_prompt_profile();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("glossary_page", "sync_failed", "glossary_sync_failed", &error);
  } catch (...) {
    diag_trace::trace_event("glossary_page", "sync_failed", Json::object());
  }
}

void SetupPromptPage::_recover_from_store_failure(const char* action, const std::exception* error) {
  diag_trace::trace_exception("glossary_page", "store_failed", "glossary_store_failed", error,
                              Json{{"action", action}});
  // Pair edits reach the shared list before the store, so after a failed save the page may show a
  // change that was never stored. If row 2 was removed and the write failed, reading the entries
  // again brings it back. The read may fail too, hence the inner try.
  try {
    _rewrite_pairs = std::make_shared<GlossaryEntries>(glossary_service->get_entries(_selected_glossary_id));
    _reset_rewrite_list();
  } catch (...) {
    // The store cannot even be read: keep what the page shows.
  }
  // Set after the reload, because _reset_rewrite_list hides this label.
  rewrite_error->setText(t(QStringLiteral("generic_error")));
  rewrite_error->show();
}

// ---- glossary selector and name editor ----

void SetupPromptPage::_on_glossary_selection_changed(int index) {
  _guarded("select", [&] {
    // An index without an item, such as -1, gives an empty string and so falls back to the general
    // glossary.
    QString id = glossary_combo->itemData(index).toString();
    if (id.isEmpty()) id = GENERAL;
    _selected_glossary_id = id;
    _rewrite_pairs = std::make_shared<GlossaryEntries>(glossary_service->get_entries(id));
    glossary_service->set_active_project(id == GENERAL ? QString() : id);
    // The editor acts on whichever glossary is selected when it is confirmed. Left open, a
    // deletion asked for one glossary would fall on the one just chosen.
    _cancel_glossary_editor();
    _reset_rewrite_list();
    _update_glossary_toolbar_state();
    _sync();
  });
}

// Opens the name editor for creating or renaming, with an empty mode taken as create. The store is
// read before any widget changes, so a failure leaves the editor as it was.
void SetupPromptPage::_show_glossary_name_editor(const QString& mode) {
  if (!glossary_editor_panel) return;
  std::vector<GlossaryListItem> summaries;
  try {
    summaries = glossary_service->list_glossaries();
  } catch (const std::exception& error) {
    _recover_from_store_failure("list", &error);
    return;
  }
  // Stays empty when the store no longer lists the selected glossary, in which case a rename
  // starts with a blank field.
  GlossaryListItem selected;
  for (const GlossaryListItem& summary : summaries)
    if (summary.id == _selected_glossary_id) {
      selected = summary;
      break;
    }
  const bool rename = mode == QLatin1String("rename");
  _glossary_editor_mode = mode.isEmpty() ? QStringLiteral("create") : mode;
  glossary_editor_title->setText(
      t(rename ? QStringLiteral("glossary_rename_title") : QStringLiteral("glossary_new_title")));
  glossary_editor_input->setText(rename && !selected.id.isEmpty() ? _localized_glossary_name(selected) : QString());
  // The delete confirmation hides this field and marks the confirm button as dangerous, so both
  // are undone here in case it was the last one shown.
  glossary_editor_input->show();
  glossary_editor_error->clear();
  glossary_editor_error->hide();
  glossary_editor_confirm->setText(t(QStringLiteral("glossary_save")));
  glossary_editor_confirm->setProperty("danger", false);
  repolish(glossary_editor_confirm);
  glossary_editor_panel->show();
  glossary_editor_input->setFocus(Qt::OtherFocusReason);
  glossary_editor_input->selectAll();
}

void SetupPromptPage::_show_glossary_delete_confirmation() {
  // Checked here as well as by the disabled button, so the general glossary is refused however
  // this is called.
  if (!glossary_editor_panel || _selected_glossary_id == GENERAL) return;
  std::vector<GlossaryListItem> summaries;
  try {
    summaries = glossary_service->list_glossaries();
  } catch (const std::exception& error) {
    _recover_from_store_failure("list", &error);
    return;
  }
  const auto found = std::find_if(summaries.begin(), summaries.end(),
                                  [&](const GlossaryListItem& s) { return s.id == _selected_glossary_id; });
  if (found == summaries.end()) return;
  _glossary_editor_mode = QStringLiteral("delete");
  // The translated text holds a {name} marker. A text such as "Delete {name}?" becomes "Delete
  // Medical?" for a glossary of that name.
  glossary_editor_title->setText(
      t(QStringLiteral("glossary_delete_confirm")).replace(QStringLiteral("{name}"), found->name));
  // Only the name is hidden: confirming a deletion does not read the field.
  glossary_editor_input->hide();
  glossary_editor_error->hide();
  glossary_editor_confirm->setText(t(QStringLiteral("glossary_delete")));
  glossary_editor_confirm->setProperty("danger", true);
  repolish(glossary_editor_confirm);
  glossary_editor_panel->show();
}

void SetupPromptPage::_cancel_glossary_editor() {
  if (!glossary_editor_panel) return;
  // An empty mode means that no editor is open, and makes _commit_glossary_editor do nothing.
  _glossary_editor_mode.clear();
  glossary_editor_error->hide();
  glossary_editor_panel->hide();
}

// Works in two stages. The store is changed first, and a failure there keeps the editor open with
// its text and an error. Only after that succeeds does the page move to the resulting glossary.
void SetupPromptPage::_commit_glossary_editor() {
  const QString mode = _glossary_editor_mode;
  if (mode.isEmpty()) return;
  // Kept because _selected_glossary_id is overwritten before the comparison that decides whether
  // to reload the pairs.
  const QString previous = _selected_glossary_id;
  QString next;
  try {
    if (mode == QLatin1String("delete")) {
      glossary_service->delete_glossary(_selected_glossary_id);
      // The deleted glossary can no longer be shown, so the page goes to the general one.
      next = GENERAL;
    } else {
      const QString name = glossary::normalize_glossary_text(glossary_editor_input->text());
      if (mode == QLatin1String("rename")) {
        glossary_service->rename_glossary(_selected_glossary_id, name);
        next = _selected_glossary_id;
      } else {
        next = glossary_service->create_glossary(name);
      }
      glossary_service->set_active_project(next == GENERAL ? QString() : next);
    }
  } catch (...) {
    glossary_editor_error->setText(t(QStringLiteral("generic_error")));
    glossary_editor_error->show();
    return;
  }
  _guarded("commit", [&] {
    _selected_glossary_id = next;
    _cancel_glossary_editor();
    // A rename keeps the same id, so only the selector's labels are refreshed and a pair half
    // typed in the form survives. Creating or deleting changes the id, and the new glossary's
    // pairs are loaded.
    if (next != previous) {
      _rewrite_pairs = std::make_shared<GlossaryEntries>(glossary_service->get_entries(next));
      _reset_rewrite_list();
    } else {
      _refresh_prompt_metadata();
    }
    _sync();
  });
}

// ---- pair editing ----

QString SetupPromptPage::_normalize_prompt_text(const QString& value) {
  return glossary::normalize_glossary_text(value);
}

QString SetupPromptPage::_normalize_prompt_key(const QString& value) { return glossary::normalize_glossary_key(value); }

namespace {

// The form's texts when both pass the test, else nothing.
std::optional<GlossaryEntry> read_form(const QLineEdit* source_input, const QLineEdit* target_input) {
  // Both texts are normalized before the tests, so the emptiness and length checks apply to what
  // would be stored.
  GlossaryEntry entry{SetupPromptPage::_normalize_prompt_text(source_input->text()),
                      SetupPromptPage::_normalize_prompt_text(target_input->text())};
  if (entry.source.isEmpty() || entry.target.isEmpty()) return std::nullopt;
  // Lengths are in code points: an emoji outside the basic plane counts as 1, though
  // QString::size() gives 2. A text over the limit is refused whole, not shortened.
  if (glossary::code_point_length(entry.source) > glossary::MAX_ENTRY_TEXT_LENGTH ||
      glossary::code_point_length(entry.target) > glossary::MAX_ENTRY_TEXT_LENGTH)
    return std::nullopt;
  return entry;
}

}  // namespace

// Writes the whole list, so the edit must already have been made through the model. If the write
// throws, nothing below runs and the page still holds the unsaved list.
void SetupPromptPage::_persist_prompt_context() {
  const GlossaryEntries stored = glossary_service->replace_entries(_selected_glossary_id, *_rewrite_pairs);
  // Show exactly what the store holds: it merges repeated heard texts.
  _rewrite_pairs = std::make_shared<GlossaryEntries>(stored);
  rewrite_list_model->reset_entries(_rewrite_pairs);
  rewrite_error->hide();
  // The entry count in the selector's label may have changed.
  _refresh_glossary_selectors(_selected_glossary_id);
  _sync();
}

void SetupPromptPage::_on_rewrite_primary_action() {
  _guarded("save_pair", [&] {
    if (_editing_rewrite_index >= 0)
      _update_rewrite_pair(_editing_rewrite_index);
    else
      _add_rewrite_pair();
  });
}

// Puts the new pair at the top, and keeps one pair per heard text by replacing an earlier one with
// the same normalized key. An invalid form changes nothing and leaves the typed texts in place.
void SetupPromptPage::_add_rewrite_pair() {
  const std::optional<GlossaryEntry> entry = read_form(rewrite_source_input, rewrite_target_input);
  if (!entry) return;
  const QString key = _normalize_prompt_key(entry->source);
  int duplicate = -1;
  for (int row = 0; row < static_cast<int>(_rewrite_pairs->size()); ++row)
    if (_normalize_prompt_key((*_rewrite_pairs)[row].source) == key) {
      duplicate = row;
      break;
    }
  // From rows A, B, C, adding a new B finds the duplicate at 1, removes it and inserts at 0,
  // giving B, A, C. A duplicate already at the top is simply overwritten.
  if (duplicate == 0) {
    rewrite_list_model->update_entry(0, *entry);
  } else {
    // Removing a duplicate already makes room, so the size limit matters only for a new heard
    // text. In a full list the last row is dropped, so the count ends where it began.
    if (duplicate > 0)
      rewrite_list_model->remove_entry(duplicate);
    else if (static_cast<int>(_rewrite_pairs->size()) >= glossary::MAX_ENTRIES_PER_GLOSSARY)
      rewrite_list_model->remove_entry(static_cast<int>(_rewrite_pairs->size()) - 1);
    rewrite_list_model->insert_entry(0, *entry);
  }
  _persist_prompt_context();
  _reset_rewrite_form();
}

void SetupPromptPage::_edit_rewrite_pair(int index) {
  // The row comes from a signal, so it is checked against the current list before use.
  if (index < 0 || index >= static_cast<int>(_rewrite_pairs->size())) return;
  // The row stays in the list unchanged while its texts are in the form, so leaving the edit
  // unsaved loses nothing.
  _editing_rewrite_index = index;
  rewrite_source_input->setText((*_rewrite_pairs)[index].source);
  rewrite_target_input->setText((*_rewrite_pairs)[index].target);
  _set_rewrite_editor_mode(true);
  rewrite_source_input->setFocus(Qt::OtherFocusReason);
  rewrite_source_input->selectAll();
}

// Saves the form over the given row, which keeps its position. Unlike adding, it does not look for
// another row with the same heard text; the store's merging settles that, and the list is then
// redrawn from its answer.
void SetupPromptPage::_update_rewrite_pair(int index) {
  const std::optional<GlossaryEntry> entry = read_form(rewrite_source_input, rewrite_target_input);
  if (!entry) return;
  // If the model refuses the row, nothing is stored and the form returns to adding.
  if (!rewrite_list_model->update_entry(index, *entry)) {
    _reset_rewrite_form();
    return;
  }
  _persist_prompt_context();
  _reset_rewrite_form();
}

void SetupPromptPage::_delete_rewrite_pair(int index) {
  _guarded("delete_pair", [&] {
    if (!rewrite_list_model->remove_entry(index)) return;
    // Rows after the deleted one move up by one, and the edited index must follow. While row 5 is
    // being edited, deleting row 2 makes it 4, deleting row 7 leaves it at 5, and deleting row 5
    // itself ends the edit.
    if (_editing_rewrite_index == index)
      _reset_rewrite_form();
    else if (_editing_rewrite_index > index)
      --_editing_rewrite_index;
    _persist_prompt_context();
  });
}

}  // namespace pv
