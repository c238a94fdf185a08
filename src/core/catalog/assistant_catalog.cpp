/*
 * Holds the list of assistant models and lets JSON records fill in their file and licence details.
 * rows_with_user_record() puts the user's accepted entries behind those of the build, and
 * rows_with_record() applies them in that order to a fixed table. ASSISTANT_MODELS() keeps the
 * result for the life of the process, and lookups point into it. What the last read accepted or
 * refused stays in the mutex-guarded hooks. user_record_entry() and write_user_record_entry() go
 * the other way and turn local files into an entry of the user's record.
 */
#include "core/catalog/assistant_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/catalog/embedded_assistant_models_data.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"

namespace pv {

double AssistantModelSpec::size_gib() const { return static_cast<double>(size_bytes) / 1073741824.0; }

// Both the model and its licence need an https address with something after the 8 characters of
// the scheme, and a digest of 64 hex digits. A row whose record gave no address or digest stays in
// the list but counts as not downloadable.
bool AssistantModelSpec::downloadable() const {
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
  const auto https = [](const QString& url) { return url.startsWith(QLatin1String("https://")) && url.size() > 8; };
  return https(download_url) && https(license_url) && hex64.match(sha256).hasMatch() &&
         hex64.match(license_sha256).hasMatch();
}

QString AssistantModelSpec::ollama_name() const {
  return QStringLiteral("parlovance-") + id + QStringLiteral(":latest");
}

}  // namespace pv

namespace pv::assistant_catalog {
namespace {

// The largest user record read: a few entries take a few hundred bytes.
constexpr std::int64_t MAX_USER_RECORD_BYTES = 1024 * 1024;

// The digests of the published files come from the build's record; empty
// where it names no file.
AssistantModelSpec row(const char* id, const char* title, std::int64_t size, int speed, int quality, const char* folder,
                       std::int64_t license_size) {
  const QString base = QString::fromLatin1(ASSISTANT_MODEL_BASE_URL);
  const QString filename = QString::fromLatin1(id) + QStringLiteral(".gguf");
  const QString path = QStringLiteral("/") + QString::fromLatin1(folder) + QStringLiteral("/");
  // Both digests are empty, so downloadable() is false until a record supplies them.
  return AssistantModelSpec{
      .id = QString::fromLatin1(id),
      .title = QString::fromLatin1(title),
      .filename = filename,
      .size_bytes = size,
      .sha256 = QString(),
      .speed_rating = speed,
      .quality_rating = quality,
      .download_url = base + path + filename,
      .license_url = base + path + QStringLiteral("LICENSE.txt"),
      .license_size_bytes = license_size,
      .license_sha256 = QString(),
  };
}

// The pointers lead into the static vector behind ASSISTANT_MODELS(), which is never changed after
// it is built, so they stay valid.
const std::map<QString, const AssistantModelSpec*>& models_by_id() {
  static const std::map<QString, const AssistantModelSpec*> map = [] {
    std::map<QString, const AssistantModelSpec*> m;
    for (const AssistantModelSpec& spec : ASSISTANT_MODELS()) m.emplace(spec.id, &spec);
    return m;
  }();
  return map;
}

}  // namespace

// Entries are applied in order and a later one for the same id wins. A matching entry replaces all
// seven file and licence fields at once: a missing member becomes "" or 0 and does not leave the
// table's value standing. Title and ratings always come from the table, and entries with other ids
// have no effect.
std::vector<AssistantModelSpec> rows_with_record(const Json& record) {
  std::vector<AssistantModelSpec> rows = {
      row("qwen3.5-4b-q4_k_m", "Qwen 3.5 4B", 3389971840LL, 65, 85, "qwen3.5-4b", 11355),
      row("qwen3.5-2b-q4_k_m", "Qwen 3.5 2B", 1945311744LL, 85, 65, "qwen3.5-2b", 11354),
      row("qwen3.5-0.8b-q8_0", "Qwen 3.5 0.8B", 1036034688LL, 95, 35, "qwen3.5-0.8b", 11354),
      row("qwen3.5-9b-q4_k_m", "Qwen 3.5 9B", 6594462816LL, 45, 92, "qwen3.5-9b", 11355),
  };
  const Json models = record.is_object() ? record.value("models", Json::array()) : Json::array();
  if (!models.is_array()) return rows;
  auto text = [](const Json& object, const char* key) {
    const Json value = object.is_object() ? object.value(key, Json()) : Json();
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
  };
  auto size = [](const Json& object) {
    const Json value = object.is_object() ? object.value("size", Json()) : Json();
    return value.is_number_integer() ? value.get<std::int64_t>() : std::int64_t{0};
  };
  for (const Json& entry : models) {
    const QString id = text(entry, "id");
    for (AssistantModelSpec& spec : rows) {
      if (spec.id != id) continue;
      // entry is an object here: text() gives "" for anything else, and no row has an empty id.
      const Json file = entry.value("file", Json());
      const Json license = entry.value("license", Json());
      spec.filename = text(file, "name");
      spec.download_url = text(file, "url");
      spec.size_bytes = size(file);
      spec.sha256 = text(file, "sha256");
      spec.license_url = text(license, "url");
      spec.license_size_bytes = size(license);
      spec.license_sha256 = text(license, "sha256");
    }
  }
  return rows;
}

// Built once, at the first call; C++ makes other threads wait for that. A record written later
// does not show in this list until the process starts again.
const std::vector<AssistantModelSpec>& ASSISTANT_MODELS() {
  static const std::vector<AssistantModelSpec> rows = rows_with_user_record();
  return rows;
}

namespace {

struct UserRecordHooks {
  std::mutex lock;
  std::function<QString()> folder;
  std::function<void(const char*, const Json&)> trace;
  // What the last read of a user record refused: the record as a whole
  // ("" when it was used), and entries by id.
  QString record_refusal;
  std::map<QString, QString> entry_refusals;
  // The ids the record's accepted entries gave.
  std::set<QString> user_ids;
};

UserRecordHooks& user_record_hooks() {
  static UserRecordHooks hooks;
  return hooks;
}

// The callback runs outside the lock, because it may itself call something here that takes the
// same non-recursive mutex, such as user_record_refusal().
void trace_refusal(const char* event, const Json& payload) {
  std::function<void(const char*, const Json&)> trace;
  {
    std::lock_guard<std::mutex> guard(user_record_hooks().lock);
    trace = user_record_hooks().trace;
  }
  if (trace) trace(event, payload);
}

}  // namespace

void set_user_record_folder(std::function<QString()> folder) {
  std::lock_guard<std::mutex> guard(user_record_hooks().lock);
  user_record_hooks().folder = std::move(folder);
}

void set_user_record_trace(std::function<void(const char* event, const Json& payload)> trace) {
  std::lock_guard<std::mutex> guard(user_record_hooks().lock);
  user_record_hooks().trace = std::move(trace);
}

QString user_record_path() {
  std::function<QString()> folder;
  {
    std::lock_guard<std::mutex> guard(user_record_hooks().lock);
    folder = user_record_hooks().folder;
  }
  const QString dir = folder ? folder() : QString();
  return dir.isEmpty() ? QString() : QDir(dir).filePath(QStringLiteral("assistant-models.json"));
}

Json accepted_user_record(const Json& record) { return accepted_user_record(record, nullptr); }

// Returns a record with just the entries that pass; input without a models list gives an empty
// one. refusals may be null.
Json accepted_user_record(const Json& record, std::map<QString, QString>* refusals) {
  // The first character must be a letter or digit and a slash is not allowed anywhere, so the name
  // stays a plain file name: "a-1.gguf" passes, "../a.gguf" and "b/a.gguf" do not.
  static const QRegularExpression file_name(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._+-]*\\.gguf$"));
  static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
  // Used for the file and the licence alike. The type tests come before each get(), which would
  // throw on another type. An absent url is accepted, since user_record_entry() writes none; one
  // that is given has to be https.
  const auto part_ok = [](const Json& part) {
    if (!part.is_object()) return false;
    const Json size = part.value("size", Json());
    const Json sha = part.value("sha256", Json());
    const Json url = part.value("url", Json());
    if (!size.is_number_integer() || size.get<std::int64_t>() <= 0 || size.get<std::int64_t>() > MAX_RECORD_FILE_BYTES ||
        !sha.is_string())
      return false;
    if (!digest.match(QString::fromStdString(sha.get<std::string>())).hasMatch()) return false;
    return url.is_null() ||
           (url.is_string() && QString::fromStdString(url.get<std::string>()).startsWith(QLatin1String("https://")));
  };
  Json accepted = Json::array();
  const Json models = record.is_object() ? record.value("models", Json()) : Json();
  if (!models.is_array()) {
    trace_refusal("user_record_refused", Json{{"reason", "no_models_list"}});
    return Json{{"models", accepted}};
  }
  // The ids of the rows themselves: the catalogue is being built from this.
  std::set<std::string> catalogue_ids;
  // ASSISTANT_MODELS() cannot be used here: its static may still be in the middle of its
  // initialisation, and C++ leaves entering that again undefined. An empty record gives the bare
  // table.
  for (const AssistantModelSpec& spec : rows_with_record(Json::object())) catalogue_ids.insert(spec.id.toStdString());
  std::set<std::string> seen;
  for (const Json& entry : models) {
    const Json id = entry.is_object() ? entry.value("id", Json()) : Json();
    const Json file = entry.is_object() ? entry.value("file", Json()) : Json();
    const Json name = file.is_object() ? file.value("name", Json()) : Json();
    // The order of the tests does more than pick the reason: an entry that is not an object has a
    // null id and stops at the first one, so entry.value() for the licence is reached with objects
    // only.
    QString reason;
    if (!id.is_string() || !catalogue_ids.contains(id.get<std::string>()))
      reason = QStringLiteral("unknown_id");
    else if (seen.contains(id.get<std::string>()))
      reason = QStringLiteral("duplicate_id");
    else if (!name.is_string() || !file_name.match(QString::fromStdString(name.get<std::string>())).hasMatch())
      reason = QStringLiteral("file_name_invalid");
    else if (!part_ok(file))
      reason = QStringLiteral("file_invalid");
    else if (!part_ok(entry.value("license", Json())))
      reason = QStringLiteral("license_invalid");
    if (!reason.isEmpty()) {
      trace_refusal("user_record_entry_refused", Json{{"id", id.is_string() ? id : Json("")}, {"reason", reason}});
      if (refusals && id.is_string()) refusals->emplace(QString::fromStdString(id.get<std::string>()), reason);
      continue;
    }
    // Noted on acceptance only, so a good entry may still follow a refused one with the same id.
    seen.insert(id.get<std::string>());
    accepted.push_back(entry);
  }
  return Json{{"models", accepted}};
}

// Each call reads the user's record again and replaces the stored refusals and ids. A record that
// is refused leaves the build's entries in force.
std::vector<AssistantModelSpec> rows_with_user_record(const QString& path) {
  // The build checked its record when it was configured.
  Json record = json::try_parse(PV_EMBEDDED_ASSISTANT_MODELS_JSON).value_or(Json::object());
  // Read at the first use of the catalogue: a FIFO planted there is never waited on.
  const std::optional<QByteArray> stored =
      path.isEmpty() ? std::nullopt : posix_file::read_regular(path, MAX_USER_RECORD_BYTES);
  QString refused;
  std::map<QString, QString> entries;
  std::set<QString> user_ids;
  if (stored) {
    const std::optional<Json> own = json::try_parse(stored->toStdString());
    if (!own)
      refused = QStringLiteral("record_not_json");
    else if (!own->is_object() || !own->value("models", Json()).is_array())
      refused = QStringLiteral("record_without_models");
    // Also run on a refused record: that has no models list, so nothing is accepted, but the
    // refusal is traced.
    const Json accepted = accepted_user_record(own.value_or(Json()), &entries);
    if (!record.is_object() || !record.value("models", Json()).is_array()) record = Json{{"models", Json::array()}};
    // Applied after the build's entries, so the user's win for their ids.
    for (const Json& entry : accepted["models"]) {
      record["models"].push_back(entry);
      if (const auto id = entry.value("id", Json()); id.is_string()) user_ids.insert(QString::fromStdString(id.get<std::string>()));
    }
  } else if (!path.isEmpty() && posix_file::lexists(path)) {
    // lexists() sets this apart from a record that was never made, for which refused stays empty.
    refused = QStringLiteral("record_unreadable");  // a link, a FIFO, a folder, too large
    trace_refusal("user_record_refused", Json{{"reason", "unreadable"}});
  }
  {
    // All three are replaced under one lock, so a reader never sees the results of two different
    // reads mixed.
    std::lock_guard<std::mutex> guard(user_record_hooks().lock);
    user_record_hooks().record_refusal = refused;
    user_record_hooks().entry_refusals = std::move(entries);
    user_record_hooks().user_ids = std::move(user_ids);
  }
  return rows_with_record(record);
}

bool from_user_record(const QString& id) {
  std::lock_guard<std::mutex> guard(user_record_hooks().lock);
  return user_record_hooks().user_ids.contains(id);
}

QString user_record_refusal(const QString& id) {
  std::lock_guard<std::mutex> guard(user_record_hooks().lock);
  const UserRecordHooks& hooks = user_record_hooks();
  if (!hooks.record_refusal.isEmpty()) return hooks.record_refusal;
  const auto found = hooks.entry_refusals.find(id);
  return found == hooks.entry_refusals.end() ? QString() : found->second;
}

bool is_gguf_file(const QString& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The kind is then checked on
  // the open descriptor, not on the path, so the four bytes come from the very file that was
  // checked.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  char magic[4] = {};
  const bool gguf = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, magic, 4, 0) == 4 &&
                    std::memcmp(magic, "GGUF", 4) == 0;
  ::close(fd);
  return gguf;
}

// The entry carries no url, so a row filled from it is not downloadable().
Json user_record_entry(const QString& id, const QString& model_file, const QString& license_file) {
  // Each step named as what failed: the model file, its kind, its licence.
  const auto regular = [](const QString& path) {
    std::error_code error;
    const std::optional<posix_file::Status> status = posix_file::stat(path, error);
    return status && status->regular() ? status : std::nullopt;
  };
  const std::optional<posix_file::Status> model = regular(model_file);
  if (!model) throw Error("assistant_model_file_missing", "the model file is not there");
  if (!is_gguf_file(model_file)) throw Error("assistant_model_file_not_gguf", "the model file is not a GGUF file");
  // Tested before hashing, which has to read the whole file; accepted_user_record() would refuse
  // such a size anyway.
  if (model->size > MAX_RECORD_FILE_BYTES)
    throw Error("assistant_model_file_too_large", "the model file is larger than any model");
  const std::optional<posix_file::Status> license = regular(license_file);
  if (!license) throw Error("assistant_model_license_missing", "the licence file is not there");
  const auto hex = [](const QString& path, const char* code) {
    try {
      return digest::sha256_file_hex(QFileInfo(path).absoluteFilePath());
    } catch (const std::exception& e) {
      throw Error(code, e.what());
    }
  };
  return Json{{"id", id},
              {"file",
               {{"name", QFileInfo(model_file).fileName()},
                {"size", model->size},
                {"sha256", hex(model_file, "assistant_model_file_unreadable")}}},
              {"license", {{"size", license->size}, {"sha256", hex(license_file, "assistant_model_license_unreadable")}}}};
}

QString write_user_record_entry(const QString& path, const Json& entry) {
  Json record = Json{{"models", Json::array()}};
  std::error_code error;
  // Links are not followed, so a symbolic link shows up as one and is turned away as not regular.
  const std::optional<posix_file::Status> there = posix_file::stat(path, error, /*follow_links=*/false);
  if (there) {
    // A record of the user's is never written through, nor replaced by one
    // that would lose what it holds.
    if (!there->regular()) return QStringLiteral("assistant_model_record_not_a_file");
    const std::optional<QByteArray> stored = posix_file::read_regular(path, MAX_USER_RECORD_BYTES);
    if (!stored) return QStringLiteral("assistant_model_record_unreadable");
    const std::optional<Json> read = json::try_parse(stored->toStdString());
    if (!read || !read->is_object() || !read->value("models", Json()).is_array())
      return QStringLiteral("assistant_model_record_unreadable");
    record = *read;
  } else if (posix_file::lexists(path)) {
    // Something is there but cannot be examined; taking it for absent would let the write replace
    // it.
    return QStringLiteral("assistant_model_record_unreadable");
  }
  Json models = Json::array();
  // The old entry has to go, because accepted_user_record() takes the first good one for an id and
  // refuses the next as a duplicate. Writing b to a, b, c gives a, c, b; elements that are not
  // objects are kept.
  for (const Json& kept : record["models"])
    if (!kept.is_object() || kept.value("id", Json()) != entry.value("id", Json())) models.push_back(kept);
  models.push_back(entry);
  record["models"] = models;
  try {
    atomic_file::write_atomic(path, QByteArray::fromStdString(record.dump(2)) + '\n', /*create_parent=*/true);
  } catch (const std::exception&) {
    return QStringLiteral("assistant_model_record_unwritable");
  }
  return {};
}

// The id is trimmed and lower-cased first, so " Qwen3.5-4B-Q4_K_M " finds its row. The result
// belongs to the catalogue, must not be freed and is null for an unknown id.
const AssistantModelSpec* get_assistant_model_spec(const Json& model_id) {
  const QString key = text_utils::lower(text_utils::trimmed(loose_value::text_form(model_id)));
  const auto& map = models_by_id();
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

QString normalize_assistant_model_id(const Json& model_id) {
  const AssistantModelSpec* spec = get_assistant_model_spec(model_id);
  return spec != nullptr ? spec->id : QString::fromLatin1(DEFAULT_ASSISTANT_MODEL_ID);
}

}  // namespace pv::assistant_catalog
