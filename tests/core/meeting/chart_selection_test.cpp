/*
 * Checks which charts may be shown for a transcript by running small hand-made chart records
 * through chart_check. The helpers build a record as JSON, and form() turns written figures into
 * text positions, so a case needs a record, a text and its figures. The first tests cover what a
 * decision rests on: the form that justifies a chart, sentence numbers, period labels and whether
 * a text is worth charting. The Select tests then pass whole lists through selection, where an
 * earlier accepted record wins over a repeat, and through the filter for unrelated pairs.
 */
#include <gtest/gtest.h>

#include "core/meeting/chart_check.h"
#include "core/meeting/numbers.h"

namespace pv {
namespace {

using meeting::to_u32;

Json item(const char* label, Json value, const std::string& quote) {
  Json it = Json::object();
  it["label"] = label;
  if (!value.is_null()) it["value"] = value;
  it["quote"] = quote;
  return it;
}

Json chart(const char* kind, std::vector<Json> items, const char* unit = "", const char* title = "Chiffres") {
  Json c = Json::object();
  c["kind"] = kind;
  c["title"] = title;
  c["unit"] = unit;
  c["items"] = Json(items);
  return c;
}

// The form of `c` when its figures stand where `figures` are first written in `text`.
QString form(const Json& c, std::u32string_view text, const std::vector<std::u32string>& figures) {
  // The search must run on the same normalised string that allowed_form receives, because the
  // positions are offsets into it.
  const std::u32string tn = numbers::norm(text);
  std::vector<std::size_t> positions;
  // The first match counts, and a figure that is not found gives npos, so each figure of a case
  // has to occur in its text.
  for (const auto& f : figures) positions.push_back(tn.find(f));
  return chart_check::allowed_form(c, tn, positions);
}

TEST(AllowedForm, NamesTheFirstFormThatHolds) {
  const std::string x = "x";
  const auto pie = [&](double a, double b, const char* unit = "%") {
    return chart("pie", {item("Nord", a, x), item("Sud", b, x)}, unit);
  };
  // These shares also add up to 100 %, yet the enumeration is the form named, so it comes before
  // the sum rule.
  EXPECT_EQ(form(chart("pie", {item("A", 50, x), item("B", 30, x), item("C", 20, x)}, "%"), U"a 50, b 30, c 20.",
                 {U"50", U"30", U"20"}),
            QStringLiteral("énumération de 3 valeurs ou plus dans une même phrase"));
  EXPECT_EQ(form(pie(60, 40), U"nord 60. sud 40.", {U"60", U"40"}),
            QStringLiteral("répartition qui fait environ 100 %"));
  // The sum may miss 100 by 5 either way, ends included: 60 + 35 = 95 and 60 + 45 = 105 pass,
  // while 94.9 and 105.1 below fail.
  EXPECT_EQ(form(pie(60, 35), U"nord 60. sud 35.", {U"60", U"35"}),
            QStringLiteral("répartition qui fait environ 100 %"));
  EXPECT_EQ(form(pie(60, 45), U"nord 60. sud 45.", {U"60", U"45"}),
            QStringLiteral("répartition qui fait environ 100 %"));
  EXPECT_EQ(form(pie(60, 34.9), U"nord 60. sud 34,9.", {U"60", U"34"}), QString());
  EXPECT_EQ(form(pie(60, 45.1), U"nord 60. sud 45,1.", {U"60", U"45"}), QString());
  EXPECT_EQ(form(pie(60, 40, " % "), U"nord 60. sud 40.", {U"60", U"40"}),
            QStringLiteral("répartition qui fait environ 100 %"));
  EXPECT_EQ(form(chart("bar", {item("A", 12, x), item("B", 30, x)}), U"a 12 b 30", {U"12", U"30"}), QString());
  // The label "clients" is no period and spoils the series despite its three points. Each figure
  // has its own sentence, so the enumeration cannot apply instead.
  EXPECT_EQ(form(chart("line", {item("2023", 1, x), item("2024", 2, x), item("clients", 3, x)}), U"1. 2. 3.",
                 {U"1", U"2", U"3"}),
            QString());
  EXPECT_EQ(form(chart("line", {item("2022", 1, x), item("2023", 2, x), item("T3 2024", 3, x)}), U"1. 2. 3.",
                 {U"1", U"2", U"3"}),
            QStringLiteral("série dans le temps (3 points ou plus)"));
  // The labels alone do not suffice: the same record fails with its figures in two sentences and
  // passes once both stand in one.
  const Json kpi = chart("kpi", {item("Avant", 12, x), item("Après", 30, x)});
  EXPECT_EQ(form(kpi, U"avant 12. après 30.", {U"12", U"30"}), QString());
  EXPECT_EQ(form(kpi, U"le prix passe de 12 à 30.", {U"12", U"30"}),
            QStringLiteral("avant/après explicite dans une même phrase"));
  EXPECT_EQ(
      form(chart("kpi", {item("2023", 12, x), item("2024", 30, x)}), U"12 en 2023 et 30 en 2024.", {U"12", U"30"}),
      QStringLiteral("évolution sur deux périodes dans une même phrase"));
}

TEST(AllowedForm, SentencesAndPeriods) {
  EXPECT_EQ(chart_check::sentence_ids(U"a. b", {0, 2, 3}), (std::vector<int>{0, 0, 1}));
  // The dot inside 3.5 ends nothing and the three dots end one sentence, so the 4 at position 10
  // is in sentence 1 and the 5 at position 13 in sentence 2.
  EXPECT_EQ(chart_check::sentence_ids(U"3.5 et... 4! 5", {0, 10, 13}), (std::vector<int>{0, 1, 2}));
  struct Case {
    std::u32string label;
    bool period;
  };
  const Case cases[] = {
      {U"semaine 12", true},           {U"T3 2024", true},         {U"2024", true}, {U"clients", false},
      {U"taux de satisfaction", true}, {U"budget marketing", true}};
  for (const auto& c : cases)
    EXPECT_EQ(chart_check::is_period(c.label), c.period) << meeting::to_qstring(c.label).toStdString();
}

TEST(WorthCharting, NeedsTwoExactFiguresInOneSentence) {
  struct Case {
    const char* text;
    bool worth;
  };
  // Years from 1900 to 2100, both ends included, do not count as figures, while 1899 and 2101 do.
  // A zero or a figure hedged with "environ" leaves the sentence short of two.
  const Case cases[] = {
      {"Nous avons 12 clients et 30 commandes.", true},
      {"Nous avons 12 clients. Et 30 commandes.", false},
      {"Entre 1900 et 2100 rien.", false},
      {"De 1899 à 2101.", true},
      {"Nous avons 0 clients et 5 commandes.", false},
      {"Nous avons environ 12 clients et 30 commandes.", false},
      {"Il y a 3.5 points et 4 autres.", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_check::worth_charting(QString::fromUtf8(c.text)), c.worth) << c.text;
}

TEST(Select, TurnsAwayRepeatsAndKeepsTheFirstAccepted) {
  std::string transcript;
  std::vector<std::string> sentences;
  // Sentence i holds 10 + i, 20 + i and 30 + i, so the five charts never share their figures, and
  // three figures in one sentence give each an allowed form.
  for (int i = 0; i < 5; ++i) {
    sentences.push_back("Nord fait " + std::to_string(10 + i) + ", Sud fait " + std::to_string(20 + i) +
                        " et Est fait " + std::to_string(30 + i) + ".");
    transcript += sentences.back() + " ";
  }
  const QString t = QString::fromStdString(transcript);
  const auto three = [&](int i, const char* kind = "bar", const char* title = "Chiffres") {
    const std::string& s = sentences[static_cast<std::size_t>(i)];
    return chart(kind, {item("Nord", 10 + i, s), item("Sud", 20 + i, s), item("Est", 30 + i, s)}, "", title);
  };
  const std::string& s0 = sentences[0];
  // Order, kind, title and 10.0 in place of 10 all differ from three(0), but the label and value
  // pairs match, which is enough for a repeat.
  const Json reordered = chart("pie", {item("Est", 30, s0), item("Nord", 10.0, s0), item("Sud", 20, s0)}, "", "Autre");
  {
    const auto [shown, rejected] = chart_check::select({three(0), reordered}, t);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].reasons, QStringList{QStringLiteral("même graphique déjà affiché")});
    EXPECT_EQ(rejected[0].chart["kind"], "pie");
  }
  {
    // A rejected chart does not block a later one with the same figures.
    Json area = three(0);
    area["kind"] = "area";
    const auto [shown, rejected] = chart_check::select({area, three(0)}, t);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(rejected.size(), 1u);
  }
  {
    const std::vector<Json> five = {three(0), three(1), three(2), three(3), three(4)};
    // Charts beyond the limit are in neither list: three of five are shown and the other two are
    // not reported as rejected. The value 12 is 10 + 2, so input order is kept.
    const auto [shown, rejected] = chart_check::select(five, t, 3);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].chart["items"][0]["value"], 12);
    EXPECT_TRUE(rejected.empty());
    const auto [none, still] = chart_check::select(five, t, 0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(still.empty());
  }
  {
    Json broken = three(1);
    broken["items"][0].erase("value");
    const auto [shown, rejected] = chart_check::select({broken, three(2)}, t);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].reasons, QStringList{QStringLiteral("valeur non numérique")});
  }
  const auto [shown, rejected] = chart_check::select({}, t);
  EXPECT_TRUE(shown.empty() && rejected.empty());
}

TEST(Select, UnrelatedKeyFigurePairsAreLeftOut) {
  const auto kpi = [](const char* a, const char* b) { return chart("kpi", {item(a, 1, "x"), item(b, 2, "x")}); };
  // A pair of key figures stays if its labels match apart from case and outer blanks, or if both
  // are periods; one period is not enough. Bars and records with three items pass through, so
  // indexes 2 and 3 drop out.
  const std::vector<Json> charts = {kpi("CA", "ca "),
                                    kpi("2023", "2024"),
                                    kpi("clients", "salariés"),
                                    kpi("clients", "2024"),
                                    chart("bar", {item("clients", 1, "x"), item("salariés", 2, "x")}),
                                    chart("kpi", {item("a", 1, "x"), item("b", 2, "x"), item("c", 3, "x")})};
  const auto kept = chart_check::split_unrelated_pairs(charts, QString());
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], charts[0]);
  EXPECT_EQ(kept[1], charts[1]);
  EXPECT_EQ(kept[2], charts[4]);
  EXPECT_EQ(kept[3], charts[5]);
  EXPECT_TRUE(chart_check::is_moment(U"exercice 2024"));
  EXPECT_TRUE(chart_check::is_moment(U"l'an dernier"));
  EXPECT_FALSE(chart_check::is_moment(U"1850"));
}

}  // namespace
}  // namespace pv
