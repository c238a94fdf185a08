// The registry models.json, file fingerprints and verification, the installed
// check and the status rows; plus the file helpers of the manager.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/assistant/assistant_model_manager_detail.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"

namespace pv {
namespace assistant_model_detail {
namespace fs = std::filesystem;

namespace {

// Keeps the record of installed models in models.json and decides from it which models count as
// installed. A file is hashed once by `_verify_file`; `_register_model` then stores the
// fingerprints of model and licence, and later checks compare those with the files on disk without
// reading the contents. Reading is forgiving, so a damaged registry counts as empty, while writing
// replaces the whole file atomically. `_registry_lock` is re-entrant because registering loads and
// saves while holding it. The path and file helpers at the top also serve publishing, and the
// status rows combine the registry with the settings, the runtime and the migration errors.
fs::path native(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString from_native(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }

int open_or_throw(const QString& path, int flags, mode_t mode = 0644) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw posix_file::os_error(errno, path);
  return fd;
}

void sync_and_close(int fd, const QString& path) {
  if (::fsync(fd) != 0) {
    // errno is saved first, because close may overwrite it. The descriptor is given up on both
    // paths, so the caller must not close it again.
    const int err = errno;
    ::close(fd);
    throw posix_file::os_error(err, path);
  }
  if (::close(fd) != 0) throw posix_file::os_error(errno, path);
}

}  // namespace

QString absolute_path(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// When links cannot be resolved, for example in a loop of links, the lexical absolute path is
// returned instead of an error.
QString canonical_path(const QString& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(native(absolute_path(path)), error);
  return error ? absolute_path(path) : from_native(resolved.lexically_normal());
}

// Comparing components rather than text keeps `/a/models-old` out of `/a/models`: the third
// components differ although the text begins the same. Both arguments must already be canonical,
// since links are not resolved here.
bool lies_inside(const QString& canonical, const QString& canonical_folder) {
  const fs::path inner = native(canonical).lexically_normal();
  const fs::path outer = native(canonical_folder).lexically_normal();
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    // `/a/b/` yields an empty last component, which the inner path need not have.
    if (b->empty() && std::next(b) == outer.end()) break;  // trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

void make_folders(const QString& folder) {
  std::error_code error;
  fs::create_directories(native(folder), error);
  if (error) throw std::system_error(error, QFile::encodeName(folder).toStdString());
}

bool exists(const QString& path) { return posix_file::lexists(path); }

void remove_file(const QString& path) {
  // A file already gone is the wanted result, not an error. unlink removes a link itself and
  // leaves its target alone.
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) throw posix_file::os_error(errno, path);
}

void replace_file(const QString& from, const QString& to) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    throw posix_file::os_error(errno, to);
  // The rename becomes durable only once the folder entry is on the disk; without this a power
  // loss could bring the old name back.
  atomic_file::sync_directory(QFileInfo(to).absolutePath());
}

std::int64_t free_space(const QString& folder) {
  struct statvfs info {};
  if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) throw posix_file::os_error(errno, folder);
  // Both factors are widened before multiplying, so large volumes do not overflow: 2,000,000
  // blocks of 4096 bytes give 8,192,000,000. `f_bavail` leaves out the blocks reserved for root.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

void copy_file_synced(const QString& source, const QString& target) {
  const int in = open_or_throw(source, O_RDONLY);
  int out = -1;
  try {
    out = posix_file::create_fresh(target, 0644);
    std::vector<char> block(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0) {
        // A signal arriving before data was read is not a failure, so the read is repeated.
        if (errno == EINTR) continue;
        throw posix_file::os_error(errno, source);
      }
      if (n == 0) break;
      posix_file::write_all(out, block.data(), static_cast<std::size_t>(n), target);
    }
    // `sync_and_close` closes the descriptor even when it throws. Clearing `out` first keeps the
    // handler below from closing the number a second time, when another thread may already have
    // been given it.
    const int fd = out;
    out = -1;
    sync_and_close(fd, target);
  } catch (...) {
    if (out >= 0) ::close(out);
    ::close(in);
    throw;
  }
  ::close(in);
}

}  // namespace assistant_model_detail

namespace {

// Also the step at which a running verification can be cancelled, as the flag is polled once per
// block.
constexpr qsizetype HASH_BLOCK_BYTES = 1 << 20;
// The registry names a few catalogue models; far more than that is not ours.
constexpr std::int64_t REGISTRY_MAX_BYTES = 1 << 20;

// Stored and freshly read fingerprints both take this form, so comparing them is a plain
// comparison of arrays, where order matters.
Json fingerprint_json(const FileFingerprint& fingerprint) {
  Json out = Json::array();
  for (std::int64_t value : fingerprint) out.push_back(value);
  return out;
}

json_writer::Options registry_format() {
  json_writer::Options options;
  options.item_separator = ",";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  options.indent = 2;
  return options;
}

// Elements that are not text are dropped and duplicates merge; a value that is not a list gives an
// empty set.
std::set<QString> text_elements(const Json& values) {
  std::set<QString> out;
  if (!values.is_array()) return out;
  for (const Json& value : values)
    if (value.is_string()) out.insert(QString::fromStdString(value.get<std::string>()));
  return out;
}

// The models-folder name a model's record holds: a plain name, or one in the
// folder of the record's own id; "" for anything else (any program of the
// user's may have changed the registry file).
QString recorded_file(const Json& record, const QString& id) {
  const Json file = record.is_object() ? record.value("file", Json()) : Json();
  if (!file.is_string()) return {};
  const QString name = QString::fromStdString(file.get<std::string>());
  const QStringList parts = name.split(QLatin1Char('/'));
  const auto plain = [](const QString& part) {
    return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..");
  };
  // For the id `m1`, `a.gguf` and `m1/a.gguf` are accepted. `m2/a.gguf`, `../a.gguf` and
  // `/x/a.gguf` give "", so a changed registry cannot point a later removal outside the model's
  // places.
  if (parts.size() == 1 && plain(parts[0])) return name;
  if (parts.size() == 2 && parts[0] == id && plain(parts[1])) return name;
  return {};
}

}  // namespace

// --- Paths and fingerprints ---------------------------------------------------

QString AssistantModelManager::_own_model_path(const AssistantModelSpec& spec,
                                               const AssistantModelRegistry& registry) const {
  // A name another row, or another model's record, holds too goes into a
  // folder of the model's own id: the user's two files of one name never
  // replace each other, whatever order they come in.
  const QString name = text_utils::casefold(spec.filename);
  // Names are compared without regard to case, so `A.gguf` and `a.gguf` count as one even where
  // the file system tells them apart. Two rows `m1` and `m2` with the file name `a.gguf` get
  // `m1/a.gguf` and `m2/a.gguf`.
  bool shared = false;
  for (const AssistantModelSpec& other : _catalog)
    if (other.id != spec.id && text_utils::casefold(other.filename) == name) shared = true;
  // Records are looked at as well as catalogue rows, because a recorded model may no longer be in
  // the catalogue, or its file may lie under a name its row does not give.
  for (const auto& [id, record] : registry.verified.items()) {
    const QString other = QString::fromStdString(id);
    if (other != spec.id && text_utils::casefold(recorded_file(record, other)) == name) shared = true;
  }
  const QString relative = shared ? spec.id + QLatin1Char('/') + spec.filename : spec.filename;
  return assistant_model_detail::absolute_path(QDir(_models_dir).filePath(relative));
}

// Reads the registry afresh on each call. Code that already holds a loaded registry passes it to
// the other overload, so that its paths and records come from the same state.
QString AssistantModelManager::_model_path(const AssistantModelSpec& spec) const {
  return _model_path(spec, _load_registry());
}

QString AssistantModelManager::_model_path(const AssistantModelSpec& spec,
                                           const AssistantModelRegistry& registry) const {
  // The file the record names while it is still the one the record verified:
  // what an earlier layout (a numbered name, a name since shared) put there.
  const Json record = registry.verified.value(spec.id.toStdString(), Json::object());
  const QString recorded = recorded_file(record, spec.id);
  if (!recorded.isEmpty()) {
    const QString path = assistant_model_detail::absolute_path(QDir(_models_dir).filePath(recorded));
    try {
      // Size, modification time and inode must all match the record. A file replaced or touched
      // since is not taken on the strength of its name, and the model's own path is returned
      // instead, whether or not something lies there.
      if (record.value("model", Json()) == fingerprint_json(_fingerprint(path))) return path;
    } catch (const std::system_error&) {
      // Gone: the model's own name is where it would be.
    }
  }
  return _own_model_path(spec, registry);
}

void AssistantModelManager::_remove_former_model_file(const AssistantModelRegistry& registry, const QString& model_id,
                                                      const QString& kept) {
  // The registry passed in must be the one from before the new registration, as the new record
  // already names the kept file. Without an earlier record there is neither a name nor a
  // fingerprint to go by, and nothing is removed.
  const Json record = registry.verified.value(model_id.toStdString(), Json::object());
  QString former;
  if (record.value("file", Json()).is_string()) {
    const QString name = recorded_file(record, model_id);
    // A recorded name that is not acceptable is left alone; no search by fingerprint follows.
    if (name.isEmpty()) return;
    former = assistant_model_detail::absolute_path(QDir(_models_dir).filePath(name));
  } else {
    // An earlier version's record names no file: its file is the one of the
    // models folder whose size, time and identity the record holds.
    former = _file_with_fingerprint(record.value("model", Json()), kept);
  }
  if (former.isEmpty() || former == kept) return;
  // Two installed ids may resolve to one file, and removing it for one model would take it from
  // the other.
  for (const QString& other : registry.installed) {
    const AssistantModelSpec* spec = spec_for(other);
    if (other != model_id && spec != nullptr && _model_path(*spec, registry) == former) return;
  }
  try {
    if (assistant_model_detail::exists(former)) assistant_model_detail::remove_file(former);
    _remove_own_folder(model_id);
  } catch (const std::exception& error) {
    // A failed removal is only traced: the new record has already been saved and stays valid, and
    // the leftover file merely takes up space.
    diag_trace::trace_event("qwen_model", "former_file_remove_failed", Json{{"model_id", model_id}}, &error);
  }
}

void AssistantModelManager::_remove_own_folder(const QString& model_id) const {
  // Only when empty: a file of the user's put there stays.
  if (!QDir(_models_dir).rmdir(model_id)) {
    // Not there, or not empty.
  }
}

QString AssistantModelManager::_file_with_fingerprint(const Json& fingerprint, const QString& kept) const {
  // A record without a fingerprint must match nothing.
  if (!fingerprint.is_array() || fingerprint.empty()) return {};
  const QDir models(_models_dir);
  for (const QString& name : models.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    const QString path = assistant_model_detail::absolute_path(models.filePath(name));
    std::error_code error;
    const auto status = posix_file::stat(path, error, /*follow_links=*/false);
    // The kept file is passed over because publishing by hard link gives it the same size, time
    // and inode as the former one, so it could be found in its place. Links are not followed, so a
    // link to a matching file does not count.
    if (path == kept || !status || !status->regular()) continue;
    // The order of the three values must be the same as in `_fingerprint`, whose result is what
    // the record holds.
    const FileFingerprint found = {status->size, status->mtime_ns, static_cast<std::int64_t>(status->inode)};
    if (fingerprint_json(found) == fingerprint) return path;
  }
  return {};
}

QString AssistantModelManager::_license_path(const AssistantModelSpec& spec) const {
  return QDir(_license_dir).filePath(spec.id + QStringLiteral("-LICENSE.txt"));
}

// Follows links and reads no contents, which keeps it cheap for files of several gigabytes. A copy
// with the same bytes has another inode and so does not match the old record; a further hard link
// does match.
FileFingerprint AssistantModelManager::_fingerprint(const QString& path) {
  std::error_code error;
  const auto status = posix_file::stat(path, error);
  if (!status) throw std::system_error(error, QFile::encodeName(path).toStdString());
  return {status->size, status->mtime_ns, static_cast<std::int64_t>(status->inode)};
}

// Reads the whole file and is therefore slow for a model; it is meant for the moment a file is
// taken in, with fingerprints used afterwards. `cancelled` may be empty, and the check then runs
// to its end.
void AssistantModelManager::_verify_file(const QString& path, std::int64_t expected_size,
                                         const QString& expected_sha256, const std::function<bool()>& cancelled) {
  std::error_code error;
  const auto status = posix_file::stat(path, error);
  if (!status || !status->regular()) throw AssistantModelError("assistant_model_file_missing");
  const FileFingerprint before = _fingerprint(path);
  // The size is compared first, so a truncated file is refused without hashing it.
  if (before[0] != expected_size) throw AssistantModelError("assistant_model_size_mismatch");

  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::system_error(EIO, std::generic_category(), file.errorString().toStdString());
  digest::Sha256Stream sha;
  QByteArray block(HASH_BLOCK_BYTES, Qt::Uninitialized);
  for (;;) {
    if (cancelled && cancelled()) throw AssistantModelError("assistant_model_failed", QStringLiteral("cancelled"));
    const qint64 n = file.read(block.data(), block.size());
    if (n < 0) throw std::system_error(EIO, std::generic_category(), file.errorString().toStdString());
    if (n == 0) break;
    sha.update(block.constData(), static_cast<std::size_t>(n));
  }
  // The fingerprint is taken again because a file written to during the read could yield the right
  // hash from bytes no longer there. Both cases report the same code.
  if (sha.hex_digest() != text_utils::lower(expected_sha256) || _fingerprint(path) != before)
    throw AssistantModelError("assistant_model_checksum_mismatch");
}

// A missing file, a wrong size and a wrong hash all become one licence code; the original
// exception travels along as the cause.
void AssistantModelManager::_verify_license(const AssistantModelSpec& spec) {
  try {
    _verify_file(_license_path(spec), spec.license_size_bytes, spec.license_sha256);
  } catch (const std::exception& error) {
    throw AssistantModelError("assistant_model_license_failed", QString::fromUtf8(error.what()),
                              std::current_exception());
  }
}

// --- The registry file --------------------------------------------------------

AssistantModelRegistry AssistantModelManager::_load_registry() const {
  // Taken here although some callers already hold it, which the recursive mutex allows.
  std::lock_guard lock(_registry_lock);
  AssistantModelRegistry registry;
  // Never through a link, never waiting on a FIFO: what else lies at the
  // name is moved aside and the registry reads as empty.
  const std::optional<QByteArray> stored = posix_file::read_own(_registry_path, REGISTRY_MAX_BYTES).data;
  // An unreadable registry means that no model counts as installed. The next migration run still
  // finds a model lying at its own path, hashes it and registers it again, so the download is not
  // lost.
  if (!stored) return registry;
  const QByteArray& bytes = *stored;
  // A byte-order mark is not JSON; such a file reads as empty.
  if (bytes.startsWith("\xEF\xBB\xBF")) return registry;
  const std::optional<Json> parsed = json::try_parse(bytes.toStdString());
  if (!parsed || !parsed->is_object()) return registry;

  const Json installed = parsed->value("installed", Json());
  if (installed.is_array()) {
    for (const Json& element : installed) {
      if (!element.is_string()) continue;
      const QString id = QString::fromStdString(element.get<std::string>());
      // Ids the catalogue does not know are dropped here, so they also vanish from the file at the
      // next save.
      if (spec_for(id) != nullptr) registry.installed.append(id);
    }
  }
  const Json verified = parsed->value("verified", Json());
  if (verified.is_object()) {
    // Records that are not objects are left out, so later code can look up members in a record
    // without checking its type.
    for (const auto& [key, value] : verified.items())
      if (value.is_object()) registry.verified[key] = value;
  }
  const Json removed = parsed->value("removed", Json());
  if (removed.is_array()) registry.removed = removed;
  return registry;
}

// Rewrites the whole registry. `installed` replaces the stored list, while an omitted `verified`
// or `removed` keeps what is stored. A caller that changes a loaded registry must hold
// `_registry_lock` from the load to the save, or a change made in between is lost.
void AssistantModelManager::_save_registry(const std::set<QString>& installed, const std::optional<Json>& verified,
                                           const std::optional<std::set<QString>>& removed) {
  std::lock_guard lock(_registry_lock);
  std::optional<AssistantModelRegistry> fresh;
  // The file is read at most once, and not at all when both optional values are given.
  auto read_fresh = [&]() -> const AssistantModelRegistry& {
    if (!fresh) fresh = _load_registry();
    return *fresh;
  };
  const Json records = verified ? *verified : read_fresh().verified;
  std::set<QString> installed_ids;
  for (const QString& id : installed)
    if (spec_for(id) != nullptr) installed_ids.insert(id);
  const std::set<QString> removed_ids = removed ? *removed : text_elements(read_fresh().removed);

  Json document = Json::object();
  document["schema_version"] = REGISTRY_SCHEMA_VERSION;
  document["installed"] = Json::array();
  for (const QString& id : installed_ids) document["installed"].push_back(id);
  document["removed"] = Json::array();
  // Being installed outweighs having been removed: installed {a} with removed {a, b} stores only b
  // as removed. Installing a model thus clears its mark without further work.
  for (const QString& id : removed_ids)
    if (!installed_ids.contains(id)) document["removed"].push_back(id);
  document["verified"] = Json::object();
  // Records of ids that are not installed are dropped, so leaving an id out of `installed` is
  // enough to forget its verification.
  for (const QString& id : installed_ids) {
    const std::string key = id.toStdString();
    if (records.is_object() && records.contains(key)) document["verified"][key] = records[key];
  }
  QByteArray bytes = json_writer::dump_bytes(document, registry_format());
  bytes.append('\n');
  // The atomic write leaves either the old or the new registry on disk, not a torn one that would
  // read as empty.
  atomic_file::write_atomic(_registry_path, bytes, /*create_parent=*/true);
}

// Does no hashing: it trusts the caller to have verified the model and the licence, and both must
// already be in place, since a missing one makes `_fingerprint` throw before anything is saved.
void AssistantModelManager::_register_model(const AssistantModelSpec& spec) {
  std::lock_guard lock(_registry_lock);
  AssistantModelRegistry registry = _load_registry();
  // This copy keeps the old record, which is the only trace of where the earlier file lies once
  // the new record overwrites it.
  const AssistantModelRegistry before = registry;
  const QString path = _own_model_path(spec, before);
  Json record = Json::object();
  record["file"] = QDir(_models_dir).relativeFilePath(path);
  record["model"] = fingerprint_json(_fingerprint(path));
  record["sha256"] = spec.sha256;
  record["size_bytes"] = spec.size_bytes;
  record["license_sha256"] = spec.license_sha256;
  record["license_size_bytes"] = spec.license_size_bytes;
  record["license"] = fingerprint_json(_fingerprint(_license_path(spec)));
  registry.verified[spec.id.toStdString()] = record;
  std::set<QString> installed(registry.installed.begin(), registry.installed.end());
  installed.insert(spec.id);
  _save_registry(installed, registry.verified);
  // Comes after the save: if saving fails, the old record and the file it names are both still
  // there.
  _remove_former_model_file(before, spec.id, path);
}

// A model counts as installed when it is listed, its record agrees with the catalogue on hashes
// and sizes, and the fingerprints of model and licence still match. Nothing is written: a model
// that fails a check is left out of the result but stays in the registry.
std::set<QString> AssistantModelManager::installed_model_ids(bool verify_runtime) {
  (void)verify_runtime;  // the same answer either way
  const AssistantModelRegistry registry = _load_registry();
  std::set<QString> result;
  for (const QString& element : registry.installed) {
    const AssistantModelSpec* spec = spec_for(element);
    if (spec == nullptr) continue;
    const Json record = registry.verified.value(element.toStdString(), Json::object());
    auto member = [&](const char* key) { return record.value(key, Json()); };
    // When the catalogue gives a model a new hash or size, a file verified against the old values
    // no longer counts. A member missing from the record reads as null and so differs too.
    if (member("sha256") != Json(spec->sha256) || member("size_bytes") != Json(spec->size_bytes) ||
        member("license_sha256") != Json(spec->license_sha256) ||
        member("license_size_bytes") != Json(spec->license_size_bytes))
      continue;
    try {
      if (member("model") != fingerprint_json(_fingerprint(_model_path(*spec, registry)))) continue;
      if (member("license") != fingerprint_json(_fingerprint(_license_path(*spec)))) continue;
    } catch (const std::system_error&) {
      // A model or licence file that is gone makes the model not installed; it is not an error for
      // the caller.
      continue;
    }
    result.insert(element);
  }
  return result;
}

// An unknown id and a model that fails the installed check give the same error. The fingerprints
// are compared again on each call, so a file changed since the last use is noticed.
const AssistantModelSpec& AssistantModelManager::ensure_model_ready(const QString& model_id) {
  const AssistantModelSpec* spec = spec_for(model_id);
  if (spec == nullptr || !installed_model_ids().contains(spec->id))
    throw AssistantModelError("assistant_model_not_installed");
  return *spec;
}

// --- Statuses -----------------------------------------------------------------

QString AssistantModelManager::_selected_model_id() const {
  const QString stored = _settings != nullptr ? _settings->settings().qwen_model : QString();
  const AssistantModelSpec* spec = spec_for(stored);
  // A stored id that the catalogue does not hold falls back to the default id. A manager given
  // another catalogue may lack that default, so callers must still expect a lookup of the result
  // to fail.
  return spec != nullptr ? spec->id : QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
}

QString AssistantModelManager::selected_model_title() const {
  const AssistantModelSpec* spec = spec_for(_selected_model_id());
  return spec == nullptr ? _selected_model_id() : spec->title;
}

std::vector<AssistantModelStatus> AssistantModelManager::statuses() {
  // Worked out once for all rows, so the fingerprints are not compared again for each model just
  // to fill in its installed state.
  const std::set<QString> installed = installed_model_ids();
  const QString selected = _selected_model_id();
  std::vector<AssistantModelStatus> rows;
  for (const AssistantModelSpec& spec : _catalog) {
    AssistantModelStatus row;
    row.id = spec.id;
    row.title = spec.title;
    row.size_bytes = spec.size_bytes;
    row.size_gib = spec.size_gib();
    row.sha256 = spec.sha256;
    row.speed_rating = spec.speed_rating;
    row.quality_rating = spec.quality_rating;
    row.installed = installed.contains(spec.id);
    row.deletable = row.installed;
    // A model whose server failed to start is not shown as the one in use.
    const QString start_failure = row.installed ? _runtime->start_failure(_model_path(spec)) : QString();
    // The selected model is not active when it is missing or its server failed to start, so there
    // may be no active row at all.
    row.active = spec.id == selected && row.installed && start_failure.isEmpty();
    row.runtime_available = _runtime->is_available();
    row.migration_pending = !migration_done();
    row.error = migration_error(spec.id);
    // A migration error takes precedence; the start failure appears only when there is none.
    if (row.error.isEmpty()) row.error = start_failure;
    row.downloadable = spec.downloadable();
    rows.push_back(row);
  }
  return rows;
}

Json AssistantModelStatus::to_json() const {
  return Json{{"id", id},
              {"title", title},
              {"size_bytes", size_bytes},
              {"size_gib", size_gib},
              {"sha256", sha256},
              {"speed_rating", speed_rating},
              {"quality_rating", quality_rating},
              {"installed", installed},
              {"deletable", deletable},
              {"active", active},
              {"runtime_available", runtime_available},
              {"migration_pending", migration_pending},
              {"error", error},
              {"downloadable", downloadable}};
}

}  // namespace pv
