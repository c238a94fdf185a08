#pragma once
// Shared vocabulary of the glossaries: how glossary text is cleaned, the key
// under which two texts count as the same, entry lists, the limits, and the
// immutable snapshot of the glossary in force that recognition carries.
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A rule the caller broke; the message is a short code the UI translates
// ("name_exists") or a fixed sentence about a stored document.
PV_DECLARE_ERROR(GlossaryValueError);
// A stored value that cannot be read as the number it must be.
PV_DECLARE_ERROR(GlossaryConversionError);
// No glossary has the given id; attribute "glossary_id" holds the cleaned id.
PV_DECLARE_ERROR(GlossaryNotFoundError);
// The glossaries file could not be read, checked or set aside; attribute
// "errno" when the system gave one.
PV_DECLARE_ERROR(GlossaryStorageError);

// One preferred spelling: the heard text and the text written instead.
struct GlossaryEntry {
  QString source;
  QString target;

  bool operator==(const GlossaryEntry&) const = default;
  // {"source": ..., "target": ...}
  Json to_dict() const;
};

using GlossaryPair = std::pair<QString, QString>;
using GlossaryPairs = std::vector<GlossaryPair>;

// The glossary in force for recognition. Immutable and cheap to copy, so one
// snapshot is handed from the UI thread to recognition workers as it is.
class GlossarySnapshot {
 public:
  GlossarySnapshot(QString project_id, QString project_name, std::int64_t revision, GlossaryPairs entries,
                   QString prompt_text);

  // No glossary, revision 0, no entries, no prompt.
  static GlossarySnapshot empty();

  const QString& project_id() const { return _project_id; }
  const QString& project_name() const { return _project_name; }
  std::int64_t revision() const { return _revision; }
  const GlossaryPairs& entries() const { return *_entries; }
  const QString& prompt_text() const { return _prompt_text; }
  // The glossary's name, or "General" when the snapshot has none.
  QString profile_name() const;

  bool operator==(const GlossarySnapshot& other) const;

  // {"project_id", "project_name", "revision", "entries": [[heard, written],
  // ...], "prompt_text"}, as a record that travels in a signal payload;
  // from_dict reads it back (none for anything that is not such a record).
  Json to_dict() const;
  static std::optional<GlossarySnapshot> from_dict(const Json& record);

 private:
  QString _project_id;
  QString _project_name;
  std::int64_t _revision = 0;
  std::shared_ptr<const GlossaryPairs> _entries;
  QString _prompt_text;
};

namespace glossary {

inline constexpr int GLOSSARY_SCHEMA_VERSION = 1;
inline constexpr const char* GENERAL_GLOSSARY_ID = "general";
inline constexpr const char* GENERAL_GLOSSARY_NAME = "General";
inline constexpr int DEFAULT_PROMPT_CHARACTER_BUDGET = 1800;
inline constexpr int MAX_GLOSSARY_NAME_LENGTH = 18;
inline constexpr int MAX_ENTRY_TEXT_LENGTH = 80;
inline constexpr int MAX_GLOSSARIES = 100;
inline constexpr int MAX_ENTRIES_PER_GLOSSARY = 1000;

// NFC, whitespace runs collapsed to one space, trimmed. A missing, empty,
// false or zero value gives the empty text; other values their text form.
QString normalize_glossary_text(const Json& value);
QString normalize_glossary_text(const QString& value);

// Comparison key: normalized text, then NFKC, then full case folding.
QString normalize_glossary_key(const Json& value);
QString normalize_glossary_key(const QString& value);

// Cleans a raw list of entries (keys source/target or from/to): unusable
// items dropped, at most the first MAX_ENTRIES_PER_GLOSSARY items looked at,
// duplicates by key merged into the first place with the last texts.
std::vector<GlossaryEntry> normalize_glossary_entries(const Json& raw_entries);

// --- Loose stored values, read the way the stored documents expect ---

// Whitespace as str.isspace() sees it (the set glossary text collapses).
bool is_whitespace(char32_t cp);
// Length in code points, and the first n code points of a text.
qsizetype code_point_length(const QString& text);
QString first_code_points(const QString& text, qsizetype n);

// False for null, false, zero and empty texts, lists and objects.
bool truthy(const Json& value);
// Text form of any value: texts as they are, numbers as digits ("1.0" for
// floats), true/false as True/False, lists and objects as JSON.
QString text_form(const Json& value);
// Whole number of a value: falsy values give 0, true gives 1, a fraction is
// cut toward zero, a text must spell a whole number. Anything else throws
// GlossaryConversionError.
std::int64_t whole_number(const Json& value);

}  // namespace glossary
}  // namespace pv
