#pragma once
// Turns glossary pairs into the recogniser's prompt text and into spelling
// corrections of recognised text. Both may be called from any thread.
#include <QString>

#include "core/glossary/glossary.h"

namespace pv::glossary {

// "Preferred transcription spellings:\n" followed by one "- source = target"
// line per pair, in order, stopping at the first pair that would exceed the
// budget (counted in code points, header included). Empty when nothing fits.
QString compose_glossary_prompt(const GlossaryPairs& entries, int character_budget = DEFAULT_PROMPT_CHARACTER_BUDGET);

// Replaces every whole-word occurrence of a source (any letter case, any
// whitespace between its words) by its target. Longer sources win at one
// position; matches never overlap; text outside matches is left untouched.
// Compiled plans are cached per distinct sequence of pairs.
QString apply_glossary_corrections(const QString& text, const GlossaryPairs& entries);

}  // namespace pv::glossary
