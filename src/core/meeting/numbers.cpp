/*
 * Finds the amounts in a text, written in digits or in words, and flags each as approximate or as
 * a loss. numbers() drives the work: it takes the digit spans first, adds word spans that do not
 * overlap them, then judges each number by the text around it and by its right-hand neighbour.
 * Positions index the text that was passed in, which is why folding here keeps the length. The
 * active languages and the patterns built from them sit in one shared state that set_language()
 * replaces, so it has to run before the searches it should affect, not during one.
 */
#include "core/meeting/numbers.h"

#include <QChar>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/common/text_utils.h"
#include "core/meeting/lexicon.h"
#include "core/meeting/pattern.h"
#include "core/meeting/text2num.h"

namespace pv::numbers {

using meeting::Pattern;

namespace {

const Pattern& digits_rx() {
  // Groups: 1 whole part, 2 separator, 3 fraction, 4 scale word. A single dot group is left out of
  // group 1 on purpose: "1.500" arrives as "1", "." and "500", so that digit_numbers() can decide
  // by language, while "1.500.000" is taken whole.
  static const Pattern p(
      UR"rx((?<![\d.,])(\d{1,3}(?:[ ]\d{3})+(?!\d)|\d{1,3}(?:\.\d{3}){2,}(?!\d)|\d{1,3}(?:,\d{3})+(?!\d)|\d+)(?:([.,])(\d+))?(?:\s*(k€|k\b|m€|mio\.?|mrd\.?|mln|mld|millions?|milliards?|millionen|milliarden?|milion[ei]|miliard[oi]|mill[oó]n|millones|milh[aã]o|milh[oõ]es|bilh[aã]o|bilh[oõ]es|bili[aã]o|bili[oõ]es|mille|mila|mil|tausend|thousand|billion|m\b))?)rx");
  return p;
}

const Pattern& token_rx() {
  static const Pattern p(UR"rx([^\W\d_]+(?:[-'][^\W\d_]+)*|\d+|[^\w\s])rx");
  return p;
}

const std::vector<std::u32string_view>& articles() {
  // Words that are far more often articles than the number one. Only a phrase equal to an entry is
  // dropped, so a longer number ending in "un" survives. The comparison is exact, so it expects
  // lower-case text.
  static const std::vector<std::u32string_view> a = {U"one", U"um",    U"uno", U"un",  U"einen", U"eine",
                                                     U"ein", U"einer", U"uma", U"una", U"einem", U"une"};
  return a;
}

struct State {
  std::vector<std::string> active;
  Pattern approx, neg_words, range_link, option_gap, between_gap, between_before;
};

// A missing, empty or unknown code selects French and English together; a known one selects that
// language alone.
State build_state(std::optional<std::string_view> lang) {
  State s;
  bool known = false;
  if (lang && !lang->empty())
    for (auto code : lexicon::LANGS) known = known || code == *lang;
  s.active = known ? std::vector<std::string>{std::string(*lang)} : std::vector<std::string>{"fr", "en"};
  const auto A = [&](const lexicon::Keyed& t) { return _alternation(lexicon::pick(t, s.active)); };
  s.approx = Pattern(U"\\b(" + A(lexicon::APPROX) + U")\\b");
  // There is no closing \b, so an entry also matches as the start of a longer word.
  s.neg_words = Pattern(U"\\b(" + A(lexicon::LOSS) + U")");
  auto links = lexicon::pick(lexicon::RANGE_LINK, s.active);
  // These two are too common to link numbers by themselves. They can still count through
  // between_gap, which uses the unfiltered list but is heeded only when a BETWEEN word stands
  // right before the first number.
  std::erase_if(links, [](std::u32string_view w) { return w == U"a" || w == U"to"; });
  s.range_link = Pattern(U"\\s*(" + _alternation(links) + U")\\s*");
  s.option_gap = Pattern(U"\\s*[^\\d\\s]+\\s+(" + A(lexicon::ALTERNATIVE) + U")\\s*");
  s.between_gap = Pattern(U"\\s*([^\\d\\s]+\\s+)?(" + A(lexicon::RANGE_LINK) + U")\\s*");
  s.between_before = Pattern(U"\\b(" + A(lexicon::BETWEEN) + U")\\s+$");
  return s;
}

State& state() {
  static State s = build_state(std::nullopt);
  return s;
}

// Gives exactly one character for one character: "é" decomposes to "e" plus an accent and yields
// "e". A character made of marks only is returned unchanged.
char32_t strip_char(char32_t c) {
  if (c < 0x80) return c;
  // Has no canonical decomposition, and "ss" would shift every later position.
  if (c == U'ß') return U's';
  const std::u32string d = meeting::to_u32(text_utils::nfd(meeting::to_qstring(std::u32string_view(&c, 1))));
  for (char32_t x : d)
    if (!text_utils::is_nonspacing_mark(x)) return x;
  return c;
}

// Decimal digits of any script as ASCII, for strtod.
std::string ascii_digits(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c == U'.') {
      out += '.';
      continue;
    }
    // digitValue() is -1 for anything but a digit, so grouping commas and spaces drop out here.
    const int d = QChar::digitValue(c);
    if (d >= 0) out += static_cast<char>('0' + d);
  }
  return out;
}

double read_double(const std::string& digits) { return std::strtod(digits.c_str(), nullptr); }

double scale_of(std::u32string_view word) {
  // The table holds lower-case, unaccented forms without a final dot, so the word is brought to
  // that shape first: "Mrd." becomes "mrd" and gives 1e9. A new entry must be written the same
  // way; an unlisted word scales by 1.
  std::u32string w = fold_same_length(meeting::to_u32(text_utils::lower(meeting::to_qstring(word))));
  while (!w.empty() && w.back() == U'.') w.pop_back();
  static const std::vector<std::pair<double, std::vector<std::u32string_view>>> table = {
      {1e3, {U"k€", U"k", U"mille", U"thousand", U"mila", U"mil", U"tausend"}},
      {1e6,
       {U"m€", U"m", U"million", U"millions", U"millionen", U"mio", U"mln", U"milione", U"milioni", U"millon",
        U"millones", U"milhao", U"milhoes"}},
      {1e9,
       {U"milliard", U"milliards", U"billion", U"milliarde", U"milliarden", U"mrd", U"mld", U"miliardo", U"miliardi",
        U"bilhao", U"bilhoes"}},
      {1e12, {U"biliao", U"bilioes"}}};
  for (const auto& [k, words] : table)
    if (std::find(words.begin(), words.end(), w) != words.end()) return k;
  return 1;
}

void add_value(std::vector<double>& values, double v) {
  if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
}

// Ends are exclusive: [3,5) and [5,7) touch but do not overlap.
bool overlap(const NumberSpan& a, const NumberSpan& b) { return a.start < b.end && b.start < a.end; }

}  // namespace

std::u32string _alternation(const std::vector<std::u32string_view>& words) {
  std::vector<std::u32string_view> distinct;
  for (auto w : words)
    if (std::find(distinct.begin(), distinct.end(), w) == distinct.end()) distinct.push_back(w);
  // Longer entries go first so that a short one cannot win over a longer one that begins with it:
  // "or" and "or so" would give "or\s+so|or".
  std::stable_sort(distinct.begin(), distinct.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::u32string out;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i) out += U'|';
    for (char32_t c : distinct[i]) {
      if (c == U' ')
        out += U"\\s+";
      else
        out += meeting::escape_pattern(std::u32string_view(&c, 1));
    }
  }
  return out;
}

std::u32string norm(std::u32string_view text) {
  static const Pattern stamp(UR"rx(\[\d{1,2}:\d{2}(?::\d{2})?\])rx");
  std::u32string s = meeting::to_u32(text_utils::nfkc(meeting::to_qstring(text)));
  // A space, not nothing, keeps the words on both sides of a time stamp apart.
  s = stamp.replace_all(s, U" ");
  for (char32_t& c : s) {
    switch (c) {
      case U'\u2019':
      case U'\u2018':
        c = U'\'';
        break;
      case U'\u00AB':
      case U'\u00BB':
      case U'\u201C':
      case U'\u201D':
        c = U'"';
        break;
      case U'\u202F':
      case U'\u00A0':
        c = U' ';
        break;
      case U'\u2013':
      case U'\u2014':
        c = U'-';
        break;
      default:
        break;
    }
  }
  std::u32string collapsed;
  bool blank = false;
  for (char32_t c : s) {
    if (text_utils::is_trim_space(c)) {
      // A blank is only remembered here and written before the next visible character, so runs
      // shrink to one space and none is left at either end.
      blank = !collapsed.empty();
      continue;
    }
    if (blank) collapsed += U' ';
    blank = false;
    collapsed += c;
  }
  return meeting::to_u32(text_utils::lower(meeting::to_qstring(collapsed)));
}

QString norm(const QString& text) { return meeting::to_qstring(norm(meeting::to_u32(text))); }

// Index i of the result is index i of the input; numbers() relies on this to search folded text
// with positions from the unfolded one. Case is left alone.
std::u32string fold_same_length(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = strip_char(c);
  return out;
}

// norm() can change the length, so positions in the result do not fit the original text.
std::u32string fold(std::u32string_view text) { return fold_same_length(norm(text)); }

QString fold(const QString& text) { return meeting::to_qstring(fold(meeting::to_u32(text))); }

void set_language(std::optional<std::string_view> lang) { state() = build_state(lang); }

const std::vector<std::string>& active() { return state().active; }

// One span can carry several values when the notation is ambiguous, the first being the preferred
// reading. The span covers the scale word too: "2,5 mio" gives 2.5 * 1e6 = 2500000 over all seven
// characters.
std::vector<NumberSpan> digit_numbers(std::u32string_view text) {
  const bool english = std::ranges::find(active(), "en") != active().end();
  std::vector<NumberSpan> out;
  for (const auto& m : digits_rx().find_all(text)) {
    std::u32string base;
    for (char32_t c : m.group(text, 1))
      if (c != U' ') base += c;
    const std::u32string_view sep = m.group(text, 2);
    const std::u32string_view frac = m.group(text, 3);
    const auto count = [&](char32_t ch) { return std::count(base.begin(), base.end(), ch); };
    const auto without = [&](char32_t ch) {
      std::u32string r;
      for (char32_t c : base)
        if (c != ch) r += c;
      return read_double(ascii_digits(r));
    };
    std::vector<double> candidates;
    if (count(U'.') >= 2) {
      add_value(candidates, without(U'.'));
    } else if (count(U',') > 0) {
      add_value(candidates, without(U','));
      // One comma may group or mark decimals: "1,500" gives 1500, then 1.5. With two, as in
      // "1,500,000", only grouping is possible.
      if (count(U',') == 1) {
        std::u32string dotted = base;
        std::replace(dotted.begin(), dotted.end(), U',', U'.');
        add_value(candidates, read_double(ascii_digits(dotted)));
      }
    } else if (sep == U"." && frac.size() == 3 && !english) {
      // Without English among the active languages a dot before three digits groups thousands:
      // "1.500" is 1500 only. With English it falls to the next branch and gives 1.5, then 1500.
      add_value(candidates, read_double(ascii_digits(base) + ascii_digits(frac)));
    } else if (!sep.empty() && !frac.empty()) {
      add_value(candidates, read_double(ascii_digits(base) + "." + ascii_digits(frac)));
      if (frac.size() == 3) add_value(candidates, read_double(ascii_digits(base) + ascii_digits(frac)));
    } else {
      add_value(candidates, read_double(ascii_digits(base)));
    }
    const double k = m.has_group(4) ? scale_of(m.group(text, 4)) : 1;
    NumberSpan span{{}, m.start, m.end};
    for (double v : candidates) add_value(span.values, v * k);
    out.push_back(std::move(span));
  }
  return out;
}

std::vector<NumberSpan> word_numbers(std::u32string_view text) {
  static const Pattern per_cent(UR"rx(\b(pour|per|por)\s*$)rx");
  std::vector<text2num::Token> tokens;
  for (const auto& m : token_rx().find_all(text))
    tokens.push_back({text.substr(m.start, m.end - m.start), m.start, m.end});
  std::vector<NumberSpan> spans;
  for (const auto& lang : active()) {
    for (const auto& occ : text2num::find_numbers(tokens, lang, 0)) {
      const std::size_t start = tokens[occ.start].start;
      const std::size_t end = tokens[occ.end - 1].end;
      const std::u32string_view phrase = text.substr(start, end - start);
      if (occ.is_ordinal) continue;
      if (std::find(articles().begin(), articles().end(), phrase) != articles().end()) continue;
      // "pour cent" and its kin mean a percentage, not the number 100. Six characters hold "pour "
      // plus the one before it, which \b needs to see.
      if ((phrase == U"cent" || phrase == U"cento" || phrase == U"ciento") &&
          per_cent.found_in(
              meeting::window(text, static_cast<std::ptrdiff_t>(start) - 6, static_cast<std::ptrdiff_t>(start))))
        continue;
      spans.push_back({{occ.value}, start, end});
    }
  }
  // At equal starts the longer span comes first, and equal spans keep the order of the active
  // languages. The pass below then keeps the first and drops what overlaps it: of [0,5), [0,11)
  // and [6,11) only [0,11) stays.
  std::stable_sort(spans.begin(), spans.end(), [](const NumberSpan& a, const NumberSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end - a.start > b.end - b.start;
  });
  std::vector<NumberSpan> kept;
  for (auto& s : spans)
    if (kept.empty() || s.start >= kept.back().end) kept.push_back(std::move(s));
  return kept;
}

std::vector<NumberSpan> word_numbers(const QString& text) { return word_numbers(meeting::to_u32(text)); }

std::vector<NumberMention> numbers(std::u32string_view text) {
  static const Pattern dash_after(UR"rx(^\s*[-–]\s*\d)rx");
  static const Pattern dash_before(UR"rx(\d\s*[-–]\s*$)rx");
  static const Pattern comma_before(UR"rx(\d\s*,\s*$)rx");
  static const Pattern year(UR"rx((19|20)\d\d)rx");
  const State& st = state();
  const std::u32string folded = fold_same_length(text);
  const std::u32string_view f(folded);
  const auto digits = digit_numbers(text);
  std::vector<NumberSpan> items = digits;
  for (auto& w : word_numbers(text)) {
    // Digits win: in "5 mille" the digit span already includes "mille", which must not count again
    // as 1000.
    const bool hit = std::any_of(digits.begin(), digits.end(), [&](const NumberSpan& d) { return overlap(w, d); });
    if (!hit) items.push_back(std::move(w));
  }
  // Word spans were appended after the digit spans; the pairing loop below needs neighbours in
  // text order.
  std::stable_sort(items.begin(), items.end(),
                   [](const NumberSpan& a, const NumberSpan& b) { return a.start < b.start; });

  std::vector<NumberMention> out;
  for (auto& item : items) {
    const auto s = static_cast<std::ptrdiff_t>(item.start), e = static_cast<std::ptrdiff_t>(item.end);
    NumberMention m{std::move(item.values), item.start, item.end};
    m.approx =
        st.approx.found_in(meeting::window(f, s - 24, s)) || st.approx.match(meeting::window(f, s, e + 12)).has_value();
    if (!m.approx)
      m.approx = dash_after.match(meeting::window(text, e, e + 8)).has_value() ||
                 dash_before.found_in(meeting::window(text, s - 6, s));
    // Only the flag is set; the values keep their sign.
    m.negative = st.neg_words.found_in(meeting::window(f, s - 30, s));
    out.push_back(std::move(m));
  }
  // Marks both ends of a range or an alternative as approximate. Writing i + 1 < size, not i <
  // size - 1, keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    NumberMention& a = out[i];
    NumberMention& b = out[i + 1];
    const auto as = static_cast<std::ptrdiff_t>(a.start);
    const std::u32string_view gap =
        meeting::window(f, static_cast<std::ptrdiff_t>(a.end), static_cast<std::ptrdiff_t>(b.start));
    const bool between =
        st.between_before.found_in(meeting::window(f, as - 12, as)) && st.between_gap.full_match(gap).has_value();
    if (!(st.range_link.full_match(gap) || st.option_gap.full_match(gap) || between)) continue;
    if (a.start > 0 && QChar::isLetter(text[a.start - 1])) continue;
    // A digit and a comma before the first number mean a list, as in "1, 2 or 3", not a range.
    if (comma_before.found_in(meeting::window(text, as - 6, as))) continue;
    const bool year_a = year.full_match(text.substr(a.start, a.end - a.start)).has_value();
    const bool year_b = year.full_match(text.substr(b.start, b.end - b.start)).has_value();
    // A year beside a plain number is no range: 2020 and 15 are skipped, 2019 and 2021 go on.
    if (year_a != year_b) continue;
    a.approx = b.approx = true;
  }
  return out;
}

}  // namespace pv::numbers
