/*
 * Turns loosely typed stored values into clean glossary entries and carries the glossary in force
 * as an immutable snapshot. Raw lists enter through normalize_glossary_entries, which cleans each
 * item in normalize_entry and merges items whose comparison keys match. Entry texts and keys both
 * go through normalize_glossary_text, so spacing differences never separate two sources. Snapshots
 * take their pairs as given: neither the constructor nor from_dict cleans them.
 */
#include "core/glossary/glossary.h"

#include <QHash>
#include <cmath>
#include <limits>
#include <optional>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv {

Json GlossaryEntry::to_dict() const {
  Json out = Json::object();
  out["source"] = source;
  out["target"] = target;
  return out;
}

// The pairs move into a shared list that is const from then on, so copies share it without
// locking; the pointer is set even for an empty list, because entries() dereferences it.
GlossarySnapshot::GlossarySnapshot(QString project_id, QString project_name, std::int64_t revision,
                                   GlossaryPairs entries, QString prompt_text)
    : _project_id(std::move(project_id)),
      _project_name(std::move(project_name)),
      _revision(revision),
      _entries(std::make_shared<const GlossaryPairs>(std::move(entries))),
      _prompt_text(std::move(prompt_text)) {}

GlossarySnapshot GlossarySnapshot::empty() { return GlossarySnapshot({}, {}, 0, {}, {}); }

QString GlossarySnapshot::profile_name() const {
  return _project_name.isEmpty() ? QString::fromLatin1(glossary::GENERAL_GLOSSARY_NAME) : _project_name;
}

// Copies of one snapshot share a list, so the pointer test spares them the pair-by-pair
// comparison; separately built snapshots still match on content.
bool GlossarySnapshot::operator==(const GlossarySnapshot& other) const {
  return _project_id == other._project_id && _project_name == other._project_name && _revision == other._revision &&
         _prompt_text == other._prompt_text && (_entries == other._entries || *_entries == *other._entries);
}

Json GlossarySnapshot::to_dict() const {
  Json entries = Json::array();
  for (const auto& [heard, written] : *_entries) entries.push_back(Json::array({heard, written}));
  return {{"project_id", _project_id},
          {"project_name", _project_name},
          {"revision", _revision},
          {"entries", entries},
          {"prompt_text", _prompt_text}};
}

std::optional<GlossarySnapshot> GlossarySnapshot::from_dict(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json revision = json::member(record, "revision");
  const Json entries = json::member(record, "entries");
  if (!revision.is_number_integer() || !entries.is_array()) return std::nullopt;
  GlossaryPairs pairs;
  for (const Json& entry : entries) {
    // One malformed pair rejects the whole record instead of shortening the list. The size test
    // must come before entry[0] and entry[1], which are not range-checked.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) return std::nullopt;
    pairs.emplace_back(QString::fromStdString(entry[0].get<std::string>()),
                       QString::fromStdString(entry[1].get<std::string>()));
  }
  return GlossarySnapshot(json::string_or(record, "project_id"), json::string_or(record, "project_name"),
                          revision.get<std::int64_t>(), std::move(pairs), json::string_or(record, "prompt_text"));
}

namespace glossary {
namespace {

// The raw value of key, or of its alias when key holds nothing usable.
const Json& with_alias(const Json& object, const char* key, const char* alias) {
  const Json& value = json::member(object, key);
  return truthy(value) ? value : json::member(object, alias);
}

std::optional<GlossaryEntry> normalize_entry(const Json& raw_entry) {
  if (!raw_entry.is_object()) return std::nullopt;
  GlossaryEntry entry;
  // Only the source gets NFKC: a fullwidth ＡＢＣ becomes ABC as a source but keeps its form as a
  // target.
  entry.source = text_utils::nfkc(normalize_glossary_text(with_alias(raw_entry, "source", "from")));
  entry.target = normalize_glossary_text(with_alias(raw_entry, "target", "to"));
  if (entry.source.isEmpty() || entry.target.isEmpty()) return std::nullopt;
  // Counted in code points after cleaning: 80 pass, while 81 drop the entry, which is not cut to
  // fit.
  if (code_point_length(entry.source) > MAX_ENTRY_TEXT_LENGTH ||
      code_point_length(entry.target) > MAX_ENTRY_TEXT_LENGTH)
    return std::nullopt;
  return entry;
}

[[noreturn]] void conversion_failure(const Json& value) {
  Json attrs = Json::object();
  attrs["value"] = json_writer::dump(value);
  throw GlossaryConversionError("invalid_number", "Value is not a whole number: " + json_writer::dump(value), attrs);
}

}  // namespace

bool is_whitespace(char32_t cp) { return text_utils::is_trim_space(cp); }

qsizetype code_point_length(const QString& text) { return text_utils::code_point_count(text); }

QString first_code_points(const QString& text, qsizetype n) { return text_utils::left_code_points(text, n); }

bool truthy(const Json& value) { return !loose_value::tests_empty(value); }

QString text_form(const Json& value) { return loose_value::display_text(value); }

std::int64_t whole_number(const Json& value) {
  if (!truthy(value)) return 0;
  switch (value.type()) {
    case Json::value_t::boolean:
      return 1;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    // The JSON parser stores non-negative whole numbers as unsigned, so this is their usual case;
    // values above the signed range are clamped instead of wrapping to negatives.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(u > kMax ? kMax : u);
    }
    case Json::value_t::number_float: {
      // Truncation leaves NaN and infinity as they are, so the check after it catches both; 2.9
      // gives 2 and -2.9 gives -2.
      const double d = std::trunc(value.get<double>());
      if (!std::isfinite(d)) conversion_failure(value);
      // The bound is 2^63, the nearest double to the largest int64, which a double cannot hold
      // exactly; >= keeps 2^63 itself from the cast, where it would be undefined behaviour.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string:
      if (auto n = loose_value::int_text_reading(text_form(value))) return *n;
      conversion_failure(value);
    default:
      conversion_failure(value);
  }
}

QString normalize_glossary_text(const Json& value) {
  if (!truthy(value)) return {};
  return normalize_glossary_text(text_form(value));
}

QString normalize_glossary_text(const QString& value) {
  if (value.isEmpty()) return {};
  const QString text = text_utils::nfc(value);
  QString out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const QChar ch : text) {
    // Every whitespace character is in the BMP, so surrogates pass through.
    if (is_whitespace(ch.unicode())) {
      // A space is only noted here and written before the next visible character. Leading runs
      // find out empty and trailing runs are never written, so "  New   York " becomes "New York".
      pending_space = !out.isEmpty();
      continue;
    }
    if (pending_space) out += QLatin1Char(' ');
    pending_space = false;
    out += ch;
  }
  return out;
}

QString normalize_glossary_key(const Json& value) {
  return text_utils::casefold(text_utils::nfkc(normalize_glossary_text(value)));
}

QString normalize_glossary_key(const QString& value) {
  return text_utils::casefold(text_utils::nfkc(normalize_glossary_text(value)));
}

std::vector<GlossaryEntry> normalize_glossary_entries(const Json& raw_entries) {
  std::vector<GlossaryEntry> out;
  if (!raw_entries.is_array()) return out;
  QHash<QString, std::size_t> position_of_key;
  // The limit counts raw items, including those dropped below, so unusable items use up places
  // too.
  const std::size_t limit = std::min<std::size_t>(raw_entries.size(), MAX_ENTRIES_PER_GLOSSARY);
  for (std::size_t i = 0; i < limit; ++i) {
    auto entry = normalize_entry(raw_entries[i]);
    if (!entry) continue;
    const QString key = normalize_glossary_key(entry->source);
    const auto it = position_of_key.constFind(key);
    if (it != position_of_key.cend()) {
      // Overwriting in place keeps the recorded positions valid: Foo, Bar, foo leave the later foo
      // at index 0 and Bar at 1.
      out[*it] = std::move(*entry);
    } else {
      position_of_key.insert(key, out.size());
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace glossary
}  // namespace pv
