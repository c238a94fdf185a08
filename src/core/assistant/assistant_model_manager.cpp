// Construction, closing, the migration state, and the text operations with
// the residency of the preloaded model.
#include "core/assistant/assistant_model_manager.h"

#include <QDir>
#include <QFileInfo>
#include <thread>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager_detail.h"
#include "core/catalog/dictation_modes.h"
#include "core/common/atomic_file.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/common/thread_name.h"
#include "core/crash/monitored_operation.h"
#include "core/settings/settings_access.h"

namespace pv {

using assistant_model_detail::OperationLockGuard;

// Runs the manager from the background migration started at construction to the join in the
// destructor; in between it sends text to the local model and decides whether that model stays
// loaded. The constructor takes the operation lock on behalf of the migration thread, so
// sync_preloaded_model waits on that lock, while transform_with_model waits for the migration
// explicitly. Both then hold the model use lock, which guards the name of the resident model. That
// name is a model path, and comparing it with the path wanted next tells whether the earlier model
// must be released.
AssistantModelManager::AssistantModelManager(SettingsAccess* settings, std::unique_ptr<AssistantLlamaRuntime> runtime,
                                             AssistantModelManagerOptions options)
    : _settings(settings),
      _runtime(runtime ? std::move(runtime) : std::make_unique<AssistantLlamaRuntime>()),
      _options(std::move(options)),
      _catalog(_options.catalog.empty() ? assistant_catalog::ASSISTANT_MODELS() : _options.catalog) {
  _root_dir = _options.root_dir.isEmpty() ? assistant_llama::assistant_data_dir() : _options.root_dir;
  const QDir root(_root_dir);
  _download_dir = root.filePath(QStringLiteral("downloads"));
  _models_dir = root.filePath(QStringLiteral("models"));
  _license_dir = root.filePath(QStringLiteral("licenses"));
  _registry_path = root.filePath(QStringLiteral("models.json"));
  // Registry writes cut short leave their temporary files behind.
  atomic_file::remove_stale_temporaries(_registry_path);
  // The provider is only called when a thread first asks for a session, so a
  // manager that never downloads never sets up the HTTP client.
  RequestsProvider provider =
      _options.requests_provider ? _options.requests_provider : http_sessions::default_requests_provider();
  _http_sessions = std::make_unique<ThreadLocalRequestsSessionPool>(std::move(provider));

  // The migration owns the operation lock until its run ends.
  _operation_lock.acquire();
  try {
    // The lock is already held when the thread starts, so an operation called right after
    // construction cannot get in ahead of the migration.
    _migration_thread = std::thread([this] {
      thread_name::set_current_thread_name(QStringLiteral("assistant-model-migration"));
      _migrate_models();
    });
  } catch (...) {
    // No thread was started, so nothing else would give the lock back.
    _operation_lock.release();
    throw;
  }
}

AssistantModelManager::~AssistantModelManager() {
  try {
    close();
  } catch (...) {
    // Closing twice or a failing pool must not keep the thread from joining.
  }
  // Destroying a std::thread that is still joinable terminates the program, and the thread uses
  // this object, so the join must happen whatever close() did.
  if (_migration_thread.joinable()) _migration_thread.join();
}

void AssistantModelManager::close() {
  {
    // With the flag set under the registry lock, code holding that lock does not see the manager
    // close halfway through. Running downloads poll the same flag through is_cancelled.
    std::lock_guard lock(_registry_lock);
    _closed = true;
  }
  _http_sessions->close();
  _runtime->close();
}

// --- Migration state ----------------------------------------------------------

bool AssistantModelManager::migration_done() const {
  std::lock_guard lock(_migration_done_lock);
  return _migration_done;
}

void AssistantModelManager::wait_for_migration() {
  std::unique_lock lock(_migration_done_lock);
  // Returns at once if the migration has already ended, and the predicate keeps a spurious wakeup
  // from ending the wait early.
  _migration_done_signal.wait(lock, [this] { return _migration_done; });
}

// An empty string means that no error is recorded for this id.
QString AssistantModelManager::migration_error(const QString& model_id) const {
  std::lock_guard lock(_migration_errors_lock);
  const auto it = _migration_errors.find(model_id);
  return it == _migration_errors.end() ? QString() : it->second;
}

void AssistantModelManager::set_migration_error(const QString& model_id, const QString& code) {
  std::lock_guard lock(_migration_errors_lock);
  _migration_errors[model_id] = code;
}

void AssistantModelManager::clear_migration_error(const QString& model_id) {
  std::lock_guard lock(_migration_errors_lock);
  _migration_errors.erase(model_id);
}

// On true the caller owns the lock and must see to its release, which the operations do with an
// OperationLockGuard.
bool AssistantModelManager::try_take_operation_lock() { return _operation_lock.try_acquire(); }

QString AssistantModelManager::resident_model_name() {
  std::lock_guard lock(_model_use_lock);
  return _resident_model_name;
}

// The id is trimmed and lowercased first, so " ABC " finds "abc". The result points into _catalog
// and is null for an unknown id, which callers must test.
const AssistantModelSpec* AssistantModelManager::spec_for(const QString& model_id) const {
  const QString key = text_utils::lower(text_utils::trimmed(model_id));
  for (const AssistantModelSpec& spec : _catalog)
    if (spec.id == key) return &spec;
  return nullptr;
}

// --- Text and residency -------------------------------------------------------

bool AssistantModelManager::needs_preload() {
  if (_settings == nullptr) return false;
  const AppSettings settings = _settings->settings();
  if (settings.model_source != QLatin1String("local")) return false;
  if (!installed_model_ids().contains(_selected_model_id())) return false;
  // Any one of three uses is enough: translation, an active dictation mode, or a mode tied to
  // applications, even if that mode is not the active one.
  if (settings.translation_enabled) return true;
  if (dictation_modes::active_dictation_mode(settings.dictation_modes, settings.active_dictation_mode_id)) return true;
  if (settings.dictation_modes.is_array()) {
    for (const Json& mode : settings.dictation_modes) {
      if (mode.is_object() && !loose_value::tests_empty(mode.value("applications", Json()))) return true;
    }
  }
  return false;
}

AssistantComputeOptions AssistantModelManager::_compute_options() const {
  std::optional<AppSettings> settings;
  if (_settings != nullptr) settings = _settings->settings();
  int processors =
      _options.processor_count ? _options.processor_count() : static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown.
  processors = std::max(1, processors);
  const int configured = settings ? std::max(0, settings->local_cpu_threads) : 0;
  AssistantComputeOptions options;
  // A setting of 0 or less means half the processors. With 8 processors, 0 gives 4, 6 gives 6 and
  // 12 is capped at 8; with one processor the half is 0 and the outer max lifts it to 1.
  options.cpu_threads = std::max(1, std::min(processors, configured > 0 ? configured : processors / 2));
  const QString mode = settings ? settings->local_compute_mode : QString();
  options.compute_mode = mode.isEmpty() || mode == QLatin1String("auto") ? QStringLiteral("gpu") : mode;
  return options;
}

// The caller must hold the model use lock. An empty desired_name, passed when nothing should be
// preloaded, releases whatever is resident. If the server is not running there is nothing to
// unload, and only the name is cleared.
void AssistantModelManager::_release_previous_model(const QString& desired_name,
                                                    const AssistantComputeOptions& options) {
  if (_resident_model_name.isEmpty() || _resident_model_name == desired_name) return;
  if (_runtime->is_running())
    _runtime->set_model_residency(_resident_model_name, options.compute_mode, options.cpu_threads, Json(0));
  _resident_model_name.clear();
}

void AssistantModelManager::sync_preloaded_model() {
  _operation_lock.acquire();
  OperationLockGuard operation(_operation_lock);
  std::lock_guard use(_model_use_lock);

  // A null spec stands for "nothing to preload" from here on: the release gets an empty name, and
  // the server is stopped instead of made ready.
  const AssistantModelSpec* spec = needs_preload() ? spec_for(_selected_model_id()) : nullptr;
  const QString desired = spec != nullptr ? _model_path(*spec) : QString();
  const AssistantComputeOptions options = _compute_options();
  try {
    _release_previous_model(desired, options);
    if (spec != nullptr) {
      ensure_model_ready(spec->id);
      _runtime->set_model_residency(desired, options.compute_mode, options.cpu_threads, Json(-1));
      // Set only after the residency call has returned, so a first load that throws is not
      // recorded as resident.
      _resident_model_name = desired;
    } else {
      _runtime->stop_server();
    }
  } catch (Error& error) {
    // The error is caught by non-const reference and passed on with a bare throw, so the details
    // added here travel on the same exception object.
    Json diagnostics{{"model_id", _selected_model_id()},
                     {"phase", spec != nullptr ? "preload" : "release"},
                     {"compute_mode", options.compute_mode},
                     {"cpu_threads", options.cpu_threads}};
    const Json& carried = error.attributes().value("parlovance_diagnostics", Json::object());
    // Details the error already carries overwrite those gathered here when the keys match, since
    // they come from closer to the failure.
    if (carried.is_object())
      for (const auto& [key, value] : carried.items()) diagnostics[key] = value;
    error.attributes()["parlovance_diagnostics"] = diagnostics;
    throw;
  }
}

QString AssistantModelManager::transform_with_model(const QString& model_id, const QString& prompt,
                                                    const QString& selected_text) {
  return monitored_operation::run(
      "desktop.local_assistant", "assistant_model_manager", Json{{"model_id", model_id}}, [&] {
        // Waits for the migration but does not take the operation lock, so text can be transformed
        // while a model is downloading. The model use lock keeps deletion and activation out for
        // the length of the request.
        wait_for_migration();
        std::lock_guard use(_model_use_lock);
        const AssistantModelSpec& spec = ensure_model_ready(model_id);
        const AssistantComputeOptions options = _compute_options();
        const QString path = _model_path(spec);
        _release_previous_model(path, options);
        // Both conditions are needed: a caller may name a model other than the selected one, and
        // that model must not stay loaded for good.
        const bool keep_loaded = needs_preload() && spec.id == _selected_model_id();
        if (keep_loaded) _resident_model_name = path;
        LlamaTransformRequest request;
        request.model_name = path;
        request.prompt = prompt;
        request.selected_text = selected_text;
        request.compute_mode = options.compute_mode;
        request.cpu_threads = options.cpu_threads;
        // The runtime hands this value to its idle stop after the request: -1 for a model to be
        // kept, five minutes for any other.
        request.keep_alive = keep_loaded ? Json(-1) : Json("5m");
        try {
          return _runtime->transform(request);
        } catch (const AssistantRuntimeError& error) {
          throw AssistantModelError(QString::fromStdString(error.code()), error.detail(), std::current_exception());
        }
      });
}

QString AssistantModelManager::transform(const QString& prompt, const QString& selected_text) {
  return transform_with_model(_selected_model_id(), prompt, selected_text);
}

}  // namespace pv
