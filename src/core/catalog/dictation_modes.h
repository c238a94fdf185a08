#pragma once
// Dictation modes: named rewrite instructions applied to a dictation by a
// language model, chosen per focused application. The built-in modes (mail,
// message, code) follow the interface language while the user has not edited
// them; their translated texts come from the interface text tables.
// Functions keep no state except the read-once language cache; any thread.
#include <QString>
#include <optional>
#include <set>
#include <utility>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {
// A rewrite request that breaks a rule; the message is the whole code
// ("dictation_mode_prompt_empty", ...), which the interface translates.
PV_DECLARE_ERROR(DictationModeError);
}  // namespace pv

namespace pv::dictation_modes {

inline constexpr int MAX_DICTATION_MODE_NAME_CHARS = 48;
inline constexpr int MAX_DICTATION_MODE_PROMPT_CHARS = 2000;
inline constexpr int MAX_DICTATION_MODE_INPUT_CHARS = 6000;
inline constexpr int MAX_DICTATION_MODE_INPUT_BYTES = 18000;
inline constexpr int MAX_DICTATION_MODE_OUTPUT_CHARS = 12000;

// Opens every English built-in prompt.
extern const char* const _SOURCE_LANGUAGE_RULE;

// The three English built-in records {"id", "name", "prompt"}; copy, never
// change.
const Json& BUILTIN_DICTATION_MODES();

// New copies of the built-in records in a language (trimmed, lower-cased;
// anything but en, fr, de, es, it gives en).
Json builtin_dictation_modes(const Json& language = "en");
// normalize_dictation_modes, then every built-in name or prompt that still
// equals its text in one of the five languages is put in `language`.
Json localize_builtin_dictation_modes(const Json& modes, const Json& language);

// Cleaned records in input order: non-records, records without a name or
// prompt and repeated ids dropped; invalid ids replaced by a stable id.
Json normalize_dictation_modes(const Json& raw_modes);
// The id (trimmed, lower-cased) when a mode not linked to applications has
// it; otherwise "".
QString normalize_active_dictation_mode_id(const Json& modes, const Json& mode_id);
// A copy of the active mode, or nothing.
std::optional<Json> active_dictation_mode(const Json& modes, const Json& mode_id);
// The one mode linked to the focused application, else the active mode.
std::optional<Json> resolve_dictation_mode(const Json& modes, const Json& fallback_id,
                                           const std::set<QString>& focused_keys);
// (clean prompt, clean input) or a DictationModeError with the first broken
// rule's code.
std::pair<QString, QString> validate_dictation_mode_input(const Json& prompt, const Json& input_text,
                                                          qsizetype max_input_chars = MAX_DICTATION_MODE_INPUT_CHARS,
                                                          qsizetype max_input_bytes = MAX_DICTATION_MODE_INPUT_BYTES);

QString _clean_multiline(const Json& value, qsizetype limit);
QString _clean_name(const Json& value);
QString _clean_prompt(const Json& value);
// "mode-" and the first 16 hex digits of SHA-256("<index>\n<name>\n<prompt>").
QString _stable_mode_id(const QString& name, const QString& prompt, qsizetype index);

// Folder of "<lang>.json" text tables read for the built-in texts; the
// embedded tables unless changed. Changing it empties the language cache.
void set_interface_text_dir(const QString& dir);

}  // namespace pv::dictation_modes
