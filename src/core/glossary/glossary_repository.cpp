#include "core/glossary/glossary_repository.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/common/atomic_file.h"
#include "core/common/json_writer.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/config/runtime_settings.h"
#include "platform/file_system.h"

namespace pv {
namespace glossary {
namespace {

// The value of a stored time stamp, or now when it holds nothing.
QString stamp_or(const Json& value, const QString& now) { return truthy(value) ? text_form(value) : now; }

}  // namespace

QString utc_now(const Clock& clock) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
  const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds.time_since_epoch().count(), QTimeZone::utc());
  return t.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+00:00");
}

Json default_document(const Clock& clock) {
  const QString now = utc_now(clock);
  Json general = Json::object();
  general["id"] = GENERAL_GLOSSARY_ID;
  general["name"] = GENERAL_GLOSSARY_NAME;
  general["entries"] = Json::array();
  general["created_at"] = now;
  general["updated_at"] = now;
  Json doc = Json::object();
  doc["schema_version"] = GLOSSARY_SCHEMA_VERSION;
  doc["revision"] = 0;
  doc["active_project_id"] = "";
  doc["legacy_prompt_pairs_migrated"] = false;
  doc["glossaries"] = Json::array({general});
  return doc;
}

Json validate_document(const Json& raw, const Clock& clock) {
  if (!raw.is_object()) throw GlossaryValueError("invalid_document", "Glossary document must be an object.");
  const std::int64_t schema_version = whole_number(json::member(raw, "schema_version"));
  if (schema_version != GLOSSARY_SCHEMA_VERSION) {
    Json attrs = Json::object();
    attrs["schema_version"] = schema_version;
    throw GlossaryValueError("unsupported_schema_version", "Unsupported glossary schema version.", attrs);
  }
  const QString now = utc_now(clock);
  Json result = default_document(clock);
  result["revision"] = std::max<std::int64_t>(0, whole_number(json::member(raw, "revision")));
  result["legacy_prompt_pairs_migrated"] = truthy(json::member(raw, "legacy_prompt_pairs_migrated"));

  // A text or an object stands for a sequence of texts: no glossary in it.
  const Json& raw_glossaries = json::member(raw, "glossaries");
  static const Json no_items = Json::array();
  const Json* items = &no_items;
  if (raw_glossaries.is_array()) {
    items = &raw_glossaries;
  } else if (!raw_glossaries.is_string() && !raw_glossaries.is_object() && raw.contains("glossaries")) {
    throw GlossaryConversionError("invalid_glossaries", "Glossaries must be a list.");
  }

  Json kept = Json::array();
  QSet<QString> ids;
  QSet<QString> folded_names;
  const std::size_t limit = std::min<std::size_t>(items->size(), MAX_GLOSSARIES);
  for (std::size_t i = 0; i < limit; ++i) {
    const Json& item = (*items)[i];
    if (!item.is_object()) continue;
    const QString id = normalize_glossary_text(json::member(item, "id"));
    QString name = first_code_points(normalize_glossary_text(json::member(item, "name")), MAX_GLOSSARY_NAME_LENGTH);
    if (id.isEmpty() || name.isEmpty() || ids.contains(id)) continue;
    if (id == QLatin1String(GENERAL_GLOSSARY_ID)) name = QString::fromLatin1(GENERAL_GLOSSARY_NAME);
    const QString folded = text_utils::casefold(name);
    if (folded_names.contains(folded)) continue;
    ids.insert(id);
    folded_names.insert(folded);

    Json entries = Json::array();
    for (const auto& e : normalize_glossary_entries(json::member(item, "entries"))) entries.push_back(e.to_dict());
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["entries"] = std::move(entries);
    record["created_at"] = stamp_or(json::member(item, "created_at"), now);
    record["updated_at"] = stamp_or(json::member(item, "updated_at"), now);
    kept.push_back(std::move(record));
  }

  const QString general_id = QString::fromLatin1(GENERAL_GLOSSARY_ID);
  if (!ids.contains(general_id)) {
    Json fresh = default_document(clock)["glossaries"][0];
    kept.insert(kept.begin(), std::move(fresh));
  } else {
    Json ordered = Json::array();
    for (const Json& g : kept)
      if (g["id"] == GENERAL_GLOSSARY_ID) ordered.push_back(g);
    for (const Json& g : kept)
      if (g["id"] != GENERAL_GLOSSARY_ID) ordered.push_back(g);
    kept = std::move(ordered);
  }

  const QString active = normalize_glossary_text(json::member(raw, "active_project_id"));
  result["active_project_id"] = (active != general_id && ids.contains(active)) ? active : QString();
  result["glossaries"] = std::move(kept);
  return result;
}

QByteArray serialize_document(const Json& document) {
  json_writer::Options options;
  options.item_separator = ",";
  options.key_separator = ": ";
  options.ensure_ascii = false;
  options.indent = 2;
  QByteArray bytes = json_writer::dump_bytes(document, options);
  bytes += '\n';
  return bytes;
}

}  // namespace glossary

namespace {

[[noreturn]] void storage_failure(const std::string& code, const std::string& message, int err = 0) {
  Json attrs = Json::object();
  if (err != 0) attrs["errno"] = err;
  throw GlossaryStorageError(code, message, attrs);
}

// Whether a file is there; a check that fails for another reason than
// "not found" throws.
bool file_exists(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  const int err = errno;
  storage_failure("glossaries_check_failed",
                  "Could not check " + QFileInfo(path).fileName().toStdString() + ": " + std::strerror(err), err);
}

// The largest document the limits allow (every entry at its longest, each
// character an escaped surrogate pair) is about 110 MB.
constexpr std::int64_t MAX_DOCUMENT_BYTES = 128LL * 1024 * 1024;

// What is planted at the name instead of a file is set aside and reads as
// missing, so the next write puts a file of ours there again.
QByteArray read_bytes(const QString& path) {
  const posix_file::OwnRead stored = posix_file::read_own(path, MAX_DOCUMENT_BYTES);
  if (stored.data) return *stored.data;
  const int err = stored.missing || !stored.set_aside_to.isEmpty() ? ENOENT : stored.error;
  storage_failure("glossaries_unreadable",
                  "Could not read " + QFileInfo(path).fileName().toStdString() + ": " + std::strerror(err), err);
}

Json parse_document(const QByteArray& bytes, const Clock& clock) {
  // The parser would skip a byte-order mark; the file format has none.
  if (bytes.startsWith("\xEF\xBB\xBF"))
    throw GlossaryValueError("invalid_json", "Glossaries file starts with a byte-order mark.");
  return glossary::validate_document(json::parse(bytes), clock);
}

// The newer schema version a stored document claims, if it claims one.
std::optional<std::int64_t> newer_schema_version(const QByteArray& bytes) {
  const auto parsed = json::try_parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!parsed || !parsed->is_object() || bytes.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  try {
    const auto it = parsed->find("schema_version");
    if (it == parsed->end()) return std::nullopt;
    const std::int64_t version = glossary::whole_number(*it);
    if (version > glossary::GLOSSARY_SCHEMA_VERSION) return version;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Moves a file written by a newer version (or one that cannot be read) out
// of the way under a time-stamped name, so that nothing of ours ever
// overwrites it. Returns where it went.
QString set_aside(const QString& path, const Clock& clock, const QString& why = QStringLiteral("newer-")) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
  const QString stamp = QDateTime::fromSecsSinceEpoch(seconds.time_since_epoch().count(), QTimeZone::utc())
                            .toString(QStringLiteral("yyyyMMdd-HHmmss"));
  try {
    return file_system::set_aside(path, why + stamp);
  } catch (const std::system_error& e) {
    storage_failure("glossaries_set_aside_failed",
                    "Could not set aside " + QFileInfo(path).fileName().toStdString() + ": " + e.code().message(),
                    e.code().value());
  }
}

// The user's words: readable by the user only. A link the user keeps at
// either name (a dotfile manager's) is written through and stays a link.
atomic_file::WriteOptions write_options(bool create_parent) {
  atomic_file::WriteOptions options;
  options.create_parent = create_parent;
  options.mode = 0600;
  options.through_own_link = true;
  return options;
}

// Writes bytes to target atomically with the time stamps of source.
void copy_file_over(const QString& source, const QString& target, const QByteArray& bytes) {
  struct stat st {};
  const bool have_stat = ::stat(QFile::encodeName(source).constData(), &st) == 0;
  atomic_file::write_atomic(target, bytes, write_options(false));
  if (have_stat) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0);
  }
}

}  // namespace

GlossaryRepository::GlossaryRepository(const Options& options)
    : _clock(options.clock ? *options.clock : Clock::system()), _in_memory(options.in_memory) {
  if (!_in_memory) {
    const QString chosen = options.path.isEmpty() ? default_path(options.app_env) : options.path;
    _path = QFileInfo(chosen).absoluteFilePath();
    _backup_path = _path + QStringLiteral(".backup");
    for (const QString& target : {_path, _backup_path}) {
      atomic_file::remove_stale_temporaries(target, write_options(false));
      file_system::make_private_file(target);  // written 0644 by earlier versions
    }
  }
  _document = load_document();
}

QString GlossaryRepository::default_path(const QString& app_env) {
  const QString env = runtime_settings::_sanitize_env_name(Json(app_env), QStringLiteral("prod"));
  const QString name =
      env == QLatin1String("prod") ? QStringLiteral("glossaries.json") : QStringLiteral("glossaries.%1.json").arg(env);
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(name);
}

Json GlossaryRepository::read_path(const QString& path) { return parse_document(read_bytes(path), Clock::system()); }

namespace {

// One file of the glossaries: its document, or nullopt with damaged set when
// it was read whole but holds no document of any version of ours.
std::optional<Json> load_file(const QString& path, const Clock& clock, bool& damaged) {
  damaged = false;
  QByteArray bytes;
  try {
    bytes = read_bytes(path);
  } catch (const std::exception&) {
    return std::nullopt;  // missing, or a read that may work next time
  }
  try {
    return parse_document(bytes, clock);
  } catch (const std::exception&) {
    damaged = !newer_schema_version(bytes);
    return std::nullopt;
  }
}

}  // namespace

Json GlossaryRepository::load_document() {
  if (_in_memory || _path.isEmpty()) return glossary::default_document(_clock);
  bool primary_damaged = false, backup_damaged = false;
  std::optional<Json> loaded = load_file(_path, _clock, primary_damaged);
  if (!loaded && !_backup_path.isEmpty()) loaded = load_file(_backup_path, _clock, backup_damaged);
  // What cannot be read is kept aside, never written over, and told.
  const auto keep_aside = [this](const QString& path) {
    _set_aside_unreadable.push_back({path, set_aside(path, _clock, QStringLiteral("unreadable-"))});
  };
  if (loaded) {
    if (primary_damaged) keep_aside(_path);
    return *loaded;
  }
  const bool primary_there = file_exists(_path);
  const bool backup_there = !_backup_path.isEmpty() && file_exists(_backup_path);
  if (primary_there == primary_damaged && backup_there == backup_damaged && (primary_there || backup_there)) {
    if (primary_there) keep_aside(_path);
    if (backup_there) keep_aside(_backup_path);
    _started_empty = true;
    return glossary::default_document(_clock);
  }
  if (primary_there || backup_there)
    storage_failure("glossaries_unloadable", "Existing glossaries could not be loaded.");
  return glossary::default_document(_clock);
}

Json GlossaryRepository::document() const {
  std::lock_guard lock(_lock);
  return _document;
}

Json GlossaryRepository::replace(const Json& document) {
  std::lock_guard lock(_lock);
  Json validated = glossary::validate_document(document, _clock);
  validated["revision"] = glossary::whole_number(_document["revision"]) + 1;
  write_document(validated);
  _document = std::move(validated);
  return this->document();
}

void GlossaryRepository::write_document(const Json& document) const {
  if (_in_memory || _path.isEmpty()) return;
  const QByteArray bytes = glossary::serialize_document(document);
  // What took the place of the file or its backup during the run (a FIFO a
  // read would wait on, a folder no file can replace) is moved aside and
  // told, and this write makes the file again; the user's own link stays.
  for (const QString& target : {_path, _backup_path}) own_names::free_file_name(target, /*keep_own_link=*/true);

  // Keep the version being replaced as the backup when it is a good one; set
  // it aside instead when a newer version of the program wrote it.
  std::optional<QByteArray> current;
  try {
    if (file_exists(_path)) current = read_bytes(_path);
  } catch (const std::exception&) {
  }
  if (current && newer_schema_version(*current)) {
    set_aside(_path, _clock);  // a failure here stops the write
  } else if (current) {
    try {
      parse_document(*current, _clock);
      if (file_exists(_backup_path) && newer_schema_version(read_bytes(_backup_path))) set_aside(_backup_path, _clock);
      copy_file_over(_path, _backup_path, *current);
    } catch (const std::exception&) {
      // The backup keeps what it held.
    }
  }

  atomic_file::write_atomic(_path, bytes, write_options(/*create_parent=*/true));

  try {
    if (!file_exists(_backup_path)) copy_file_over(_path, _backup_path, bytes);
  } catch (const std::exception&) {
    // A missing backup is made again by the next write.
  }
}

}  // namespace pv
