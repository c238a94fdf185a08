/*
 * Checks the number reader from the bottom up with tables of short phrases: text cleaning and
 * folding first, then figures in digits, then figures in words, and last the combined reading that
 * adds the approximate and negative flags. Expected spans are half-open offsets in code points
 * into the text handed to the reader, which after norm can differ in length from the source. The
 * rule languages are state shared by the whole process, so a test that picks one holds a
 * LanguageGuard, and the tests without a guard rely on the defaults being back in place.
 */
#include "core/meeting/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/meeting/chart_check.h"
#include "core/meeting/pattern.h"

namespace pv {
namespace {

using meeting::to_qstring;
using meeting::to_u32;

// Failure messages go through a std::ostream, which can't print char32_t strings, so texts are
// turned into UTF-8 first.
std::string utf8(std::u32string_view s) { return to_qstring(s).toStdString(); }

// Restores the default rule languages after a test that changes them.
struct LanguageGuard {
  // The constructor takes nullopt too, which lets a table row ask for the default languages in the
  // same way as for a single one.
  explicit LanguageGuard(std::optional<std::string_view> lang) { numbers::set_language(lang); }
  // This goes back to the defaults, not to the language set before, so guards must not be nested:
  // the end of the inner one would also undo the outer one. As a destructor it runs as well when
  // an ASSERT leaves the function early.
  ~LanguageGuard() { numbers::set_language(); }
};

// An ambiguous figure has several readings and their order is not part of what is tested, so both
// sides are sorted before they are compared.
std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Norm, CleansTimeStampsSpacesQuotesAndCase) {
  // The no-break space and the narrow no-break space become plain ones, and the bracketed time
  // goes without leaving a double space behind.
  const QString in = QStringLiteral("Chiffre d\u2019affaires :\u00A0[12:05] 1\u202F500 \u20AC");
  EXPECT_EQ(numbers::norm(in), QStringLiteral("chiffre d'affaires : 1 500 \u20AC"));
  // Guillemets become straight quotes, both long dashes become hyphens, and the spaces and the
  // newline at the ends are trimmed.
  EXPECT_EQ(numbers::norm(QStringLiteral("  \u00ABOui\u00BB \u2013 [1:02:03]  non\u2014\n")),
            QStringLiteral("\"oui\" - non-"));
  EXPECT_EQ(numbers::norm(QString()), QString());
  // NFKC first: the ligature and full-width digits become plain.
  EXPECT_EQ(numbers::norm(QStringLiteral("\uFB01n \uFF11\uFF12")), QStringLiteral("fin 12"));
}

TEST(Fold, KeepsEveryOffset) {
  struct Case {
    std::u32string in, same_length, folded;
  };
  // Each character must give exactly one: "ß" becomes a single "s", so "Straße" stays at six, and
  // "œ" is kept since "oe" would shift everything after it. A combining accent on its own stays
  // for the same reason.
  const Case cases[] = {
      {U"Straße", U"Strase", U"strase"},
      {U"Élan", U"Elan", U"elan"},
      {U"ñœæøł", U"nœæøł", U"nœæøł"},
      {U"\u0301", U"\u0301", U"\u0301"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8(numbers::fold_same_length(c.in)), utf8(c.same_length));
    EXPECT_EQ(utf8(numbers::fold(c.in)), utf8(c.folded));
  }
  // "İ" lengthens the text in norm; fold and aligned_fold stay as long as norm.
  const std::u32string text = U"İSTANBUL 😀 Île: 12";
  // Lower-casing "İ" gives "i" and a combining dot, two code points for one, hence the extra one
  // in the size checked below.
  const std::u32string n = numbers::norm(text);
  const std::u32string f = chart_check::aligned_fold(text);
  EXPECT_EQ(n.size(), text.size() + 1);
  EXPECT_EQ(f.size(), n.size());
  // An offset found in the folded text is used to cut the normalised one. This is the use that
  // equal lengths are there for.
  const auto at = f.find(U"12");
  ASSERT_NE(at, std::u32string::npos);
  EXPECT_EQ(n.substr(at, 2), U"12");
  EXPECT_EQ(f.substr(f.find(U"ile"), 3), U"ile");
  EXPECT_EQ(chart_check::aligned_fold(QStringLiteral("Après")), QStringLiteral("apres"));
}

TEST(SetLanguage, FallsBackToFrenchAndEnglish) {
  {
    // The inner block ends this guard before the loop makes its own.
    LanguageGuard de("de");
    EXPECT_EQ(numbers::active(), (std::vector<std::string>{"de"}));
  }
  // An unknown code, an empty one and no code at all give the same pair. Codes are matched with
  // their case, so "EN" counts as unknown and doesn't select English alone.
  for (std::optional<std::string_view> lang :
       {std::optional<std::string_view>("nl"), std::optional<std::string_view>(""),
        std::optional<std::string_view>("EN"), std::optional<std::string_view>()}) {
    LanguageGuard g(lang);
    EXPECT_EQ(numbers::active(), (std::vector<std::string>{"fr", "en"}));
  }
}

TEST(DigitNumbers, ReadsGroupsDecimalsAndScales) {
  struct Case {
    // An empty value means the default pair, French and English, where a separator can be read in
    // two ways: "1.500" is 1.5 or 1500. With "fr" alone only 1500 is left.
    std::optional<std::string_view> lang;
    std::u32string text;
    std::vector<double> values;
    // One past the last code point used. A scale word is part of the span, so "2,5 millions" ends
    // at 12, while "12,5 %" ends at 4, before the space and the sign. In "5 km" the unit is no
    // scale and the span is the "5" alone.
    std::size_t end;
  };
  const Case cases[] = {
      {{}, U"1.500", {1.5, 1500}, 5},
      {"fr", U"1.500", {1500}, 5},
      {{}, U"1.500.000", {1500000}, 9},
      {"fr", U"1.500.000", {1500000}, 9},
      {{}, U"1,500", {1.5, 1500}, 5},
      {{}, U"1,5", {1.5}, 3},
      {{}, U"2,5 millions", {2500000}, 12},
      {{}, U"10k€", {10000}, 4},
      {{}, U"1 250 000", {1250000}, 9},
      {{}, U"1.234.567,89", {1234567}, 12},  // the decimal part is in the span, not read
      {{}, U"1,500.75", {1.5, 1500}, 8},
      {{}, U"12,5 %", {12.5}, 4},
      {{}, U"5 m", {5000000}, 3},
      {{}, U"5 km", {5}, 1},
      {{}, U"3 milieux", {3000}, 5},
      {{}, U"2 milhões", {2000000}, 9},
      {{}, U"4 mrd.", {4e9}, 6},
      {{}, U"٣", {3}, 1},
  };
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    const auto spans = numbers::digit_numbers(c.text);
    // The lines below index the first span, so a wrong count has to stop here.
    ASSERT_EQ(spans.size(), 1u) << utf8(c.text);
    EXPECT_EQ(sorted(spans[0].values), sorted(c.values)) << utf8(c.text);
    EXPECT_EQ(spans[0].start, 0u);
    EXPECT_EQ(spans[0].end, c.end) << utf8(c.text);
  }
  EXPECT_TRUE(numbers::digit_numbers(U"").empty());
  EXPECT_TRUE(numbers::digit_numbers(U"aucun chiffre").empty());
}

struct WordCase {
  std::u32string text;
  double value;
};

// Reads `text` in `lang` alone: one span covering the whole text, of the given value.
void expect_words(std::string_view lang, const std::vector<WordCase>& cases) {
  // One guard serves the whole table, as all its rows share a language.
  LanguageGuard g(lang);
  for (const auto& c : cases) {
    const auto spans = numbers::word_numbers(c.text);
    ASSERT_EQ(spans.size(), 1u) << lang << ": " << utf8(c.text);
    // Comparing the whole vector also rules out a second reading next to the right one.
    EXPECT_EQ(spans[0].values, std::vector<double>{c.value}) << lang << ": " << utf8(c.text);
    EXPECT_EQ(spans[0].start, 0u) << utf8(c.text);
    EXPECT_EQ(spans[0].end, c.text.size()) << lang << ": " << utf8(c.text);
  }
}

TEST(WordNumbers, French) {
  // Here 97 is 80 + 17 and 71 is 60 + 11, so a ten can be followed by a number from the teens. The
  // regional "septante" and "nonante" are read too, and "Vingt-Deux" goes in with its capitals,
  // without norm before it.
  expect_words("fr", {{U"quatre-vingt-dix-sept", 97},
                      {U"soixante et onze", 71},
                      {U"quatre-vingts", 80},
                      {U"mille deux cents", 1200},
                      {U"vingt et un", 21},
                      {U"dix-huit", 18},
                      {U"cent quatre-vingts", 180},
                      {U"deux cent mille", 200000},
                      {U"trois millions", 3000000},
                      {U"septante-cinq", 75},
                      {U"nonante", 90},
                      {U"deux milliards", 2e9},
                      {U"Vingt-Deux", 22}});
}

TEST(WordNumbers, English) {
  // The "a" of "a thousand" counts as one and lies inside the span. "nineteen hundred" is 19 ×
  // 100, so the count before a hundred can pass nine.
  expect_words("en", {{U"twenty five", 25},
                      {U"one hundred and five", 105},
                      {U"a thousand", 1000},
                      {U"twenty-one thousand", 21000},
                      {U"nineteen hundred", 1900},
                      {U"two billion", 2e9},
                      {U"one thousand five hundred", 1500},
                      {U"three trillion", 3e12}});
}

TEST(WordNumbers, German) {
  // A compound is one word that has to be split, with the unit before the ten:
  // "zweihundertdreiundvierzig" is 2 × 100 + 3 + 40. "Billionen" is 10^12 here, where the English
  // "billion" is 10^9.
  expect_words("de", {{U"zweihundertdreiundvierzig", 243},
                      {U"dreißig", 30},
                      {U"dreissig", 30},
                      {U"zwei Millionen", 2000000},
                      {U"eine Million", 1000000},
                      {U"einhundertacht", 108},
                      {U"zweitausendvierundzwanzig", 2024},
                      {U"fünfzehn", 15},
                      {U"drei Milliarden", 3e9},
                      {U"zwei Billionen", 2e12}});
}

TEST(WordNumbers, Italian) {
  // Vowels drop where words join, as in "ventuno" and "centottanta", yet the full form "ventiuno"
  // must read the same.
  expect_words("it", {{U"ventitré", 23},
                      {U"ventuno", 21},
                      {U"ventiuno", 21},
                      {U"tremila", 3000},
                      {U"centottanta", 180},
                      {U"duemilaventiquattro", 2024},
                      {U"un milione e duecentomila", 1200000},
                      {U"trentotto", 38}});
}

TEST(WordNumbers, Spanish) {
  // "mil millones" is 1000 × 10^6: a scale can itself be the count of a larger scale.
  expect_words("es", {{U"treinta y dos", 32},
                      {U"quinientos", 500},
                      {U"mil millones", 1e9},
                      {U"veintitrés", 23},
                      {U"ciento veinte mil", 120000},
                      {U"dos millones", 2000000},
                      {U"dieciséis", 16}});
}

TEST(WordNumbers, Portuguese) {
  // Both "mil milhões" and "bilhões" stand for 10^9, and both spellings of 16 are accepted.
  expect_words("pt", {{U"vinte e três", 23},
                      {U"mil e quinhentos", 1500},
                      {U"dois milhões", 2000000},
                      {U"cento e oito", 108},
                      {U"mil milhões", 1e9},
                      {U"dezasseis", 16},
                      {U"dezesseis", 16},
                      {U"dois bilhões", 2e9}});
}

TEST(WordNumbers, OrdinalsArticlesAndPerCentGiveNothing) {
  struct Case {
    std::string_view lang;
    std::u32string text;
  };
  const Case cases[] = {
      {"fr", U"le premier"},    {"fr", U"vingt et unième"}, {"fr", U"un client"},        {"fr", U"dix pour cent"},
      {"en", U"twenty-first"},  {"en", U"one customer"},    {"de", U"der dritte"},       {"de", U"eine Frage"},
      {"it", U"ventitreesimo"}, {"it", U"per cento"},       {"es", U"vigésimo primero"}, {"es", U"una casa"},
      {"es", U"por ciento"},    {"pt", U"décimo primeiro"}, {"pt", U"uma casa"},
  };
  // An ordinal must give nothing at all, not its cardinal start: "vingt et unième" may not leave a
  // 20. In the same way the "cent" of "pour cent" may not be read as 100.
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    auto spans = numbers::word_numbers(c.text);
    // "dix pour cent" keeps its "dix" only.
    std::erase_if(spans, [&](const numbers::NumberSpan& s) { return c.text.substr(s.start, 3) == U"dix"; });
    EXPECT_TRUE(spans.empty()) << c.lang << ": " << utf8(c.text);
  }
}

TEST(WordNumbers, KeepsTheEndsOfARangeApart) {
  struct Case {
    std::string_view lang;
    std::u32string text;
    std::vector<double> values;
  };
  // Joining words also occur inside numbers, so the parts decide: "drei und zwanzig" in three
  // words is 3 and 20, not the 23 of "dreiundzwanzig". "twenty second" keeps its 20, since
  // "second" is not taken as an ordinal there. A scale with no count, as in "des millions", gives
  // nothing, and one that can't follow, as in "mil millones billones", is left out of the figure
  // before it.
  const Case cases[] = {
      {"fr", U"entre dix et douze", {10, 12}},
      {"en", U"between one thousand and two thousand", {1000, 2000}},
      {"pt", U"entre mil e dois mil", {1000, 2000}},
      {"de", U"zwischen drei und zwanzig", {3, 20}},
      {"es", U"entre veinte y treinta", {20, 30}},
      {"en", U"twenty second", {20}},
      {"es", U"treinta segundos", {30}},
      {"en", U"five twenty", {5, 20}},
      {"en", U"a customer and a million", {1000000}},
      {"fr", U"des millions", {}},
      {"es", U"mil millones billones", {1e9}},
  };
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    std::vector<double> got;
    // With at(), a span without values throws instead of reading past the end.
    for (const auto& s : numbers::word_numbers(c.text)) got.push_back(s.values.at(0));
    EXPECT_EQ(got, c.values) << c.lang << ": " << utf8(c.text);
  }
}

// Every number that word_numbers finds in `text` read in `lang` alone, in order.
struct ReadCase {
  std::string_view lang;
  std::u32string text;
  std::vector<double> values;
};

// Offsets are not compared here, only values and their order. With EXPECT alone, a failing row
// doesn't hide the rows after it.
void expect_read(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    LanguageGuard g(c.lang);
    std::vector<double> got;
    for (const auto& s : numbers::word_numbers(c.text)) got.push_back(s.values.at(0));
    EXPECT_EQ(got, c.values) << c.lang << ": " << utf8(c.text);
  }
}

TEST(WordNumbers, ALargerScaleMultipliesEverythingBeforeIt) {
  // The count before a scale is all that was said so far, not just the last word: "dos mil treinta
  // y dos millones" is (2 × 1000 + 32) × 10^6 = 2032000000, not 2000 + 32000000. Exact comparison
  // holds even for 2e15 + 3, as a double stores every whole number up to 2^53, about 9 × 10^15.
  expect_read({
      {"es", U"dos mil treinta y dos millones", {2032e6}},
      {"es", U"tres mil cuatrocientos cincuenta y seis millones", {3456e6}},
      {"es", U"mil cincuenta millones", {1050e6}},
      {"es", U"ciento veintitrés mil cuatrocientos cincuenta y seis millones setecientos ochenta y nueve mil doce",
       {123456789012}},
      {"pt", U"dois mil e quinhentos milhões", {2500e6}},
      {"pt", U"mil e cinquenta milhões", {1050e6}},
      {"pt", U"dois mil e trinta e dois milhões", {2032e6}},
      {"pt", U"cento e vinte e três mil quatrocentos e cinquenta e seis milhões setecentos e oitenta e nove mil doze",
       {123456789012}},
      {"it", U"centoventitré miliardi, quattrocentocinquantasei milioni e settecentottantanovemiladodici",
       {123456789012}},
      // Two ends said with the same scale stay two numbers.
      {"pt", U"entre mil e dois mil", {1000, 2000}},
      // The scales above a billion, up to a thousand million million.
      {"en", U"one quadrillion", {1e15}},
      {"en", U"two quadrillion and three", {2e15 + 3}},
      {"fr", U"un billiard", {1e15}},
      {"fr", U"deux billiards trois", {2e15 + 3}},
      {"de", U"eine Billiarde", {1e15}},
      {"de", U"zwei Billiarden drei", {2e15 + 3}},
      {"it", U"un biliardo", {1e15}},
      {"it", U"due biliardi e tre", {2e15 + 3}},
      {"es", U"mil billones", {1e15}},
      {"pt", U"mil biliões", {1e15}},
      {"pt", U"dois quatrilhões", {2e15}},
  });
  // The two-word ends of a budget read as one figure, not as a range.
  LanguageGuard pt("pt");
  // This goes through the combined reader, which could still take the "e" for the link between two
  // ends, 2000 and 500 million.
  const auto got = numbers::numbers(numbers::norm(U"dois mil e quinhentos milhões"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values, std::vector<double>{2500e6});
  // The ends of a range are flagged approximate, so a plain false shows that no range was seen.
  EXPECT_FALSE(got[0].approx);
}

TEST(WordNumbers, CommasDecimalsAndYearsReadAsSpoken) {
  // Decimals are joined before the scale applies: "deux virgule cinq millions" is 2.5 × 10^6. A
  // zero said after the comma keeps its place, so "zéro cinq" gives 0.05. Values are compared
  // exactly, so a reading of 3.14 that gathers rounding errors digit by digit would fail. A year
  // in two halves is first × 100 + second: "nineteen ninety-nine" is 19 × 100 + 99.
  expect_read({
      // A comma after a scale continues the number when a hundred or a scale follows.
      {"en", U"two million, five hundred thousand", {2500000}},
      {"en", U"one billion, fifty million", {1050e6}},
      {"en", U"one thousand, nine hundred and ninety-nine", {1999}},
      {"en", U"one million, twenty", {1e6, 20}},
      {"en", U"one million, two million", {1e6, 2e6}},
      {"en", U"two thousand, five million", {2000, 5e6}},
      // Only a scale lets a comma continue: a list of two numbers stays two.
      {"en", U"twenty, five hundred", {20, 500}},
      // Decimals, the part after the comma said digit by digit or as one number.
      {"fr", U"deux virgule cinq millions", {2500000}},
      {"fr", U"deux virgule vingt-cinq", {2.25}},
      {"fr", U"zéro virgule zéro cinq", {0.05}},
      {"fr", U"mille virgule cinq", {1000.5}},
      {"en", U"two point five million", {2500000}},
      {"en", U"three point one four", {3.14}},
      // Decimals said digit by digit end at the first figure of two digits.
      {"en", U"three point one ten", {3.1, 10}},
      {"de", U"zwei Komma fünf Millionen", {2500000}},
      {"de", U"null Komma fünf", {0.5}},
      {"it", U"due virgola cinque milioni", {2500000}},
      {"es", U"dos coma cinco millones", {2500000}},
      {"es", U"dos punto cinco mil millones", {2.5e9}},
      {"pt", U"dois vírgula cinco milhões", {2500000}},
      {"pt", U"um vírgula dois cinco", {1.25}},
      // A decimal word with no figure after it is just a word.
      {"fr", U"deux virgule", {2}},
      // A scale after the decimals of a number that has its own scale fits no
      // reading a person would give: nothing rather than a wrong figure.
      {"fr", U"deux mille virgule cinq millions", {}},
      // Years.
      {"de", U"neunzehnhundertneunundneunzig", {1999}},
      {"de", U"neunzehnhundert", {1900}},
      {"de", U"neunzehnhundertfünf", {1905}},
      {"de", U"fünfzehnhundert Euro", {1500}},
      {"en", U"nineteen ninety-nine", {1999}},
      {"en", U"nineteen ninety nine", {1999}},
      {"en", U"twenty twenty-four", {2024}},
      {"en", U"twenty ten", {2010}},
      {"en", U"nineteen oh-five", {1905}},
      {"en", U"twenty oh five", {2005}},
      {"en", U"in nineteen twelve", {1912}},
      // Not years: a clock time, a count before a scale.
      {"en", U"ten thirty", {10, 30}},
      {"en", U"nineteen ninety thousand", {19, 90000}},
      {"en", U"nineteen oh", {19}},
  });
}

TEST(WordNumbers, DefaultLanguagesPreferTheLongestReading) {
  // "twenty five" reads in English; the self-test of the program relies on it.
  const auto spans = numbers::word_numbers(QStringLiteral("twenty five"));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].values.at(0), 25);
  // "six cents" is French 600 and English 6: the longer French span wins.
  const auto six = numbers::word_numbers(U"six cents");
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].values.at(0), 600);
}

// What the tests compare of a combined reading: the offsets are left out, and the negative flag
// defaults to false so that most rows need only two fields.
struct Mention {
  std::vector<double> values;
  bool approx;
  bool negative = false;
};

std::vector<Mention> mentions(std::u32string_view text) {
  std::vector<Mention> out;
  // The text is normalised first, which is why "[00:12] 15 clients" yields 15 alone.
  for (const auto& m : numbers::numbers(numbers::norm(text))) out.push_back({sorted(m.values), m.approx, m.negative});
  return out;
}

TEST(Numbers, FlagsApproximationsRangesAndLosses) {
  struct Case {
    std::u32string text;
    std::vector<Mention> expected;
  };
  // The words around a pair decide whether it is a range: "entre 10 et 12" flags both ends, "de 10
  // à 20" neither. Without a leading word, "2023 et 2024" is flagged but "2024 et 15" is not. An
  // approximating word counts before the figure, as in "environ 200", not after it, as in "200 à
  // peu près". A loss sets the negative flag and leaves the value positive: "une perte de 3
  // millions" is 3000000. A time without brackets survives norm, so "12:30" gives two numbers.
  const std::vector<Case> cases = {
      {U"environ 200", {{{200}, true}}},
      {U"200 à peu près", {{{200}, false}}},
      {U"entre 10 et 12", {{{10}, true}, {{12}, true}}},
      {U"de 10 à 20", {{{10}, false}, {{20}, false}}},
      {U"10-12", {{{10}, true}, {{12}, true}}},
      {U"moins de 10", {{{10}, true, true}}},
      {U"10, 20 et 30", {{{10}, false}, {{20}, false}, {{30}, false}}},
      {U"2023 et 2024", {{{2023}, true}, {{2024}, true}}},
      {U"2024 et 15", {{{2024}, false}, {{15}, false}}},
      {U"une perte de 3 millions", {{{3000000}, false, true}}},
      {U"[00:12] 15 clients", {{{15}, false}}},
      {U"12:30", {{{12}, false}, {{30}, false}}},
      {U"soit 10 soit 12", {{{10}, false}, {{12}, false}}},
      {U"either 10 or 12", {{{10}, true}, {{12}, true}}},
      {U"10 euros ou 12", {{{10}, true}, {{12}, true}}},
      {U"10 euros et 20 euros", {{{10}, false}, {{20}, false}}},
      {U"t3 ou 4", {{{3}, false}, {{4}, false}}},
      {U"between 10 euros and 12", {{{10}, true}, {{12}, true}}},
      {U"un client et vingt-cinq commandes", {{{25}, false}}},
      {U"vingt 5", {{{20}, false}, {{5}, false}}},
  };
  for (const auto& c : cases) {
    const auto got = mentions(c.text);
    // Both lists are indexed together below, so their sizes must agree first.
    ASSERT_EQ(got.size(), c.expected.size()) << utf8(c.text);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].values, c.expected[i].values) << utf8(c.text) << " #" << i;
      EXPECT_EQ(got[i].approx, c.expected[i].approx) << utf8(c.text) << " #" << i;
      EXPECT_EQ(got[i].negative, c.expected[i].negative) << utf8(c.text) << " #" << i;
    }
  }
  EXPECT_TRUE(numbers::numbers(U"").empty());
}

TEST(Numbers, WordsOverlappingDigitsAreDropped) {
  // The scale word "mille" belongs to the numeral "2 mille"; its own reading as 1000 goes.
  const auto got = numbers::numbers(numbers::norm(U"2 mille et cent"));
  // The "cent" after "et" stays a number of its own and is not added to make 2100.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].values, std::vector<double>{2000});
  // Seven is the length of "2 mille", which shows that the scale word is inside the digit span.
  EXPECT_EQ(got[0].end, 7u);
  EXPECT_EQ(got[1].values, std::vector<double>{100});
}

TEST(Numbers, OffsetsSurviveCharactersOutsideTheBasicPlane) {
  // Each emoji is one code point but two UTF-16 units, and "İ" grows by one in norm. The offsets
  // are therefore good for cutting the normalised text only, as done below, not the source.
  const std::u32string tn = numbers::norm(U"😀😀 İl y a 15 clients");
  const auto got = numbers::numbers(tn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tn.substr(got[0].start, got[0].end - got[0].start), U"15");
}

}  // namespace
}  // namespace pv
