/*
 * Turns the setup page's arguments into the argument structs of its application settings tab and
 * its model tab, then creates each tab and hands it to the page. Nothing happens until a builder's
 * build function is called with a page. The callbacks given to the tabs hold that page by
 * reference, so it has to outlive them. Where a callback reaches a tab through the page, it looks
 * it up at call time and copes with null, because that tab may not have been built yet.
 */
#include "ui/settings/settings_tab_builders.h"

#include "ui/foundations/page_workers.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_controls.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_host.h"

namespace pv::settings_tab_builders {

namespace {

// The window's workers: owned and joined by the window, results dropped
// once the page is gone.
PageWorkRunner workers_of(SetupSettingsPageWidget& page) {
  // A page without workers yields an empty runner. Calling an empty std::function throws, so a tab
  // has to test run_worker before using it.
  PageWorkers* workers = page.args().workers;
  if (!workers) return {};
  return [workers, &page](const QString& name, std::function<Json()> work, std::function<void(const Json&)> deliver) {
    workers->start<Json>(&page, name, std::move(work), std::move(deliver));
  };
}

// Wraps the card in a struct of plain functions. The card starts without a parent and the lambdas
// keep its bare pointer, so they are valid only while the card exists.
SourceCard painted_source_card(const QString& mode, const QString& title, const QString& icon_path,
                               const QString& checkbox_stylesheet, std::function<void(const QString&)> selected,
                               std::function<void(const QString&)> browsed) {
  auto* card = new TranscriptionModeCard(mode, title, icon_path, checkbox_stylesheet);
  QObject::connect(card, &TranscriptionModeCard::selected, card, std::move(selected));
  QObject::connect(card, &TranscriptionModeCard::browsed, card, std::move(browsed));
  SourceCard out;
  out.widget = card;
  // Read back from the card, not from the parameter: the card replaces an empty mode with "local".
  out.mode = card->mode;
  out.set_selected = [card](bool on) { card->set_selected(on); };
  out.checked = [card] { return card->radio->isChecked(); };
  return out;
}

ComputeSelector painted_compute_selector(const settings_rows::Translate& translate, const QString& stylesheet,
                                         std::function<void(const QString&)> mode_selected,
                                         std::function<void(int)> previewed, std::function<void()> changed) {
  auto* selector = new LocalComputeSelector(translate, stylesheet, std::move(mode_selected), std::move(previewed),
                                            std::move(changed));
  // Filled by position, so the order must follow the fields of ComputeSelector. The CPU and GPU
  // panels share a type, and swapping them would still compile. The selector stays the parent of
  // its parts.
  return {selector,
          selector->cpu_panel,
          selector->cpu_check,
          selector->cpu_threads_slider,
          selector->cpu_threads_label,
          selector->gpu_panel,
          selector->gpu_check,
          selector->gpu_status_label};
}

}  // namespace

SetupTabBuilder app_settings_tab() {
  SetupTabBuilder builder;
  builder.build = [](SetupSettingsPageWidget& page) {
    const SetupSettingsPageArgs& p = page.args();
    AppSettingsTabArgs a;
    a.settings = p.auth_manager;
    a.hotkey_controller = p.hotkey_controller;
    // Without a model API the commands and the mirror field keep their defaults.
    if (p.model_api) {
      a.commands = p.model_api->settings_commands;
      a.mirror_engine_field = p.model_api->mirror_engine_field;
    }
    a.apply_settings = p.apply_settings;
    a.run_worker = workers_of(page);
    a.translate = p.translate;
    a.localized_values = p.localized_values;
    a.asset_path = p.asset_path;
    a.runtime_root_dir = p.runtime_root_dir;
    a.refresh_audio_devices = p.refresh_audio_devices;
    // Copies the tab's capture target to the page before the sync call, so that the sync runs with
    // the current target. Without a tab the target becomes empty.
    a.sync_global_event_filter = [&page] {
      AppSettingsTab* tab = page.app_settings_tab_if_built();
      page._hotkey_capture_target = tab ? tab->_hotkey_capture_target : QString();
      page._sync_window_global_event_filter();
    };
    a.refresh_model_lists = [&page] {
      ModelTab* models = page.model_tab_if_built();
      if (!models) return;
      models->_populate_transcription_model_list();
      models->_refresh_transcription_model_controls();
      models->_refresh_qwen_model_list();
    };
    a.theme_changed = [&page] { emit page.themeChanged(); };
    a.make_toggle = [] { return new CircularIndicatorCheckBox; };
    a.make_confirm_button = [](const QString& text, const QString& confirm_text, const QString& object_name,
                               std::function<void()> confirmed) -> QPushButton* {
      auto* button = new ConfirmActionButton(text, confirm_text, object_name);
      QObject::connect(button, &ConfirmActionButton::confirmed, button, std::move(confirmed));
      return button;
    };
    auto* tab = new AppSettingsTab(&page, std::move(a));
    // From here on the page keeps pointers into the tab, and its two hotkey handlers capture the
    // bare pointer. None of them may be used after the tab is deleted.
    page.adopt_app_settings_tab(tab);
    page.device_combo = tab->device_combo;
    page.system_audio_combo = tab->system_audio_combo;
    page.hotkey_field_provider = [tab](const QString& target) { return tab->_hotkey_field(target); };
    page.cancel_hotkey_capture_handler = [tab] { tab->_cancel_hotkey_capture(); };
    // Passes on the status the page holds at this moment, since the tab did not exist when it was
    // set.
    tab->set_update_status(page.update_status());
  };
  return builder;
}

SetupTabBuilder model_tab() {
  SetupTabBuilder builder;
  builder.build = [](SetupSettingsPageWidget& page) {
    const SetupSettingsPageArgs& p = page.args();
    ModelTabArgs a;
    a.settings = p.auth_manager;
    if (p.model_api) {
      a.commands = p.model_api->model_commands;
      if (p.model_api->transcription_models) a.model_api = p.model_api->transcription_models();
    }
    // These four assignments must follow the copy of model_commands above, which would otherwise
    // overwrite them. They also apply when there is no model API.
    a.commands.apply_model_source = p.apply_model_source;
    a.commands.apply_local_compute_settings = p.apply_local_compute_settings;
    a.commands.report_connectivity_success = p.report_connectivity_success;
    a.commands.report_connectivity_failure = p.report_connectivity_failure;
    a.operations = p.model_operations;
    a.run_worker = workers_of(page);
    a.translate = p.translate;
    a.asset_path = p.asset_path;
    a.make_source_card = painted_source_card;
    a.make_compute_selector = painted_compute_selector;
    a.fill_later = page.model_tab_fill_later();
    page.adopt_model_tab(new ModelTab(page.tab_model, std::move(a)));
  };
  // Does nothing until the model tab has been adopted by the page.
  builder.refresh = [](SetupSettingsPageWidget& page) {
    if (ModelTab* models = page.model_tab_if_built()) models->_refresh_model_source_controls();
  };
  return builder;
}

}  // namespace pv::settings_tab_builders
