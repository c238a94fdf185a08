#include "core/meeting/chart_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "core/common/text_utils.h"
#include "core/meeting/chart_check_values.h"
#include "core/meeting/lexicon.h"
#include "core/meeting/numbers.h"

namespace pv::chart_check {

using meeting::Pattern;

namespace {

std::vector<std::u32string_view> views(const lexicon::WordList& words) { return {words.begin(), words.end()}; }

std::u32string stem_alternation(const std::vector<std::u32string>& stems) {
  std::u32string out = U"\\b(?:";
  for (std::size_t i = 0; i < stems.size(); ++i) out += (i ? U"|" : U"") + stems[i];
  return out + U")";
}

State build_state(std::optional<std::string_view> lang) {
  State s;
  s.SUPPORTED = !lang || std::ranges::find(lexicon::LANGS, *lang) != lexicon::LANGS.end();
  numbers::set_language(lang);
  s.ACTIVE = numbers::active();
  const auto A = [&](const lexicon::Keyed& t) { return _alt(lexicon::pick(t, s.ACTIVE)); };
  const auto S = [&](const lexicon::Keyed& t) { return _starred(lexicon::pick(t, s.ACTIVE)); };
  s.CORRECTION_AFTER = Pattern(UR"(^[^.?!\n]{0,16}?(\.\.\.|…)?[\s,;:-]*()" + A(lexicon::CORRECTION) + UR"()\b)");
  s.NEGATED_BEFORE = Pattern(U"\\b(" + A(lexicon::NEGATED_BEFORE) + UR"()\s*(de\s+|d'|di\s+)?$)");
  s.PROPOSAL = Pattern(U"(" + A(lexicon::PROPOSAL) + U")");
  s.REFUSAL = Pattern(U"\\b(" + A(lexicon::REFUSAL) + U")");
  for (const auto& code : s.ACTIVE) {
    std::vector<std::u32string> months, days;
    for (auto w : lexicon::words_of(lexicon::MONTHS, code)) months.emplace_back(w);
    for (auto w : lexicon::words_of(lexicon::DAYS, code)) days.emplace_back(w);
    s.MONTH_LISTS.push_back(months);
    s.DAY_LISTS.push_back(days);
  }
  for (const auto& l : s.MONTH_LISTS) s.FLAT_MONTHS.insert(s.FLAT_MONTHS.end(), l.begin(), l.end());
  for (const auto& l : s.DAY_LISTS) s.FLAT_DAYS.insert(s.FLAT_DAYS.end(), l.begin(), l.end());
  s.UP = U"\\b(" + A(lexicon::UP) + UR"()\w*)";
  s.DOWN = U"\\b(" + A(lexicon::DOWN) + UR"()\w*)";
  s.TRANSITION = Pattern(U"\\b(" + A(lexicon::TRANSITION) +
                         UR"(|from .{0,40}\bto|de .{0,40}\ba|da .{0,40}\ba|von .{0,40}\bauf)\b)");
  s.ALTERNATIVE_RX = Pattern(U"\\b(" + A(lexicon::ALTERNATIVE) + U")\\b");
  s.TEMPORAL = Pattern(U"\\b(" + S(lexicon::TEMPORAL) + U")\\b");
  s.FUTURE = Pattern(U"\\b(" + S(lexicon::FUTURE) + U")\\b");
  s.FUTURE_AUX = Pattern(U"\\b(" + S(lexicon::FUTURE_AUX) + U")\\b");
  // Stems go in unescaped, as the month and weekday tests take them.
  s.month_stem_rx = Pattern(stem_alternation(s.FLAT_MONTHS));
  std::vector<std::u32string> both = s.FLAT_MONTHS;
  both.insert(both.end(), s.FLAT_DAYS.begin(), s.FLAT_DAYS.end());
  s.calendar_stem_rx = Pattern(stem_alternation(both));
  return s;
}

State& mutable_state() {
  static State s = build_state(std::nullopt);
  return s;
}

Constants build_constants() {
  Constants c;
  for (auto w : {U"and",   U"avec", U"aux",  U"com", U"con", U"dans", U"das", U"de",  U"dei", U"del", U"della",
                 U"delle", U"der",  U"des",  U"die", U"dos", U"du",   U"for", U"la",  U"las", U"le",  U"les",
                 U"los",   U"par",  U"para", U"per", U"por", U"pour", U"sur", U"the", U"und", U"une"})
    c.STOP.emplace_back(w);
  c.COMPARED_TO_PLAN = Pattern(U"\\b(" + _alt(views(lexicon::COMPARED_TO_PLAN)) + U")\\s*$");
  for (const auto& [key, words] : lexicon::PERIODS)
    c.PERIODS.emplace_back(std::string(key), U"\\b(" + _alt(views(words)) + U")");
  c.TOTAL_RX = Pattern(U"\\b(" + _alt(views(lexicon::TOTAL_WORDS)) + U")");
  c.DATE_TITLE_RX = Pattern(U"\\b(" + _alt(views(lexicon::DATE_TITLE_WORDS)) + U")\\b");
  c.QUARTER_RX = Pattern(U"\\b(" + _alt(views(lexicon::QUARTER_WORDS)) + U")\\b");
  c.PCT = UR"((\d+(?:[.,]\d+)?)\s*(?:%|percent|pour ?cent|prozent|per ?cento|percento|por ?ciento|por ?cento))";
  const std::pair<std::u32string_view, int> quarters[] = {
      {U"first", 1},    {U"second", 2},    {U"third", 3},     {U"fourth", 4},  {U"premier", 1}, {U"1er", 1},
      {U"deuxieme", 2}, {U"troisieme", 3}, {U"quatrieme", 4}, {U"dernier", 4}, {U"erste", 1},   {U"erstes", 1},
      {U"zweite", 2},   {U"zweites", 2},   {U"dritte", 3},    {U"drittes", 3}, {U"vierte", 4},  {U"viertes", 4},
      {U"primo", 1},    {U"secondo", 2},   {U"terzo", 3},     {U"quarto", 4},  {U"primer", 1},  {U"segundo", 2},
      {U"tercer", 3},   {U"cuarto", 4},    {U"primeiro", 1},  {U"terceiro", 3}};
  for (const auto& [w, q] : quarters) c.ORDINAL_QUARTER.emplace_back(w, q);
  return c;
}

struct Block {
  std::size_t a, b, size;
};

// Longest common run of A[alo, ahi) and B[blo, bhi): earliest in A, then in B.
Block longest_match(std::u32string_view A, const std::unordered_map<char32_t, std::vector<std::size_t>>& b2j,
                    std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
  Block best{alo, blo, 0};
  std::unordered_map<std::size_t, std::size_t> j2len, next;
  for (std::size_t i = alo; i < ahi; ++i) {
    next.clear();
    const auto it = b2j.find(A[i]);
    if (it != b2j.end()) {
      for (std::size_t j : it->second) {
        if (j < blo) continue;
        if (j >= bhi) break;
        std::size_t k = 1;
        if (j > 0) {
          const auto prev = j2len.find(j - 1);
          if (prev != j2len.end()) k = prev->second + 1;
        }
        next[j] = k;
        if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
      }
    }
    std::swap(j2len, next);
  }
  return best;
}

}  // namespace

const State& state() { return mutable_state(); }

const Constants& constants() {
  static const Constants c = build_constants();
  return c;
}

void set_language(std::optional<std::string_view> lang) {
  State& s = mutable_state();  // built first, so its own start-up reading cannot override this one
  s = build_state(lang);
}

std::u32string _alt(const std::vector<std::u32string_view>& words) { return numbers::_alternation(words); }

std::u32string _starred(const std::vector<std::u32string_view>& words) {
  std::u32string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += U'|';
    const std::u32string_view w = words[i];
    if (!w.empty() && w.back() == U'*') {
      out += meeting::escape_pattern(w.substr(0, w.size() - 1)) + U"\\w*";
    } else if (!w.empty() && w.front() == U'*') {
      out += U"\\w*" + meeting::escape_pattern(w.substr(1));
    } else {
      for (char32_t c : w)
        out += c == U' ' ? std::u32string(U"\\s+") : meeting::escape_pattern(std::u32string_view(&c, 1));
    }
  }
  return out;
}

std::u32string aligned_fold(std::u32string_view text) { return numbers::fold(text); }

QString aligned_fold(const QString& text) { return numbers::fold(text); }

std::optional<std::string> currency_of(std::u32string_view unit) {
  const std::u32string u = meeting::trimmed(aligned_fold(unit));
  for (const auto& [key, words] : lexicon::CURRENCIES)
    if (std::ranges::find(words, std::u32string_view(u)) != words.end()) return std::string(key);
  return std::nullopt;
}

bool _same(double a, double b) {
  if (a == b) return true;
  if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) return false;
  return std::fabs(a - b) <= std::max(1e-6 * std::max(std::fabs(a), std::fabs(b)), 1e-9);
}

std::pair<std::ptrdiff_t, bool> locate_quote(std::u32string_view quote, std::u32string_view transcript_f) {
  const std::u32string q = values::stripped_quote(quote);
  if (q.empty()) return {-1, false};
  if (const auto at = transcript_f.find(q); at != std::u32string_view::npos)
    return {static_cast<std::ptrdiff_t>(at), true};
  std::unordered_map<char32_t, std::vector<std::size_t>> b2j;
  for (std::size_t j = 0; j < q.size(); ++j) b2j[q[j]].push_back(j);
  std::vector<Block> blocks;
  std::vector<std::array<std::size_t, 4>> ranges{{0, transcript_f.size(), 0, q.size()}};
  while (!ranges.empty()) {
    const auto [alo, ahi, blo, bhi] = ranges.back();
    ranges.pop_back();
    const Block m = longest_match(transcript_f, b2j, alo, ahi, blo, bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    if (alo < m.a && blo < m.b) ranges.push_back({alo, m.a, blo, m.b});
    if (m.a + m.size < ahi && m.b + m.size < bhi) ranges.push_back({m.a + m.size, ahi, m.b + m.size, bhi});
  }
  std::size_t covered = 0;
  for (const auto& b : blocks) covered += b.size;
  if (blocks.empty() || static_cast<double>(covered) / static_cast<double>(q.size()) < 0.9) return {-1, false};
  const auto first =
      std::min_element(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.a < y.a; });
  return {static_cast<std::ptrdiff_t>(first->a), false};
}

std::vector<Position> _label_positions(std::u32string_view label, std::u32string_view text_f) {
  const std::u32string f = aligned_fold(label);
  std::vector<std::u32string> words;
  std::u32string run;
  for (std::size_t i = 0; i <= f.size(); ++i) {
    if (i < f.size() && f[i] >= U'a' && f[i] <= U'z') {
      run += f[i];
      continue;
    }
    if (run.size() >= 3 && std::ranges::find(constants().STOP, run) == constants().STOP.end()) words.push_back(run);
    run.clear();
  }
  std::vector<Position> out;
  for (const auto& w : words) {
    const std::u32string stem = w.substr(0, 5);
    // "\b" before a letter: the stem starts the text or follows a non-word character.
    std::size_t from = 0;
    while (true) {
      const auto at = text_f.find(stem, from);
      if (at == std::u32string_view::npos) break;
      if (at == 0 || !text_utils::is_word_char(text_f[at - 1])) {
        out.emplace_back(at, at + stem.size());
        from = at + stem.size();
      } else {
        from = at + 1;
      }
    }
  }
  return out;
}

std::optional<double> stated_change(std::u32string_view text_f) {
  const State& st = state();
  const std::u32string& pct = constants().PCT;
  for (const auto& [direction, sign] : {std::pair{&st.UP, 1.0}, std::pair{&st.DOWN, -1.0}}) {
    const Pattern forward(*direction + UR"(\W+(?:\w+\W+){0,3}?)" + pct);
    const Pattern backward(pct + UR"(\W+(?:\w+\W+){0,1}?)" + *direction);
    auto m = forward.search(text_f);
    if (!m) m = backward.search(text_f);
    if (!m) continue;
    for (std::size_t g = 1; g <= m->groups.size(); ++g) {
      std::u32string number(m->group(text_f, g));
      if (number.empty() || QChar::digitValue(number[0]) < 0) continue;
      std::string ascii;
      for (char32_t c : number) {
        if (c == U',' || c == U'.')
          ascii += '.';
        else
          ascii += static_cast<char>('0' + QChar::digitValue(c));
      }
      return sign * std::strtod(ascii.c_str(), nullptr);
    }
  }
  return std::nullopt;
}

std::optional<int> calendar_rank(std::u32string_view label) {
  static const Pattern quarter_a(UR"(^(t|q)\s*([1-4])\b)");
  static const Pattern quarter_b(UR"(^([1-4])(er|e|eme|st|nd|rd|th)?\s*(trim|quart))");
  static const Pattern year(UR"(^(19|20)\d\d$)");
  const State& st = state();
  const std::u32string f = aligned_fold(label);
  for (const auto* lists : {&st.MONTH_LISTS, &st.DAY_LISTS})
    for (const auto& list : *lists)
      for (std::size_t i = 0; i < list.size(); ++i)
        if (f.starts_with(list[i])) return static_cast<int>(i);
  if (const auto m = quarter_a.match(f)) return static_cast<int>(m->group(f, 2)[0] - U'0');
  if (const auto m = quarter_b.match(f)) return static_cast<int>(m->group(f, 1)[0] - U'0');
  const std::u32string t = meeting::trimmed(f);
  if (year.full_match(t)) {
    int y = 0;
    for (char32_t c : t) y = y * 10 + QChar::digitValue(c);
    return y;
  }
  return std::nullopt;
}

std::pair<std::optional<int>, std::optional<int>> time_key(std::u32string_view label) {
  static const Pattern year_rx(UR"(\b((?:19|20)\d\d)\b)");
  static const Pattern year_cut(UR"(\b(19|20)\d\d\b)");
  static const Pattern ordinal = [] {
    std::u32string words;
    for (const auto& [w, q] : constants().ORDINAL_QUARTER) words += (words.empty() ? U"" : U"|") + w;
    return Pattern(U"\\b(" + words + UR"()\b.{0,12}\b(quarter|trimestre|quartal|trimestri))");
  }();
  const std::u32string f = aligned_fold(label);
  std::optional<int> year;
  if (const auto m = year_rx.search(f)) {
    int y = 0;
    for (char32_t c : m->group(f, 1)) y = y * 10 + QChar::digitValue(c);
    year = y;
  }
  std::optional<int> sub = calendar_rank(meeting::trimmed(year_cut.replace_all(f, U"")));
  if (!sub) {
    if (const auto m = ordinal.search(f)) {
      const std::u32string w(m->group(f, 1));
      for (const auto& [word, q] : constants().ORDINAL_QUARTER)
        if (word == w) sub = q;
    }
  }
  return {year, sub};
}

}  // namespace pv::chart_check
