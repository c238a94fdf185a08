/*
 * Pins the word tables, the patterns built from them and the small matching functions of the chart
 * rules against literal expected values. The patterns live in one process-wide state that
 * set_language rebuilds, together with the active languages of the number reader, so a test that
 * needs a language holds a LanguageGuard while it reads that state. The lexicon test walks the raw
 * tables, and the later ones send rows of cases through single functions, so a new case is usually
 * one more row.
 */
#include <gtest/gtest.h>

#include "core/meeting/chart_check.h"
#include "core/meeting/lexicon.h"
#include "core/meeting/numbers.h"

namespace pv {
namespace {

using meeting::to_qstring;

std::string utf8(std::u32string_view s) { return to_qstring(s).toStdString(); }

// The destructor goes back to the no-argument setting, not to the language in force before. With
// nested guards the outer language is therefore not restored when the inner one ends.
struct LanguageGuard {
  explicit LanguageGuard(std::optional<std::string_view> lang) { chart_check::set_language(lang); }
  ~LanguageGuard() { chart_check::set_language(); }
};

TEST(Lexicon, TablesHaveEveryLanguageInOrderAndFoldedWords) {
  const std::vector<std::string_view> langs(lexicon::LANGS.begin(), lexicon::LANGS.end());
  EXPECT_EQ(langs, (std::vector<std::string_view>{"fr", "en", "de", "it", "es", "pt"}));
  const std::vector<const lexicon::Keyed*> per_language = {
      &lexicon::APPROX,   &lexicon::CORRECTION, &lexicon::NEGATED_BEFORE, &lexicon::PROPOSAL,    &lexicon::REFUSAL,
      &lexicon::LOSS,     &lexicon::RANGE_LINK, &lexicon::BETWEEN,        &lexicon::ALTERNATIVE, &lexicon::TRANSITION,
      &lexicon::TEMPORAL, &lexicon::FUTURE,     &lexicon::FUTURE_AUX,     &lexicon::UP,          &lexicon::DOWN,
      &lexicon::MONTHS,   &lexicon::DAYS};
  std::vector<const lexicon::WordList*> all_lists = {&lexicon::COMPARED_TO_PLAN, &lexicon::QUARTER_WORDS,
                                                     &lexicon::TOTAL_WORDS, &lexicon::DATE_TITLE_WORDS};
  for (const auto* table : per_language) {
    std::vector<std::string_view> keys;
    for (const auto& [k, words] : *table) {
      keys.push_back(k);
      all_lists.push_back(&words);
    }
    // Comparing the whole key list catches a missing language, a duplicate and a wrong order at
    // once.
    EXPECT_EQ(keys, langs);
  }
  for (const auto* table : {&lexicon::CURRENCIES, &lexicon::PERIODS})
    for (const auto& [k, words] : *table) all_lists.push_back(&words);
  for (const auto* list : all_lists)
    for (auto w : *list) {
      // Folding must leave a table word unchanged: an accent or a capital left in a table would
      // fail here.
      EXPECT_EQ(utf8(numbers::fold_same_length(w)), utf8(w));
      EXPECT_EQ(utf8(numbers::fold(w)), utf8(w));
      // A star stands for more word characters and may only open or close an entry, as in
      // "ancien*" or "*rebbe".
      const auto star = w.find(U'*');
      if (star != std::u32string_view::npos) {
        EXPECT_TRUE(star == 0 || star + 1 == w.size()) << utf8(w);
      }
    }
  for (const auto& [lang, months] : lexicon::MONTHS) EXPECT_EQ(months.size(), 12u) << lang;
  for (const auto& [lang, days] : lexicon::DAYS) EXPECT_EQ(days.size(), 7u) << lang;
  EXPECT_EQ(lexicon::BEFORE_AFTER.size(), 6u);
  EXPECT_EQ(utf8(numbers::fold(lexicon::BEFORE_AFTER[0].second.second)), "apres");
  // Only the three starred tables hold a "*".
  for (const auto* table : per_language) {
    if (table == &lexicon::TEMPORAL || table == &lexicon::FUTURE || table == &lexicon::FUTURE_AUX) continue;
    for (const auto& [k, words] : *table)
      for (auto w : words) EXPECT_EQ(w.find(U'*'), std::u32string_view::npos) << utf8(w);
  }
}

// One language gives one month list and only its own words; no language at all gives French and
// English together, still counted as supported.
TEST(ChartVocabulary, SetLanguageRebuildsTheRuleLanguages) {
  {
    LanguageGuard g("de");
    const auto& s = chart_check::state();
    EXPECT_TRUE(s.SUPPORTED);
    EXPECT_EQ(s.ACTIVE, (std::vector<std::string>{"de"}));
    ASSERT_EQ(s.MONTH_LISTS.size(), 1u);
    EXPECT_EQ(s.MONTH_LISTS[0][2], U"marz");
    EXPECT_EQ(utf8(s.ALTERNATIVE_RX.source()), R"(\b(entweder|oder)\b)");
    EXPECT_EQ(numbers::active(), (std::vector<std::string>{"de"}));
  }
  // Codes are matched exactly, so "EN" and "en-US" are as unknown as "nl". The rules then still
  // work with French and English, but SUPPORTED tells callers it is a fallback.
  for (std::string_view lang : {"nl", "", "EN", "en-US"}) {
    LanguageGuard g(lang);
    EXPECT_FALSE(chart_check::state().SUPPORTED) << lang;
    EXPECT_EQ(chart_check::state().ACTIVE, (std::vector<std::string>{"fr", "en"}));
  }
  LanguageGuard none(std::nullopt);
  const auto& s = chart_check::state();
  EXPECT_TRUE(s.SUPPORTED);
  // Twelve French months and twelve English ones, French first.
  EXPECT_EQ(s.FLAT_MONTHS.size(), 24u);
  EXPECT_EQ(s.FLAT_MONTHS[0], U"janv");
  EXPECT_NE(std::ranges::find(s.FLAT_MONTHS, U"mars"), s.FLAT_MONTHS.end());
  EXPECT_NE(std::ranges::find(s.FLAT_MONTHS, U"mar"), s.FLAT_MONTHS.end());
  // Longer words come first because a regex takes the first alternative that fits: with "ou" ahead
  // of "ou bien", the match would stop after "ou".
  EXPECT_EQ(utf8(s.ALTERNATIVE_RX.source()), R"(\b(ou\s+bien|either|soit|ou|or)\b)");
  EXPECT_EQ(
      utf8(s.FUTURE.source()),
      R"(\b(prevoi\w*|prevoy\w*|prevu\w*|prevision\w*|s\'attend\w*|nous\s+attendons|on\s+attend|anticip\w*|expect\w*|forecast\w*|guidance|anticipat\w*|outlook)\b)");
  {
    LanguageGuard en("en");
    // The correction words must follow the number closely. Dots and a double space are accepted in
    // between, other words are not.
    EXPECT_TRUE(chart_check::state().CORRECTION_AFTER.found_in(U"12... i  mean 15"));
    EXPECT_FALSE(chart_check::state().CORRECTION_AFTER.found_in(U"12 and then much later, i mean"));
  }
  LanguageGuard it("it");
  EXPECT_TRUE(chart_check::state().FUTURE_AUX.found_in(U"sarebbe 12"));
  EXPECT_TRUE(chart_check::state().FUTURE_AUX.found_in(U"potrebbe"));
}

TEST(ChartVocabulary, AlternationBuilders) {
  // _alt drops the repeated "environ" and sorts by length, while _starred keeps both the order and
  // the duplicate of its input.
  EXPECT_EQ(utf8(chart_check::_alt({U"environ", U"a peu pres", U"environ"})), R"(a\s+peu\s+pres|environ)");
  EXPECT_EQ(utf8(chart_check::_starred({U"ancien*", U"*rebbe", U"nous attendons", U"ancien*"})),
            R"(ancien\w*|\w*rebbe|nous\s+attendons|ancien\w*)");
}

// The tolerance is relative, with a small absolute floor near zero. A gap of 1 on 1000000 (one
// millionth) passes, 0.001 on 100 (one hundred-thousandth) does not; against 0, 1e-10 passes and
// 2e-9 does not. Infinity equals only itself and NaN equals nothing.
TEST(ChartVocabulary, SameValueTolerance) {
  struct Case {
    double a, b;
    bool same;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{1000000, 1000001, true}, {100, 100.001, false}, {0, 0.0000000001, true},
                        {0, 0.000000002, false},  {inf, inf, true},      {inf, 1e308, false},
                        {nan, nan, false},        {12, 12.0, true}};
  for (const auto& c : cases) EXPECT_EQ(chart_check::_same(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ChartVocabulary, LocateQuote) {
  struct Case {
    std::u32string quote, transcript;
    std::ptrdiff_t pos;
    bool exact;
  };
  // Positions count characters of the transcript: "le " puts the first match at 3. An exact hit
  // ignores case, guillemets and outer punctuation and may start inside a word, as "ntes" does at
  // 6. A near match is accepted with exact false: one wrong letter in ten passes, one in nine
  // gives -1, as does a quote with nothing but punctuation.
  const Case cases[] = {
      {U"Chiffre d affaires est de 12 millions", U"le chiffre d'affaires est de 12 millions", 3, false},
      {U"vendu 350 unites en mars", U"nous avons vendu 300 unites en mars puis 250 en avril", 11, false},
      {U" «. ». ", U"tout", -1, false},
      {U"« Ventes. »", U"les ventes. des ventes.", 4, true},
      {U"ntes", U"les ventes", 6, true},
      {U"abcdefghij", U"xx abcdefghiz", 3, false},
      {U"abcdefghi", U"xx abcdefghz", -1, false},
  };
  for (const auto& c : cases) {
    const auto [pos, exact] = chart_check::locate_quote(c.quote, chart_check::aligned_fold(c.transcript));
    EXPECT_EQ(pos, c.pos) << utf8(c.quote);
    EXPECT_EQ(exact, c.exact) << utf8(c.quote);
  }
}

TEST(ChartVocabulary, LabelPositions) {
  const auto got = chart_check::_label_positions(U"Chiffre d'affaires", U"le chiffre d'affaires et les chiffres");
  // Each longer word of the label is searched by its first five letters, so "chiff" is found at 3
  // and again in "chiffres" at 29. Hits are grouped by label word, which is why 29 comes before
  // 13.
  EXPECT_EQ(got, (std::vector<chart_check::Position>{{3, 8}, {29, 34}, {13, 18}}));
  EXPECT_TRUE(chart_check::_label_positions(U"CA", U"le ca").empty());
  EXPECT_TRUE(chart_check::_label_positions(U"Q3 des", U"q3 des").empty());
}

TEST(ChartVocabulary, StatedChangeCalendarTimeAndCurrency) {
  struct Change {
    std::u32string text;
    std::optional<double> value;
  };
  // A percentage counts as a change only with a direction word beside it, before or after. A fall
  // makes it negative, and of two changes in one text the last wins.
  const Change changes[] = {{U"12 %", {}},
                            {U"hausse de 12 %", 12},
                            {U"12 % de hausse", 12},
                            {U"en baisse de 3,5 pour cent", -3.5},
                            {U"baisse de 5 % puis hausse de 3 %", 3},
                            {U"plus de 10 %", 10}};
  for (const auto& c : changes) EXPECT_EQ(chart_check::stated_change(c.text), c.value) << utf8(c.text);

  struct Rank {
    std::u32string label;
    std::optional<int> rank;
  };
  // Months and days count from 0, quarters from 1, and a year is its own rank. Text around a year,
  // as in "2024 budget", gives no rank.
  const Rank ranks[] = {{U"lundi", 0},     {U"dimanche", 6},     {U"decembre", 11}, {U"q4", 4},    {U"2nd quarter", 2},
                        {U" 2024 ", 2024}, {U"2024 budget", {}}, {U"", {}},         {U"mardi", 2}, {U"Mars", 2}};
  for (const auto& c : ranks) EXPECT_EQ(chart_check::calendar_rank(c.label), c.rank) << utf8(c.label);

  using Key = std::pair<std::optional<int>, std::optional<int>>;
  struct Time {
    std::u32string label;
    Key key;
  };
  // The key is the year and the place within it, either of which may be absent. Months and
  // quarters share the second slot, so "mars 2023" and "Q2 2023" get equal keys.
  const Time times[] = {{U"T1 2024", {2024, 1}},
                        {U"mars 2023", {2023, 2}},
                        {U"2022", {2022, {}}},
                        {U"Q3", {{}, 3}},
                        {U"premier trimestre 2024", {2024, 1}},
                        {U"3e trimestre", {{}, 3}},
                        {U"Total", {{}, {}}},
                        {U"dernier trimestre", {{}, 4}},
                        {U"Q2 2023", {2023, 2}}};
  for (const auto& c : times) EXPECT_EQ(chart_check::time_key(c.label), c.key) << utf8(c.label);

  struct Currency {
    std::u32string unit;
    std::optional<std::string> key;
  };
  // Units are trimmed and folded before the lookup. The multiplier in "k€" and "M€" is dropped,
  // and a longer phrase gives no currency.
  const Currency currencies[] = {{U" EUR ", "€"},    {U"usd", "$"}, {U"k$", {}},      {U"k€", "€"},
                                 {U"M€", "€"},       {U"R$", "r$"}, {U"reais", "r$"}, {U"CHF", "chf"},
                                 {U"francs", "chf"}, {U"%", {}},    {U"", {}},        {U"millions d'euros", {}}};
  for (const auto& c : currencies) EXPECT_EQ(chart_check::currency_of(c.unit), c.key) << utf8(c.unit);
}

}  // namespace
}  // namespace pv
