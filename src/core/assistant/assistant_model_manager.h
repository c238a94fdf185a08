#pragma once
// The assistant model manager: installs the local language models (download,
// a file staged by the installer, adoption from the older model store),
// verifies them by size and SHA-256 once and by file fingerprints after,
// lists, selects and deletes them, keeps the selected one loaded in the
// llama server while translation or a dictation mode may need it, and
// rewrites text with a local model.
//
// Locks, always taken in this order:
//   `_operation_lock`  one model operation at a time (a binary semaphore:
//                      the constructor takes it, the migration thread
//                      releases it);
//   `_model_use_lock`  serialises use of the server (text operations,
//                      preload and release, deletion, activation) and guards
//                      `_resident_model_name`;
//   `_registry_lock`   re-entrant; every read and write of models.json and
//                      the final swap or registration of a model.
// `_migration_errors` has a small lock of its own. The runtime's own lock is
// taken only inside these.
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "core/assistant/assistant_errors.h"
#include "core/catalog/assistant_catalog.h"
#include "core/common/json.h"
#include "core/net/http_sessions.h"

namespace pv {

class AssistantLlamaRuntime;
class SettingsAccess;

// What the translator uses of the model manager.
class AssistantModelService {
 public:
  virtual ~AssistantModelService() = default;
  // One chat completion on an installed model; AssistantModelError on failure.
  virtual QString transform_with_model(const QString& model_id, const QString& prompt,
                                       const QString& selected_text) = 0;
  // Brings the model the server keeps loaded in line with the settings.
  virtual void sync_preloaded_model() = 0;
  // Whether the selected model should be kept loaded.
  virtual bool needs_preload() = 0;
};

// {status, model_id}: "installed", "already_installed", "deleted", "active".
struct AssistantModelOperationResult {
  QString status;
  QString model_id;
  bool operator==(const AssistantModelOperationResult&) const = default;
};

struct AssistantModelStatus {
  QString id;
  QString title;
  std::int64_t size_bytes = 0;
  double size_gib = 0;
  QString sha256;
  int speed_rating = 0;
  int quality_rating = 0;
  bool installed = false;
  bool deletable = false;
  bool active = false;
  bool runtime_available = false;
  bool migration_pending = false;
  QString error;
  // The file can be fetched and checked (AssistantModelSpec::downloadable).
  bool downloadable = false;
  // The row as the settings pages read it, fields in order.
  Json to_json() const;
};

struct AssistantComputeOptions {
  QString compute_mode = QStringLiteral("gpu");
  int cpu_threads = 1;
  bool operator==(const AssistantComputeOptions&) const = default;
};

// The registry models.json as read.
struct AssistantModelRegistry {
  QStringList installed;           // as stored, catalogue ids only
  Json verified = Json::object();  // id -> verified record
  Json removed = Json::array();    // as stored
};

// (size in bytes, modification time in ns, file identity)
using FileFingerprint = std::vector<std::int64_t>;

// Test seams; the defaults are the real ones.
struct AssistantModelManagerOptions {
  // Empty: the built-in catalogue.
  std::vector<AssistantModelSpec> catalog;
  // Empty: assistant_data_dir().
  QString root_dir;
  // Empty: the libcurl client.
  RequestsProvider requests_provider;
  // Free bytes on the volume holding a folder; empty: statvfs.
  std::function<std::int64_t(const QString& folder)> free_space;
  // Makes a hard link; returns 0 or an errno. Empty: link(2).
  std::function<int(const QString& source, const QString& target)> hard_link;
  // Logical processors; empty: the system's count.
  std::function<int()> processor_count;
  // A download writes and reports what has arrived once a block is full or
  // once this long has passed since the last report, whichever is first.
  std::chrono::milliseconds progress_interval{250};
  // The clock of progress_interval; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class AssistantModelManager : public AssistantModelService {
 public:
  static constexpr int REGISTRY_SCHEMA_VERSION = 2;
  static constexpr std::int64_t DOWNLOAD_CHUNK_BYTES = 4194304;
  static constexpr std::int64_t DISK_SPACE_RESERVE_BYTES = 536870912;
  // Host folder below "manifests" in the older model store.
  static constexpr const char* LEGACY_REGISTRY_HOST = "registry.ollama.ai";
  static constexpr const char* LEGACY_MODEL_MEDIA_TYPE = "application/vnd.ollama.image.model";

  using ProgressCallback = std::function<void(std::int64_t received, std::int64_t total, const QString& model_id)>;

  // settings may be null (the provisioning command); runtime null: a runtime
  // that locates its executable. Starts the migration thread and returns.
  explicit AssistantModelManager(SettingsAccess* settings, std::unique_ptr<AssistantLlamaRuntime> runtime = nullptr,
                                 AssistantModelManagerOptions options = {});
  // Closes, then waits for the migration thread.
  ~AssistantModelManager() override;
  AssistantModelManager(const AssistantModelManager&) = delete;
  AssistantModelManager& operator=(const AssistantModelManager&) = delete;

  AssistantLlamaRuntime& runtime() { return *_runtime; }
  const QString& root_dir() const { return _root_dir; }
  const QString& download_dir() const { return _download_dir; }
  const QString& models_dir() const { return _models_dir; }
  const QString& license_dir() const { return _license_dir; }
  const QString& registry_path() const { return _registry_path; }
  const std::vector<AssistantModelSpec>& catalog() const { return _catalog; }

  // --- Registry and verification --------------------------------------------
  std::set<QString> installed_model_ids(bool verify_runtime = false);
  const AssistantModelSpec& ensure_model_ready(const QString& model_id);
  // Where the model lies: the file its record names while that is still the
  // file it verified, else its own path.
  QString _model_path(const AssistantModelSpec& spec) const;
  QString _model_path(const AssistantModelSpec& spec, const AssistantModelRegistry& registry) const;
  // Where the model is put: its file name in the models folder, or in a
  // folder of its id when another row or model holds that name.
  QString _own_model_path(const AssistantModelSpec& spec, const AssistantModelRegistry& registry) const;
  QString _license_path(const AssistantModelSpec& spec) const;
  // Throws std::system_error when the path cannot be queried.
  static FileFingerprint _fingerprint(const QString& path);
  static void _verify_file(const QString& path, std::int64_t expected_size, const QString& expected_sha256,
                           const std::function<bool()>& cancelled = {});
  void _verify_license(const AssistantModelSpec& spec);
  AssistantModelRegistry _load_registry() const;
  void _save_registry(const std::set<QString>& installed, const std::optional<Json>& verified = std::nullopt,
                      const std::optional<std::set<QString>>& removed = std::nullopt);
  void _register_model(const AssistantModelSpec& spec);
  // Removes the file registry recorded for model_id when it is not kept and
  // no other installed id uses it: an earlier provisioning's other name.
  void _remove_former_model_file(const AssistantModelRegistry& registry, const QString& model_id, const QString& kept);
  // The regular file of the models folder, other than kept, whose
  // fingerprint (as the registry stores it) is this one; "" when none is.
  QString _file_with_fingerprint(const Json& fingerprint, const QString& kept) const;

  // --- Statuses ---------------------------------------------------------------
  QString _selected_model_id() const;
  // The chosen model's title, as the Models page shows it.
  QString selected_model_title() const;
  std::vector<AssistantModelStatus> statuses();

  // --- Publishing and the older model store ----------------------------------
  void _publish_file(const AssistantModelSpec& spec, const QString& source);
  QString _legacy_blob(const AssistantModelSpec& spec);
  void _delete_legacy_model(const AssistantModelSpec& spec);

  // --- Operations -------------------------------------------------------------
  AssistantModelOperationResult download_model(const QString& model_id, const ProgressCallback& progress_callback = {});
  AssistantModelOperationResult provision_staged_model(const QString& model_id, const QString& staged_path);
  AssistantModelOperationResult delete_model(const QString& model_id);
  AssistantModelOperationResult activate_model(const QString& model_id);
  static QString _verify_staged_file(const AssistantModelSpec& spec, const QString& path);
  AssistantModelOperationResult _activate_model(const QString& model_id);
  QString _download_file(const AssistantModelSpec& spec, const ProgressCallback& progress_callback = {});
  void _download_license(const AssistantModelSpec& spec);

  // --- Text and residency -----------------------------------------------------
  bool needs_preload() override;
  AssistantComputeOptions _compute_options() const;
  void _release_previous_model(const QString& desired_name, const AssistantComputeOptions& options);
  void sync_preloaded_model() override;
  QString transform_with_model(const QString& model_id, const QString& prompt, const QString& selected_text) override;
  QString transform(const QString& prompt, const QString& selected_text);
  void close();

  // --- State read by tests and the statuses -----------------------------------
  bool migration_done() const;
  void wait_for_migration();
  QString migration_error(const QString& model_id) const;
  QString resident_model_name();

 private:
  const AssistantModelSpec* spec_for(const QString& model_id) const;
  void _migrate_models();
  void set_migration_error(const QString& model_id, const QString& code);
  void clear_migration_error(const QString& model_id);
  bool try_take_operation_lock();
  // Removes the folder of the model's id when it holds nothing.
  void _remove_own_folder(const QString& model_id) const;

  SettingsAccess* _settings;
  std::unique_ptr<AssistantLlamaRuntime> _runtime;
  AssistantModelManagerOptions _options;
  std::vector<AssistantModelSpec> _catalog;
  QString _root_dir;
  QString _download_dir;
  QString _models_dir;
  QString _license_dir;
  QString _registry_path;

  mutable std::recursive_mutex _registry_lock;
  std::binary_semaphore _operation_lock{1};
  std::mutex _model_use_lock;
  QString _resident_model_name;
  std::unique_ptr<ThreadLocalRequestsSessionPool> _http_sessions;

  mutable std::mutex _migration_errors_lock;
  std::map<QString, QString> _migration_errors;
  mutable std::mutex _migration_done_lock;
  std::condition_variable _migration_done_signal;
  bool _migration_done = false;
  std::atomic<bool> _closed = false;
  std::thread _migration_thread;
};

}  // namespace pv
