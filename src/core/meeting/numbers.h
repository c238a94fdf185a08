#pragma once
// Text folding and number reading for the meeting figures check. norm,
// fold_same_length and fold read no state and may run on any thread; the rule
// languages (set_language) and the readers that use them belong to the
// meeting worker. Every offset counts code points.
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::numbers {

// Intermediate result of the two readers: candidate values and where the
// figure stands (end exclusive).
struct NumberSpan {
  std::vector<double> values;
  std::size_t start = 0;
  std::size_t end = 0;
};

// One figure found by numbers().
struct NumberMention {
  std::vector<double> values;  // candidates, never empty
  std::size_t start = 0;
  std::size_t end = 0;
  bool approx = false;    // approximate, or one end of a range or choice
  bool negative = false;  // a loss word stands shortly before it
};

// NFKC, bracketed time stamps removed, typographic quotes, spaces and dashes
// made plain, blanks collapsed and trimmed, full lower case.
std::u32string norm(std::u32string_view text);
QString norm(const QString& text);

// Each character replaced by one folded character ("ß" -> "s", accents
// dropped), so offsets stay valid.
std::u32string fold_same_length(std::u32string_view text);

// fold_same_length of norm: offsets into the result are offsets into norm.
std::u32string fold(std::u32string_view text);
QString fold(const QString& text);

// Selects the rule languages: the code alone when it is one of the six,
// otherwise French and English.
void set_language(std::optional<std::string_view> lang = std::nullopt);
// The rule languages in force.
const std::vector<std::string>& active();

// Numerals written in digits, in text order.
std::vector<NumberSpan> digit_numbers(std::u32string_view text);
// Numbers written in words, in text order, never overlapping.
std::vector<NumberSpan> word_numbers(std::u32string_view text);
std::vector<NumberSpan> word_numbers(const QString& text);
// Every figure of a text already normalised by norm, ordered by start.
std::vector<NumberMention> numbers(std::u32string_view text);

// Pattern alternation of the distinct words, longest first, each escaped and
// its blanks matching any run of whitespace.
std::u32string _alternation(const std::vector<std::u32string_view>& words);

}  // namespace pv::numbers
