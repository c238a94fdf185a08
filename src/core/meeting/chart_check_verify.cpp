// verify_chart: the ordered rules that accept or reject one proposed chart.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/meeting/chart_check.h"
#include "core/meeting/chart_check_values.h"
#include "core/meeting/lexicon.h"
#include "core/meeting/numbers.h"

namespace pv::chart_check {

using meeting::Pattern;
using meeting::to_qstring;

namespace {

// Decides whether a proposed chart is backed by the meeting transcript, by running ordered rules
// that either reject at once or adjust a working copy and go on. The numbers in the transcript are
// found once and flagged when corrected or refused; each chart item is then tied to one such
// mention inside its own quote. The spans booked this way feed the later checks on label
// association, order, stated change and allowed form. Offsets found in the normalised text are
// used in the folded text too, so both must keep the transcript's character positions. The item
// list and the chart's "items" field have to change together.
struct Mention {
  numbers::NumberMention n;
  bool superseded = false;
  bool rejected_proposal = false;
  Position key() const { return {n.start, n.end}; }
};

// Offsets are made signed because callers subtract from them: start - 60 near the beginning of the
// transcript must go below zero, not wrap to a huge unsigned number.
std::ptrdiff_t sz(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// Compares magnitudes only, so -5 matches a mention read as 5; verify_chart judges the sign
// afterwards from the mention's negative flag. A mention can carry several readings, and one match
// is enough.
bool has_value_like(const numbers::NumberMention& n, double value) {
  return std::any_of(n.values.begin(), n.values.end(), [&](double x) { return _same(std::fabs(value), x); });
}

QString q(std::u32string_view s) { return to_qstring(s); }
QString q(const std::string& s) { return QString::fromStdString(s); }

std::u32string folded_label(const Json& item) { return meeting::trimmed(aligned_fold(values::text_of(item, "label"))); }

// The readings of group 15: which live mention a plain reading gives the label.
struct Readings {
  // Each reading stays empty when no live mention lies within its distance of a label.
  std::optional<Position> after, before, closest;
};

// Tests each live mention against all positions of one label and keeps a winner per reading. The
// comparisons are strict, so on a tie the mention that comes first in the list stays.
Readings read_label(const std::vector<Position>& labels, const std::vector<const Mention*>& live) {
  const auto dist = [](std::size_t x, std::size_t y) { return x > y ? x - y : y - x; };
  Readings r;
  std::size_t best_after = 0, best_closest = 0, best_before_end = 0;
  for (const Mention* m : live) {
    const std::size_t start = m->n.start, end = m->n.end;
    bool after = false, before = false, closest = false;
    std::size_t after_metric = std::numeric_limits<std::size_t>::max();
    std::size_t closest_metric = std::numeric_limits<std::size_t>::max();
    for (const auto& [s, e] : labels) {
      // The order test comes before each subtraction because the offsets are unsigned. With a
      // label at 10-15 and a figure at 18-20, the gap is 3 and the figure counts as "after"; a
      // figure at 90 is 75 away and does not.
      after = after || (e <= start && start - e <= 70);
      before = before || (end <= s && s - end <= 40);
      closest = closest || dist(start, e) <= 70 || dist(s, end) <= 70;
      after_metric = std::min(after_metric, dist(start, e));
      closest_metric = std::min(closest_metric, std::min(dist(start, e), dist(s, end)));
    }
    if (after && (!r.after || after_metric < best_after)) {
      r.after = m->key();
      best_after = after_metric;
    }
    // Among figures that precede the label, the one ending last wins: for a label at 40 and
    // figures ending at 20 and 35, it is the second.
    if (before && (!r.before || end > best_before_end)) {
      r.before = m->key();
      best_before_end = end;
    }
    if (closest && (!r.closest || closest_metric < best_closest)) {
      r.closest = m->key();
      best_closest = closest_metric;
    }
  }
  return r;
}

// One per quote. Each reading starts as true and is only ever switched off, so it survives only if
// it gives the right figure for all tested items of that quote.
struct Scheme {
  bool after = true, before = true, closest = true;
};

}  // namespace

// Throws pv::Error for input that is not a map, for malformed items and for values that do not
// read as numbers; other refusals come back as a verdict with one reason.
ChartVerdict verify_chart(const Json& input, const QString& transcript) {
  if (!input.is_object()) throw Error("invalid_chart", "chart is not a map");
  const State& st = state();
  const Constants& k = constants();
  Json chart = input;
  // The chart is captured by reference, so a rejection returns it with the edits made up to that
  // point. Notes collected in reasons are dropped in favour of the single rejection reason.
  const auto reject = [&](const QString& reason) { return ChartVerdict{false, {reason}, chart}; };

  // Group 1: language gate.
  if (!st.SUPPORTED) return reject(QStringLiteral("langue non prise en charge : pas de graphique"));

  // Group 2: working values.
  QStringList reasons;
  std::u32string kind = values::text_of(chart, "kind");
  std::vector<Json> items = values::items_of(chart);
  const std::u32string utranscript = meeting::to_u32(transcript);
  const std::u32string tf = aligned_fold(utranscript);
  const std::u32string tn = numbers::norm(utranscript);
  std::vector<Mention> all_nums;
  for (auto& n : numbers::numbers(tn)) all_nums.push_back({std::move(n)});

  // Group 3: corrections and restarts.
  static const Pattern separators(UR"([\s,.…-]*)");
  for (std::size_t i = 0; i < all_nums.size(); ++i) {
    Mention& n = all_nums[i];
    // A correction phrase within 30 characters after the number marks it as replaced.
    n.superseded = st.CORRECTION_AFTER.found_in(meeting::window(tf, sz(n.n.end), sz(n.n.end) + 30));
    if (i + 1 < all_nums.size()) {
      const Mention& nxt = all_nums[i + 1];
      // Only a gap of at most three separator characters counts as a restart. The flag is set on
      // the earlier mention, never on the one that follows.
      if (nxt.n.start - n.n.end <= 3 && separators.full_match(meeting::window(tn, sz(n.n.end), sz(nxt.n.start)))) {
        const std::u32string a = meeting::trimmed(meeting::window(tn, sz(n.n.start), sz(n.n.end)));
        const std::u32string b = meeting::trimmed(meeting::window(tn, sz(nxt.n.start), sz(nxt.n.end)));
        const bool digits =
            !a.empty() && std::all_of(a.begin(), a.end(), [](char32_t c) { return QChar::digitValue(c) >= 0; });
        // A speaker who breaks off and starts again: for "12" followed by "125", the first is a
        // prefix of the longer second and is superseded. A plain repeat, "12" then "12", is not
        // longer and leaves both live.
        if (digits && b.starts_with(a) && b.size() > a.size()) n.superseded = true;
      }
    }
  }

  // Group 4: refused proposals.
  for (Mention& n : all_nums) {
    const auto before = meeting::window(tf, sz(n.n.start) - 60, sz(n.n.start));
    const auto after = meeting::window(tf, sz(n.n.end), sz(n.n.end) + 220);
    // Both halves are required: proposal wording within 60 characters before the number and a
    // refusal within 220 after it. Either one alone leaves the figure usable.
    if (st.PROPOSAL.found_in(before) && st.REFUSAL.found_in(after)) n.rejected_proposal = true;
  }

  // Group 5: the same label twice becomes a before/after key figure.
  if (items.size() == 2 && folded_label(items[0]) == folded_label(items[1])) {
    // The local kind changes as well as the chart's, since the rules below read the local one. As
    // a key figure the pair also passes the repeated-label rule for bars and pies.
    kind = U"kpi";
    // The French pair stands unless the lexicon has one for the first active language.
    std::pair<std::u32string_view, std::u32string_view> labels{U"Avant", U"Après"};
    for (const auto& [lang, pair] : lexicon::BEFORE_AFTER)
      if (lang == st.ACTIVE.front()) labels = pair;
    Json first = items[0], second = items[1];
    first["label"] = q(labels.first).toStdString();
    second["label"] = q(labels.second).toStdString();
    // Later rules read items, while the form check and the caller read the chart, so both get the
    // new pair. Label anchors are from here on searched for the new labels, not the old ones.
    items = {first, second};
    chart["kind"] = "kpi";
    chart["items"] = Json::array({first, second});
    reasons << QStringLiteral("deux points au même libellé affichés en avant/après");
  }

  // Group 6.
  if (items.size() < 2) return reject(QStringLiteral("un seul chiffre : pas de graphique"));

  // Group 7: a repeated label in a bar or pie chart.
  if (kind == U"bar" || kind == U"pie") {
    std::set<std::u32string> labels;
    for (const auto& it : items) labels.insert(folded_label(it));
    if (labels.size() < items.size()) return reject(QStringLiteral("deux fois le même libellé"));
  }

  // Group 8: kind and item count.
  const bool known_kind = kind == U"line" || kind == U"bar" || kind == U"pie" || kind == U"kpi";
  // The lower limit of two was settled above, so only the upper limits are left: two for a key
  // figure, forty for the rest.
  if (!known_kind || (kind == U"kpi" && items.size() > 2) || items.size() > 40)
    return reject(QStringLiteral("nombre de valeurs incompatible avec ") + q(kind));

  // Group 9: line charts keep one grain and one value per period.
  if (kind == U"line") {
    static const Pattern year(UR"(\b(19|20)\d\d\b)");
    // Drops a bracketed remark, or everything from a qualifier word onwards, so that "t1 2024
    // (ajuste)" and "t1 2024 hors taxes" both become "t1 2024" and count as the same period.
    static const Pattern qualifier(UR"(\(.*?\)|\b(excluding|hors|adjusted|ajuste|sans)\b.*)");
    std::set<std::u32string> grains;
    std::vector<std::u32string> keys;
    for (const auto& it : items) {
      const std::u32string lab = aligned_fold(values::text_of(it, "label"));
      // The first match decides: a label that fits the quarter pattern and also holds a year
      // counts as a quarter. A label that fits none adds no grain and so cannot cause a mix.
      if (k.QUARTER_RX.found_in(lab))
        grains.insert(U"trimestre");
      else if (st.month_stem_rx.found_in(lab))
        grains.insert(U"mois");
      else if (year.found_in(lab))
        grains.insert(U"année");
      keys.push_back(meeting::trimmed(qualifier.replace_all(lab, U"")));
    }
    if (grains.size() > 1) {
      QStringList names;
      for (const auto& g : grains) names << q(g);
      return reject(QStringLiteral("courbe qui mélange ") + names.join(QStringLiteral(", ")));
    }
    if (std::set<std::u32string>(keys.begin(), keys.end()).size() < keys.size())
      return reject(QStringLiteral("deux valeurs pour la même période"));
  }

  // Group 10: years given as values.
  const std::u32string title_f = aligned_fold(values::text_of(chart, "title"));
  for (const auto& it : items) {
    const Json v = it.contains("value") ? it["value"] : Json();
    // Only real JSON numbers are tested here; a value given as text passes this rule.
    if (!v.is_number()) continue;
    const double d = v.get<double>();
    if (d != std::floor(d) || d < 1900 || d > 2100) continue;
    const std::u32string digits = meeting::to_u32(QString::number(static_cast<long long>(d)));
    // A whole number from 1900 to 2100 is not enough by itself. Its digits must also stand in the
    // item's label, or the title must match the date pattern, so 2000 units sold under a neutral
    // title are kept.
    if (aligned_fold(values::text_of(it, "label")).find(digits) != std::u32string::npos ||
        k.DATE_TITLE_RX.found_in(title_f))
      return reject(QStringLiteral("des années, pas des quantités"));
  }

  // Group 11: two options are no change.
  if (kind == U"kpi" && items.size() == 2) {
    const std::u32string both =
        aligned_fold(values::text_of(items[0], "quote")) + U" " + aligned_fold(values::text_of(items[1], "quote"));
    if (st.ALTERNATIVE_RX.found_in(both)) return reject(QStringLiteral("deux options, pas une évolution"));
  }

  // Group 12: forecasts and the future tense.
  const bool forecast =
      chart.contains("status") && chart["status"].is_string() && chart["status"].get<std::string>() == "prévision";
  for (const auto& it : items) {
    const std::u32string quote = aligned_fold(values::text_of(it, "quote"));
    // A forecast status or a match of FUTURE_AUX condemns the quote with no exception; the
    // comparison with a plan below can excuse only matches of FUTURE.
    bool future = forecast || st.FUTURE_AUX.found_in(quote);
    if (!future) {
      for (const auto& m : st.FUTURE.find_all(quote)) {
        // Only the text before the match is searched, so a comparison with a plan that comes later
        // in the quote does not excuse it.
        if (!k.COMPARED_TO_PLAN.found_in(std::u32string_view(quote).substr(0, m.start))) {
          future = true;
          break;
        }
      }
    }
    if (future) return reject(q(values::text_of(it, "label")) + QStringLiteral(" : chiffre au futur ou conditionnel"));
  }

  // Group 13: label anchors inside each quote window.
  std::set<Position> used;
  // Start of the quote and start of the booked figure, in item order.
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> positions;
  std::vector<std::pair<std::ptrdiff_t, Scheme>> schemes;
  std::size_t checked_labels = 0;
  std::vector<std::set<Position>> anchors;
  for (const auto& it : items) {
    const std::u32string quote = values::text_of(it, "quote");
    const std::ptrdiff_t qpos = locate_quote(quote, tf).first;
    const std::size_t qlen = values::quote_length(quote);
    std::set<Position> set;
    if (qpos >= 0)
      for (const auto& p : _label_positions(values::text_of(it, "label"), tf))
        if (sz(p.first) >= qpos && sz(p.first) < qpos + sz(qlen) + 2) set.insert(p);
    // Pushed even when empty, as anchors[index] must stay in step with items. A quote that was not
    // found is rejected in the next loop.
    anchors.push_back(std::move(set));
  }
  // A position claimed by two items cannot tell them apart, so it is withheld from both when their
  // labels are tested.
  std::set<Position> shared;
  for (std::size_t i = 0; i < anchors.size(); ++i)
    for (std::size_t j = 0; j < anchors.size(); ++j)
      if (i != j)
        for (const auto& p : anchors[i])
          if (anchors[j].count(p)) shared.insert(p);
  // For each quote, where the last booked figure starts, so that items sharing a sentence take
  // their figures from left to right where possible.
  std::map<std::ptrdiff_t, std::size_t> last_pos;

  // Group 14 and 15, item by item.
  for (std::size_t index = 0; index < items.size(); ++index) {
    const Json& it = items[index];
    const QString label = q(values::text_of(it, "label"));
    const double value = values::float_value(it);
    // An absent value arrives as NaN and is stopped here, before it reaches any comparison.
    if (!std::isfinite(value)) return reject(QStringLiteral("valeur non numérique"));
    const std::u32string quote = values::text_of(it, "quote");
    const std::ptrdiff_t qpos = locate_quote(quote, tf).first;
    if (qpos < 0) return reject(QStringLiteral("phrase source introuvable pour « ") + label + QStringLiteral(" »"));
    const std::size_t qlen = values::quote_length(quote);
    std::vector<Mention*> exact;
    for (Mention& n : all_nums)
      if (sz(n.n.start) >= qpos && sz(n.n.start) < qpos + sz(qlen) + 2 && has_value_like(n.n, value))
        exact.push_back(&n);
    if (exact.empty())
      return reject(label + QStringLiteral(" = ") + q(json_writer::python_float_repr(value)) +
                    QStringLiteral(" n'est pas dans sa phrase source"));
    std::vector<Mention*> free;
    for (Mention* n : exact)
      if (!used.count(n->key()) && !n->superseded) free.push_back(n);
    // When all matches are used or superseded, one is picked anyway so that the checks below can
    // name the cause. Such a pick cannot pass: one of those two checks catches it.
    if (free.empty()) free = exact;
    const auto lp = last_pos.find(qpos);
    const std::ptrdiff_t last = lp == last_pos.end() ? -1 : sz(lp->second);
    // Prefers the first free match beyond the last booked figure, else the first free one. With 8
    // at 10, 5 at 20 and 8 at 30 in one quote, items 5 then 8 book 20 and then 30, not 10.
    Mention* hit = free.front();
    for (Mention* n : free) {
      if (sz(n->n.start) > last) {
        hit = n;
        break;
      }
    }
    if (hit->n.approx) return reject(label + QStringLiteral(" : valeur approximative"));
    // The match ignored signs, so a negative value needs a mention marked negative. The reverse, a
    // loss shown as positive, is refused only for bars.
    if (value < 0 && !hit->n.negative) return reject(label + QStringLiteral(" : signe négatif non justifié"));
    if (value > 0 && hit->n.negative && kind == U"bar")
      return reject(label + QStringLiteral(" : perte affichée en positif"));
    if (hit->superseded) return reject(label + QStringLiteral(" : valeur corrigée ensuite dans la réunion"));
    if (hit->rejected_proposal) return reject(label + QStringLiteral(" : proposition refusée ensuite"));
    last_pos[qpos] = hit->n.start;
    // Looks through the whole transcript, not just the quote: one mention of the same magnitude
    // with a negation in the 16 characters before it is enough to reject.
    for (const Mention& n : all_nums) {
      if (has_value_like(n.n, value) &&
          st.NEGATED_BEFORE.found_in(meeting::window(tf, sz(n.n.start) - 16, sz(n.n.start))))
        return reject(label + QStringLiteral(" : valeur explicitement écartée (« non ") +
                      q(json_writer::python_short_float(value)) + QStringLiteral(" »)"));
    }
    if (used.count(hit->key())) return reject(label + QStringLiteral(" : même chiffre utilisé deux fois"));

    // Group 15: book the figure, then read the label against the figures around it.
    used.insert(hit->key());
    positions.emplace_back(qpos, hit->n.start);
    std::vector<Position> labels;
    for (const auto& p : anchors[index])
      if (!shared.count(p)) labels.push_back(p);
    // Without an anchor of its own the label cannot be tested. The item stays booked but sets no
    // scheme and does not count in checked_labels.
    if (labels.empty()) continue;
    ++checked_labels;
    std::vector<const Mention*> live;
    for (const Mention& n : all_nums)
      if (!n.superseded) live.push_back(&n);
    const Readings r = read_label(labels, live);
    auto group = std::find_if(schemes.begin(), schemes.end(), [&](const auto& s) { return s.first == qpos; });
    if (group == schemes.end()) group = schemes.insert(schemes.end(), {qpos, Scheme{}});
    // An empty reading never equals the hit, so it switches the scheme off. For "ventes 120, couts
    // 80", "after" gives 120 and 80 in turn and holds; "before" finds nothing ahead of "ventes"
    // and fails. With the two values swapped all three readings fail.
    group->second.after = group->second.after && r.after == hit->key();
    group->second.before = group->second.before && r.before == hit->key();
    group->second.closest = group->second.closest && r.closest == hit->key();
  }

  // Group 16: association verdict.
  for (const auto& [qpos, s] : schemes)
    if (!s.after && !s.before && !s.closest)
      return reject(QStringLiteral("libellés et chiffres mal associés (inversion possible)"));

  // Group 17: order of the figures in one quote.
  if (checked_labels == 0 && !positions.empty()) {
    // A fallback for when no label could be tested, applied only if all figures come from one
    // quote. Starts of 50 then 20 are refused; line charts are exempt because their points are put
    // in date order below.
    std::vector<std::size_t> order;
    for (const auto& [qp, start] : positions)
      if (qp == positions.front().first) order.push_back(start);
    if (order.size() == positions.size() && !std::is_sorted(order.begin(), order.end()) && kind != U"line")
      return reject(QStringLiteral("chiffres dans un ordre différent de la phrase"));
  }

  // Group 18: mixed periods.
  {
    std::set<std::string> periods;
    for (const auto& it : items) {
      const std::u32string context = aligned_fold(values::text_of(it, "label") + U" " + values::text_of(it, "quote"));
      // Names are pooled over all items, so two periods in the label and quote of a single item
      // are also a mix.
      for (const auto& [name, pattern] : values::period_patterns())
        if (pattern.found_in(context)) periods.insert(name);
    }
    if (periods.size() > 1) {
      QStringList names;
      for (const auto& p : periods) names << q(p);
      return reject(QStringLiteral("périodes différentes dans un même graphique (") + names.join(QStringLiteral(", ")) +
                    QStringLiteral(")"));
    }
  }

  // Group 19: a total among the shares.
  std::vector<double> vals;
  for (const auto& it : items) vals.push_back(values::float_value(it));
  if ((kind == U"pie" || kind == U"bar") && items.size() >= 3) {
    double sum = 0;
    for (double v : vals) sum += v;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      const double v = vals[i];
      // The sum of the other items. For 60, 40 and 100 the sum is 200, and for the last item rest
      // is 100, equal to its own value.
      const double rest = sum - v;
      const std::u32string name = values::text_of(items[i], "label");
      const bool named_total = k.TOTAL_RX.found_in(aligned_fold(name));
      bool others_are_categories = true;
      for (std::size_t j = 0; j < items.size(); ++j)
        if (j != i && calendar_rank(values::text_of(items[j], "label"))) others_are_categories = false;
      const bool period_total = calendar_rank(name).has_value() && others_are_categories;
      // Matching the sum within 0.5 % is not enough; the label must also say so, either by a total
      // word or by being a calendar period among labels that are not. Otherwise a true share of
      // one half would be removed.
      if ((named_total || period_total) && v > 0 && std::fabs(rest - v) <= 0.005 * v) {
        // Items, vals and the chart lose the entry together. The loop must stop here because sum
        // still includes the removed value.
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(i));
        chart["items"] = Json(items);
        reasons << QStringLiteral("total ") + q(json_writer::python_short_float(v)) +
                       QStringLiteral(" retiré des parts");
        break;
      }
    }
  }

  // Group 20: the unit, as written.
  std::u32string unit = meeting::trimmed(values::text_of(chart, "unit"));

  // Group 21: ring shares.
  if (kind == U"pie") {
    // Relies on the total having been taken out already: 60 and 40 add up to 100, whereas 60, 40
    // and 100 would give 200 and break the limit of 105.
    double total = 0;
    for (double v : vals) total += v;
    if (std::any_of(vals.begin(), vals.end(), [](double v) { return v <= 0; }))
      return reject(QStringLiteral("anneau avec une part nulle ou négative"));
    if (unit == U"%" && total > 105)
      return reject(QStringLiteral("parts de touts différents (total ") + q(json_writer::python_short_float(total)) +
                    QStringLiteral(" %)"));
    if (unit == U"%" && total < 95)
      reasons << QStringLiteral("total partiel : ") + q(json_writer::python_short_float(total)) + QStringLiteral(" %");
  }

  // Group 22: incompatible scales.
  if (!vals.empty()) {
    double lo = std::fabs(vals[0]), hi = std::fabs(vals[0]);
    for (double v : vals) {
      lo = std::min(lo, std::fabs(v));
      hi = std::max(hi, std::fabs(v));
    }
    // A zero among the values skips this check and avoids dividing by it. Values 2 and 2500 give a
    // ratio of 1250 and are refused; 2 and 2000 give exactly 1000 and pass.
    if (lo > 0 && hi / lo > 1000) return reject(QStringLiteral("échelles incompatibles dans un même graphique"));
  }

  // Group 23: line points in calendar order.
  if (kind == U"line") {
    std::vector<std::pair<int, int>> order;
    std::vector<std::pair<std::optional<int>, std::optional<int>>> keys;
    for (const auto& it : items) keys.push_back(time_key(values::text_of(it, "label")));
    const bool all_years = std::all_of(keys.begin(), keys.end(), [](const auto& kk) { return kk.first.has_value(); });
    const bool no_year_all_subs = std::all_of(
        keys.begin(), keys.end(), [](const auto& kk) { return !kk.first.has_value() && kk.second.has_value(); });
    // Points are ordered only if all have a year, or if none has one and all have a sub-period.
    // Any other mix leaves order empty and the points as they came.
    if (all_years)
      for (const auto& kk : keys) order.emplace_back(*kk.first, kk.second.value_or(0));
    else if (no_year_all_subs)
      for (const auto& kk : keys) order.emplace_back(*kk.second, 0);
    if (!order.empty() && !std::is_sorted(order.begin(), order.end())) {
      std::vector<std::size_t> idx(items.size());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      // Sorts indexes rather than items because order is keyed by the original places. Keys (2024,
      // 2), (2023, 4) give the indexes 1, 0. Vals is not reordered, so the rules below read values
      // from items again.
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
      std::vector<Json> sorted_items;
      for (std::size_t i : idx) sorted_items.push_back(items[i]);
      items = std::move(sorted_items);
      chart["items"] = Json(items);
      reasons << QStringLiteral("points remis dans l'ordre chronologique");
    }
  }

  // Group 24: per cent of what?
  if (unit == U"%")
    for (const auto& it : items)
      if (std::fabs(values::float_value(it)) > 1000)
        return reject(QStringLiteral("unité « % » incohérente avec les valeurs"));

  // Group 25: a currency nobody said.
  std::u32string quotes_f;
  for (std::size_t i = 0; i < items.size(); ++i)
    quotes_f += (i ? U" " : U"") + aligned_fold(values::text_of(items[i], "quote"));
  if (const auto family = currency_of(unit)) {
    bool said = false;
    for (auto word : lexicon::words_of(lexicon::CURRENCIES, *family)) {
      // The word may not touch a letter on either side, so "euro" is not found in "europe". Plain
      // word boundaries would fail for an entry that is itself a sign.
      const Pattern token(U"(?<![a-z])" + meeting::escape_pattern(word) + U"(?![a-z])");
      said = said || token.found_in(quotes_f);
    }
    if (!said) {
      // Both copies are cleared: the chart for the result, the local one for the rules that
      // follow. The chart itself is kept.
      chart["unit"] = "";
      unit.clear();
      reasons << QStringLiteral("devise non dite : retirée");
    }
  }

  // Group 26: a stated change must agree with the two values.
  if ((kind == U"kpi" || kind == U"line") && items.size() == 2 && unit != U"%") {
    // The mark must be followed by a blank or the end, so the point inside "3.5" does not end the
    // sentence.
    static const Pattern sentence_end(UR"([.!?…](\s|$))");
    const double a = values::float_value(items[0]);
    const double b = values::float_value(items[1]);
    std::size_t last = 0;
    for (const auto& [qp, start] : positions) last = std::max(last, start);
    const std::u32string_view tail = meeting::window(tn, sz(last), sz(tn.size()));
    const auto mark = sentence_end.search(tail);
    // Reads from the rightmost booked figure to the end of its sentence, or 120 characters if no
    // end is found, to catch a change stated just after the quote.
    const std::u32string_view rest = mark ? tail.substr(0, mark->start) : meeting::window(tail, 0, 120);
    const auto stated = stated_change(quotes_f + U" " + aligned_fold(rest));
    if (stated && a != 0) {
      // Dividing by the magnitude of the start value keeps the sign true to the direction: from
      // -50 to -25 is +50 %. A start of zero was excluded above.
      const double actual = (b - a) / std::fabs(a) * 100;
      // Opposite signs always conflict. Otherwise the gap may be 3 points or a fifth of the stated
      // change, whichever is larger: 200 to 230 is +15 %, so a stated 14 passes and a stated 10
      // does not.
      if ((*stated < 0 && 0 < actual) || (actual < 0 && 0 < *stated) ||
          std::fabs(actual - *stated) > std::max(3.0, 0.2 * std::fabs(*stated)))
        return reject(QStringLiteral("variation annoncée (") + q(json_writer::python_signed_short_float(*stated)) +
                      QStringLiteral(" %) incohérente avec les valeurs (") +
                      q(json_writer::python_signed_whole_float(actual)) +
                      QStringLiteral(" %) : erreur de transcription probable"));
    }
  }

  // Group 27: how many labels could be tested.
  if (checked_labels < items.size())
    reasons << QStringLiteral("association libellé/chiffre vérifiée pour %1/%2").arg(checked_labels).arg(items.size());

  // Group 28: the form whitelist, then the result.
  std::vector<std::size_t> starts;
  for (const auto& [qp, start] : positions) starts.push_back(start);
  // Reads the chart, not the local items, so any edit above must have been written back by now.
  const QString form = allowed_form(chart, tn, starts);
  if (form.isEmpty()) return reject(QStringLiteral("forme non autorisée par la liste blanche"));
  reasons << QStringLiteral("forme autorisée : ") + form;
  return {true, reasons, chart};
}

}  // namespace pv::chart_check
