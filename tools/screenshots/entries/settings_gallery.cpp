// Gallery entries of the settings tab inside the setup window (top and end
// of its column) and of the model tab in its states: local models with a
// download running, the cloud details with a quota, a rejected own key and
// the assistant models while their store migrates.
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/catalog/assistant_catalog.h"
#include "core/catalog/model_catalog.h"
#include "gallery.h"
#include "gallery_settings.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

// Registers gallery entries that show the real settings and model tabs over canned answers instead
// of a machine's own models, quota or graphics processor. While the program starts, the
// initialiser of registered stores builder closures; no window exists yet. When a builder runs,
// settings_window or model_window turns a ModelState into a SettingsGalleryWindow, whose sample
// settings, host commands and GalleryModels answer from that state. The builder then overwrites
// machine-dependent texts or picks a source and catalogue, and some entries add a closure that
// scrolls the finished window. Model ids tie the samples together, so a failure or download shows
// only if its id is also among the listed rows.
class GalleryModels : public ModelApi {
 public:
  // A source build without a record for the larger model offers no download
  // for it.
  // unexpected_file: none installed, and a file of the offered model's name
  // with other bytes lies in the models folder.
  // offer_kept_bytes: an earlier download of the offered model kept some
  // of it.
  explicit GalleryModels(bool source_build = false, bool none_installed = false, bool unexpected_file = false,
                         bool offer_kept_bytes = false)
      : _source_build(source_build),
        _none_installed(none_installed || unexpected_file || offer_kept_bytes),
        _unexpected_file(unexpected_file),
        _offer_kept_bytes(offer_kept_bytes) {}
  // Answers from one of two fixed sets, chosen by _none_installed, which the constructor also sets
  // for unexpected_file and offer_kept_bytes, since both describe a home with nothing installed.
  // The sets differ in their last model: the fresh one ends with large-v3-turbo-q8, the other with
  // large-v3-turbo-q5, the id that the download samples in host() use.
  Json get_transcription_model_statuses() override {
    const bool source_build = _source_build;
    if (_none_installed) {
      // The catalogue's first rows on a fresh home, as the wizard left it.
      // The first is the one the program offers, as the wizard did.
      const auto fresh = [unexpected = _unexpected_file, kept = _offer_kept_bytes](const char* id) {
        // The id must be one the catalogue knows, because the returned pointer is dereferenced at
        // once. The same holds for the other spec lookups here.
        const TranscriptionModelSpec& spec = *model_catalog::get_transcription_model_spec(id);
        Json row{{"id", spec.id},
                 {"title", spec.title},
                 {"installed", false},
                 {"active", false},
                 {"deletable", false},
                 {"downloadable", true},
                 {"offered", spec.id == u"base-q8"},
                 {"speed_rating", spec.speed_rating},
                 {"accuracy_rating", spec.accuracy_rating},
                 {"size_mib", spec.size_mib()}};
        // The key is added only to the offered row and only in this state; the other rows carry no
        // kept_bytes at all, not a zero. 29,000,000 bytes are about 27.7 MiB.
        if (kept && spec.id == u"base-q8") row["kept_bytes"] = 29'000'000;
        if (unexpected) {
          // Where the files would be, and the offered one's other bytes.
          const QString path = QStringLiteral("/home/user/.local/share/Parlovance/models/installed/") + spec.filename;
          row["filename"] = spec.filename;
          row["sha256"] = spec.sha256;
          row["path"] = path;
          // Each fresh row gets a path in this state, but only base-q8 gets a non-empty
          // unexpected_path, equal to its path. The other two get an empty string, so the key is
          // present in all three rows.
          row["unexpected_path"] = spec.id == u"base-q8" ? path : QString();
        }
        return row;
      };
      return Json::array({fresh("base-q8"), fresh("small-q8"), fresh("large-v3-turbo-q8")});
    }
    // The catalogue's own rows: two installed, the one in use first.
    const auto row = [source_build](const char* id, bool installed, bool active) {
      // Deletable follows from the two flags: base-q8 is installed and active, so true && !true
      // gives false; small-q8 is installed but idle and gives true; large-v3-turbo-q5 is not
      // installed and gives false. A source build turns downloadable off for all three rows, the
      // installed ones too.
      const TranscriptionModelSpec& spec = *model_catalog::get_transcription_model_spec(id);
      return Json{{"id", spec.id},
                  {"title", spec.title},
                  {"installed", installed},
                  {"active", active},
                  {"deletable", installed && !active},
                  {"downloadable", !source_build},
                  {"speed_rating", spec.speed_rating},
                  {"accuracy_rating", spec.accuracy_rating},
                  {"size_mib", spec.size_mib()}};
    };
    return Json::array(
        {row("base-q8", true, true), row("small-q8", true, false), row("large-v3-turbo-q5", false, false)});
  }
  // This and the next two overrides do nothing: the progress callback is not called and no row
  // changes, so a button pressed in a gallery window leaves the sample as it was set up.
  Json download_transcription_model(const QString&, const ModelProgressCallback&) override { return {}; }
  Json delete_transcription_model(const QString&, const ModelProgressCallback&) override { return {}; }
  std::int64_t request_transcription_model_activation(const QString&) override { return 0; }

 private:
  bool _source_build = false;
  bool _none_installed = false;
  bool _unexpected_file = false;
  bool _offer_kept_bytes = false;
};

// Has to stay an aggregate, without constructors, as the table of states fills it both by position
// and by field name. Positional rows depend on the order of the fields, so a new field belongs at
// the end; one put in the middle would silently shift the flags of existing rows. Fields a row
// leaves out keep the defaults given here.
struct ModelState {
  // Read only by model_window, which passes it to the tab as the source to open: local, cloud or
  // byok_openai in the entries below. The settings tab entries leave it and catalog empty.
  QString source;
  // Either transcription or assistant in the entries below; chosen after the source.
  QString catalog;
  // Unlike the flags that shape the sample commands, this one is applied by model_window once the
  // window exists.
  bool invalid_key = false;
  bool downloading = false;
  bool migrating = false;
  bool download_failed = false;
  // A build without the product's services or a download record.
  bool source_build = false;
  // The assistant's server could not load the installed, chosen model.
  bool assistant_failed = false;
  // No assistant server is installed: a model is chosen but none runs.
  bool assistant_no_server = false;
  // No recognition model is installed yet (the wizard was set up later).
  bool none_installed = false;
  // An assistant model's download could not reach its host.
  bool assistant_download_failed = false;
  // An assistant model's download missed the digest of the user's own record.
  bool assistant_record_mismatch = false;
  // The build's record names no file to download for the assistant models.
  bool assistant_not_downloadable = false;
  // An assistant model's download found too little free disk space.
  bool assistant_disk_space = false;
  // The only Vulkan device is Mesa's software one.
  bool software_vulkan_only = false;
  // The graphics processor probe has not answered yet.
  bool gpu_detecting = false;
  // The server failed to start on the graphics processor and runs on the processor.
  bool gpu_failed = false;
  // No graphics processor at all, as on a first start in a virtual machine.
  bool no_gpu = false;
  // A file of the offered model's name with other bytes, none installed.
  bool unexpected_file = false;
  // The server runs on the graphics processor, and two models have been
  // used: one there, one on the processor.
  bool speeds_measured = false;
  // None installed, and the wizard's cut download kept part of the offer.
  bool offer_kept_bytes = false;
};

// The setup window with the settings page object's real tabs over sample
// commands; it owns what it was built from.
class SettingsGalleryWindow : public SetupWindowWidget {
 public:
  // Delegates because the base class is built before any member of this class, yet needs the
  // settings and the models already. The samples are therefore made as arguments here, used by the
  // private constructor to build the base, and only then moved into the members.
  SettingsGalleryWindow(const GalleryContext& context, const ModelState& state)
      : SettingsGalleryWindow(sample_settings(context, state),
                              std::make_unique<GalleryModels>(state.source_build, state.none_installed,
                                                              state.unexpected_file, state.offer_kept_bytes),
                              state) {}

 private:
  SettingsGalleryWindow(std::unique_ptr<GallerySettings> settings, std::unique_ptr<GalleryModels> models,
                        const ModelState& state)
      : SetupWindowWidget(*settings, host(models.get(), state)) {
    // Moving a unique_ptr leaves the object where it is on the heap, so the settings reference
    // given to the base and the raw models pointer held by the host's closure still point to the
    // same objects.
    _settings = std::move(settings);
    _models = std::move(models);
  }
  static std::unique_ptr<GallerySettings> sample_settings(const GalleryContext& context, const ModelState& state) {
    auto settings = std::make_unique<GallerySettings>();
    settings->record.ui_lang = context.language;
    // Two samples with easily checked ratios: base-q8 took 3 s for 126 s of audio, 42 times real
    // time, and small-q8 took 19.2 s for 48 s, 2.5 times. An empty gpu_name marks the run on the
    // processor. The name in the first sample is the same text that the measured answer of
    // local_compute_capabilities reports; change both together.
    if (state.speeds_measured)
      settings->record.local_model_speeds =
          Json{{"base-q8", {{"gpu_name", "NVIDIA GeForce RTX 4070"}, {"audio_seconds", 126.0}, {"recognition_seconds", 3.0}}},
               {"small-q8", {{"gpu_name", ""}, {"audio_seconds", 48.0}, {"recognition_seconds", 19.2}}}};
    settings->record.translation_enabled = true;
    settings->record.translation_target_lang = QStringLiteral("de");
    return settings;
  }
  // Runs while the arguments of the base constructor are evaluated, so downloads and failures
  // recorded here are in place before the first tab is built. The flags act independently of each
  // other, and a state may combine several.
  static SetupWindowHost host(GalleryModels* models, const ModelState& state) {
    SetupWindowHost host;
    host.has_controller = true;
    // Captures the bare pointer, not the unique_ptr, since ownership stays with the window under
    // construction.
    host.transcription_models = [models] { return models; };
    host.model_operations = std::make_shared<ModelOperationState>();
    if (state.downloading) {
      // Reported as the download worker does: the tab's drain shows it.
      const TranscriptionModelSpec& spec = *model_catalog::get_transcription_model_spec("large-v3-turbo-q5");
      // The id, the fraction and the byte counts describe one download and have to agree: 0.42
      // here and 42 / 100 of the size below. The multiplication comes first because 42 / 100 on
      // its own is 0 in integer arithmetic; a size of 1,000,000 gives 420,000.
      host.model_operations->download_inflight = spec.id;
      host.model_operations->download_progress_by_id[spec.id] = 0.42;
      host.model_operations->record_download_progress(spec.id, spec.size_bytes * 42 / 100, spec.size_bytes);
    }
    // Names the one row that GalleryModels lists as not installed in its normal set. The fresh set
    // has no such id, so combining this flag with none_installed would leave the failure without a
    // row.
    if (state.download_failed) host.model_operations->download_failed_id = QStringLiteral("large-v3-turbo-q5");
    // This and the next two blocks write the same two fields, so only one failure can show. If
    // several flags were set, the last block would win: disk_space over record_not_verified over
    // host_not_found. The id is that of the assistant row listed as not installed.
    if (state.assistant_download_failed) {
      host.model_operations->qwen_download_failed_id = QStringLiteral("qwen3.5-9b-q4_k_m");
      host.model_operations->qwen_download_failure = QStringLiteral("host_not_found");
    }
    if (state.assistant_record_mismatch) {
      host.model_operations->qwen_download_failed_id = QStringLiteral("qwen3.5-9b-q4_k_m");
      host.model_operations->qwen_download_failure = QStringLiteral("record_not_verified");
    }
    if (state.assistant_disk_space) {
      host.model_operations->qwen_download_failed_id = QStringLiteral("qwen3.5-9b-q4_k_m");
      host.model_operations->qwen_download_failure = QStringLiteral("disk_space");
    }
    // Only a source build replaces these two commands; otherwise they keep whatever
    // SetupWindowHost starts with. The same flag also reaches GalleryModels, where it turns
    // downloads off, and settings_window, where it sets the update status.
    if (state.source_build) {
      host.model_commands.cloud_service_available = [] { return false; };
      host.settings_commands.update_service_available = [] { return false; };
    }
    // A fixed folder keeps the picture independent of the home it is made in. The file paths in
    // GalleryModels lie below this folder, so the two texts should change together.
    host.settings_commands.model_cache_dir = [] { return QStringLiteral("/home/user/.local/share/Parlovance/models"); };
    // Fixed figures, so the picture does not change from run to run: 640,000 of 1,000,000
    // micro-dollars remain, which is 0.64 of 1 US dollar or 64 %, and the limit of 36,000 seconds
    // is 10 hours.
    host.model_commands.cloud_quota_snapshot = [] {
      return Json{{"quota_micro_usd", 1000000},
                  {"remaining_micro_usd", 640000},
                  {"limit_seconds", 36000},
                  {"resets_at", "2030-02-01T00:00:00Z"}};
    };
    // Copies the flags instead of capturing state, because the closure lives on in the window
    // while state is only a reference; the default argument of settings_window, for example, is a
    // temporary that is gone once that call ends. The tests below run in order and the first set
    // flag decides: with both no_gpu and gpu_failed set, the answer would be the one for no_gpu.
    host.model_commands.local_compute_capabilities = [software = state.software_vulkan_only,
                                                      detecting = state.gpu_detecting, gpu_failed = state.gpu_failed,
                                                      measured = state.speeds_measured, no_gpu = state.no_gpu] {
      if (detecting)
        return Json{{"mode", "auto"},         {"gpu_available", false}, {"gpu_detecting", true}, {"gpu_name", ""},
                    {"logical_cores", 16},    {"cpu_threads", 8},       {"software_gpu_name", ""}};
      // The software device is reported under its own key while gpu_name stays empty and
      // gpu_available false, so it does not count as a graphics processor.
      if (software)
        return Json{{"mode", "cpu"},
                    {"gpu_available", false},
                    {"gpu_name", ""},
                    {"logical_cores", 16},
                    {"cpu_threads", 8},
                    {"software_gpu_name", "llvmpipe (LLVM 15.0.6, 256 bits)"}};
      // Differs from the detecting answer only by the missing gpu_detecting key. That key alone
      // separates "none found" from "not known yet", so it must not be set here.
      if (no_gpu)
        return Json{{"mode", "auto"},      {"gpu_available", false}, {"gpu_name", ""},
                    {"logical_cores", 16}, {"cpu_threads", 8},       {"software_gpu_name", ""}};
      // Keeps the name of the device although it is not available, which sets a failed processor
      // apart from an absent one, whose name is empty.
      if (gpu_failed)
        return Json{{"mode", "cpu"},        {"gpu_available", false}, {"gpu_name", "NVIDIA GeForce RTX 4070"},
                    {"logical_cores", 16},  {"cpu_threads", 8},       {"gpu_failed", true}};
      if (measured)
        return Json{{"mode", "gpu"},       {"gpu_available", true}, {"gpu_name", "NVIDIA GeForce RTX 4070"},
                    {"logical_cores", 16}, {"cpu_threads", 8},      {"running_on", "gpu"}};
      // The answer when none of the flags is set: a graphics processor is present and usable, but
      // the mode is the processor.
      return Json{{"mode", "cpu"},
                  {"gpu_available", true},
                  {"gpu_name", "NVIDIA GeForce RTX 4070"},
                  {"logical_cores", 16},
                  {"cpu_threads", 8}};
    };
    // Plain copies for the closure below, for the same lifetime reason as above.
    const bool migrating = state.migrating;
    const bool failed = state.assistant_failed;
    const bool no_server = state.assistant_no_server;
    const bool not_downloadable = state.assistant_not_downloadable;
    // A fresh home has no assistant model either.
    const bool fresh = state.none_installed;
    host.model_commands.get_qwen_model_statuses = [migrating, failed, no_server, not_downloadable, fresh] {
      const auto row = [migrating, failed, no_server, not_downloadable, fresh](const char* id, bool installed,
                                                                               bool active) {
        const AssistantModelSpec& spec = *assistant_catalog::get_assistant_model_spec(id);
        // The order of these two lines matters: active is worked out from the installed value
        // already corrected for a fresh home. The 4b row comes in as true, true; on a fresh home
        // installed becomes false and active follows it. With assistant_failed instead, the row
        // stays installed and deletable, loses active further down and carries llama_start_failed,
        // while the 9b row, not being installed, keeps an empty error.
        installed = installed && !fresh;
        active = active && installed;
        return Json{{"id", spec.id},
                    {"title", spec.title},
                    {"installed", installed},
                    // As the manager reports it: a model its server could
                    // not load is not the one in use.
                    {"active", active && !failed},
                    {"deletable", installed},
                    {"speed_rating", spec.speed_rating},
                    {"quality_rating", spec.quality_rating},
                    {"size_bytes", spec.size_bytes},
                    {"size_gib", spec.size_gib()},
                    {"runtime_available", !no_server},
                    {"migration_pending", migrating},
                    {"error", failed && installed ? "llama_start_failed" : ""},
                    {"downloadable", !not_downloadable}};
      };
      return Json::array({row("qwen3.5-4b-q4_k_m", true, true), row("qwen3.5-9b-q4_k_m", false, false)});
    };
    return host;
  }
  std::unique_ptr<GallerySettings> _settings;
  std::unique_ptr<GalleryModels> _models;
};

// Serves both the plain entries, which use the default state, and the source build one. The result
// is always a SettingsGalleryWindow, which the entries below rely on when they cast it back.
std::unique_ptr<QWidget> settings_window(const GalleryContext& context, const ModelState& state = {}) {
  auto window = std::make_unique<SettingsGalleryWindow>(context, state);
  window->show_page(QStringLiteral("settings"));
  SetupSettingsPageWidget* page = window->settings_page_widget();
  page->set_update_status(!state.source_build);
  // Puts neutral names over the first entry of both device lists, so the picture does not name the
  // sound hardware of the machine it is made on. setItemText only renames an item that exists; an
  // empty list would stay empty.
  page->app_settings_tab()->device_combo->setItemText(0, QStringLiteral("Built-in Audio Analog Stereo"));
  page->app_settings_tab()->system_audio_combo->setItemText(0, QStringLiteral("Built-in Audio Analog Stereo Monitor"));
  // The set-up of an installed program, not of this tool's own path.
  page->app_settings_tab()->mcp_setup_input->setText(
      QStringLiteral("{\"mcpServers\": {\"parlovance\": {\"command\": \"parlovance\", \"args\": [\"--mcp\"]}}}"));
  // setText leaves the cursor at the end, and a line edit scrolls to its cursor, so a text wider
  // than the field would show its tail. Position 0 shows the beginning.
  page->app_settings_tab()->mcp_setup_input->setCursorPosition(0);
  return window;
}

// Opens the model page first and then drives the tab through the handlers below, so it gets into
// the wanted state by its own code and not by setting single widgets.
std::unique_ptr<QWidget> model_window(const GalleryContext& context, const ModelState& state) {
  auto window = std::make_unique<SettingsGalleryWindow>(context, state);
  window->show_page(QStringLiteral("model"));
  ModelTab* tab = window->settings_page_widget()->model_tab_view();
  // The sample's migration_pending never changes during the life of the window, so there is
  // nothing for this timer to wait for.
  tab->_qwen_migration_timer->stop();
  tab->_browse_model_source(state.source);
  tab->_select_model_catalog(state.catalog);
  if (state.invalid_key) {
    // The field and the verdict carry the same key text, so the rejection belongs to the key on
    // show. The result is handed straight to the tab's handler, without waiting for an answer from
    // the service.
    tab->byok_key_input->setText(QStringLiteral("sk-proj-example"));
    tab->_on_openai_key_verified(QStringLiteral("sk-proj-example"), QStringLiteral("openai_key_invalid"));
  }
  return window;
}

// Exists for the side effect of its initialiser, which runs during static initialisation; nothing
// reads the value, hence maybe_unused. The closures registered here outlive the initialiser, so
// they may capture its local variables only by value.
[[maybe_unused]] const bool registered = [] {
  register_entry({QStringLiteral("settings-app-tab"), QStringLiteral("Settings tab in the setup window, top"),
                  [](const GalleryContext& context) { return settings_window(context); }});
  // Needs a window that is already laid out: until the column has its height, the maximum of the
  // scroll bar does not reflect the content and the view would stay short of the end.
  const auto scroll_to_end = [](QWidget* top) {
    for (QScrollArea* area : top->findChildren<QScrollArea*>(QStringLiteral("SettingsScrollArea")))
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  };
  // Scrolls the tab's column until one of its notes shows.
  const auto scroll_to_note = [](QLabel* AppSettingsTab::*note) {
    // Keeps a pointer to the member and not to a label, since no window exists at registration;
    // the label is looked up in the window passed in. The margin of 24 pixels keeps the note off
    // the upper and lower edge.
    return [note](QWidget* top) {
      QLabel* label = top->findChild<SetupSettingsPageWidget*>()->app_settings_tab()->*note;
      for (QScrollArea* area : top->findChildren<QScrollArea*>(QStringLiteral("SettingsScrollArea")))
        area->ensureWidgetVisible(label, 0, 24);
    };
  };
  // The settings tab on a Wayland desktop, scrolled to its session note.
  const auto register_wayland_entry = [](const char* name, const char* description,
                                                        session_roads::Roads roads) {
    register_entry({QString::fromLatin1(name), QString::fromLatin1(description),
                    [roads](const GalleryContext& context) {
                      auto window = settings_window(context);
                      // The cast is valid because settings_window builds exactly this type and
                      // only returns it as a QWidget.
                      auto* page = static_cast<SettingsGalleryWindow*>(window.get())->settings_page_widget();
                      // Shows the sample roads, so the entry looks the same whatever kind of
                      // session the gallery itself runs in.
                      page->app_settings_tab()->show_session_roads(roads);
                      return window;
                    },
                    [](QWidget* top) {
                      // The notes and the commands between them, from the
                      // shortcut's row above them: no row is cut at the top.
                      AppSettingsTab* tab = top->findChild<SetupSettingsPageWidget*>()->app_settings_tab();
                      for (QScrollArea* area : top->findChildren<QScrollArea*>(QStringLiteral("SettingsScrollArea"))) {
                        area->ensureWidgetVisible(tab->session_typing_note, 0, 24);
                        area->ensureWidgetVisible(tab->session_note, 0, 24);
                        const QWidget* shortcut_row = tab->hotkey_taken_note->parentWidget();
                        // This last step decides the final position. mapTo gives the row's offset
                        // within the scrolled content, which does not depend on how far it is
                        // scrolled at the moment. A row at 600 sets the bar to 600 and lands at
                        // the top edge; if the bar ends at 500, the value is cut to 500 and the
                        // row shows 100 pixels lower.
                        area->verticalScrollBar()->setValue(shortcut_row->mapTo(area->widget(), QPoint(0, 0)).y());
                      }
                    }});
  };
  session_roads::Roads wlroots;
  wlroots.wayland = wlroots.data_control = wlroots.virtual_keyboard = true;
  register_wayland_entry("settings-app-tab-wayland",
                         "Settings tab on a wlroots Wayland desktop: the binding to add, text typed", wlroots);
  // The base for the five KDE states that follow. Each is a copy taken after these fields are
  // filled, so a field changed here changes all of them, while a flag set on one copy does not
  // leak into the next.
  session_roads::Roads kde;
  kde.wayland = kde.data_control = true;
  kde.global_shortcuts = 1;
  kde.remote_desktop = 2;
  register_wayland_entry("settings-app-tab-wayland-portal",
                         "Settings tab on KDE: shortcuts and typing through the desktop portal", kde);
  session_roads::Roads binding = kde;
  binding.shortcuts_binding = true;
  register_wayland_entry("settings-app-tab-wayland-binding",
                         "Settings tab on KDE while the shortcut portal binds the shortcut: getting it ready", binding);
  session_roads::Roads ready = kde;
  ready.shortcuts_ready = true;
  register_wayland_entry("settings-app-tab-wayland-ready",
                         "Settings tab on KDE once the shortcut portal has bound the shortcut: ready", ready);
  session_roads::Roads refused = kde;
  refused.shortcuts_refused = true;
  register_wayland_entry("settings-app-tab-wayland-refused",
                         "Settings tab on KDE when the shortcut portal granted nothing: the binding to add", refused);
  // The only one of these copies that sets two flags: the portal itself runs, but the shortcut
  // service behind it is missing.
  session_roads::Roads missing = kde;
  missing.portal_running = missing.shortcuts_service_missing = true;
  register_wayland_entry("settings-app-tab-wayland-service-missing",
                         "Settings tab on KDE when the portal cannot reach the desktop's shortcut service: what to "
                         "install, and the binding until then",
                         missing);
  session_roads::Roads lost = kde;
  lost.shortcuts_lost = true;
  register_wayland_entry("settings-app-tab-wayland-lost",
                         "Settings tab on KDE after the shortcut portal went away: the binding until it is back", lost);
  register_entry({QStringLiteral("settings-app-tab-shortcut-taken"),
                  QStringLiteral("Settings tab while another application holds the dictation shortcut"),
                  [](const GalleryContext& context) {
                    auto window = settings_window(context);
                    auto* page = static_cast<SettingsGalleryWindow*>(window.get())->settings_page_widget();
                    // Hands the tab the name of the taken shortcut directly, so no other
                    // application has to hold it while the picture is made.
                    page->app_settings_tab()->show_taken_hotkeys({QStringLiteral("press_to_talk")});
                    return window;
                  },
                  scroll_to_note(&AppSettingsTab::hotkey_taken_note)});
  register_entry({QStringLiteral("settings-app-tab-end"), QStringLiteral("Settings tab in the setup window, end"),
                  [](const GalleryContext& context) { return settings_window(context); }, scroll_to_end});
  register_entry({QStringLiteral("settings-app-tab-source-build"),
                  QStringLiteral("Settings tab of a build without an update service, end"),
                  [](const GalleryContext& context) {
                    ModelState state;
                    state.source_build = true;
                    return settings_window(context, state);
                  },
                  scroll_to_end});
  // Most rows fill ModelState by position, so the place of true selects the flag. In the disk
  // space row two strings and eleven false values come first, which makes true the fourteenth
  // value, assistant_disk_space. Naming the fields, as the kept download row does, avoids the
  // counting, but the names must then follow the order of declaration.
  const struct {
    const char* name;
    const char* title;
    ModelState state;
  } states[] = {
      {"settings-model-local",
       "Model tab: local models with a download running",
       {QStringLiteral("local"), QStringLiteral("transcription"), false, true, false}},
      {"settings-model-none-installed",
       "Model tab after the wizard was set up later: no model installed, the smallest offered",
       {QStringLiteral("local"), QStringLiteral("transcription"), false, false, false, false, false, false, false,
        true}},
      {"settings-model-none-installed-kept",
       "Model tab after the wizard's download was cut: the offer says what it kept",
       {.source = QStringLiteral("local"),
        .catalog = QStringLiteral("transcription"),
        .none_installed = true,
        .offer_kept_bytes = true}},
      {"settings-model-download-failed",
       "Model tab: a model download that failed",
       {QStringLiteral("local"), QStringLiteral("transcription"), false, false, false, true}},
      {"settings-model-cloud",
       "Model tab: cloud details with credit, quota and reset",
       {QStringLiteral("cloud"), QStringLiteral("transcription"), false, false, false}},
      {"settings-model-key-invalid",
       "Model tab: own OpenAI key rejected",
       {QStringLiteral("byok_openai"), QStringLiteral("transcription"), true, false, false}},
      {"settings-model-source-build",
       "Model tab: local models of a build that can verify only the installed ones",
       {QStringLiteral("local"), QStringLiteral("transcription"), false, false, false, false, true}},
      {"settings-model-cloud-source-build",
       "Model tab: cloud details of a build without the service",
       {QStringLiteral("cloud"), QStringLiteral("transcription"), false, false, false, false, true}},
      {"settings-model-migration",
       "Model tab: assistant models while their store migrates",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, true}},
      {"settings-model-assistant-failed",
       "Model tab: an assistant model the installed server could not load",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, true}},
      {"settings-model-assistant-no-server",
       "Model tab: assistant models with no assistant server installed",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, false, true}},
      {"settings-model-assistant-download-failed",
       "Model tab: an assistant model whose download could not reach its host",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, false, false, false,
        true}},
      {"settings-model-assistant-not-downloadable",
       "Model tab: assistant models of a build whose record names no file to download",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, false, false, false,
        false, false, true}},
      {"settings-model-assistant-disk-space",
       "Model tab: an assistant model whose download found too little free disk space",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, false, false, false,
        false, false, false, true}},
      {"settings-model-assistant-record-mismatch",
       "Model tab: an assistant model whose download missed the digest of the user's own record",
       {QStringLiteral("local"), QStringLiteral("assistant"), false, false, false, false, false, false, false, false,
        false, true}},
  };
  for (const auto& s : states) {
    // Makes a copy the closure can own. The reference s points into the states array, which is
    // gone when the initialiser returns, long before the gallery calls the builder.
    const ModelState state = s.state;
    register_entry({QLatin1String(s.name), QLatin1String(s.title),
                    [state](const GalleryContext& context) { return model_window(context, state); }});
  }
  // The local transcription tab with one of its compute states set.
  const auto local_tab = [](const char* name, const char* title, bool ModelState::*flag) {
    ModelState state;
    state.source = QStringLiteral("local");
    state.catalog = QStringLiteral("transcription");
    state.*flag = true;
    register_entry({QLatin1String(name), QLatin1String(title),
                    [state](const GalleryContext& context) { return model_window(context, state); }});
  };
  local_tab("settings-model-software-vulkan",
            "Model tab on a machine whose only Vulkan device is Mesa's software one", &ModelState::software_vulkan_only);
  local_tab("settings-model-gpu-failed", "Model tab after the graphics processor failed as the server started",
            &ModelState::gpu_failed);
  // This flag works in two places at once: it adds the measured speeds to the sample settings and
  // makes the compute answer report the graphics processor as the device in use.
  local_tab("settings-model-speeds",
            "Model tab naming the device in use and the speed each used model reached here",
            &ModelState::speeds_measured);
  local_tab("settings-model-no-gpu", "Model tab on a first start without a graphics processor", &ModelState::no_gpu);
  // Sets only unexpected_file, which gives the recognition models their fresh rows; none_installed
  // stays false, so the assistant rows still list the 4b model as installed. A state that needs
  // both catalogues empty has to set none_installed as well, as the kept download entry does.
  local_tab("settings-model-unexpected-file",
            "Model tab with a file of the offered model's name whose bytes are not the expected ones",
            &ModelState::unexpected_file);
  local_tab("settings-model-gpu-detecting", "Model tab while the graphics processor probe has not answered yet",
            &ModelState::gpu_detecting);
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
