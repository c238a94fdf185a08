#pragma once
// Chart records, pinned card font and pixel readers for the chart card tests.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QString>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/json.h"
#include "core/meeting/chart_render.h"

namespace pv::chart_testing {

// The card family resolves to DejaVu Sans, so text advances are stable.
inline void pin_card_font() { QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")); }

inline Json chart(const char* kind, const std::vector<std::pair<QString, double>>& items, const char* unit = "",
                  const char* title = "Chiffres du trimestre") {
  Json list = Json::array();
  for (const auto& [label, value] : items) list.push_back({{"label", label}, {"value", value}, {"quote", "x"}});
  return {{"kind", kind}, {"title", title}, {"unit", unit}, {"status", "constaté"}, {"items", list}};
}

inline const chart_render::Badges& badges() {
  static const chart_render::Badges b{{QStringLiteral("constaté"), QStringLiteral("Constaté")},
                                      {QStringLiteral("décidé"), QStringLiteral("Décidé")},
                                      {QStringLiteral("objectif"), QStringLiteral("Objectif")}};
  return b;
}

// Runs f with the module's number language and colours set as a card would.
template <class F>
auto with_state(bool english, F&& f, const chart_render::ColorSet& set = chart_render::APP_COLORS) {
  const std::lock_guard lock(chart_render::_RENDER_LOCK);
  chart_render::_ENGLISH = english;
  chart_render::C = &set;
  return f();
}

// The colour at a logical point of a card image (device pixel ratio 2).
inline QColor pixel(const QImage& image, double x, double y) {
  return image.pixelColor(int(x * chart_render::SCALE), int(y * chart_render::SCALE));
}

}  // namespace pv::chart_testing
