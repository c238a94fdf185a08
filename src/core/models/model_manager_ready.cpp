// ModelManager: expected manifests, the per-folder ready state and file
// verification by size and SHA-256.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <set>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/models/model_manager.h"
#include "core/models/model_manager_detail.h"

namespace pv {

using namespace model_manager;
using namespace model_manager::detail;
using json::member;

namespace {

// The record names a handful of files; anything larger is not ours.
constexpr std::int64_t READY_STATE_MAX_BYTES = 1024 * 1024;

// Trimming and lowercasing both sides lets digests be compared with plain equality, so "AB12 " and
// "ab12" count as the same hash.
QString digest_text(const Json& value) { return text_utils::lower(trimmed_text(value)); }

// Accepts both separators and cuts at whichever comes last: for "a/b\c.bin" the indexes are 1 and
// 3, so the result is "c.bin". With neither present both are -1 and the name is returned whole.
QString base_name(const QString& name) {
  const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  return cut < 0 ? name : name.mid(cut + 1);
}

std::int64_t schema_version_of(const Json& ready_state) {
  if (!ready_state.is_object()) return 0;
  const auto it = ready_state.find("schema_version");
  return it == ready_state.end() ? 0 : int_or(*it, 0);
}

Json ready_file_entry(const QString& name, const FileStatus& status, const QString& sha256) {
  return Json{{"name", name}, {"size", status.size}, {"mtime_ns", status.mtime_ns}, {"sha256", sha256}};
}

}  // namespace

// Malformed entries are dropped one by one instead of failing the whole list, so callers can rely
// on a non-empty name and digest and a positive size in what remains. When a name repeats, the
// first usable entry wins.
Json ModelManager::_embedded_file_entries() const {
  const Json files = member(_embedded_config(), "files");
  Json entries = Json::array();
  if (!files.is_array()) return entries;
  std::set<QString> seen;
  for (const Json& element : files) {
    if (!element.is_object()) continue;
    const QString name = trimmed_text(member(element, "name"));
    const QString sha = digest_text(member(element, "sha256"));
    const std::int64_t size = int_or(member(element, "size"), 0);
    if (name.isEmpty() || sha.isEmpty() || size <= 0) continue;
    if (!seen.insert(name).second) continue;
    entries.push_back(Json{{"name", name}, {"sha256", sha}, {"size", size}});
  }
  return entries;
}

// Builds the list of files one model needs: the embedded entries that belong to no catalogue
// model, followed by the model's own file. An empty object means no usable manifest could be
// built, and _check_ready answers mismatched for it.
Json ModelManager::_expected_manifest(const TranscriptionModelSpec& spec) const {
  const Json embedded = _embedded_file_entries();
  const QStringList catalogue_names = TRANSCRIPTION_MODEL_FILENAME_SET();

  Json required = Json::array();
  for (const Json& entry : embedded) {
    // Drops the weights of every catalogue model, this one included; its own entry is added back
    // below. The test ignores folders and, on the embedded side, letter case.
    if (!catalogue_names.contains(text_utils::lower(base_name(trimmed_text(entry["name"]))))) required.push_back(entry);
  }
  Json own;
  for (const Json& entry : embedded) {
    if (QString::fromStdString(entry["name"].get<std::string>()) == spec.filename) {
      own = entry;
      break;
    }
  }
  // An embedded entry with exactly this filename takes precedence; the size and digest in the spec
  // are only a fallback.
  if (own.is_null()) own = Json{{"name", spec.filename}, {"sha256", spec.sha256}, {"size", spec.size_bytes}};
  required.push_back(own);

  Json files = Json::array();
  std::set<QString> names;
  for (const Json& entry : required) {
    const QString name = trimmed_text(member(entry, "name"));
    if (name.isEmpty() || !names.insert(name).second) continue;
    const QString sha = digest_text(member(entry, "sha256"));
    const std::int64_t size = int_or(member(entry, "size"), 0);
    // Embedded entries were already filtered, so only the fallback built from the spec can fail
    // here. Leaving the file out instead would let a folder pass without it being checked.
    if (sha.isEmpty() || size <= 0) return Json::object();
    files.push_back(Json{{"name", name}, {"sha256", sha}, {"size", size}});
  }
  Json manifest{{"schema_version", EXPECTED_MANIFEST_SCHEMA_VERSION}, {"files", files}};
  // The digest is computed before it is inserted, so it covers schema_version and files but not
  // itself. Any member added above this line changes it.
  manifest["manifest_sha256"] = digest::sha256_hex(json_writer::dump_bytes(manifest, json_writer::canonical()));
  return manifest;
}

QString ModelManager::_ready_path(const QString& models_dir) {
  return join(models_dir, QString::fromLatin1(READY_FILENAME));
}

// Every failure yields an empty object, which later reads as "nothing recorded" and leads to
// hashing rather than to an error. Only a parse failure is traced; a read that gives no data
// returns silently.
Json ModelManager::_load_ready_state(const QString& models_dir) const {
  const QString path = _ready_path(models_dir);
  const posix_file::OwnRead stored = posix_file::read_own(path, READY_STATE_MAX_BYTES);
  if (!stored.data) return Json::object();
  Json parsed;
  try {
    parsed = json::parse(*stored.data);
  } catch (const std::exception& e) {
    diag_trace::trace_exception("model_manager", "ready_state.load_failed", "MODEL_READY_STATE_LOAD_FAILED", &e,
                                Json{{"path", path}});
    return Json::object();
  }
  return parsed.is_object() ? parsed : Json::object();
}

bool ModelManager::_write_ready_state(const QString& models_dir, const Json& expected_manifest,
                                      const Json& file_states) const {
  // This failure throws, since it sits outside the try block below, whereas a failed write is
  // traced and reported as false. Callers have to allow for both.
  if (!QDir().mkpath(models_dir))
    throw std::system_error(errno ? errno : EACCES, std::generic_category(),
                            "cannot create " + QFile::encodeName(models_dir).toStdString());
  const QString path = _ready_path(models_dir);
  const Json state{{"schema_version", READY_SCHEMA_VERSION},
                   {"manifest_sha256", digest_text(member(expected_manifest, "manifest_sha256"))},
                   {"files", file_states}};
  try {
    atomic_file::WriteOptions options;
    options.temp_prefix = QStringLiteral(".") + QString::fromLatin1(READY_FILENAME) + QStringLiteral(".");
    options.temp_suffix = QStringLiteral(".tmp");
    atomic_file::write_atomic(path, json_writer::dump_bytes(state, json_writer::compact()), options);
    return true;
  } catch (const std::exception& e) {
    diag_trace::trace_exception("model_manager", "ready_state.write_failed", "MODEL_READY_STATE_WRITE_FAILED", &e,
                                Json{{"path", path}});
    return false;
  }
}

Json ModelManager::_ready_entries_by_name(const Json& ready_state) {
  Json entries = Json::object();
  const Json files = member(ready_state, "files");
  if (!files.is_array()) return entries;
  for (const Json& element : files) {
    if (!element.is_object()) continue;
    const QString name = trimmed_text(member(element, "name"));
    if (name.isEmpty()) continue;
    // Assignment means the last entry wins for a repeated name, unlike the manifest builders,
    // where the first one does.
    entries[name.toStdString()] = element;
  }
  return entries;
}

// Decides without reading the file's contents: the size on disk must equal both the expected and
// the recorded size, the mtime must equal the recorded one, and the recorded digest must be the
// expected one.
bool ModelManager::_ready_entry_matches(const Json& expected_entry, const Json* ready_entry, const FileStatus& status) {
  if (ready_entry == nullptr || !ready_entry->is_object()) return false;
  if (status.size != int_or(member(expected_entry, "size"), 0)) return false;
  // The -1 default keeps an entry without a size from matching, even for an empty file of size 0.
  if (int_or(member(*ready_entry, "size"), -1) != status.size) return false;
  if (int_or(member(*ready_entry, "mtime_ns"), -1) != status.mtime_ns) return false;
  return digest_text(member(*ready_entry, "sha256")) == digest_text(member(expected_entry, "sha256"));
}

QString ModelManager::_hash_file(const QString& path) const {
  // The callback captures its own shared_ptr, so the quit flag outlives the hashing even if the
  // manager lets go of it.
  const std::shared_ptr<DownloadCancels> cancels = _cancels;
  return digest::sha256_file_hex(path, [cancels] { return cancels->quit.load(); });
}

// Not the negation of _ready_entry_matches. It is true only when the file is unchanged since it
// was hashed and that hash was a different one. With a recorded mtime of 100 and 200 on disk both
// functions return false, which means the file has to be hashed.
bool ModelManager::_ready_entry_differs(const Json& expected_entry, const Json* ready_entry, const FileStatus& status) {
  if (ready_entry == nullptr || !ready_entry->is_object()) return false;
  if (int_or(member(*ready_entry, "size"), -1) != status.size) return false;
  if (int_or(member(*ready_entry, "mtime_ns"), -1) != status.mtime_ns) return false;
  const QString recorded = digest_text(member(*ready_entry, "sha256"));
  return !recorded.isEmpty() && recorded != digest_text(member(expected_entry, "sha256"));
}

// May block while whole files are read. As hashing is allowed, unchecked cannot come back, so
// false always means mismatched.
bool ModelManager::_validate_or_prepare_ready(const QString& models_dir, const Json& expected_manifest) const {
  return _check_ready(models_dir, expected_manifest, ModelHashing::allowed) == ModelCheck::verified;
}

// Works from cheap to costly: stat every file, compare with the recorded hashes, and hash only
// what is still undecided.
ModelCheck ModelManager::_check_ready(const QString& models_dir, const Json& expected_manifest,
                                      ModelHashing hashing) const {
  if (expected_manifest.empty()) return ModelCheck::mismatched;
  const Json ready_state = _load_ready_state(models_dir);
  const Json entries = _ready_entries_by_name(ready_state);
  // Starting from a copy keeps the records of files outside this manifest, so checking one model
  // does not discard the hashes of another in the same folder.
  Json next_entries = entries;
  // An outdated schema version forces a rewrite even when every entry matches and nothing is
  // hashed.
  bool changed = schema_version_of(ready_state) != READY_SCHEMA_VERSION;

  struct Checked {
    const Json* entry;
    QString path;
    FileStatus status;
  };
  std::vector<Checked> checked;
  // Must stay alive and unmodified until the end, because checked holds pointers into it. Likewise
  // to_hash points into checked, which must not grow once that list is being filled.
  const Json files = member(expected_manifest, "files");
  if (!files.is_array()) return ModelCheck::mismatched;
  for (const Json& entry : files) {
    const QString path = join(models_dir, trimmed_text(member(entry, "name")));
    std::error_code error;
    const auto status = stat_path(path, error);
    if (!status) return ModelCheck::mismatched;
    if (status->size != int_or(member(entry, "size"), 0)) return ModelCheck::mismatched;
    checked.push_back(Checked{&entry, path, *status});
  }

  std::vector<const Checked*> to_hash;
  for (const Checked& file : checked) {
    const auto it = entries.find(trimmed_text(member(*file.entry, "name")).toStdString());
    const Json* ready_entry = it == entries.end() ? nullptr : &*it;
    if (_ready_entry_matches(*file.entry, ready_entry, file.status)) continue;
    if (_ready_entry_differs(*file.entry, ready_entry, file.status)) return ModelCheck::mismatched;
    to_hash.push_back(&file);
  }
  // Comes after the loop so that a known mismatch in any file is reported ahead of unchecked.
  if (!to_hash.empty() && hashing == ModelHashing::deferred) return ModelCheck::unchecked;

  ModelCheck verdict = ModelCheck::verified;
  for (const Checked* file : to_hash) {
    const std::string name = trimmed_text(member(*file->entry, "name")).toStdString();
    const QString actual = text_utils::lower(_hash_file(file->path));
    // The actual hash is stored even when it is wrong, so the next check can reject the unchanged
    // file through _ready_entry_differs without reading it again. The status dates from before the
    // hashing, so a later mtime makes the entry stale and the file is hashed anew.
    next_entries[name] = ready_file_entry(QString::fromStdString(name), file->status, actual);
    changed = true;
    if (actual != digest_text(member(*file->entry, "sha256"))) {
      verdict = ModelCheck::mismatched;
      break;
    }
  }

  // The verdict does not depend on the write succeeding; a lost record only means hashing again
  // next time.
  if (changed) _write_ready_state(models_dir, expected_manifest, entry_list(next_entries));
  return verdict;
}

// Records the expected digest without hashing anything; only existence and size are checked here.
// Call it only once the file's contents have been verified against expected_entry, since later
// checks will accept the record.
void ModelManager::_record_verified_file(const QString& models_dir, const Json& expected_entry) const {
  const QString name = trimmed_text(member(expected_entry, "name"));
  if (name.isEmpty()) return;
  std::error_code error;
  const auto status = stat_path(join(models_dir, name), error);
  if (!status) return;
  if (status->size != int_or(member(expected_entry, "size"), 0)) return;

  const Json ready_state = _load_ready_state(models_dir);
  Json entries = _ready_entries_by_name(ready_state);
  const auto it = entries.find(name.toStdString());
  if (_ready_entry_matches(expected_entry, it == entries.end() ? nullptr : &*it, *status) &&
      schema_version_of(ready_state) == READY_SCHEMA_VERSION)
    return;
  entries[name.toStdString()] = ready_file_entry(name, *status, digest_text(member(expected_entry, "sha256")));
  // One file does not stand for a whole manifest, so its digest is left blank. _check_ready
  // decides from the file entries and does not read this field.
  _write_ready_state(models_dir, Json{{"manifest_sha256", ""}}, entry_list(entries));
}

}  // namespace pv
