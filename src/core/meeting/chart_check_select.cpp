// The form whitelist and the choice of charts for a meeting.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/common/text_utils.h"
#include "core/meeting/chart_check.h"
#include "core/meeting/chart_check_values.h"
#include "core/meeting/numbers.h"

namespace pv::chart_check {

using meeting::Pattern;

namespace {

const Pattern& year_rx() {
  static const Pattern p(UR"(\b(19|20)\d\d\b)");
  return p;
}

bool year_like(double v) { return v >= 1900 && v <= 2100 && v == std::floor(v); }

}  // namespace

bool is_period(std::u32string_view label) {
  static const Pattern week_day_year(
      UR"(\b(semaine|week|woche|settimana|semana|jour|day|tag|giorno|dia|(19|20)\d\d)\b)");
  const std::u32string f = aligned_fold(label);
  if (calendar_rank(label)) return true;
  if (constants().QUARTER_RX.found_in(f) || week_day_year.found_in(f)) return true;
  return state().calendar_stem_rx.found_in(f);
}

std::vector<int> sentence_ids(std::u32string_view tn, const std::vector<std::size_t>& positions) {
  static const Pattern mark(UR"([.!?…](\s|$))");
  std::vector<std::size_t> bounds;
  for (const auto& m : mark.find_all(tn)) bounds.push_back(m.end);
  std::vector<int> out;
  for (std::size_t p : positions)
    out.push_back(static_cast<int>(std::upper_bound(bounds.begin(), bounds.end(), p) - bounds.begin()));
  return out;
}

QString allowed_form(const Json& chart, std::u32string_view tn, const std::vector<std::size_t>& positions) {
  const std::u32string kind = values::text_of(chart, "kind");
  const std::vector<Json> items = values::items_of(chart);
  const std::u32string unit = meeting::trimmed(aligned_fold(values::text_of(chart, "unit")));
  const std::vector<int> sids = sentence_ids(tn, positions);
  const bool one_sentence = std::set<int>(sids.begin(), sids.end()).size() == 1;
  const auto all_periods = [&] {
    return std::all_of(items.begin(), items.end(),
                       [](const Json& it) { return is_period(values::text_of(it, "label")); });
  };
  if (kind == U"line" && items.size() >= 3 && all_periods())
    return QStringLiteral("série dans le temps (3 points ou plus)");
  if ((kind == U"bar" || kind == U"pie") && items.size() >= 3 && one_sentence)
    return QStringLiteral("énumération de 3 valeurs ou plus dans une même phrase");
  if (kind == U"pie" && unit == U"%") {
    double sum = 0;
    for (const auto& it : items) sum += values::float_value(it);
    if (sum >= 95 && sum <= 105) return QStringLiteral("répartition qui fait environ 100 %");
  }
  if (!((kind == U"kpi" || kind == U"line") && items.size() == 2 && one_sentence)) return {};
  const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
  const std::size_t from = *lo >= 60 ? *lo - 60 : 0;
  const std::size_t to = std::min(tn.size(), *hi + 10);
  const std::u32string window = aligned_fold(tn.substr(std::min(from, to), to - std::min(from, to)));
  if (state().TRANSITION.found_in(window)) return QStringLiteral("avant/après explicite dans une même phrase");
  if (all_periods()) return QStringLiteral("évolution sur deux périodes dans une même phrase");
  return {};
}

bool worth_charting(const QString& transcript) {
  static const Pattern split(UR"([.!?…]+\s)");
  const std::u32string tn = numbers::norm(meeting::to_u32(transcript));
  std::vector<std::u32string_view> sentences;
  std::size_t last = 0;
  for (const auto& m : split.find_all(tn)) {
    sentences.push_back(std::u32string_view(tn).substr(last, m.start - last));
    last = m.end;
  }
  sentences.push_back(std::u32string_view(tn).substr(last));
  for (const auto& sentence : sentences) {
    int usable = 0;
    for (const auto& m : numbers::numbers(sentence)) {
      if (m.approx) continue;
      if (std::any_of(m.values.begin(), m.values.end(), [](double v) { return v != 0 && !year_like(v); })) ++usable;
    }
    if (usable >= 2) return true;
  }
  return false;
}

bool is_moment(std::u32string_view label) {
  const std::u32string f = aligned_fold(label);
  return state().TEMPORAL.found_in(f) || calendar_rank(label).has_value() || year_rx().found_in(f);
}

std::vector<Json> split_unrelated_pairs(const std::vector<Json>& charts, const QString& /*transcript*/) {
  std::vector<Json> out;
  for (const Json& chart : charts) {
    const std::vector<Json> items = values::items_of(chart);
    if (values::text_of(chart, "kind") == U"kpi" && items.size() == 2) {
      const std::u32string a = values::text_of(items[0], "label");
      const std::u32string b = values::text_of(items[1], "label");
      const bool same = meeting::trimmed(aligned_fold(a)) == meeting::trimmed(aligned_fold(b));
      if (!same && !(is_moment(a) && is_moment(b))) continue;
    }
    out.push_back(chart);
  }
  return out;
}

std::pair<std::vector<SelectionEntry>, std::vector<SelectionEntry>> select(const std::vector<Json>& charts,
                                                                           const QString& transcript, int limit) {
  std::vector<SelectionEntry> shown, rejected;
  std::set<std::vector<double>> seen;
  for (const Json& chart : split_unrelated_pairs(charts, transcript)) {
    ChartVerdict v = verify_chart(chart, transcript);
    if (v.accepted) {
      std::vector<double> key;
      for (const Json& it : values::items_of(v.chart)) key.push_back(values::float_value(it));
      std::sort(key.begin(), key.end());
      if (!seen.insert(key).second) {
        v.accepted = false;
        v.reasons = QStringList{QStringLiteral("même graphique déjà affiché")};
      }
    }
    (v.accepted ? shown : rejected).push_back({std::move(v.chart), std::move(v.reasons)});
  }
  if (limit < 0) limit = 0;
  if (shown.size() > static_cast<std::size_t>(limit)) shown.resize(static_cast<std::size_t>(limit));
  return {std::move(shown), std::move(rejected)};
}

}  // namespace pv::chart_check
