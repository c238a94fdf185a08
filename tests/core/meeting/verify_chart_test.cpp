/*
 * Feeds hand-built charts and transcripts to chart_check::verify_chart and pins the verdict:
 * whether the chart is accepted, the exact French reasons, and in places the chart that comes
 * back. item() and chart() build the JSON, a Case pairs it with a transcript and the expected
 * reasons, and run() compares them. Many charts break more than one rule on purpose, so the single
 * reason expected also fixes which rule is applied first. The language is a setting shared by the
 * calls, so a test that changes it does so through LanguageGuard; the other expectations rely on
 * the default.
 */
#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/meeting/chart_check.h"

namespace pv {
namespace {

// Sets the checker's language for one scope. Declare it as a named local: a temporary would be
// destroyed at the end of its own statement, before the check runs.
struct LanguageGuard {
  explicit LanguageGuard(std::optional<std::string_view> lang) { chart_check::set_language(lang); }
  // Goes back to the default by calling without an argument, not to the language set before.
  // Guards therefore do not nest: when an inner one ends, the outer one's choice is gone too.
  ~LanguageGuard() { chart_check::set_language(); }
};

// A null label, value or quote leaves its key out instead of storing a JSON null, so a test can
// present an item that lacks the field.
Json item(const char* label, Json value, const char* quote) {
  Json it = Json::object();
  if (label) it["label"] = label;
  if (!value.is_null()) it["value"] = value;
  if (quote) it["quote"] = quote;
  return it;
}

// A null kind leaves the key out, while title, unit and items are present in what it returns. The
// unit is an empty string unless the test gives one.
Json chart(const char* kind, std::vector<Json> items, const char* unit = "") {
  Json c = Json::object();
  if (kind) c["kind"] = kind;
  c["title"] = "Chiffres";
  c["unit"] = unit;
  c["items"] = Json(items);
  return c;
}

// The transcript is a bare pointer, so text built at run time must live in a variable that
// outlasts the call to run().
struct Case {
  const char* name;
  Json chart;
  const char* transcript;
  std::vector<std::string> reasons;  // the one rejection, or every note of an acceptance
  bool accepted = false;
};

// The list of reasons is compared whole and in order, so an extra note fails a case as a missing
// one does. EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case
// name tells which one it was.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto v = chart_check::verify_chart(c.chart, QString::fromUtf8(c.transcript));
    std::vector<std::string> got;
    for (const auto& r : v.reasons) got.push_back(r.toStdString());
    EXPECT_EQ(v.accepted, c.accepted) << c.name;
    EXPECT_EQ(got, c.reasons) << c.name;
  }
}

// Serves both as the quote of an item and as the whole transcript, so a chart with Paris at 12 and
// Lyon at 30 finds its quotes and figures. A case built on it then fails for the one thing it
// changes.
const char* const FR_SENTENCE = "Paris fait 12 ventes et Lyon fait 30 ventes.";

TEST(VerifyChart, LanguageGateAndShapeRules) {
  {
    // The inner block ends the guard before the tables below, which expect the default language.
    LanguageGuard nl("nl");
    // The chart has no items either, which alone would give "un seul chiffre". Getting the
    // language reason instead shows that the language is tested before the count.
    run({{"unsupported language", chart("bar", {}), "", {"langue non prise en charge : pas de graphique"}}});
  }
  // Two lists on either side of the limit of 40 items.
  std::vector<Json> forty, forty_one;
  for (int i = 0; i < 41; ++i) {
    // The number keeps the labels distinct, so the rule on repeated labels stays out of the way: i
    // = 0 gives "La0", i = 26 gives "La26" and i = 40 gives "Lo40".
    const std::string label = "L" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
    (i < 40 ? forty : forty_one).push_back(item(label.c_str(), 1, "x"));
  }
  // Until here forty_one holds just the item for i = 40; putting the other forty in front makes it
  // 41 long.
  forty_one.insert(forty_one.begin(), forty.begin(), forty.end());
  Json no_items = chart("bar", {});
  // Removes the key itself, which differs from an empty array; both must be survivable input.
  no_items.erase("items");
  // Some cases carry a second fault to fix the order of the rules. The 40 items quote "x", which
  // is not in the sentence, so they pass the count and stop at the first quote, "La0". "12 ou 30"
  // is not in the sentence either, yet the two options are named first. The repeated bar label
  // needs three items, because two bars with one label are turned into a before and after instead.
  // "paris" repeats "Paris", so case does not count.
  run({
      {"one item", chart("bar", {item("Paris", 12, FR_SENTENCE)}), FR_SENTENCE, {"un seul chiffre : pas de graphique"}},
      {"no items", no_items, FR_SENTENCE, {"un seul chiffre : pas de graphique"}},
      {"repeated bar label",
       chart("bar", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE), item("paris", 12, FR_SENTENCE)}),
       FR_SENTENCE,
       {"deux fois le même libellé"}},
      {"repeated line period",
       chart("line", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE), item("paris", 12, FR_SENTENCE)}),
       FR_SENTENCE,
       {"deux valeurs pour la même période"}},
      {"unknown kind",
       chart("area", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"nombre de valeurs incompatible avec area"}},
      {"no kind",
       chart(nullptr, {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"nombre de valeurs incompatible avec "}},
      {"kpi of three",
       chart("kpi", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE), item("Nice", 1, FR_SENTENCE)}),
       FR_SENTENCE,
       {"nombre de valeurs incompatible avec kpi"}},
      {"41 items", chart("bar", forty_one), FR_SENTENCE, {"nombre de valeurs incompatible avec bar"}},
      {"40 items pass the count", chart("bar", forty), FR_SENTENCE, {"phrase source introuvable pour « La0 »"}},
      {"quarter and month",
       chart("line", {item("T1 2024", 12, FR_SENTENCE), item("mars 2024", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"courbe qui mélange mois, trimestre"}},
      {"same period key",
       chart("line", {item("2023", 12, FR_SENTENCE), item("2023 (hors effets de change)", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"deux valeurs pour la même période"}},
      {"year as value",
       chart("bar", {item("Année 2024", 2024, "En 2024."), item("Lyon", 30, FR_SENTENCE)}),
       "En 2024. Paris fait 12 ventes et Lyon fait 30 ventes.",
       {"des années, pas des quantités"}},
      {"two options",
       chart("kpi", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, "12 ou 30")}),
       FR_SENTENCE,
       {"deux options, pas une évolution"}},
  });
  // Near misses of the "year as value" case above: a fraction, 2101, and a year given as a string.
  // None may be reported as a year.
  for (const Json& v : {Json(2024.5), Json(2101), Json("2024")}) {
    const auto verdict = chart_check::verify_chart(
        chart("bar", {item("Année 2024", v, "x"), item("Lyon", 30, FR_SENTENCE)}), QString::fromUtf8(FR_SENTENCE));
    // Only the one reason is excluded; what the verdict says instead is left open. value(0) gives
    // an empty string when there are no reasons, where indexing would not be allowed.
    EXPECT_NE(verdict.reasons.value(0), QStringLiteral("des années, pas des quantités")) << v.dump();
  }
}

// Two bars with one label, ignoring case, are rewritten as a kpi chart whose labels become Avant
// and Après, in the order of the items.
TEST(VerifyChart, SameLabelTwiceBecomesBeforeAndAfter) {
  const char* t = "Le budget passe de 100 à 120.";
  Json c = chart("bar", {item("Budget", 100, t), item("budget", 120, t)});
  // A key that the rewrite has no use for, to see that it is carried over to the new chart.
  c["source"] = "cloud";
  const auto v = chart_check::verify_chart(c, QString::fromUtf8(t));
  // ASSERT, since the lines below index into the items of the returned chart.
  ASSERT_TRUE(v.accepted) << v.reasons.join('|').toStdString();
  // The notes come in the order the steps ran: the rewrite, the label check, then the form. A
  // count of 0/2 is a note and does not reject. The outer parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(v.reasons, (QStringList{QStringLiteral("deux points au même libellé affichés en avant/après"),
                                    QStringLiteral("association libellé/chiffre vérifiée pour 0/2"),
                                    QStringLiteral("forme autorisée : avant/après explicite dans une même phrase")}));
  EXPECT_EQ(v.chart["kind"], "kpi");
  EXPECT_EQ(v.chart["items"][0]["label"], "Avant");
  EXPECT_EQ(v.chart["items"][1]["label"], "Après");
  EXPECT_EQ(v.chart["source"], "cloud");
  EXPECT_EQ(c["items"][0]["label"], "Budget");  // the caller's map is untouched

  // A rejection after the rewrite returns the rewritten chart.
  c["status"] = "prévision";
  // The item in the input is still called Budget, but the reason names Avant: the forecast rule
  // runs on the rewritten chart.
  const auto r = chart_check::verify_chart(c, QString::fromUtf8(t));
  EXPECT_EQ(r.reasons, QStringList{QStringLiteral("Avant : chiffre au futur ou conditionnel")});
  EXPECT_EQ(r.chart["kind"], "kpi");
  // Stays in force to the end of the test, so it has to come after the French expectations. The
  // transcript remains French; just the label written by the rewrite changes.
  LanguageGuard en("en");
  EXPECT_EQ(chart_check::verify_chart(c, QString::fromUtf8(t)).chart["items"][1]["label"], "After");
}

TEST(VerifyChart, PerItemValueRules) {
  // Same figures as the next sentence, with "perte" in place of "gain". That word alone decides
  // the sign: -12 is accepted here and refused for a gain, while a bar showing 12 for the loss is
  // refused.
  const char* loss = "Nous avons une perte de 12 à Paris et 30 à Lyon.";
  const char* gain = "Nous avons un gain de 12 à Paris et 30 à Lyon.";
  // The speaker starts on 15 and goes on with 150, so 15 counts as corrected although it stands in
  // the sentence.
  const char* restart = "Nous avons vendu 15, 150 unités et 40 retours.";
  // Holds a single 12, so a second item with the value 12 has no mention left to claim.
  const char* once = "Paris fait 12 ventes.";
  const char* ruled_out = "Paris fait 12 ventes et Lyon 30, et non 12.";
  // The reason prints the number in short form, 1500000 as 1.5e+06, and says "non" although the
  // sentence says "pas".
  const char* million = "Le budget est de 1 500 000 et les frais de 20, pas 1 500 000.";
  const char* refused = "On propose 40 postes. Non, on reste à 30 postes.";
  // The null makes item() leave the value key out.
  Json no_value = item("Paris", nullptr, FR_SENTENCE);
  // The quotes "Lyon sera à 30" and "plus que prevu 30" are both absent from the transcript. The
  // first is refused for its tense, so tense is judged before the quote is searched; the second
  // gets as far as the search, because a forecast word in a comparison does not count as a
  // forecast. The string "inf" gets a verdict as a number that is not finite, unlike "12 %" below,
  // which throws.
  run({
      {"forecast status",
       [] {
         Json c = chart("bar", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)});
         c["status"] = "prévision";
         return c;
       }(),
       FR_SENTENCE,
       {"Paris : chiffre au futur ou conditionnel"}},
      {"future tense",
       chart("bar", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, "Lyon sera à 30")}),
       FR_SENTENCE,
       {"Lyon : chiffre au futur ou conditionnel"}},
      {"forecast after a comparison word passes group 12",
       chart("bar", {item("Paris", 12, FR_SENTENCE), item("Lyon", 30, "plus que prevu 30")}),
       FR_SENTENCE,
       {"phrase source introuvable pour « Lyon »"}},
      {"no value", chart("bar", {no_value, item("Lyon", 30, FR_SENTENCE)}), FR_SENTENCE, {"valeur non numérique"}},
      {"infinite value",
       chart("bar", {item("Paris", "inf", FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"valeur non numérique"}},
      {"quote missing",
       chart("bar", {item("Paris", 12, "Marseille fait 40"), item("Lyon", 30, FR_SENTENCE)}),
       FR_SENTENCE,
       {"phrase source introuvable pour « Paris »"}},
      {"value not in quote",
       chart("bar", {item("Paris", 15, FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)}),
       "Paris fait 12 ventes et Lyon fait 30 ventes.",
       {"Paris = 15.0 n'est pas dans sa phrase source"}},
      {"approximate",
       chart("bar", {item("Paris", 12, "environ 12"), item("Lyon", 30, FR_SENTENCE)}),
       "Paris fait environ 12 ventes et Lyon fait 30 ventes.",
       {"Paris : valeur approximative"}},
      {"negative without loss",
       chart("line", {item("Paris", -12, gain), item("Lyon", 30, gain)}),
       gain,
       {"Paris : signe négatif non justifié"}},
      {"loss shown positive in a bar chart",
       chart("bar", {item("Paris", 12, loss), item("Lyon", 30, loss)}),
       loss,
       {"Paris : perte affichée en positif"}},
      {"negative loss passes the sign rules",
       chart("line", {item("Paris", -12, loss), item("Lyon", 30, loss)}),
       loss,
       {"forme autorisée : avant/après explicite dans une même phrase"},
       true},
      {"restarted figure",
       chart("bar", {item("Unites", 15, restart), item("Retours", 40, restart)}),
       restart,
       {"Unites : valeur corrigée ensuite dans la réunion"}},
      {"refused proposal",
       chart("bar", {item("Postes", 40, "On propose 40 postes"), item("Lyon", 30, refused)}),
       refused,
       {"Postes : proposition refusée ensuite"}},
      {"ruled out elsewhere",
       chart("bar", {item("Paris", 12, ruled_out), item("Lyon", 30, ruled_out)}),
       ruled_out,
       {"Paris : valeur explicitement écartée (« non 12 »)"}},
      {"ruled out, short form",
       chart("bar", {item("Budget", 1500000, million), item("Frais", 20, million)}),
       million,
       {"Budget : valeur explicitement écartée (« non 1.5e+06 »)"}},
      {"same figure twice",
       chart("bar", {item("Paris", 12, once), item("Lyon", 12, once)}),
       once,
       {"Lyon : même chiffre utilisé deux fois"}},
  });
  // A value that is no number at all is a failure, not a verdict.
  EXPECT_THROW(
      chart_check::verify_chart(chart("bar", {item("Paris", "12 %", FR_SENTENCE), item("Lyon", 30, FR_SENTENCE)}),
                                QString::fromUtf8(FR_SENTENCE)),
      Error);
  // A chart that is not a JSON object is an error as well, not a rejection.
  EXPECT_THROW(chart_check::verify_chart(Json::array(), QString()), Error);
}

// The sentence has two 12s and two items claim that value, so each can have a mention of its own:
// the first for Paris, the second for Lyon. With a single 12 the second item is refused, as the
// "same figure twice" case shows.
TEST(VerifyChart, TwoMentionsOfOneValueGoInReadingOrder) {
  const char* t = "Paris fait 12 ventes, Lyon aussi 12 ventes et Nice 30 ventes.";
  const auto v = chart_check::verify_chart(
      chart("bar", {item("Paris", 12, t), item("Lyon", 12, t), item("Nice", 30, t)}), QString::fromUtf8(t));
  EXPECT_TRUE(v.accepted) << v.reasons.join('|').toStdString();
  EXPECT_EQ(v.reasons.back(),
            QStringLiteral("forme autorisée : énumération de 3 valeurs ou plus dans une même phrase"));
}

TEST(VerifyChart, LabelsAndFiguresMustAgree) {
  // Label before figure here, figure before label in the next sentence. Here 40 is followed
  // closely by "à l'export", so taking the nearest label would pair them wrongly; the check has to
  // follow the order the sentence uses.
  const char* after = "En France 40, à l'export 60.";
  const char* before = "40 en France, 60 à l'export.";
  const char* shared = "Les ventes 2023 sont de 12 et les ventes 2024 de 30.";
  // Names neither A nor B, so no label can be tied to a figure and the order of the values is all
  // there is to judge.
  const char* ordered = "Nous avons 12 puis 30.";
  // Joins one sentence of each order, to show that the order is worked out per quote and not once
  // for the transcript. It is a named string because the case keeps a pointer into it.
  const std::string mixed = std::string(after) + " Puis 40 en Italie, 60 en Suisse.";
  // The pies add up to 40 + 60 = 100, so a refusal there comes from the pairing and not from the
  // sum. "Quotes judged apart" gets past the pairing and stops at the list of allowed forms. The
  // last two cases give the same reversed values to a bar and a line chart, which are refused for
  // different reasons.
  run({
      {"inverted labels",
       chart("pie", {item("France", 60, after), item("Export", 40, after)}, "%"),
       after,
       {"libellés et chiffres mal associés (inversion possible)"}},
      {"figure after its label",
       chart("pie", {item("France", 40, after), item("Export", 60, after)}, "%"),
       after,
       {"forme autorisée : répartition qui fait environ 100 %"},
       true},
      {"figure before its label",
       chart("pie", {item("France", 40, before), item("Export", 60, before)}, "%"),
       before,
       {"forme autorisée : répartition qui fait environ 100 %"},
       true},
      {"inverted, figures first",
       chart("pie", {item("France", 60, before), item("Export", 40, before)}, "%"),
       before,
       {"libellés et chiffres mal associés (inversion possible)"}},
      {"quotes judged apart",
       chart("bar", {item("France", 40, after), item("Export", 60, after), item("Italie", 40, "Puis 40 en Italie"),
                     item("Suisse", 60, "60 en Suisse")}),
       mixed.c_str(),
       {"forme non autorisée par la liste blanche"}},
      {"shared label words are not tested",
       chart("line", {item("ventes 2023", 12, shared), item("ventes 2024", 30, shared)}),
       shared,
       {"association libellé/chiffre vérifiée pour 0/2",
        "forme autorisée : évolution sur deux périodes dans une même phrase"},
       true},
      {"figures out of order",
       chart("bar", {item("A", 30, ordered), item("B", 12, ordered)}),
       ordered,
       {"chiffres dans un ordre différent de la phrase"}},
      {"out of order in a line chart",
       chart("line", {item("A", 30, ordered), item("B", 12, ordered)}),
       ordered,
       {"forme non autorisée par la liste blanche"}},
  });
}

TEST(VerifyChart, TotalsSharesScalesAndUnits) {
  const char* total = "Sur un total de 100, la France fait 60 et l'export 40.";
  // The parts make 60 + 39.6 = 99.6, which is 0.4 from the stated 100, and the total is taken out.
  // In the next sentence they make 99.4, 0.6 away: the total stays among the shares and the sum
  // becomes 199.4.
  const char* near = "Sur un total de 100, la France fait 60 et l'export 39,6.";
  const char* far = "Sur un total de 100, la France fait 60 et l'export 39,4.";
  const char* periods = "Les ventes sont de 100 par mois. Le budget annuel est de 1200.";
  // The total is labelled with a period, 2024, not with a word for total; it is recognised because
  // 50 + 30 + 20 = 100.
  const char* bar_total = "En 2024 on a 100 : Nord 50, Sud 30, Est 20.";
  // The shares add up to exactly 100, so the zero alone causes the refusal.
  const char* zero = "Nord 0, Sud 30, Est 70.";
  // 50 + 30 + 14.5 = 94.5 falls short of a whole: accepted with a note, as a plain enumeration.
  // The next sentence gives 105.5, and going over is refused.
  const char* partial = "Nord 50, Sud 30, Est 14,5.";
  const char* over = "Nord 50, Sud 30, Est 25,5.";
  const char* scales = "Nord 0,5 et Sud 600.";
  const char* months = "Les ventes : 12 en mars 2024, 20 en janvier 2024 et 30 en février 2024.";
  const char* percent = "Nord 1500 et Sud 1200.";
  const char* euros = "Nord fait 12 euros, Sud 30 euros.";
  const char* bare = "Nord fait 12, Sud fait 30.";
  // 100 to 112 is +12 %, too far from the 20 % stated. In the next sentence 100 to 113 is +13 %
  // against 10 %, a gap of 3 points, which passes.
  const char* change = "Le chiffre passe de 100 à 112, une hausse de 20 %.";
  const char* change_ok = "Le chiffre passe de 100 à 113, une hausse de 10 %.";
  // A fall is read as -5 %, so the sign counts: the size matches the +5 % of the values and the
  // chart is still refused.
  const char* fall = "Le chiffre passe de 100 à 105, une baisse de 5 %.";
  const char* two_of_three = "Nord fait 50, Sud fait 30 et 2023 donne 20.";
  // Charts that break no rule but match no allowed form end with "forme non autorisée", as
  // "currency said" does. What happens to its unit does not show in the reasons, so it is looked
  // at after the table.
  run({
      {"mixed periods",
       chart("bar", {item("Ventes", 100, periods), item("Budget", 1200, periods)}),
       periods,
       {"périodes différentes dans un même graphique (an, mois)"}},
      {"total removed",
       chart("pie", {item("Total", 100, total), item("France", 60, total), item("Export", 40, total)}, "%"),
       total,
       {"total 100 retiré des parts", "forme autorisée : répartition qui fait environ 100 %"},
       true},
      {"total within tolerance",
       chart("pie", {item("Total", 100, near), item("France", 60, near), item("Export", 39.6, near)}, "%"),
       near,
       {"total 100 retiré des parts", "forme autorisée : répartition qui fait environ 100 %"},
       true},
      {"total beyond tolerance",
       chart("pie", {item("Total", 100, far), item("France", 60, far), item("Export", 39.4, far)}, "%"),
       far,
       {"parts de touts différents (total 199.4 %)"}},
      {"period total in a bar chart",
       chart("bar", {item("2024", 100, bar_total), item("Nord", 50, bar_total), item("Sud", 30, bar_total),
                     item("Est", 20, bar_total)}),
       bar_total,
       {"total 100 retiré des parts", "forme autorisée : énumération de 3 valeurs ou plus dans une même phrase"},
       true},
      {"zero share",
       chart("pie", {item("Nord", 0, zero), item("Sud", 30, zero), item("Est", 70, zero)}, "%"),
       zero,
       {"anneau avec une part nulle ou négative"}},
      {"partial total",
       chart("pie", {item("Nord", 50, partial), item("Sud", 30, partial), item("Est", 14.5, partial)}, "%"),
       partial,
       {"total partiel : 94.5 %", "forme autorisée : énumération de 3 valeurs ou plus dans une même phrase"},
       true},
      {"shares of different wholes",
       chart("pie", {item("Nord", 50, over), item("Sud", 30, over), item("Est", 25.5, over)}, "%"),
       over,
       {"parts de touts différents (total 105.5 %)"}},
      {"incompatible scales",
       chart("bar", {item("Nord", 0.5, scales), item("Sud", 600, scales)}),
       scales,
       {"échelles incompatibles dans un même graphique"}},
      {"line points reordered",
       chart("line",
             {item("mars 2024", 12, months), item("janvier 2024", 20, months), item("février 2024", 30, months)}),
       months,
       {"points remis dans l'ordre chronologique", "forme autorisée : série dans le temps (3 points ou plus)"},
       true},
      {"per cent above 1000",
       chart("bar", {item("Nord", 1500, percent), item("Sud", 1200, percent)}, "%"),
       percent,
       {"unité « % » incohérente avec les valeurs"}},
      {"currency said",
       chart("kpi", {item("Nord", 12, euros), item("Sud", 30, euros)}, "€"),
       euros,
       {"forme non autorisée par la liste blanche"}},
      {"stated change contradicts",
       chart("kpi", {item("Avant", 100, change), item("Après", 112, change)}),
       change,
       {"variation annoncée (+20 %) incohérente avec les valeurs (+12 %) : erreur de transcription probable"}},
      {"stated change within tolerance",
       chart("kpi", {item("Avant", 100, change_ok), item("Après", 113, change_ok)}),
       change_ok,
       {"association libellé/chiffre vérifiée pour 0/2",
        "forme autorisée : avant/après explicite dans une même phrase"},
       true},
      {"stated fall against a rise",
       chart("kpi", {item("Avant", 100, fall), item("Après", 105, fall)}),
       fall,
       {"variation annoncée (-5 %) incohérente avec les valeurs (+5 %) : erreur de transcription probable"}},
      {"two of three labels checked",
       chart("bar", {item("Nord", 50, two_of_three), item("Sud", 30, two_of_three), item("2023", 20, two_of_three)}),
       two_of_three,
       {"association libellé/chiffre vérifiée pour 2/3",
        "forme autorisée : énumération de 3 valeurs ou plus dans une même phrase"},
       true},
  });
  // The sentence gives no currency, so the unit is cleared in the returned chart even though the
  // chart is refused. The call after it says "euros" and keeps the sign.
  const auto v = chart_check::verify_chart(chart("kpi", {item("Nord", 12, bare), item("Sud", 30, bare)}, "€"),
                                           QString::fromUtf8(bare));
  EXPECT_EQ(v.reasons, QStringList{QStringLiteral("forme non autorisée par la liste blanche")});
  EXPECT_EQ(v.chart["unit"], "");
  const auto kept = chart_check::verify_chart(chart("kpi", {item("Nord", 12, euros), item("Sud", 30, euros)}, "€"),
                                              QString::fromUtf8(euros));
  EXPECT_EQ(kept.chart["unit"], "€");
}

// "dos mil treinta y dos millones" is 2032 million. Reading only its tail, "treinta y dos
// millones", would give 32 million, a figure that must not pass as said.
TEST(VerifyChart, SpanishBillionsSaidWithMilAreReadWhole) {
  LanguageGuard es("es");
  const char* t = "El gasto pasó de ochocientos millones a dos mil treinta y dos millones.";
  const auto said = chart_check::verify_chart(chart("kpi", {item("Antes", 800000000, t), item("Después", 2032000000, t)}),
                                              QString::fromUtf8(t));
  EXPECT_TRUE(said.accepted) << said.reasons.join('|').toStdString();
  const auto misread = chart_check::verify_chart(
      chart("kpi", {item("Antes", 800000000, t), item("Después", 32000000, t)}), QString::fromUtf8(t));
  // Only the refusal is fixed here; the reason for it is left open.
  EXPECT_FALSE(misread.accepted) << misread.reasons.join('|').toStdString();
}

}  // namespace
}  // namespace pv
