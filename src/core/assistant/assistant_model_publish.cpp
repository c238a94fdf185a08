// Publishing a verified file as a model file, the older model store (find,
// remove) and the one-time migration run.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <filesystem>

#include "core/assistant/assistant_model_manager.h"
#include "core/assistant/assistant_model_manager_detail.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace detail = assistant_model_detail;

namespace {

// Places verified model files in the models folder and adopts or removes copies held by the older
// model store. The migration run goes through the catalogue, takes a file already in place or the
// blob a manifest names, checks its hash and licence, publishes it and then registers it.
// Publishing goes through a temporary name beside the target, so a half-written file does not
// appear under the model's name. `_closed` is polled between steps and looked at again under the
// registry lock, because publishing can end without a swap once the manager is closing.
QString join(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// Removes the temporary file on every way out.
struct TempFileGuard {
  QString path;
  // After a successful rename the name is normally gone and nothing happens here. Errors are
  // swallowed because an exception leaving a destructor during unwinding would end the process.
  ~TempFileGuard() {
    try {
      if (detail::exists(path)) detail::remove_file(path);
    } catch (...) {
    }
  }
};

// The manifest as JSON; std::system_error when unreadable, pv::Error when
// not JSON.
Json read_manifest(const QString& path) {
  QFile file(path);
  // A failed open carries no errno here, so one is chosen: a path that exists counts as unreadable
  // (EACCES), the others as absent (ENOENT).
  if (!file.open(QIODevice::ReadOnly)) throw posix_file::os_error(QFileInfo::exists(path) ? EACCES : ENOENT, path);
  return json::parse(file.readAll());
}

// The manifest's layers: an empty list when absent; pv::Error for a manifest
// that is not an object or layers that are not a list.
Json manifest_layers(const Json& manifest) {
  if (!manifest.is_object()) throw Error("invalid_manifest", "manifest is not an object");
  const Json layers = manifest.value("layers", Json::array());
  if (!layers.is_array()) throw Error("invalid_manifest", "manifest layers are not a list");
  return layers;
}

QString legacy_store(const QString& root_dir) { return join(root_dir, QStringLiteral("ollama-models")); }

// Splits at the first colon: a name `m:t` gives `manifests/<host>/library/m/t` below the store.
// Without a colon the tag part stays empty.
QString manifest_path(const QString& store, const AssistantModelSpec& spec) {
  const QString name = spec.ollama_name();
  const qsizetype colon = name.indexOf(QLatin1Char(':'));
  const QString model = colon < 0 ? name : name.left(colon);
  const QString tag = colon < 0 ? QString() : name.mid(colon + 1);
  return QDir(store).filePath(QStringLiteral("manifests/") +
                              QString::fromLatin1(AssistantModelManager::LEGACY_REGISTRY_HOST) +
                              QStringLiteral("/library/") + model + QLatin1Char('/') + tag);
}

// Regular files (and links that do not lead to folders) below folder, never
// descending into a linked folder; folders that cannot be listed are counted.
void walk_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files, int& walk_errors) {
  namespace fs = std::filesystem;
  std::error_code error;
  // A folder that cannot be opened is counted instead of thrown, so the caller learns that its
  // list of files is incomplete and can keep what it meant to delete.
  fs::directory_iterator it(folder, error);
  if (error) {
    ++walk_errors;
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      ++walk_errors;
      return;
    }
    const fs::path path = it->path();
    std::error_code status_error;
    // The link's own status is asked for, not its target's; otherwise a link to a parent folder
    // could make the recursion run in circles.
    const fs::file_status own = fs::symlink_status(path, status_error);
    if (fs::is_directory(own)) {
      walk_files(path, files, walk_errors);
    } else if (fs::is_symlink(own)) {
      if (!fs::is_directory(fs::status(path, status_error))) files.push_back(path);
    } else {
      files.push_back(path);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops normally and
  // the error shows up here.
  if (error) ++walk_errors;
}

}  // namespace

void AssistantModelManager::_publish_file(const AssistantModelSpec& spec, const QString& source) {
  // The target is the model's own path, not the recorded one, so a file under an earlier name
  // moves to the current name. A source already there needs no work.
  const QString target = _own_model_path(spec, _load_registry());
  if (detail::absolute_path(source) == target) return;
  detail::make_folders(QFileInfo(target).absolutePath());
  TempFileGuard temp{target + QStringLiteral(".tmp")};
  // link(2) refuses an existing name, so a leftover from an interrupted run has to go first.
  if (detail::exists(temp.path)) detail::remove_file(temp.path);

  // Taken before linking or copying and compared afterwards, so a source that changed meanwhile is
  // refused. A new hard link leaves size, modification time and inode as they were, so it does not
  // trip the comparison.
  const FileFingerprint before = _fingerprint(source);
  const int link_error =
      _options.hard_link
          ? _options.hard_link(source, temp.path)
          : (::link(QFile::encodeName(source).constData(), QFile::encodeName(temp.path).constData()) == 0 ? 0 : errno);
  // A hard link takes no further room for the data and shares the bytes the migration run has
  // already hashed. When linking fails, for example across volumes, a full copy is made: a model
  // of 5,000,000,000 bytes then needs 5,536,870,912 free, reserve included. The copy is a new
  // file, so it is hashed itself.
  if (link_error != 0) {
    const std::int64_t available =
        _options.free_space ? _options.free_space(_models_dir) : detail::free_space(_models_dir);
    if (available < spec.size_bytes + DISK_SPACE_RESERVE_BYTES) throw AssistantModelError("assistant_model_disk_space");
    detail::copy_file_synced(source, temp.path);
    _verify_file(temp.path, spec.size_bytes, spec.sha256, [this] { return _closed.load(); });
  }
  if (_fingerprint(source) != before) throw AssistantModelError("assistant_model_checksum_mismatch");

  std::lock_guard lock(_registry_lock);
  // When closing, the swap is skipped without an error, so a caller has to look at `_closed`
  // before registering. If the target is already a link to the same inode, rename succeeds without
  // doing anything and the guard removes the temporary name.
  if (!_closed) detail::replace_file(temp.path, target);
}

// Returns "" when there is no manifest, which means nothing to adopt; a manifest that does not fit
// the catalogue throws instead. The blob itself is not opened or checked for existence here, that
// is left to `_verify_file`. Paths are compared after links are resolved, so a link leading out of
// the store is refused.
QString AssistantModelManager::_legacy_blob(const AssistantModelSpec& spec) {
  const QString store = detail::canonical_path(legacy_store(_root_dir));
  if (!detail::lies_inside(store, detail::canonical_path(_root_dir)))
    throw AssistantModelError("assistant_model_file_missing",
                              QStringLiteral("model store outside the assistant folder"));
  const QString manifest = manifest_path(store, spec);
  if (!posix_file::is_regular_file(manifest)) return {};
  if (!detail::lies_inside(detail::canonical_path(manifest), store))
    throw AssistantModelError("assistant_model_file_missing", QStringLiteral("manifest outside the model store"));

  const Json layers = manifest_layers(read_manifest(manifest));
  std::vector<Json> model_layers;
  for (const Json& layer : layers) {
    if (!layer.is_object()) throw Error("invalid_manifest", "manifest layer is not an object");
    if (layer.value("mediaType", Json()) == Json(LEGACY_MODEL_MEDIA_TYPE)) model_layers.push_back(layer);
  }
  // With none or several model layers it is not clear which blob is the model, so neither case is
  // accepted.
  if (model_layers.size() != 1)
    throw AssistantModelError("assistant_model_file_missing", QStringLiteral("model layer"));
  const Json& layer = model_layers.front();

  const Json digest_value = layer.value("digest", Json());
  const QString digest = digest_value.is_string() ? QString::fromStdString(digest_value.get<std::string>()) : QString();
  static const QRegularExpression digest_form(QStringLiteral("\\Asha256:([0-9a-f]{64})\\z"));
  const QRegularExpressionMatch match = digest_form.match(digest);
  if (!match.hasMatch() || match.captured(1) != text_utils::lower(spec.sha256))
    throw AssistantModelError("assistant_model_checksum_mismatch");
  if (!layer.contains("size") || layer["size"] != Json(spec.size_bytes))
    throw AssistantModelError("assistant_model_size_mismatch");

  // Blob files carry a dash where the digest has a colon: `sha256:ab12…` is stored as
  // `blobs/sha256-ab12…`.
  const QString blob = detail::canonical_path(
      join(join(store, QStringLiteral("blobs")), QString(digest).replace(QLatin1Char(':'), QLatin1Char('-'))));
  if (!detail::lies_inside(blob, store))
    throw AssistantModelError("assistant_model_file_missing", QStringLiteral("blob outside the model store"));
  return blob;
}

void AssistantModelManager::_delete_legacy_model(const AssistantModelSpec& spec) {
  const QString blob = _legacy_blob(spec);
  if (blob.isEmpty()) return;
  // When the installed model is a hard link to this blob, its fingerprint has just matched the
  // record, so hashing gigabytes again is spared. Otherwise the blob must prove to be the expected
  // file before anything is removed.
  const bool linked_install = installed_model_ids().contains(spec.id) && posix_file::same_file(blob, _model_path(spec));
  if (!linked_install) _verify_file(blob, spec.size_bytes, spec.sha256);

  const QString store = detail::canonical_path(legacy_store(_root_dir));
  const QString manifests = join(store, QStringLiteral("manifests"));
  const QString manifest = manifest_path(store, spec);

  std::vector<std::filesystem::path> files;
  int walk_errors = 0;
  walk_files(std::filesystem::path(QFile::encodeName(manifests).toStdString()), files, walk_errors);
  bool referenced = false;
  const Json wanted = Json(("sha256:" + spec.sha256).toStdString());
  for (const std::filesystem::path& file : files) {
    const QString path = QFile::decodeName(QByteArray::fromStdString(file.string()));
    if (path == manifest) continue;
    // Any doubt about another manifest keeps the blob.
    try {
      if (!detail::lies_inside(detail::canonical_path(path), store))
        throw Error("invalid_manifest", "manifest outside private store");
      for (const Json& layer : manifest_layers(read_manifest(path))) {
        if (!layer.is_object()) throw Error("invalid_manifest", "manifest layer is not an object");
        if (layer.value("digest", Json()) == wanted) referenced = true;
      }
    } catch (const std::exception&) {
      referenced = true;
    }
  }
  // The manifest goes first: an interruption between the two removals leaves an unused blob, not a
  // manifest pointing at a missing one. The blob stays when another manifest names it or when part
  // of the tree could not be listed.
  detail::remove_file(manifest);
  if (referenced || walk_errors > 0) return;
  detail::remove_file(blob);
}

void AssistantModelManager::_migrate_models() {
  auto cancelled = [this] { return _closed.load(); };
  try {
    for (const AssistantModelSpec& spec : _catalog) {
      if (_closed) break;
      if (installed_model_ids().contains(spec.id)) continue;
      bool end_run = false;
      try {
        const QString target = _model_path(spec);
        QString source;
        if (posix_file::is_regular_file(target)) {
          // A file already in the models folder is registered even if its id is marked as removed;
          // that mark only stops adoption from the older store.
          source = target;
        } else {
          const AssistantModelRegistry registry = _load_registry();
          bool removed = false;
          for (const Json& id : registry.removed)
            if (id == Json(spec.id)) removed = true;
          if (removed) continue;
          source = _legacy_blob(spec);
          if (source.isEmpty()) {
            // Having no copy in the older store is normal for a model that was not installed. It
            // is an error when the registry lists the model, since its file has then been lost.
            bool listed = false;
            for (const QString& id : registry.installed)
              if (spec_for(id) == &spec) listed = true;
            if (listed) throw AssistantModelError("assistant_model_file_missing");
            continue;
          }
        }
        _verify_file(source, spec.size_bytes, spec.sha256, cancelled);
        _verify_license(spec);
        if (_closed) break;
        _publish_file(spec, source);
        {
          // `_publish_file` may have skipped the swap because of closing, so the flag is read
          // again under the lock before a record is written.
          std::lock_guard lock(_registry_lock);
          if (_closed) {
            end_run = true;
          } else {
            _register_model(spec);
          }
        }
      } catch (const std::exception& error) {
        // A failure is kept for this model and the run goes on with the next one.
        const auto* coded = dynamic_cast<const AssistantCodedError*>(&error);
        const QString code =
            coded != nullptr ? QString::fromStdString(coded->code()) : QStringLiteral("assistant_model_failed");
        set_migration_error(spec.id, code);
        diag_trace::trace_event("qwen_model", "migration_failed", Json{{"model_id", spec.id}, {"reason", code}},
                                &error);
      }
      if (end_run) break;
    }
  } catch (const std::exception& error) {
    diag_trace::trace_exception("qwen_model", "migration_aborted", "ASSISTANT_MIGRATION_ABORTED", &error);
  } catch (...) {
    diag_trace::trace_exception("qwen_model", "migration_aborted", "ASSISTANT_MIGRATION_ABORTED");
  }
  // Released on the failure paths too, or later model operations would find the lock taken for
  // good. It comes before the done flag, so whoever sees the flag set finds this run no longer
  // holding the lock.
  _operation_lock.release();
  {
    std::lock_guard lock(_migration_done_lock);
    _migration_done = true;
  }
  _migration_done_signal.notify_all();
}

}  // namespace pv
