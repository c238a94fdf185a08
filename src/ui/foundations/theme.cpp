/*
 * Holds the light and dark colour tables and one active palette that a theme change refills in
 * place. The dark table is derived: light tokens that carry the body-text colour get its dark
 * counterpart, and a list of overrides supplies the rest. Lookups by token name read the active
 * palette, so they give light colours until a theme is applied. A colour text becomes a QColor
 * through Qt's own parser first and an rgb()/rgba() pattern second.
 */
#include "ui/foundations/theme.h"

#include <QRegularExpression>
#include <cmath>

#include "core/common/error.h"
#include "ui/foundations/color_scheme_probe.h"

namespace pv::theme {
namespace {

// Dark values of the tokens that do not carry the body-text colour.
const ColorTable& dark_overrides() {
  // A name added here needs an entry in the light table too. Otherwise the dark refill would
  // append it to the active palette, and a return to light would leave its dark value standing.
  static const ColorTable table = {
      {"surface_white", "#252321"},
      {"surface_icon_white", "#2C2A27"},
      {"surface_app", "#171615"},
      {"surface_page", "#1E1D1B"},
      {"surface_page_alt", "#201F1D"},
      {"surface_input", "#2C2A27"},
      {"surface_dropdown", "#262422"},
      {"surface_soft", "#232120"},
      {"surface_muted", "#2A2826"},
      {"surface_muted_hover", "#33302D"},
      {"surface_muted_pressed", "#3B3834"},
      {"surface_nav_hover", "#232120"},
      {"surface_active_soft", "#2B2926"},
      {"surface_active_alt", "#34312D"},
      {"surface_card_soft", "#252321"},
      {"surface_toggle_hover", "#2A2826"},
      {"selection_soft", "#3B3631"},
      {"border_app", "#2A2826"},
      {"border_page", "#312E2B"},
      {"border_page_alt", "#302D2A"},
      {"border_input", "#3A3633"},
      {"border_dropdown", "#3A3633"},
      {"border_soft", "#2F2C29"},
      {"border_muted", "#3A3633"},
      {"border_card_soft", "#312E2B"},
      {"border_toggle", "#45413C"},
      {"border_toggle_hover", "#57524C"},
      {"border_active_soft", "#57524C"},
      {"border_outline", "#4A4540"},
      {"border_panel_open", "#4A4540"},
      {"divider", "#312E2B"},
      {"scroll_handle", "#3F3B37"},
      {"scroll_handle_hover", "#57524C"},
      {"text_primary", "#EEE7DD"},
      {"text_primary_alt", "#E6DED3"},
      {"text_on_accent", "#1E1D1B"},
      {"text_disabled", "#7D756D"},
      {"text_disabled_soft", "#746D66"},
      {"text_error", "#E58A7A"},
      {"accent", "#EEE4D6"},
      {"accent_hover", "#F7EFE3"},
      {"accent_pressed", "#D9CFC2"},
      {"accent_disabled", "#4F4A45"},
      {"accent_tint", "rgba(238, 228, 214, 0.10)"},
      {"accent_tint_strong", "rgba(238, 228, 214, 0.16)"},
      {"button_light_hover", "rgba(238, 228, 214, 0.06)"},
      {"button_light_pressed", "rgba(238, 228, 214, 0.10)"},
      {"accent_border_soft", "rgba(238, 228, 214, 0.22)"},
      {"accent_border_hover", "rgba(238, 228, 214, 0.50)"},
      {"recording_indicator", "#E3644F"},
      {"restart_action", "#D9875A"},
      {"quit_action", "#D97A66"},
      {"update_green", "#5FA77C"},
      {"update_green_hover", "#6DB88A"},
      {"danger", "#E07A69"},
      {"danger_strong", "#C9604F"},
      {"rating_red", "#E07A69"},
      {"rating_amber", "#E0A050"},
      {"rating_green", "#5FB585"},
      {"icon_muted", "#4A4540"},
      {"drop_zone_border", "#4A4540"},
  };
  return table;
}

// Starts as a copy of the light table, so colours can be asked for before any theme is applied.
ColorTable& active_palette() {
  static ColorTable table = LIGHT_UI_COLORS();
  return table;
}

bool& dark_flag() {
  static bool dark = false;
  return dark;
}

}  // namespace

// Goes through set(), so a name listed twice keeps its first position and takes its last value.
ColorTable::ColorTable(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

void ColorTable::set(const QString& name, const QString& value) {
  const auto found = _index.constFind(name);
  if (found != _index.constEnd()) {
    _entries[static_cast<size_t>(*found)].second = value;
    return;
  }
  // The size before the append is the position the new entry is about to get, so the index must be
  // written first.
  _index.insert(name, static_cast<int>(_entries.size()));
  _entries.emplace_back(name, value);
}

// The reference points into the entry vector: changing the token shows through it, while adding a
// new token may move the entries and leave it dangling.
const QString& ColorTable::value(const QString& name) const {
  const auto found = _index.constFind(name);
  if (found == _index.constEnd())
    throw Error("theme_unknown_token", "Unknown colour token: " + name.toStdString(),
                Json{{"name", name.toStdString()}});
  return _entries[static_cast<size_t>(*found)].second;
}

// BODY_TEXT_COLOR does double duty here: besides giving the light value, it marks the token for
// the dark body-text colour. A token given the same colour by chance would be switched along with
// them.
const ColorTable& LIGHT_UI_COLORS() {
  static const ColorTable table = {
      {"transparent", "transparent"},
      {"surface_white", "#FFFFFF"},
      {"surface_icon_white", "#FFFFFF"},
      {"surface_app", "#F7F1EA"},
      {"surface_page", "#FBF0E2"},
      {"surface_page_alt", "#FBF1E5"},
      {"surface_input", "#F2E5D2"},
      {"surface_dropdown", "#F8ECDD"},
      {"surface_soft", "#F4EBDD"},
      {"surface_muted", "#F1E6D6"},
      {"surface_muted_hover", "#E8DDCE"},
      {"surface_muted_pressed", "#DFD2C1"},
      {"surface_nav_hover", "#F2E9DE"},
      {"surface_active_soft", "#F0E6D9"},
      {"surface_active_alt", "#F0DDC6"},
      {"surface_card_soft", "#FFF7ED"},
      {"surface_toggle_hover", "#FCF4EA"},
      {"selection_soft", "#EBD9C5"},
      {"border_app", "#E8DDD1"},
      {"border_page", "#F2E4D3"},
      {"border_page_alt", "#EFE2D2"},
      {"border_input", "#E9D8C5"},
      {"border_dropdown", "#E9D7C4"},
      {"border_soft", "#EDE1D3"},
      {"border_muted", "#E3D6C6"},
      {"border_card_soft", "#F0E1CF"},
      {"border_toggle", "#E2D2C1"},
      {"border_toggle_hover", "#D5C3B1"},
      {"border_active_soft", "#D5C0AA"},
      {"border_outline", "#DCCAB8"},
      {"border_panel_open", "#EAD8C4"},
      {"divider", "#EFDCC8"},
      {"scroll_handle", "#D8C6B2"},
      {"scroll_handle_hover", "#CAB59D"},
      {"text_base", BODY_TEXT_COLOR},
      {"text_primary", "#6F5A50"},
      {"text_primary_alt", "#6E5A4E"},
      {"text_secondary", BODY_TEXT_COLOR},
      {"text_tertiary", BODY_TEXT_COLOR},
      {"text_muted", BODY_TEXT_COLOR},
      {"text_muted_alt", BODY_TEXT_COLOR},
      {"text_muted_soft", BODY_TEXT_COLOR},
      {"text_menu_subtitle", BODY_TEXT_COLOR},
      {"text_label", BODY_TEXT_COLOR},
      {"text_button_secondary", BODY_TEXT_COLOR},
      {"text_button_outline", BODY_TEXT_COLOR},
      {"text_input", BODY_TEXT_COLOR},
      {"text_combo", BODY_TEXT_COLOR},
      {"text_on_accent", "#F6F0EA"},
      {"text_disabled", "#B8A497"},
      {"text_disabled_soft", "#B7A699"},
      {"text_error", "#904538"},
      {"text_selection", BODY_TEXT_COLOR},
      {"accent", "#3B231A"},
      {"accent_hover", "#4A2D23"},
      {"accent_pressed", "#2F1A13"},
      {"accent_disabled", "#B7A69E"},
      {"accent_tint", "rgba(59, 35, 26, 0.12)"},
      {"accent_tint_strong", "rgba(59, 35, 26, 0.18)"},
      {"button_light_hover", "rgba(59, 35, 26, 0.07)"},
      {"button_light_pressed", "rgba(59, 35, 26, 0.12)"},
      {"accent_border_soft", "rgba(59, 35, 26, 0.28)"},
      {"accent_border_hover", "rgba(59, 35, 26, 0.62)"},
      {"recording_indicator", "#C84D3C"},
      {"restart_action", "#9F5823"},
      {"quit_action", "#984C3D"},
      {"update_green", "#3F7D5A"},
      {"update_green_hover", "#356C4D"},
      {"danger", "#9A4B3F"},
      {"danger_strong", "#A9564A"},
      {"danger_hover", "#E81123"},
      {"danger_pressed", "#C50F1F"},
      {"rating_red", "#C65447"},
      {"rating_amber", "#CF8734"},
      {"rating_green", "#31885B"},
      {"icon_muted", "#D7C7B5"},
      {"drop_zone_border", "rgba(210, 186, 154, 0.92)"},
  };
  return table;
}

const ColorTable& DARK_UI_COLORS() {
  // Built once, on first use. The 13 body-text tokens come first and the 61 overrides after them,
  // which makes 74; an override of a body-text token would win, being set later.
  static const ColorTable table = [] {
    ColorTable dark;
    for (const auto& [name, value] : LIGHT_UI_COLORS())
      if (value == QLatin1String(BODY_TEXT_COLOR)) dark.set(name, QLatin1String(DARK_BODY_TEXT_COLOR));
    for (const auto& [name, value] : dark_overrides()) dark.set(name, value);
    return dark;
  }();
  return table;
}

const ColorTable& UI_COLORS() { return active_palette(); }

// The match is exact and case-sensitive: "light", an empty text or any unknown word gives the
// light theme. With "system", an answer other than Dark counts as light.
bool wants_dark_theme(const QString& preference) {
  // Asked whatever the preference, as the toolkit query would be.
  const bool system_dark = color_scheme_probe().color_scheme() == ColorScheme::Dark;
  if (preference == QLatin1String("dark")) return true;
  if (preference == QLatin1String("system")) return system_dark;
  return false;
}

bool apply_ui_theme(const QString& preference) {
  dark_flag() = wants_dark_theme(preference);
  ColorTable& palette = active_palette();
  // The light values go in first in both cases. They wipe out an earlier dark theme, and they
  // supply the three tokens the dark table leaves out, such as danger_hover. Since the names are
  // already there, the refill keeps the token order that the stylesheet filler relies on.
  for (const auto& [name, value] : LIGHT_UI_COLORS()) palette.set(name, value);
  if (dark_flag())
    for (const auto& [name, value] : DARK_UI_COLORS()) palette.set(name, value);
  return dark_flag();
}

bool is_dark_theme() { return dark_flag(); }

QString theme_color(const QString& name) { return UI_COLORS().value(name); }

QColor theme_qcolor(const QString& name) { return parse_color_text(theme_color(name)); }

// For example, "rgba(59, 35, 26, 0.12)" is no form Qt knows, so the pattern reads it: the alpha is
// 0.12 * 255 = 30.6, rounded to 31. Text that neither way can read comes back as an invalid
// colour, not as an error.
QColor parse_color_text(const QString& text) {
  const QString color_text = text.trimmed();
  // Qt's parser comes first because it knows "transparent" and the "#" forms, which the pattern
  // does not take.
  const QColor named = QColor::fromString(color_text);
  if (named.isValid()) return named;
  static const QRegularExpression pattern(
      QStringLiteral(R"(^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)(?:\s*,\s*([\d.]+))?\s*\)$)"),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = pattern.match(color_text);
  if (!match.hasMatch()) return named;
  auto channel = [&match](int group) {
    // Long digit runs overflow an int: anything that long is above 255.
    bool ok = false;
    // The group holds nothing but digits, so the conversion can fail only by overflow. A channel
    // of 300 is cut to 255 as well.
    const qlonglong v = match.captured(group).toLongLong(&ok);
    return ok ? static_cast<int>(std::min<qlonglong>(v, 255)) : 255;
  };
  // Without a fourth number the colour is opaque, whether it is written rgb or rgba.
  int alpha = 255;
  if (match.hasCaptured(4)) {
    bool ok = false;
    const double opacity = match.captured(4).toDouble(&ok);
    if (!ok)
      throw Error("theme_invalid_number", "Invalid opacity in colour " + color_text.toStdString(),
                  Json{{"value", match.captured(4).toStdString()}});
    // The opacity is a fraction, not a byte: 0.5 gives half, while 128 is clamped to 1.0 and reads
    // as opaque.
    alpha = static_cast<int>(std::nearbyint(std::clamp(opacity, 0.0, 1.0) * 255.0));
  }
  return QColor(channel(1), channel(2), channel(3), alpha);
}

}  // namespace pv::theme
