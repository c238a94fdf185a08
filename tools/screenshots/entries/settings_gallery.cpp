// Gallery entries of the application settings tab (whole column, nothing
// scrolled away) and of the model tab in its states: local models with a
// download running, the cloud details with a quota, a rejected own key and
// the assistant models while their store migrates.
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/settings/settings_access.h"
#include "gallery.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"

namespace pv::screenshots {
namespace {

class GallerySettings : public SettingsAccess {
 public:
  AppSettings settings() const override { return value; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(value); }
  bool save_settings() override { return true; }
  AppSettings value;
};

class GalleryModels : public ModelApi {
 public:
  Json get_transcription_model_statuses() override {
    const auto row = [](const char* id, const char* title, bool installed, bool active, int speed, int accuracy,
                        double size) {
      return Json{{"id", id},
                  {"title", title},
                  {"installed", installed},
                  {"active", active},
                  {"deletable", installed && !active},
                  {"speed_rating", speed},
                  {"accuracy_rating", accuracy},
                  {"size_mib", size}};
    };
    return Json::array({row("base", "Whisper Base", true, true, 90, 62, 142),
                        row("small", "Whisper Small", true, false, 75, 74, 466),
                        row("large-v3-turbo", "Whisper Large v3 Turbo", false, false, 55, 90, 1549)});
  }
  Json download_transcription_model(const QString&, const ModelProgressCallback&) override { return {}; }
  Json delete_transcription_model(const QString&, const ModelProgressCallback&) override { return {}; }
  std::int64_t request_transcription_model_activation(const QString&) override { return 0; }
};

// The text sizes and looks the setup window gives these object names, so
// that the fit of every text is what users see.
QString page_stylesheet() {
  return theme::themed_stylesheet(QStringLiteral(
      "QWidget#GalleryPage {background-color:@surface_page@;}"
      "QLabel {color:@text_primary@;background:@transparent@;}"
      "QWidget#PageCard, QWidget#SettingsScrollContent, QWidget#ModelScrollContent {background:@transparent@;}"
      "QScrollArea, QWidget#qt_scrollarea_viewport {background:@transparent@;border:none;}"
      "QLabel#MenuItemTitle {font-size:14px;font-weight:600;color:@text_secondary@;}"
      "QLabel#MenuItemSubtitle {font-size:12px;color:@text_menu_subtitle@;}"
      "QLabel#SettingsSectionTitle {color:@text_primary@;font-size:15px;font-weight:700;}"
      "QWidget[settingsRow=\"true\"] {border:none;border-bottom:1px solid @border_page_alt@;}"
      "QFrame#DictationTriggerSwitch "
      "{background-color:@surface_active_soft@;border:none;border-radius:@control_radius@;}"
      "QPushButton#DictationTriggerOption {background:@transparent@;color:@text_secondary@;border:none;"
      "border-radius:@control_radius@;padding:3px 10px;font-size:13px;font-weight:600;}"
      "QPushButton#DictationTriggerOption:checked {background-color:@accent@;color:@text_on_accent@;}"
      "QLabel#UpdateStatusPill {background-color:@surface_active_soft@;border-radius:10px;color:@accent@;"
      "padding:2px 10px;font-size:12px;font-weight:700;}"
      "QPushButton#SettingsActionButton {background:@transparent@;border:none;color:@text_primary_alt@;font-size:13px;"
      "font-weight:600;padding:6px 10px;}"
      "QPushButton#SettingsDangerButton {background-color:@danger@;border:1px solid @danger@;"
      "border-radius:@control_radius@;color:@text_on_accent@;font-size:13px;font-weight:700;padding:6px 14px;}"
      "QPushButton#SettingsDangerOutlineButton {background:@transparent@;border:1px solid @danger@;"
      "border-radius:@control_radius@;color:@danger@;font-size:13px;font-weight:700;padding:6px 14px;}"
      "QLineEdit#ModelByokKeyInput, QLineEdit#McpSetupInput {background-color:@surface_page@;"
      "border:1px solid @border_page_alt@;border-radius:@control_radius@;color:@text_primary@;padding:4px 10px;"
      "font-size:13px;}"
      "QLineEdit#ModelByokKeyInput[invalid=\"true\"] {border-color:@danger@;}"
      "QFrame#TranscriptionModeOption, QFrame#ModelCatalogButton {background-color:@surface_page@;"
      "border:1px solid @border_page_alt@;border-radius:@control_radius@;}"
      "QFrame#TranscriptionModeOption[viewed=\"true\"] {background-color:@surface_active_soft@;"
      "border-color:@border_active_soft@;}"
      "QLabel#ModelSourceHeading {color:@text_primary@;font-size:15px;font-weight:800;}"
      "QLabel#ModelCloudStatus {color:@text_disabled@;font-size:12px;font-weight:700;}"
      "QLabel#ModelCloudStatus[available=\"true\"] {color:@rating_green@;}"
      "QLabel#ModelCloudCreditValue {color:@text_secondary@;font-size:12px;font-weight:700;}"
      "QProgressBar#ModelCloudQuotaBar {background-color:@surface_muted@;border:none;border-radius:4px;}"
      "QProgressBar#ModelCloudQuotaBar::chunk {background-color:@accent@;border-radius:4px;}"
      "QLabel#ModelCloudResetLabel, QLabel#ModelCloudResetValue {color:@text_muted_alt@;font-size:11px;}"
      "QCheckBox {color:@text_secondary@;}"
      "QLabel#ModelTableTitle {font-size:13px;font-weight:800;}"
      "QLabel#ModelTableMeta {font-size:12px;font-weight:600;}"
      "QLabel#ModelSpecLabel {font-size:11px;font-weight:600;}"
      "QLabel#TranscriptionModelSectionTitle {font-size:11px;font-weight:700;}"));
}

std::unique_ptr<QWidget> gallery_page(int width, int height) {
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("GalleryPage"));
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(page_stylesheet());
  page->resize(width, height);
  return page;
}

// The tab's own widget inside the page (a tab names its host itself).
QWidget* tab_host(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* host = new QWidget;
  layout->addWidget(host);
  return host;
}

// The setup window's content width: the window less its sidebar.
constexpr int CONTENT_WIDTH = setup_constants::WINDOW_WIDTH - setup_constants::SIDEBAR_WIDTH;

// The whole column at once: the card may grow and nothing scrolls.
void unroll(QWidget* page) {
  int height = 0;
  for (QWidget* card : page->findChildren<QWidget*>(QStringLiteral("PageCard")))
    card->setMaximumHeight(QWIDGETSIZE_MAX);
  for (QScrollArea* area : page->findChildren<QScrollArea*>()) {
    // The content follows the viewport's width; only its height is fixed.
    height = area->widget()->heightForWidth(CONTENT_WIDTH - 60);
    if (height <= 0) height = area->widget()->sizeHint().height();
    area->setMinimumHeight(height + 4);
  }
  page->resize(CONTENT_WIDTH, height + 120);
}

std::unique_ptr<QWidget> build_settings_tab(const GalleryContext& context) {
  auto page = gallery_page(780, 1900);
  auto* settings = new GallerySettings;
  settings->value.ui_theme = QStringLiteral("light");
  settings->value.translation_enabled = true;
  settings->value.translation_target_lang = QStringLiteral("de");
  auto* owner = new QObject(page.get());
  QObject::connect(owner, &QObject::destroyed, [settings] { delete settings; });
  AppSettingsTabArgs args;
  args.settings = settings;
  args.translate = [context](const QString& key) { return context.text(key); };
  args.localized_values = [&texts = context.texts](const QString& key) {
    return setup_i18n::localized_values(texts, key);
  };
  args.commands.model_cache_dir = [] { return QStringLiteral("/home/user/.local/share/Parlovance/models"); };
  args.client_setup = [] {
    return QStringLiteral(R"({"mcpServers": {"parlovance": {"command": "parlovance", "args": ["--mcp"]}}})");
  };
  args.autostart = {[] { return false; }, [] { return false; }, [](bool) { return false; }};
  auto* tab = new AppSettingsTab(tab_host(page.get()), std::move(args));
  tab->set_update_status(true);
  tab->device_combo->setItemText(0, QStringLiteral("Built-in Audio Analog Stereo"));
  unroll(page.get());
  return page;
}

struct ModelState {
  QString source;
  QString catalog;
  bool invalid_key = false;
  bool downloading = false;
  bool migrating = false;
};

std::unique_ptr<QWidget> build_model_tab(const GalleryContext& context, const ModelState& state) {
  auto page = gallery_page(780, 900);
  auto* settings = new GallerySettings;
  settings->value.ui_lang = context.language;
  settings->value.model_source = QStringLiteral("local");
  auto* models = new GalleryModels;
  auto* owner = new QObject(page.get());
  QObject::connect(owner, &QObject::destroyed, [settings, models] {
    delete settings;
    delete models;
  });
  auto operations = std::make_shared<ModelOperationState>();
  if (state.downloading) {
    operations->download_inflight = QStringLiteral("large-v3-turbo");
    operations->download_progress_by_id[QStringLiteral("large-v3-turbo")] = 0.42;
  }
  ModelTabArgs args;
  args.settings = settings;
  args.model_api = models;
  args.operations = operations;
  args.translate = [context](const QString& key) { return context.text(key); };
  args.commands.cloud_quota_snapshot = [] {
    return Json{{"quota_micro_usd", 1000000},
                {"remaining_micro_usd", 640000},
                {"limit_seconds", 36000},
                {"resets_at", "2030-02-01T00:00:00Z"}};
  };
  args.commands.local_compute_capabilities = [] {
    return Json{{"mode", "cpu"},
                {"gpu_available", true},
                {"gpu_name", "NVIDIA GeForce RTX 4070"},
                {"logical_cores", 16},
                {"cpu_threads", 8}};
  };
  const bool migrating = state.migrating;
  args.commands.get_qwen_model_statuses = [migrating] {
    const auto row = [migrating](const char* id, const char* title, bool installed, bool active, double gib) {
      return Json{{"id", id},
                  {"title", title},
                  {"installed", installed},
                  {"active", active},
                  {"deletable", installed},
                  {"speed_rating", 70},
                  {"quality_rating", 80},
                  {"size_bytes", gib * 1073741824.0},
                  {"size_gib", gib},
                  {"runtime_available", true},
                  {"migration_pending", migrating}};
    };
    return Json::array({row("qwen3-4b", "Qwen3 4B", true, true, 2.5), row("qwen3-8b", "Qwen3 8B", false, false, 5.0)});
  };
  auto* tab = new ModelTab(tab_host(page.get()), std::move(args));
  tab->_qwen_migration_timer->stop();
  tab->_browse_model_source(state.source);
  tab->_select_model_catalog(state.catalog);
  if (state.invalid_key) {
    tab->byok_key_input->setText(QStringLiteral("sk-proj-example"));
    tab->byok_key_input->setProperty("invalid", true);
    settings_rows::repolish(tab->byok_key_input);
  }
  unroll(page.get());
  return page;
}

[[maybe_unused]] const bool registered = [] {
  register_entry({QStringLiteral("settings-app-tab"), QStringLiteral("Application settings tab, whole column"),
                  build_settings_tab});
  const struct {
    const char* name;
    const char* title;
    ModelState state;
  } states[] = {
      {"settings-model-local",
       "Model tab: local models with a download running",
       {QStringLiteral("local"), QStringLiteral("transcription"), false, true, false}},
      {"settings-model-cloud",
       "Model tab: cloud details with credit, quota and reset",
       {QStringLiteral("cloud"), QStringLiteral("transcription"), false, false, false}},
      {"settings-model-key-invalid",
       "Model tab: own OpenAI key rejected",
       {QStringLiteral("byok_openai"), QStringLiteral("transcription"), true, false, false}},
      {"settings-model-migration",
       "Model tab: assistant models while their store migrates",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, true}},
  };
  for (const auto& s : states) {
    const ModelState state = s.state;
    register_entry({QLatin1String(s.name), QLatin1String(s.title),
                    [state](const GalleryContext& context) { return build_model_tab(context, state); }});
  }
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
