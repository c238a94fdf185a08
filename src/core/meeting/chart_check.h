#pragma once
// The meeting figures check: which proposed charts the transcript bears out.
// The rule languages and the patterns built from them are module state,
// written by set_language and read by the checks, all on the meeting worker;
// aligned_fold and _same read no state and may run on any thread.
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/meeting/pattern.h"

namespace pv::chart_check {

using Position = std::pair<std::size_t, std::size_t>;  // start, end (exclusive)

// The vocabulary of the rule languages, rebuilt by set_language.
struct State {
  bool SUPPORTED = true;
  std::vector<std::string> ACTIVE;
  std::vector<std::vector<std::u32string>> MONTH_LISTS;
  std::vector<std::vector<std::u32string>> DAY_LISTS;
  std::vector<std::u32string> FLAT_MONTHS;
  std::vector<std::u32string> FLAT_DAYS;
  meeting::Pattern CORRECTION_AFTER, NEGATED_BEFORE, PROPOSAL, REFUSAL, TRANSITION, ALTERNATIVE_RX, TEMPORAL, FUTURE,
      FUTURE_AUX;
  std::u32string UP, DOWN;  // pattern texts, joined with others by stated_change
  // "\b" before any month stem, and before any month or weekday stem.
  meeting::Pattern month_stem_rx, calendar_stem_rx;
};

// The patterns and tables that do not depend on the language.
struct Constants {
  std::vector<std::u32string> STOP;
  meeting::Pattern COMPARED_TO_PLAN;
  std::vector<std::pair<std::string, std::u32string>> PERIODS;  // pattern texts, in table order
  meeting::Pattern TOTAL_RX, DATE_TITLE_RX, QUARTER_RX;
  std::u32string PCT;
  std::vector<std::pair<std::u32string, int>> ORDINAL_QUARTER;
};

const State& state();
const Constants& constants();

// Selects the rule languages for a meeting: SUPPORTED is true for no
// language or one of the six; any other code gives French and English.
void set_language(std::optional<std::string_view> lang = std::nullopt);

// Alternation of distinct words, longest first; blanks match any whitespace.
std::u32string _alt(const std::vector<std::u32string_view>& words);
// Alternation in the given order, "*" at either end standing for word characters.
std::u32string _starred(const std::vector<std::u32string_view>& words);

// The folded form of a text (lower case, no accents, normalised blanks),
// exactly as long as numbers::norm of it.
std::u32string aligned_fold(std::u32string_view text);
QString aligned_fold(const QString& text);

// The currency key ("€", "$", "r$", "£", "chf", UTF-8) that a chart unit names.
std::optional<std::string> currency_of(std::u32string_view unit);
// The same value within a relative 1e-6 and an absolute 1e-9.
bool _same(double a, double b);
// Where a quoted sentence stands in the folded transcript: (offset or -1, found verbatim).
std::pair<std::ptrdiff_t, bool> locate_quote(std::u32string_view quote, std::u32string_view transcript_f);
// Where the stems of a label's words occur in a folded text.
std::vector<Position> _label_positions(std::u32string_view label, std::u32string_view text_f);
// The signed per-cent change that a folded text announces.
std::optional<double> stated_change(std::u32string_view text_f);
// (year, month/weekday/quarter) of a time label.
std::pair<std::optional<int>, std::optional<int>> time_key(std::u32string_view label);
// The place of a label in the calendar: month, weekday, quarter or year.
std::optional<int> calendar_rank(std::u32string_view label);

// accepted, reasons (one on a rejection; the notes on an acceptance), the
// chart as the check leaves it.
struct ChartVerdict {
  bool accepted = false;
  QStringList reasons;
  Json chart;
};

// Throws pv::Error for a chart or item that is not a map and for an item
// value that does not read as a number.
ChartVerdict verify_chart(const Json& chart, const QString& transcript);

// The form text of a checked chart, or "" when no allowed form applies.
QString allowed_form(const Json& chart, std::u32string_view tn, const std::vector<std::size_t>& positions);
bool is_period(std::u32string_view label);
// For each offset of the normalised transcript, the index of its sentence.
std::vector<int> sentence_ids(std::u32string_view tn, const std::vector<std::size_t>& positions);

// Whether some sentence holds two exact figures worth drawing.
bool worth_charting(const QString& transcript);

struct SelectionEntry {
  Json chart;
  QStringList reasons;
};
// The first `limit` accepted charts, without repeats of the same figures,
// and every rejected chart with its reasons.
std::pair<std::vector<SelectionEntry>, std::vector<SelectionEntry>> select(const std::vector<Json>& charts,
                                                                           const QString& transcript, int limit = 3);
// The charts without two-item key figures whose labels are unrelated.
std::vector<Json> split_unrelated_pairs(const std::vector<Json>& charts, const QString& transcript);
bool is_moment(std::u32string_view label);

}  // namespace pv::chart_check
