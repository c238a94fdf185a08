/*
 * Builds the history page from the setup window's context: copies callbacks and services into the
 * page's options, creates the widget, and returns a SetupPage whose callbacks act on it. Those
 * callbacks hold a plain pointer, so they must not be called once the widget is gone.
 */
#include "ui/history/history_page_factory.h"

#include "core/settings/settings_access.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/setup/setup_window_host.h"

namespace pv::history_page {

SetupPage make_history_page(const SetupPageContext& context) {
  SetupHistoryPageOptions options;
  SettingsAccess* settings = context.settings;
  // Settings are read afresh at each call, so later changes are seen; without a settings object
  // the defaults apply.
  options.settings = [settings] { return settings ? settings->settings() : AppSettings(); };
  const SetupWindowHost* host = context.host;
  options.history_service = history_page_service(host && host->history_service ? host->history_service() : nullptr);
  options.apply_history_settings = context.apply_history_settings;
  options.apply_history_playback_rate = context.apply_history_playback_rate;
  options.translate = context.translate;
  options.localized_values = context.localized_values;
  options.set_uniform_localized_label_height = context.set_uniform_localized_label_height;
  // Without workers run_worker stays empty: the page then reads records directly on selection and
  // answers exports with an error.
  if (PageWorkers* workers = context.workers) {
    options.run_worker = [workers](QObject* page, const QString& name, std::function<QString()> work,
                                   std::function<void(const QString&)> deliver) {
      workers->start<QString>(page, name, std::move(work), std::move(deliver));
    };
  }
  if (host) options.generator_version = host->app_version;
  auto* page = new SetupHistoryPageWidget(std::move(options), context.parent);
  SetupPage result;
  result.widget = page;
  result.refresh = [page] { page->_schedule_history_refresh(); };
  result.fill_ahead = [page] { page->read_history_ahead(); };
  result.history_page = page;
  result.release_audio_source = [page] { page->_release_history_audio_source(); };
  return result;
}

}  // namespace pv::history_page
