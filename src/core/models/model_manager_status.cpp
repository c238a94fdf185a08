// ModelManager: model statuses and deletion.
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/models/model_manager.h"
#include "core/models/model_manager_detail.h"

namespace pv {

using namespace model_manager::detail;
using model_catalog::get_transcription_model_spec;

namespace {

constexpr int DELETE_STEPS = 3;

void report(const ModelProgressCallback& callback, int step, const QString& model_id) {
  if (callback) callback(step, DELETE_STEPS, model_id);
}

}  // namespace

QString ModelManager::model_path(const QString& model_id, const ModelSettingsStore* auth_manager) const {
  const TranscriptionModelSpec* spec = get_transcription_model_spec(model_id);
  if (spec == nullptr) spec = &model_catalog::default_transcription_model();
  return join(_installed_models_dir(auth_manager), spec->filename);
}

std::vector<ModelStatus> ModelManager::model_statuses(const ModelSettingsStore* auth_manager) const {
  cleanup_stale_model_downloads(auth_manager);
  const QString active_id = active_model_id(auth_manager);
  const QString installed_dir = _installed_models_dir(auth_manager);
  const QString base_url = _model_base_url();
  std::vector<ModelStatus> statuses;
  for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS()) {
    const QString available = _available_model_path(spec, auth_manager, false);
    ModelStatus status;
    status.id = spec.id;
    status.filename = spec.filename;
    status.title = spec.title;
    status.size_bytes = spec.size_bytes;
    status.size_mib = spec.size_mib();
    status.sha256 = spec.sha256;
    status.speed_rating = spec.speed_rating;
    status.accuracy_rating = spec.accuracy_rating;
    status.url = base_url.isEmpty() ? QString() : model_catalog::model_download_url(spec, base_url);
    status.downloadable = _can_download(spec);
    status.installed = !available.isEmpty();
    status.deletable = !_deletable_model_path(spec, auth_manager, available).isEmpty();
    status.active = spec.id == active_id && status.installed;
    status.path = status.installed ? available : join(installed_dir, spec.filename);
    if (!status.installed && (!spec.sha256.isEmpty() || !_expected_manifest(spec).empty()))
      status.unexpected_path = _present_model_file(spec, auth_manager);
    if (!status.installed && status.downloadable) status.kept_bytes = _kept_download_bytes(installed_dir, spec);
    statuses.push_back(std::move(status));
  }
  return statuses;
}

QString ModelManager::_deletable_model_path(const TranscriptionModelSpec& spec, const ModelSettingsStore* auth_manager,
                                            const QString& available_path) const {
  const QString candidate =
      available_path.isEmpty() ? _available_model_path(spec, auth_manager, false) : available_path;
  if (candidate.isEmpty()) return {};
  const QString path = absolute(candidate);
  std::error_code error;
  bool regular = false;
  if (!stat_path(path, error, &regular) || !regular) return {};
  std::set<QString> allowed;
  for (const QString& dir : _model_lookup_dirs(auth_manager)) allowed.insert(absolute(dir));
  const QFileInfo info(path);
  if (!allowed.count(info.path())) return {};
  if (info.fileName() != spec.filename) return {};
  return path;
}

ModelOperationResult ModelManager::delete_model(const QString& model_id, const ModelSettingsStore* auth_manager,
                                                const ModelProgressCallback& progress_callback) const {
  const TranscriptionModelSpec* spec = get_transcription_model_spec(model_id);
  if (spec == nullptr) throw ModelDeleteError("Unknown transcription model.");
  const QString path = _deletable_model_path(*spec, auth_manager);
  if (path.isEmpty()) throw ModelDeleteError("Installed model is not available for deletion.");
  const QString models_dir = QFileInfo(path).path();

  report(progress_callback, 0, spec->id);
  if (::unlink(QFile::encodeName(path).constData()) != 0) {
    const std::system_error error(errno, std::generic_category(), QFile::encodeName(path).toStdString());
    throw ModelDeleteError(error.what(), std::make_exception_ptr(error));
  }
  report(progress_callback, 2, spec->id);

  const Json ready_state = _load_ready_state(models_dir);
  if (!ready_state.empty()) {
    Json entries = _ready_entries_by_name(ready_state);
    entries.erase(spec->filename.toStdString());
    _write_ready_state(models_dir, Json{{"manifest_sha256", ""}}, entry_list(entries));
  }
  report(progress_callback, 3, spec->id);
  return ModelOperationResult{QStringLiteral("deleted"), spec->id, path};
}

}  // namespace pv
