// ModelManager: construction, model folders and layout resolution.
#include "core/models/model_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <system_error>

#include "core/catalog/embedded_model_config.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/models/model_manager_detail.h"
#include "core/net/http_sessions.h"

namespace pv {

// Works out which speech model file on disk can be used and returns its paths as a layout, or an
// empty layout when none can. The search goes folder by folder in a fixed priority and, inside a
// folder, candidate by candidate. A check ends as verified, mismatched or unchecked: mismatched
// moves the search on, while unchecked stops it with an empty layout and a flag for the caller.
// resolve_layout may write the model it settled on back to the settings, whereas
// resolve_model_layout looks for one given model and changes nothing there. The free functions
// turn failures into message keys and user texts.
ModelDownloadError::ModelDownloadError(const std::string& message, const std::string& reason, std::exception_ptr cause,
                                       std::source_location where)
    : Error(reason.empty() ? "model_download_failed" : reason, message, Json::object(), std::move(cause), where) {}

ModelDeleteError::ModelDeleteError(const std::string& message, std::exception_ptr cause, std::source_location where)
    : Error("model_delete_failed", message, Json::object(), std::move(cause), where) {}

// An empty layout becomes an empty object, not one with four blank strings, so a reader of the
// JSON can tell "no model" by emptiness alone.
Json ModelLayout::to_dict() const {
  if (empty()) return Json::object();
  return Json{{"models_dir", models_dir},
              {"transcription_model_id", transcription_model_id},
              {"transcription_model_path", transcription_model_path},
              {"turbo_model_path", turbo_model_path}};
}

Json ModelStatus::to_dict() const {
  return Json{{"id", id},
              {"filename", filename},
              {"title", title},
              {"size_bytes", size_bytes},
              {"size_mib", size_mib},
              {"sha256", sha256},
              {"speed_rating", speed_rating},
              {"accuracy_rating", accuracy_rating},
              {"url", url},
              {"downloadable", downloadable},
              {"installed", installed},
              {"deletable", deletable},
              {"active", active},
              {"path", path},
              {"unexpected_path", unexpected_path},
              {"kept_bytes", kept_bytes}};
}

Json ModelOperationResult::to_dict() const { return Json{{"status", status}, {"model_id", model_id}, {"path", path}}; }

namespace model_manager {

// The names come back in lower case, so a caller has to lower a file name before looking it up
// here.
QStringList TRANSCRIPTION_MODEL_FILENAME_SET() {
  QStringList names;
  for (const QString& name : model_catalog::TRANSCRIPTION_MODEL_FILENAMES()) names.append(text_utils::lower(name));
  return names;
}

// Three cases in order of precedence: a file is there but was not accepted, no file is accepted at
// all, or none of the accepted files was found. The first case shows the folder of the unexpected
// file itself and ignores the folder argument.
QString no_usable_model_text(const std::function<QString(const QString&)>& t, const QString& folder,
                             const QStringList& accepted_files, const QString& unexpected_file,
                             const QString& unexpected_title) {
  const QString shown = QDir::toNativeSeparators(folder);
  if (!unexpected_file.isEmpty()) {
    // The model by its catalogue title: the file's own name is ours.
    const QFileInfo file(unexpected_file);
    // The lookup may find nothing, hence the three-step title below: the caller's title, then the
    // catalogue's, then the file name without its last suffix ("a.b.bin" gives "a.b").
    const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec(file.fileName());
    return t(QStringLiteral("local_model_unexpected_file"))
        .replace(QStringLiteral("{model}"), !unexpected_title.isEmpty() ? unexpected_title
                                            : spec                      ? spec->title
                                                                        : file.completeBaseName())
        .replace(QStringLiteral("{folder}"), QDir::toNativeSeparators(file.path()))
        .replace(QStringLiteral("{models}"), t(QStringLiteral("nav_model")));
  }
  if (accepted_files.isEmpty())
    return t(QStringLiteral("local_model_none_accepted")).replace(QStringLiteral("{folder}"), shown);
  return t(QStringLiteral("local_model_not_found"))
      .replace(QStringLiteral("{folder}"), shown)
      .replace(QStringLiteral("{files}"), accepted_files.join(QStringLiteral(", ")));
}

// Only a size or checksum mismatch counts as "not_verified". A ModelDownloadError with another
// reason falls through to network_failure like any other exception.
QString download_failure(const std::exception& error) {
  if (const auto* model = dynamic_cast<const ModelDownloadError*>(&error))
    if (model->reason() == "model_size_mismatch" || model->reason() == "model_checksum_mismatch")
      return QStringLiteral("not_verified");
  return QString::fromStdString(network_failure(error));
}

// Failure words without a text of their own get the general "model_download_failed" key, so a new
// word needs a line here to be told apart.
QString download_error_key(const QString& failure) {
  if (failure == u"host_not_found") return QStringLiteral("model_download_host_not_found");
  if (failure == u"connection_refused") return QStringLiteral("model_download_connection_refused");
  if (failure == u"timeout") return QStringLiteral("model_download_timed_out");
  if (failure == u"not_verified") return QStringLiteral("model_download_not_verified");
  if (failure == QLatin1String(DOWNLOAD_BUSY)) return QStringLiteral("local_models_install_busy");
  return QStringLiteral("model_download_failed");
}

namespace detail {

// An empty dir yields the bare name, which is then relative. A trailing slash is not doubled: "/"
// and "models" give "/models", "/a" and "models" give "/a/models".
QString join(const QString& dir, const QString& name) {
  if (dir.isEmpty()) return name;
  if (dir.endsWith(u'/')) return dir + name;
  return dir + u'/' + name;
}

// A relative path is taken from the process's current directory. The clean-up works on the text
// alone, so "/a/b/../c" becomes "/a/c" whether or not it exists.
QString absolute(const QString& path) { return QDir::cleanPath(QDir().absoluteFilePath(path)); }

// On failure the result is empty, the reason is in error and regular_file is left untouched, so
// callers must set their flag to false beforehand.
std::optional<FileStatus> stat_path(const QString& path, std::error_code& error, bool* regular_file) {
  const auto status = posix_file::stat(path, error);
  if (!status) return std::nullopt;
  if (regular_file != nullptr) *regular_file = status->regular();
  return FileStatus{status->size, status->mtime_ns};
}

QString trimmed_text(const Json& value) { return text_utils::trimmed(loose_value::text_form(value)); }

// The fallback covers both an empty value and one that cannot be read as an integer.
std::int64_t int_or(const Json& value, std::int64_t fallback) {
  if (loose_value::tests_empty(value)) return fallback;
  return loose_value::integer_reading(value).value_or(fallback);
}

// Keeps the entries and drops the names they were filed under.
Json entry_list(const Json& entries_by_name) {
  Json list = Json::array();
  for (const auto& entry : entries_by_name) list.push_back(entry);
  return list;
}

}  // namespace detail
}  // namespace model_manager

using namespace model_manager::detail;
using model_catalog::get_transcription_model_spec;

namespace {

// Trimmed and lowered, so " Staging " reads as "staging". Without a settings store the result is
// empty, which scoped_env treats like "prod".
QString app_env_of(const ModelSettingsStore* auth_manager) {
  if (auth_manager == nullptr) return {};
  return text_utils::lower(text_utils::trimmed(auth_manager->app_env()));
}

// The comparison is exact and expects the form app_env_of returns; "Prod" would count as a scoped
// environment.
bool scoped_env(const QString& env) { return !env.isEmpty() && env != QLatin1String("prod"); }

// An unset variable reads as an empty string and therefore as off.
bool development_switch_on() {
  const QString value = text_utils::lower(text_utils::trimmed(qEnvironmentVariable("PARLOVANCE_DEV_INSTANCE")));
  return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes") ||
         value == QLatin1String("on");
}

QString local_models_root() { return join(runtime_settings::get_user_data_dir(true), QStringLiteral("models")); }

}  // namespace

// The base folder is made absolute once, so a later change of working directory does not move it.
// _repo_models_dir is built from _base_dir, so _base_dir must stay declared before it in the
// class: members are initialised in declaration order.
ModelManager::ModelManager(const QString& base_dir, ModelManagerOptions options)
    : _base_dir(absolute(base_dir.isEmpty() ? runtime_settings::get_runtime_base_dir() : base_dir)),
      _repo_models_dir(join(_base_dir, QStringLiteral("models"))),
      _options(std::move(options)) {}

const Json& ModelManager::_embedded_config() const {
  if (_options.embedded_model_config) return *_options.embedded_model_config;
  return embedded_model_config::EMBEDDED_MODEL_CONFIG();
}

// Lists only files with a non-blank sha256; a config without a "files" array gives an empty list.
QStringList ModelManager::accepted_model_files() const {
  QStringList names;
  const Json& files = json::member(_embedded_config(), "files");
  if (!files.is_array()) return names;
  for (const Json& file : files)
    if (!text_utils::trimmed(loose_value::member_text(file, "sha256")).isEmpty())
      names << loose_value::member_text(file, "name");
  return names;
}

// With the environment "staging" this is models/staging/installed under the user data folder; with
// "prod" or none it is models/installed.
QString ModelManager::_installed_models_dir(const ModelSettingsStore* auth_manager) const {
  const QString env = app_env_of(auth_manager);
  QString dir = local_models_root();
  if (scoped_env(env)) dir = join(dir, env);
  return join(dir, QStringLiteral("installed"));
}

// The order is the search priority. A packaged build gets only the installed folder. An unpackaged
// one with the development switch on and the environment "staging" gets staging/installed, then
// the unscoped installed folder, then the raw models folder.
std::vector<QString> ModelManager::_model_lookup_dirs(const ModelSettingsStore* auth_manager) const {
  std::vector<QString> dirs{_installed_models_dir(auth_manager)};
  const bool packaged = runtime_settings::is_packaged_runtime();
  if (!packaged) dirs.push_back(_raw_models_dir());
  const QString env = app_env_of(auth_manager);
  if (development_switch_on() && !packaged && scoped_env(env)) {
    const QString unscoped = join(local_models_root(), QStringLiteral("installed"));
    // Inserted second, ahead of the raw folder but behind the environment's own. The list already
    // holds its first entry, so begin() + 1 is a valid position.
    if (std::find(dirs.begin(), dirs.end(), unscoped) == dirs.end()) dirs.insert(dirs.begin() + 1, unscoped);
  }
  return dirs;
}

// Runs the cheap tests first and hashes only as a last resort. With validate_hash false, a regular
// file of the exact catalogue size is enough.
bool ModelManager::_model_file_available(const QString& models_dir, const TranscriptionModelSpec& spec,
                                         bool validate_hash) const {
  const QString path = join(models_dir, spec.filename);
  try {
    std::error_code error;
    bool regular = false;
    const auto status = stat_path(path, error, &regular);
    if (!status || !regular) return false;
    if (status->size != spec.size_bytes) return false;
    if (!validate_hash) return true;

    const Json expected{{"name", spec.filename}, {"size", spec.size_bytes}, {"sha256", spec.sha256}};
    // The stored ready state can settle the question without reading the whole file: a matching
    // entry accepts it, a differing one rejects it. Only when neither holds does _check_ready run,
    // with hashing allowed, which can take long on a large model.
    const Json entries = _ready_entries_by_name(_load_ready_state(models_dir));
    const auto it = entries.find(spec.filename.toStdString());
    const Json* ready_entry = it == entries.end() ? nullptr : &*it;
    if (_ready_entry_matches(expected, ready_entry, *status)) return true;
    if (_ready_entry_differs(expected, ready_entry, *status)) return false;
    return _check_ready(models_dir, Json{{"files", Json::array({expected})}}, ModelHashing::allowed) ==
           ModelCheck::verified;
  } catch (const std::system_error&) {
    // A file system error counts as "not available", so callers looping over folders go on to the
    // next one.
    return false;
  }
}

QString ModelManager::_available_model_path(const TranscriptionModelSpec& spec, const ModelSettingsStore* auth_manager,
                                            bool validate_hash) const {
  for (const QString& dir : _model_lookup_dirs(auth_manager)) {
    if (_model_file_available(dir, spec, validate_hash)) return join(dir, spec.filename);
  }
  return {};
}

// Unlike _model_file_available this ignores size and hash, which is how a file with the wrong
// content is still found.
QString ModelManager::_present_model_file(const TranscriptionModelSpec& spec,
                                          const ModelSettingsStore* auth_manager) const {
  for (const QString& dir : _model_lookup_dirs(auth_manager)) {
    const QString path = join(dir, spec.filename);
    std::error_code error;
    bool regular = false;
    if (stat_path(path, error, &regular) && regular) return path;
  }
  return {};
}

// Reports a file merely for being present, without checking its content, so the answer means
// "unexpected" only once the search for a usable model has failed.
QString ModelManager::unexpected_model_file(const ModelSettingsStore* auth_manager) const {
  for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS()) {
    // With neither a checksum nor a manifest there is nothing the file could fail to match, so the
    // model is skipped.
    if (spec.sha256.isEmpty() && _expected_manifest(spec).empty()) continue;
    const QString path = _present_model_file(spec, auth_manager);
    if (!path.isEmpty()) return path;
  }
  return {};
}

// Checks size only, so a path returned here has not been verified by hash. An unknown id gives an
// empty path.
QString ModelManager::available_model_path(const QString& model_id, const ModelSettingsStore* auth_manager) const {
  const TranscriptionModelSpec* spec = get_transcription_model_spec(model_id);
  if (spec == nullptr) return {};
  return _available_model_path(*spec, auth_manager, false);
}

// Order is preference: the configured model, the default, then other catalogue models found in
// models_dir with the right size. The first two are added without looking at the disk, so the
// caller must still check them.
std::vector<const TranscriptionModelSpec*> ModelManager::_candidate_specs(const ModelSettingsStore* auth_manager,
                                                                          const QString& models_dir) const {
  std::vector<const TranscriptionModelSpec*> candidates;
  auto add = [&](const TranscriptionModelSpec* spec) {
    // Duplicates are recognised by address, so a configured model that is also the default appears
    // once.
    if (spec != nullptr && std::find(candidates.begin(), candidates.end(), spec) == candidates.end())
      candidates.push_back(spec);
  };
  const QString configured = auth_manager != nullptr ? auth_manager->transcription_model() : QString();
  add(get_transcription_model_spec(configured));
  add(get_transcription_model_spec(model_catalog::default_transcription_model().id));
  if (!models_dir.isEmpty()) {
    for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS()) {
      if (std::find(candidates.begin(), candidates.end(), &spec) != candidates.end()) continue;
      if (_model_file_available(models_dir, spec, false)) candidates.push_back(&spec);
    }
  }
  return candidates;
}

// One file serves both roles, so the two paths are the same.
ModelLayout ModelManager::_build_layout(const QString& models_dir, const TranscriptionModelSpec& spec) const {
  const QString path = join(models_dir, spec.filename);
  return ModelLayout{models_dir, spec.id, path, path};
}

namespace {

// A verified model by manifest; a file that cannot be read makes the model
// unusable in that folder instead of ending the search.
template <class Check>
ModelCheck checked_or_mismatched(Check&& check) {
  try {
    return check();
  } catch (const std::system_error&) {
    // Only system errors are turned into a mismatch; any other exception still reaches the caller.
    return ModelCheck::mismatched;
  }
}

}  // namespace

ModelLayout ModelManager::_resolve_layout_from_dir(const QString& models_dir, ModelSettingsStore* auth_manager,
                                                   ModelHashing hashing, bool* unchecked) const {
  for (const TranscriptionModelSpec* spec : _candidate_specs(auth_manager, models_dir)) {
    const Json manifest = _expected_manifest(*spec);
    ModelCheck check = ModelCheck::mismatched;
    // Without a manifest, the right size alone counts as verified here.
    if (manifest.empty())
      check = _model_file_available(models_dir, *spec, false) ? ModelCheck::verified : ModelCheck::mismatched;
    else
      check = checked_or_mismatched([&] { return _check_ready(models_dir, manifest, hashing); });
    if (check == ModelCheck::unchecked) {
      // A later candidate must not replace the configured one before its
      // check has spoken.
      if (unchecked != nullptr) *unchecked = true;
      return {};
    }
    if (check != ModelCheck::verified) continue;
    // Choosing a fallback changes the setting: if the configured model fails and the default
    // passes, the default becomes the configured one.
    _persist_active_model(auth_manager, spec->id);
    return _build_layout(models_dir, *spec);
  }
  return {};
}

ModelLayout ModelManager::resolve_layout(ModelSettingsStore* auth_manager, ModelHashing hashing,
                                         bool* unchecked) const {
  // A caller may pass no flag, but the loop below needs one to know when to stop, so a local
  // stands in.
  bool pending = false;
  if (unchecked == nullptr) unchecked = &pending;
  *unchecked = false;
  // Folders come before candidates: a fallback model verified in the first folder wins over the
  // configured model lying in the second.
  for (const QString& dir : _model_lookup_dirs(auth_manager)) {
    ModelLayout layout = _resolve_layout_from_dir(dir, auth_manager, hashing, unchecked);
    // An unchecked file ends the whole search, so that no model from a later folder is chosen, and
    // saved, in its place.
    if (*unchecked) break;
    if (!layout.empty()) return layout;
  }
  return {};
}

// Looks for this one model only, with no fallback to another and no change to the settings.
ModelLayout ModelManager::resolve_model_layout(const QString& model_id, const ModelSettingsStore* auth_manager,
                                               ModelHashing hashing, bool* unchecked) const {
  // Cleared before the first return, so a reused flag cannot carry an old answer.
  if (unchecked != nullptr) *unchecked = false;
  const TranscriptionModelSpec* spec = get_transcription_model_spec(model_id);
  if (spec == nullptr) return {};
  for (const QString& dir : _model_lookup_dirs(auth_manager)) {
    const Json manifest = _expected_manifest(*spec);
    if (!manifest.empty()) {
      const ModelCheck check = checked_or_mismatched([&] { return _check_ready(dir, manifest, hashing); });
      if (check == ModelCheck::verified) return _build_layout(dir, *spec);
      if (check == ModelCheck::unchecked) {
        if (unchecked != nullptr) *unchecked = true;
        return {};
      }
      // A mismatch in one folder does not rule out a good copy in the next.
      continue;
    }
    // Without a manifest, deferred hashing can go no further than the size: a file that fits is
    // reported as unchecked, and one that does not is passed over.
    if (hashing == ModelHashing::deferred) {
      if (!_model_file_available(dir, *spec, false)) continue;
      if (unchecked != nullptr) *unchecked = true;
      return {};
    }
    if (_model_file_available(dir, *spec, true)) return _build_layout(dir, *spec);
  }
  return {};
}

void ModelManager::_persist_active_model(ModelSettingsStore* auth_manager, const QString& model_id) const {
  if (auth_manager == nullptr) return;
  const QString normalized = model_catalog::normalize_transcription_model_id(model_id);
  // Nothing is saved when the setting already holds this id, so repeated resolving does not
  // rewrite the settings.
  if (auth_manager->transcription_model() == normalized) return;
  auth_manager->set_transcription_model(normalized);
  try {
    // A failed save is only traced and the layout is still returned. The new id stays set in the
    // store, since it was assigned before the save.
    auth_manager->save_settings();
  } catch (const std::exception& e) {
    diag_trace::trace_exception("model_manager", "active_model.persist_failed", "MODEL_ACTIVE_PERSIST_FAILED", &e,
                                Json{{"model_id", normalized}});
  } catch (...) {
    diag_trace::trace_exception("model_manager", "active_model.persist_failed", "MODEL_ACTIVE_PERSIST_FAILED", nullptr,
                                Json{{"model_id", normalized}});
  }
}

// Reports the configured choice, normalised, without looking at the disk; the model may not be
// installed.
QString ModelManager::active_model_id(const ModelSettingsStore* auth_manager) const {
  const QString configured = auth_manager != nullptr ? auth_manager->transcription_model() : QString();
  return model_catalog::normalize_transcription_model_id(configured);
}

}  // namespace pv
