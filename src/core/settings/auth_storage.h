#pragma once
// The storage half of the settings store: file locations, time stamps and
// versions, the settings schema migration. The AuthManager methods of this
// half live in auth_storage*.cpp; the pure functions they use are here.
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::auth_storage {

// A time stamp: UTC, to the microsecond.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// --- Time and version -------------------------------------------------------

// Lenient reading of an ISO 8601 date or date-time ("Z" allowed, zone-less
// taken as UTC, a bare "2025-3-1" date accepted). Nothing for null, "", 0,
// false and unreadable text.
std::optional<UtcTime> parse_datetime(const Json& value);
std::optional<UtcTime> parse_datetime(const QString& text);
inline std::optional<UtcTime> parse_datetime(UtcTime value) { return value; }
// "2025-03-01T08:05:09+00:00", with ".ffffff" when the microseconds are not 0.
QString format_datetime(UtcTime value);
UtcTime to_utc_time(std::chrono::system_clock::time_point t);

// Integer reading: whole numbers, fractions cut toward zero, booleans, and
// text of an optional sign and decimal digits. Nothing for null, "" and
// anything else.
std::optional<std::int64_t> safe_int(const Json& value);
inline std::int64_t safe_int(const Json& value, std::int64_t fallback) { return safe_int(value).value_or(fallback); }

// Numeric parts of a version ("v1.2.3-beta" -> 1, 2, 3), trailing zeros dropped.
std::vector<std::uint64_t> parse_version_parts(const QString& text);
// lhs < rhs by numeric parts; false when either has no usable version.
bool is_version_lower(const QString& lhs, const QString& rhs);

// --- Storage locations ------------------------------------------------------

// "" for an empty or "prod" environment, else "." + the cleaned name.
QString env_suffix(const QString& app_env);
// Bare file name scoped by the environment ("config.json" -> "config.dev.json").
QString build_scoped_filename(const QString& filename, const QString& app_env);
// Stem and extension at the last dot that is not leading (extension keeps the dot).
std::pair<QString, QString> split_extension(const QString& name);
// Trimmed, normalised, blanks and repeats dropped, first occurrence first.
QStringList unique_normalized_paths(const QStringList& paths);
// Whether anything exists at path: "not found" is false, any other failure
// of the look-up throws pv::Error.
bool entry_exists(const QString& path);
// Creates the folder that will hold path; throws pv::Error when it cannot.
void ensure_parent_dir(const QString& path);

// --- Settings schema migration ---------------------------------------------

inline constexpr int CONFIG_SCHEMA_VERSION = 16;
// Bounds of the store's own files when read: a settings token and the
// protected state are a few kilobytes each.
inline constexpr std::int64_t SETTINGS_FILE_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr std::int64_t SECURE_STATE_MAX_BYTES = 1024 * 1024;
inline constexpr const char* PROMPT_HEADER = "Preferred transcription spellings:";

// White-space runs folded to single spaces, ends trimmed.
QString _normalize_prompt_text(const Json& value);
// Clean {"source", "target"} pairs ("from"/"to" accepted), first of each
// case-insensitive pair kept.
Json _normalize_prompt_pairs(const Json& raw_pairs);
// The header line and one "- source = target" line per pair; "" for none.
QString _compose_active_prompt_content(const Json& pairs);
// Brings a stored settings document to the current schema: the migrated
// document and whether it must be written back.
std::pair<Json, bool> _migrate_config(Json loaded_conf);

}  // namespace pv::auth_storage
