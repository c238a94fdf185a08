#pragma once
// ModelManager: where recognition model files live, which one the
// recognition server loads, their verification by size and SHA-256 with a
// per-folder ready state, their statuses, deletion and download.
//
// The manager keeps no state beyond its folder paths and takes no in-memory
// lock: the caller serialises model operations, and a per-model lock file
// serialises downloads across threads and processes.
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/catalog/model_catalog.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/net/http_sessions.h"

namespace pv {

// What the model operations read and change in the settings store.
class ModelSettingsStore {
 public:
  virtual ~ModelSettingsStore() = default;
  // The application environment name ("prod" by default).
  virtual QString app_env() const = 0;
  // The raw stored text of the settings field transcription_model.
  virtual QString transcription_model() const = 0;
  // Changes the field in the live settings record.
  virtual void set_transcription_model(const QString& model_id) = 0;
  // Writes the settings; the store traces its own write failures.
  virtual bool save_settings() = 0;
};

// A failed download; reason() is what callers decide on.
class ModelDownloadError : public Error {
 public:
  explicit ModelDownloadError(const std::string& message, const std::string& reason = "model_download_failed",
                              std::exception_ptr cause = nullptr,
                              std::source_location where = std::source_location::current());
  std::string class_name() const override { return "ModelDownloadError"; }
  const std::string& reason() const noexcept { return code(); }
};

// A refused or failed deletion; the message is all it carries.
class ModelDeleteError : public Error {
 public:
  explicit ModelDeleteError(const std::string& message, std::exception_ptr cause = nullptr,
                            std::source_location where = std::source_location::current());
  std::string class_name() const override { return "ModelDeleteError"; }
};

// Where a model was found; empty() when nothing was.
struct ModelLayout {
  QString models_dir;
  QString transcription_model_id;
  QString transcription_model_path;
  QString turbo_model_path;  // always the same as transcription_model_path

  bool empty() const { return models_dir.isEmpty() && transcription_model_id.isEmpty(); }
  // The four fields in order, or an empty object.
  Json to_dict() const;
  bool operator==(const ModelLayout&) const = default;
};

// One catalogue model as it stands on this machine.
struct ModelStatus {
  QString id;
  QString filename;
  QString title;
  std::int64_t size_bytes = 0;
  double size_mib = 0.0;
  QString sha256;
  int speed_rating = 50;
  int accuracy_rating = 50;
  QString url;
  // The build has an address and a digest for the file, so it can fetch and
  // verify it.
  bool downloadable = false;
  bool installed = false;
  bool deletable = false;
  bool active = false;
  QString path;
  // Not installed, yet a file of its name is where models are looked up:
  // that file, whose bytes are not the expected ones.
  QString unexpected_path;
  // Bytes a cut download kept that the next download goes on from.
  std::int64_t kept_bytes = 0;

  Json to_dict() const;
};

// Outcome of a download ("downloaded", "already_installed") or a deletion
// ("deleted").
struct ModelOperationResult {
  QString status;
  QString model_id;
  QString path;

  Json to_dict() const;
};

// Size and modification time of a file, taken once.
struct FileStatus {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// What a model's check found: its files match the record, one does not (a
// wrong size, or a digest known to differ), or only hashing could tell.
enum class ModelCheck { verified, mismatched, unchecked };

// Whether a check may hash a file the ready state does not vouch for, or
// leaves it unchecked (the UI thread, which never hashes).
enum class ModelHashing { allowed, deferred };

// (completed, total, model id)
using ModelProgressCallback = std::function<void(std::int64_t, std::int64_t, const QString&)>;

// Seams for tests; production uses the defaults.
struct ModelManagerOptions {
  // Replaces the built-in model configuration.
  std::optional<Json> embedded_model_config;
  // Where download sessions come from; empty: the process-wide libcurl client.
  RequestsProvider requests_provider;
  std::chrono::milliseconds connect_timeout{15'000};
  // Twice the minute after which every screen says the bytes stopped: the
  // user reads that while the download still waits.
  std::chrono::milliseconds read_timeout{120'000};
  // Bytes are written and reported once this many have arrived, or once
  // progress_interval has passed since the last report, whichever is first.
  std::int64_t chunk_size = 4'194'304;
  std::chrono::milliseconds progress_interval{250};
  // The clock of progress_interval; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

namespace model_manager {

inline constexpr const char* READY_FILENAME = ".ready.json";
inline constexpr int READY_SCHEMA_VERSION = 2;
inline constexpr int EXPECTED_MANIFEST_SCHEMA_VERSION = 1;

inline constexpr const char* MODEL_DOWNLOAD_TEMP_SUFFIX = ".download";
inline constexpr std::int64_t MODEL_DOWNLOAD_STALE_SECONDS = 86400;
inline constexpr const char* MODEL_DOWNLOAD_LOCK_SUFFIX = ".download.lock";
inline constexpr double MODEL_DOWNLOAD_LOCK_TIMEOUT_SECONDS = 3600;
inline constexpr double MODEL_DOWNLOAD_LOCK_POLL_SECONDS = 0.05;
// What a cut download keeps for the next one: ".<model file>.partial", the
// bytes so far, beside ".<model file>.partial.json", what they are a part of
// (address, size and SHA-256 of the whole file).
inline constexpr const char* MODEL_DOWNLOAD_PARTIAL_SUFFIX = ".partial";
inline constexpr const char* MODEL_DOWNLOAD_PARTIAL_RECORD_SUFFIX = ".partial.json";
// A partial nobody resumed for this long is given up.
inline constexpr std::int64_t MODEL_DOWNLOAD_PARTIAL_STALE_SECONDS = 7 * 86400;

// The catalogue's model file names, lower-cased.
QStringList TRANSCRIPTION_MODEL_FILENAME_SET();

// What to say when no usable model is in folder: that unexpected_file (a
// file of a model's name with other bytes) is not the expected one, named by
// unexpected_title or its catalogue title, else which files this build
// accepts, or that it accepts none. t looks up an interface text.
QString no_usable_model_text(const std::function<QString(const QString&)>& t, const QString& folder,
                             const QStringList& accepted_files, const QString& unexpected_file = {},
                             const QString& unexpected_title = {});

// The cause of a failed download as one word: a network failure
// ("host_not_found", "connection_refused", "timeout", ...), "not_verified"
// for a file whose size or digest is not the record's, or "".
QString download_failure(const std::exception& error);

// The download_failure() of one that did not start because another model
// operation was running.
inline constexpr const char* DOWNLOAD_BUSY = "busy";

// The interface text that names a download_failure() to the user.
QString download_error_key(const QString& failure);

}  // namespace model_manager

class ModelManager {
 public:
  explicit ModelManager(const QString& base_dir = {}, ModelManagerOptions options = {});

  const QString& base_dir() const { return _base_dir; }
  const QString& repo_models_dir() const { return _repo_models_dir; }

  // ---- layout resolution ----

  // The configured model, else another usable one (which then becomes the
  // configured model), searched folder by folder; empty when none.
  // With hashing deferred, a candidate only a hash could tell of ends the
  // search with an empty layout and sets *unchecked.
  ModelLayout resolve_layout(ModelSettingsStore* auth_manager = nullptr, ModelHashing hashing = ModelHashing::allowed,
                             bool* unchecked = nullptr) const;
  // One named model, verified; no other model, nothing persisted.
  ModelLayout resolve_model_layout(const QString& model_id, const ModelSettingsStore* auth_manager = nullptr,
                                   ModelHashing hashing = ModelHashing::allowed, bool* unchecked = nullptr) const;
  // First path of the model's file with the right size; "" when none.
  QString available_model_path(const QString& model_id, const ModelSettingsStore* auth_manager = nullptr) const;
  // File names of the models this build can verify (its list gives their
  // digest), in list order; no other model file is ever used.
  QStringList accepted_model_files() const;
  // With no usable model: the first file under the name of a model whose
  // digest is known, where models are looked up; "" when none.
  QString unexpected_model_file(const ModelSettingsStore* auth_manager = nullptr) const;
  // The configured model's catalogue id (the default for unknown values).
  QString active_model_id(const ModelSettingsStore* auth_manager = nullptr) const;

  QString _raw_models_dir() const { return _repo_models_dir; }
  QString _installed_models_dir(const ModelSettingsStore* auth_manager = nullptr) const;
  std::vector<QString> _model_lookup_dirs(const ModelSettingsStore* auth_manager = nullptr) const;
  bool _model_file_available(const QString& models_dir, const TranscriptionModelSpec& spec, bool validate_hash) const;
  QString _available_model_path(const TranscriptionModelSpec& spec, const ModelSettingsStore* auth_manager,
                                bool validate_hash) const;
  // The first regular file of the model's name where models are looked up.
  QString _present_model_file(const TranscriptionModelSpec& spec, const ModelSettingsStore* auth_manager) const;
  ModelLayout _build_layout(const QString& models_dir, const TranscriptionModelSpec& spec) const;
  ModelLayout _resolve_layout_from_dir(const QString& models_dir, ModelSettingsStore* auth_manager,
                                       ModelHashing hashing = ModelHashing::allowed, bool* unchecked = nullptr) const;
  std::vector<const TranscriptionModelSpec*> _candidate_specs(const ModelSettingsStore* auth_manager,
                                                              const QString& models_dir = {}) const;
  void _persist_active_model(ModelSettingsStore* auth_manager, const QString& model_id) const;

  // ---- statuses and deletion ----

  // The model's place in the installed folder (the default model's for an
  // unknown id); the file need not exist.
  QString model_path(const QString& model_id, const ModelSettingsStore* auth_manager = nullptr) const;
  // One status per catalogue row, in catalogue order; hashes nothing.
  std::vector<ModelStatus> model_statuses(const ModelSettingsStore* auth_manager = nullptr) const;
  // Removes the model's file and its ready entry; throws ModelDeleteError.
  ModelOperationResult delete_model(const QString& model_id, const ModelSettingsStore* auth_manager = nullptr,
                                    const ModelProgressCallback& progress_callback = {}) const;
  QString _deletable_model_path(const TranscriptionModelSpec& spec, const ModelSettingsStore* auth_manager = nullptr,
                                const QString& available_path = {}) const;

  // ---- ready state and file verification ----

  Json _embedded_file_entries() const;
  // {schema_version, files, manifest_sha256}, or an empty object.
  Json _expected_manifest(const TranscriptionModelSpec& spec) const;
  static QString _ready_path(const QString& models_dir);
  Json _load_ready_state(const QString& models_dir) const;
  bool _write_ready_state(const QString& models_dir, const Json& expected_manifest, const Json& file_states) const;
  // Object from stripped name to a copy of its entry, in first-seen order.
  static Json _ready_entries_by_name(const Json& ready_state);
  static bool _ready_entry_matches(const Json& expected_entry, const Json* ready_entry, const FileStatus& status);
  // The entry is of this very file (size and time) and its digest is not the
  // expected one: a mismatch found before, told without hashing again.
  static bool _ready_entry_differs(const Json& expected_entry, const Json* ready_entry, const FileStatus& status);
  // Cut, as a download is, when the manager is told to quit.
  QString _hash_file(const QString& path) const;
  bool _validate_or_prepare_ready(const QString& models_dir, const Json& expected_manifest) const;
  // The check behind _validate_or_prepare_ready: each file it hashes is
  // recorded with its own digest, a mismatch too, so neither is hashed again
  // while its size and time stay.
  ModelCheck _check_ready(const QString& models_dir, const Json& expected_manifest, ModelHashing hashing) const;
  void _record_verified_file(const QString& models_dir, const Json& expected_entry) const;

  // ---- download ----

  // Fetches the model into the installed folder unless a verified copy is
  // there; throws ModelDownloadError. A transfer that is cut keeps its bytes
  // in the model's partial file, and the next download asks the host only
  // for the rest. The first progress report is where the transfer starts
  // (the bytes already there, or 0). A file that fails its size or digest
  // check is removed.
  ModelOperationResult download_model(const QString& model_id, ModelSettingsStore* auth_manager = nullptr,
                                      const ModelProgressCallback& progress_callback = {}) const;
  // Cuts every running download and refuses later ones (quit): each ends
  // within a second with ModelDownloadError "Model download was cancelled.",
  // its partial file kept for the next start. Any thread.
  void cancel_downloads();
  // The user's own cancel of the running downloads of one model: they end
  // as at quit, but their partial file is removed. False when none runs in
  // this manager. Any thread.
  bool cancel_download(const QString& model_id);
  // Deletes unlocked temporary download files at least a day old, and
  // unlocked partial files (with their records) that nobody resumed for a
  // week or whose model the record no longer lists; returns their paths in
  // deletion order.
  QStringList cleanup_stale_model_downloads(const ModelSettingsStore* auth_manager = nullptr,
                                            std::optional<double> now = std::nullopt) const;

  QString _model_base_url() const;
  // A download folder and a 64-digit SHA-256 for the file.
  bool _can_download(const TranscriptionModelSpec& spec) const;
  // The recognition model offered to a user who has none, by the first-run
  // wizard and by a dictation alike: the smallest one that can be
  // downloaded and checked; null when none can.
  const TranscriptionModelSpec* first_model_offer() const;
  // Byte lock on byte 0 of an open file; refusals throw std::system_error.
  static void _lock_download_handle(int fd);
  static void _unlock_download_handle(int fd);
  static bool _download_lock_is_contended(const std::system_error& error);
  // ".<model file>.download.lock" in models_dir.
  static QString _model_download_lock_path(const QString& models_dir, const TranscriptionModelSpec& spec);
  // The open, locked descriptor of the model's lock file; the wait for
  // another download's lock also ends when cancelled says so.
  static int _acquire_model_download_lock(const QString& models_dir, const TranscriptionModelSpec& spec,
                                          double timeout = model_manager::MODEL_DOWNLOAD_LOCK_TIMEOUT_SECONDS,
                                          const std::function<bool()>& cancelled = {});
  static void _release_model_download_lock(int fd);
  static bool _download_temp_matches_catalog(const QString& entry_name);
  // An open, locked descriptor, or -1.
  static int _try_lock_download_path(const QString& path);
  // ".<model file>.partial" in models_dir.
  static QString _model_partial_path(const QString& models_dir, const TranscriptionModelSpec& spec);
  // The bytes a cut download left in models_dir that the next download of
  // spec goes on from (its record names this file and address); 0: none.
  std::int64_t _kept_download_bytes(const QString& models_dir, const TranscriptionModelSpec& spec) const;
  // The model file a partial file's name is for ("" for any other name).
  static QString _partial_model_file(const QString& entry_name);

  // How downloads are cut: all of them at quit, or one model's by the user.
  // Shared by the copies of a manager.
  struct DownloadCancels {
    std::atomic<bool> quit{false};
    std::mutex lock;  // guards running
    // Each running download's own flag, by model id.
    std::multimap<QString, std::shared_ptr<std::atomic<bool>>> running;
  };

 private:
  const Json& _embedded_config() const;

  QString _base_dir;
  QString _repo_models_dir;
  ModelManagerOptions _options;
  // Shared, so that copies of the manager are cut together.
  std::shared_ptr<DownloadCancels> _cancels = std::make_shared<DownloadCancels>();
};

}  // namespace pv
