#pragma once
// The vocabulary of the meeting figures check: word lists per rule language,
// language-free lists and the supported languages. Every word is written
// folded (lower case, no accents) because it is matched against folded text;
// only BEFORE_AFTER holds display labels. A trailing or leading "*" marks a
// word family in TEMPORAL, FUTURE and FUTURE_AUX.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::lexicon {

using WordList = std::vector<std::u32string_view>;
// Ordered map from a key (language code, currency or period) to its words.
using Keyed = std::vector<std::pair<std::string_view, WordList>>;

extern const Keyed APPROX;
extern const Keyed CORRECTION;
extern const Keyed NEGATED_BEFORE;
extern const Keyed PROPOSAL;
extern const Keyed REFUSAL;
extern const Keyed LOSS;
extern const Keyed RANGE_LINK;
extern const Keyed BETWEEN;
extern const Keyed ALTERNATIVE;
extern const Keyed TRANSITION;
extern const Keyed TEMPORAL;
extern const Keyed FUTURE;
extern const Keyed FUTURE_AUX;
extern const WordList COMPARED_TO_PLAN;
extern const Keyed CURRENCIES;
extern const Keyed UP;
extern const Keyed DOWN;
extern const Keyed MONTHS;
extern const Keyed DAYS;
extern const WordList QUARTER_WORDS;
extern const Keyed PERIODS;
extern const WordList TOTAL_WORDS;
extern const WordList DATE_TITLE_WORDS;
extern const std::vector<std::pair<std::string_view, std::pair<std::u32string_view, std::u32string_view>>> BEFORE_AFTER;
extern const std::vector<std::string_view> LANGS;

// The words of `table` under `key`; empty when the key is absent.
const WordList& words_of(const Keyed& table, std::string_view key);
// The words of each language in turn, duplicates kept; an absent language gives none.
std::vector<std::u32string_view> pick(const Keyed& table, const std::vector<std::string>& langs);

}  // namespace pv::lexicon
