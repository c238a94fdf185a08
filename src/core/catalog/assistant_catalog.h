#pragma once
// The built-in local language models the assistant can download and run,
// with the default model and the lookups that turn a stored id into a row.
// Read-only after load; any thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/common/json.h"

namespace pv {

struct AssistantModelSpec {
  QString id;
  QString title;
  QString filename;
  std::int64_t size_bytes = 0;
  QString sha256;
  int speed_rating = 0;
  int quality_rating = 0;
  QString download_url;
  QString license_url;
  std::int64_t license_size_bytes = 0;
  QString license_sha256;

  // size_bytes / 2^30, unrounded.
  double size_gib() const;
  // Name of the model in the older local model store it may be migrated from.
  QString ollama_name() const;
  // The record gives the file and its licence an https address and a
  // SHA-256 each: only then can the file be fetched and checked.
  bool downloadable() const;
  bool operator==(const AssistantModelSpec&) const = default;
};

}  // namespace pv

namespace pv::assistant_catalog {

inline constexpr const char* DEFAULT_ASSISTANT_MODEL_ID = "qwen3.5-2b-q4_k_m";
// Download folder of the assistant models on the product's download host.
inline constexpr const char* ASSISTANT_MODEL_BASE_URL = "https://downloads.parlovance.app/models/Qwen";

// Catalogue order: 4B, 2B, 0.8B, 9B. The rows the build's assistant model
// record, or the user's own read at the first call, names carry its file
// names, addresses, sizes and digests.
const std::vector<AssistantModelSpec>& ASSISTANT_MODELS();

// The catalogue's rows with an assistant model record applied:
//   {"models": [{"id", "file": {"name", "url", "size", "sha256"},
//                "license": {"url", "size", "sha256"}}]}
// A row the record does not name keeps the download host's address and no
// digests, so nothing can be installed as that model.
std::vector<AssistantModelSpec> rows_with_record(const Json& record);

// The user's own record: <per-user configuration folder>/assistant-models.json,
// in the build's form, for a file the user trusts. Its "url" members may be
// left out (the file is provisioned from disk, not downloaded).
QString user_record_path();
// The catalogue sits below the configuration and the trace: they name the
// user's folder and take the record's refusals, once, before the first read
// (without a folder, only the build's record is used). Any thread.
void set_user_record_folder(std::function<QString()> folder);
void set_user_record_trace(std::function<void(const char* event, const Json& payload)> trace);
// The entries of a user's record the program accepts: a catalogue id, the
// plain name of a .gguf file, sizes above 0 and at most 100 GB, lower-case SHA-256 digests and
// https addresses where given. An entry that fails is dropped and traced.
Json accepted_user_record(const Json& record);
// The same, with the refused entries' reasons put in refusals by id.
Json accepted_user_record(const Json& record, std::map<QString, QString>* refusals);
// Why the last read of a user record did not use it for id: "" when it did
// or none was there; "record_unreadable", "record_not_json" or
// "record_without_models" for the whole record; else the entry's reason
// ("file_name_invalid", "file_invalid", "license_invalid", "duplicate_id").
QString user_record_refusal(const QString& id);
// Whether the last read of the user's record gave the row of id.
bool from_user_record(const QString& id);
// The build's record, then the user's (read now) over it, id by id.
std::vector<AssistantModelSpec> rows_with_user_record(const QString& path = user_record_path());
// The largest model file a record may name, as the build's record check
// takes it (100 GB).
inline constexpr std::int64_t MAX_RECORD_FILE_BYTES = 100000000000LL;
// Whether path is a regular file that starts with the GGUF magic.
bool is_gguf_file(const QString& path);
// The entry for a GGUF file and its licence text under a catalogue id, with
// their sizes and digests. Throws pv::Error naming the step that failed:
// "assistant_model_file_missing", "assistant_model_file_not_gguf",
// "assistant_model_file_too_large", "assistant_model_license_missing",
// "assistant_model_file_unreadable", "assistant_model_license_unreadable".
Json user_record_entry(const QString& id, const QString& model_file, const QString& license_file);
// The record at path with the entry put in (replacing one of its id), written
// whole or not at all, never through a link. "" when written; else why not:
// "assistant_model_record_not_a_file" (a link, a folder, a FIFO),
// "assistant_model_record_unreadable" (a record it cannot parse, left as it
// is), "assistant_model_record_unwritable".
QString write_user_record_entry(const QString& path, const Json& entry);

// The catalogue's own row for the id (text form, trimmed, lower-cased), or
// nullptr.
const AssistantModelSpec* get_assistant_model_spec(const Json& model_id);
// The row's id, or DEFAULT_ASSISTANT_MODEL_ID when there is none.
QString normalize_assistant_model_id(const Json& model_id);

}  // namespace pv::assistant_catalog
