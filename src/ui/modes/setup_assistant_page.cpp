#include "ui/modes/setup_assistant_page.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QUuid>
#include <set>

#include "core/catalog/dictation_modes.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "core/shell/desktop_apps.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_icon_strip.h"
#include "ui/app_picker/application_picker.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/modes/dictation_mode_dialog.h"

namespace pv {
namespace {

using namespace setup_card_metrics;

QString mode_id_of(const Json& mode) { return json::string_or(mode, "id"); }

}  // namespace

const std::map<QString, QString>& BUILTIN_MODE_TEXT_KEYS() {
  static const std::map<QString, QString> keys{
      {QStringLiteral("builtin_mail"), QStringLiteral("assistant_mode_builtin_mail_description")},
      {QStringLiteral("builtin_message"), QStringLiteral("assistant_mode_builtin_message_description")},
      {QStringLiteral("builtin_code"), QStringLiteral("assistant_mode_builtin_code_description")},
  };
  return keys;
}

// ---- row ----

DictationModeRow::DictationModeRow(const QString& mode_id_, const QString& name, const QString& prompt,
                                   const QString& edit_text, const QString& delete_text, const Json& applications,
                                   ApplicationCatalog* catalog, const std::function<QString(const QString&)>& translate,
                                   QWidget* parent)
    : QWidget(parent), mode_id(mode_id_) {
  setObjectName(QStringLiteral("DictationModeRow"));
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(DICTATION_MODE_ROW_HEIGHT);
  setProperty("clickable", true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(name);
  setAccessibleDescription(edit_text);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 8, 8, 8);
  layout->setSpacing(7);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addStretch(1);
  name_label = new ElidedTextLabel(name);
  name_label->setObjectName(QStringLiteral("DictationModeName"));
  texts->addWidget(name_label);
  prompt_label = new ElidedTextLabel(prompt);
  prompt_label->setObjectName(QStringLiteral("DictationModePrompt"));
  texts->addWidget(prompt_label);
  texts->addStretch(1);
  layout->addLayout(texts, 1);

  if (applications.is_array() && !applications.empty()) {
    layout->addWidget(new ApplicationIconStrip(applications, catalog, translate, this));
  } else {
    auto* placeholder = new QLabel(translate(QStringLiteral("association_no_apps")));
    placeholder->setObjectName(QStringLiteral("ModeNoApplications"));
    placeholder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    placeholder->setFixedHeight(MEDIA_ROW_CONTROL_SIZE);
    placeholder->setAlignment(Qt::AlignCenter);
    layout->addWidget(placeholder, 0, Qt::AlignVCenter);
  }

  delete_button = new MediaActionButton(nullptr, QStringLiteral("delete"), delete_text);
  delete_button->setToolTip(delete_text);
  connect(delete_button, &QPushButton::clicked, this, [this] { emit deleteRequested(mode_id); });
  layout->addWidget(delete_button, 0, Qt::AlignVCenter);
}

void DictationModeRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    event->accept();
    emit editRequested(mode_id);
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void DictationModeRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    event->accept();
    emit editRequested(mode_id);
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- page ----

SetupAssistantPageWidget::SetupAssistantPageWidget(SetupAssistantPageArgs args)
    : QWidget(args.parent),
      settings(args.settings),
      t(std::move(args.translate)),
      _save_modes_callback(std::move(args.save_modes)) {
  catalog = new ApplicationCatalog(std::move(args.application_source), args.workers, this);
  connect(catalog, &ApplicationCatalog::changed, this,
          [this] { _guarded("assistant.catalog_changed", [this] { _refresh_mode_rows(); }); });
  _build_ui();
  refresh();
  QTimer::singleShot(0, this, [this] { _guarded("assistant.catalog_load", [this] { _load_catalog(); }); });
}

SetupAssistantPageWidget::~SetupAssistantPageWidget() {
  // QWidget deletes the children after this body, while this object's own
  // connections still stand: nothing may call back into the half-destroyed
  // page from there.
  catalog->disconnect(this);
  if (_mode_dialog) {
    _mode_dialog->disconnect(this);
    delete _mode_dialog.data();
  }
}

void SetupAssistantPageWidget::_guarded(const char* event, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("setup_window", event, "assistant_page_failed", &error);
  } catch (...) {
    diag_trace::trace_exception("setup_window", event, "assistant_page_failed");
  }
}

void SetupAssistantPageWidget::_build_ui() {
  setObjectName(QStringLiteral("AssistantPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 8, 0, 0);
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setMaximumHeight(PAGE_CARD_HEIGHT);
  outer->addWidget(card, 1);
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(PAGE_CARD_MARGINS[0], PAGE_CARD_MARGINS[1], PAGE_CARD_MARGINS[2],
                                  PAGE_CARD_MARGINS[3]);
  card_layout->setSpacing(PAGE_HEADER_CONTENT_GAP);
  page_header = new PageHeader(t(QStringLiteral("assistant_page_title")), QStringLiteral("assistant.png"));
  page_header->setFixedHeight(MEDIA_ROW_CONTROL_SIZE);
  card_layout->addWidget(page_header);

  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("AssistantBody"));
  body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  body_layout->setSpacing(0);
  scroll_area = new QScrollArea;
  scroll_area->setObjectName(QStringLiteral("AssistantScrollArea"));
  scroll_area->setProperty("listSurface", true);
  scroll_area->setFrameShape(QFrame::NoFrame);
  scroll_area->setWidgetResizable(true);
  scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_area->verticalScrollBar()->setSingleStep(18);
  modes_container = new QWidget;
  modes_container->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  modes_layout = new QVBoxLayout(modes_container);
  modes_layout->setContentsMargins(0, 0, 4, 0);
  modes_layout->setSpacing(0);
  modes_layout->setAlignment(Qt::AlignTop);
  scroll_area->setWidget(modes_container);
  scroll_fade = new ScrollEdgeFadeController(scroll_area, QStringLiteral("surface_page"));
  body_layout->addWidget(scroll_area, 1);
  modes_empty = new QLabel(t(QStringLiteral("assistant_modes_empty")));
  modes_empty->setObjectName(QStringLiteral("PageSubtitle"));
  modes_empty->setAlignment(Qt::AlignCenter);
  modes_empty->setWordWrap(true);
  modes_empty->hide();
  body_layout->addWidget(modes_empty, 1);
  card_layout->addWidget(body, 1);

  modes_error = new QLabel;
  modes_error->setObjectName(QStringLiteral("AssistantInlineError"));
  modes_error->setWordWrap(true);
  modes_error->hide();
  card_layout->addWidget(modes_error);

  add_mode_button = new MediaActionButton(nullptr, QStringLiteral("add"), t(QStringLiteral("association_add")));
  connect(add_mode_button, &QPushButton::clicked, this,
          [this] { _guarded("assistant.add_mode", [this] { _add_mode(); }); });
  page_header->add_title_action(add_mode_button);
  outer->addStretch(0);
}

void SetupAssistantPageWidget::refresh() {
  _refresh_mode_rows();
  scroll_fade->refresh();
}

Json SetupAssistantPageWidget::_modes() const {
  if (!settings) return Json::array();
  const AppSettings record = settings->settings();
  return dictation_modes::localize_builtin_dictation_modes(record.dictation_modes, Json(record.ui_lang));
}

QString SetupAssistantPageWidget::_active_mode_id() const {
  if (!settings) return {};
  return dictation_modes::normalize_active_dictation_mode_id(_modes(),
                                                             Json(settings->settings().active_dictation_mode_id));
}

void SetupAssistantPageWidget::_load_catalog() {
  Json saved = Json::array();
  for (const Json& mode : _modes())
    if (const auto it = mode.find("applications"); it != mode.end() && it->is_array())
      for (const Json& app : *it) saved.push_back(app);
  catalog->load(saved);
}

void SetupAssistantPageWidget::_refresh_mode_rows() {
  while (QLayoutItem* item = modes_layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // A row may be emitting the signal that led here.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  const Json modes = _modes();
  scroll_area->setVisible(!modes.empty());
  modes_empty->setVisible(modes.empty());
  const QString language = settings ? settings->settings().ui_lang : QStringLiteral("en");
  std::map<QString, QString> builtin_prompts;
  for (const Json& mode : dictation_modes::builtin_dictation_modes(Json(language)))
    builtin_prompts[mode_id_of(mode)] = json::string_or(mode, "prompt");
  for (const Json& mode : modes) {
    const QString id = mode_id_of(mode);
    QString prompt = json::string_or(mode, "prompt");
    if (auto it = builtin_prompts.find(id); it != builtin_prompts.end() && it->second == prompt)
      prompt = t(BUILTIN_MODE_TEXT_KEYS().at(id));
    const auto apps = mode.find("applications");
    auto* row =
        new DictationModeRow(id, json::string_or(mode, "name"), prompt, t(QStringLiteral("assistant_mode_edit")),
                             t(QStringLiteral("assistant_mode_delete")),
                             apps != mode.end() && apps->is_array() ? *apps : Json::array(), catalog, t);
    connect(row, &DictationModeRow::editRequested, this,
            [this](const QString& id) { _guarded("assistant.edit_mode", [&] { _edit_mode(id); }); });
    connect(row, &DictationModeRow::deleteRequested, this,
            [this](const QString& id) { _guarded("assistant.delete_mode", [&] { _delete_mode(id); }); });
    modes_layout->addWidget(row);
  }
}

void SetupAssistantPageWidget::_show_mode_dialog(const std::optional<Json>& mode) {
  if (_mode_dialog) {
    _mode_dialog->show();
    _mode_dialog->raise();
    _mode_dialog->activateWindow();
    return;
  }
  const Json current = mode ? *mode : Json::object();
  const QString current_id = mode_id_of(current);
  std::set<QString> unavailable;
  for (const Json& other : _modes()) {
    if (mode && mode_id_of(other) == current_id) continue;
    if (const auto it = other.find("applications"); it != other.end() && it->is_array())
      for (const Json& app : *it) unavailable.merge(desktop_apps::application_keys(app));
  }
  DictationModeDialogArgs args;
  args.translate = t;
  args.name = json::string_or(current, "name");
  args.prompt = json::string_or(current, "prompt");
  if (const auto it = current.find("applications"); it != current.end() && it->is_array()) args.applications = *it;
  args.unavailable_keys = std::move(unavailable);
  args.catalog = catalog;
  args.allow_empty = mode.has_value();
  args.title_text = mode ? t(QStringLiteral("assistant_mode_edit")) : QString();
  args.parent = this;
  auto* dialog = new DictationModeDialog(args);
  _mode_dialog = dialog;
  const std::optional<QString> finished_id = mode ? std::optional<QString>(current_id) : std::nullopt;
  connect(dialog, &QDialog::finished, this, [this, dialog, finished_id](int result) {
    _guarded("assistant.finish_mode_dialog", [&] { _finish_mode_dialog(dialog, finished_id, result); });
  });
  dialog->show();
  QTimer::singleShot(0, this, [this] { _guarded("assistant.catalog_load", [this] { _load_catalog(); }); });
}

void SetupAssistantPageWidget::_finish_mode_dialog(DictationModeDialog* dialog, const std::optional<QString>& mode_id,
                                                   int result) {
  if (_mode_dialog == dialog) _mode_dialog = nullptr;
  dialog->deleteLater();
  if (result != QDialog::Accepted) return;
  Json modes = _modes();
  Json* target = nullptr;
  if (!mode_id) {
    modes.push_back({{"id", new_mode_id()}});
    target = &modes.back();
  } else {
    for (Json& mode : modes)
      if (mode_id_of(mode) == *mode_id) {
        target = &mode;
        break;
      }
    // Deleted while the dialog was open.
    if (!target) return;
  }
  (*target)["name"] = dialog->name_value();
  (*target)["prompt"] = dialog->prompt_value();
  (*target)["applications"] = dialog->app_picker->applications();
  _save_modes(modes, _active_mode_id());
}

void SetupAssistantPageWidget::_add_mode() { _show_mode_dialog(); }

void SetupAssistantPageWidget::_edit_mode(const QString& mode_id) {
  for (const Json& mode : _modes())
    if (mode_id_of(mode) == mode_id) {
      _show_mode_dialog(std::optional<Json>(mode));
      return;
    }
}

void SetupAssistantPageWidget::_delete_mode(const QString& mode_id) {
  Json kept = Json::array();
  for (const Json& mode : _modes())
    if (mode_id_of(mode) != mode_id) kept.push_back(mode);
  _save_modes(kept, _active_mode_id());
}

bool SetupAssistantPageWidget::_save_modes(const Json& modes, const QString& active_mode_id) {
  const Json normalized = dictation_modes::normalize_dictation_modes(modes);
  const QString active = dictation_modes::normalize_active_dictation_mode_id(normalized, Json(active_mode_id));
  bool saved = false;
  try {
    saved = _save_modes_callback && _save_modes_callback(normalized, active);
  } catch (...) {
    saved = false;
  }
  if (!saved) {
    modes_error->setText(t(QStringLiteral("association_save_error")));
    modes_error->show();
    _refresh_mode_rows();
    return false;
  }
  if (settings)
    settings->update_settings([&](AppSettings& record) {
      record.dictation_modes = normalized;
      record.active_dictation_mode_id = active;
    });
  modes_error->hide();
  _refresh_mode_rows();
  return true;
}

QString SetupAssistantPageWidget::new_mode_id() {
  return QStringLiteral("mode-") + QUuid::createUuid().toString(QUuid::Id128).left(16).toLower();
}

}  // namespace pv
