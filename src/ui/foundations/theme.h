#pragma once
// The interface palette (light and dark colour tokens, one active palette),
// tinted icons, logos and the shared stylesheet templates. Everything here
// runs on the UI thread.
#include <QColor>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QVariant>
#include <functional>
#include <utility>
#include <vector>

class QAction;

namespace pv::theme {

// Colour tokens in a fixed order with an index for lookups. The stylesheet
// filler replaces tokens in this order, so it matters.
class ColorTable {
 public:
  using Entry = std::pair<QString, QString>;
  ColorTable() = default;
  ColorTable(std::initializer_list<Entry> entries);

  // Adds the token at the end, or changes its value in place.
  void set(const QString& name, const QString& value);
  bool contains(const QString& name) const { return _index.contains(name); }
  // Throws pv::Error "theme_unknown_token" (attribute "name") when absent.
  const QString& value(const QString& name) const;
  int size() const { return static_cast<int>(_entries.size()); }
  const std::vector<Entry>& entries() const { return _entries; }
  auto begin() const { return _entries.begin(); }
  auto end() const { return _entries.end(); }
  bool operator==(const ColorTable& other) const { return _entries == other._entries; }

 private:
  std::vector<Entry> _entries;
  QHash<QString, int> _index;
};

inline constexpr const char* BODY_TEXT_COLOR = "#715C50";
inline constexpr const char* DARK_BODY_TEXT_COLOR = "#B5ACA2";

// The fixed light palette (77 tokens).
const ColorTable& LIGHT_UI_COLORS();
// The dark overrides (74 tokens; no transparent, danger_hover, danger_pressed).
const ColorTable& DARK_UI_COLORS();
// The active palette: one table for the run, refilled in place.
const ColorTable& UI_COLORS();

// Whether the preference ("light", "dark", "system") asks for dark now.
bool wants_dark_theme(const QString& preference);
// Makes the chosen palette active; true when it is the dark one.
bool apply_ui_theme(const QString& preference);
bool is_dark_theme();
// The active colour text of a token; throws "theme_unknown_token".
QString theme_color(const QString& name);
// The active colour of a token; invalid for an unparsable colour text.
QColor theme_qcolor(const QString& name);
// Parses a colour text: Qt's names and "#" forms, else rgb()/rgba() with the
// opacity as a fraction. Throws "theme_invalid_number" for an opacity such as
// "." that the pattern takes but is no number.
QColor parse_color_text(const QString& text);

// The embedded assets folder (":/assets"): logos, icons, flags.
QString assets_dir();

// Path of the logo image for the active palette.
QString logo_path(const QString& assets_dir);
// The image file scaled to fit width x height (smoothly, keeping its aspect),
// or a null pixmap. Read past Qt's pixmap cache, which would keep the
// full-size original for the life of the process.
QPixmap fitted_pixmap(const QString& path, int width, int height);
// An icon file in the ink colour: as drawn in the light palette, tinted
// text_secondary in the dark one.
QIcon ink_icon(const QString& path);
// Window and tray icon matching the taskbar (on this platform: dark).
QIcon taskbar_logo_icon(const QString& assets_dir);
// The icon of an image file; an embedded one is decoded once and shared.
QIcon file_icon(const QString& path);
// A flag for a menu of languages, as the file draws it, the same in either
// check state (the menu draws the tick beside it).
QIcon flag_icon(const QString& path);
// The icon file tinted with a token's colour (64 px, cached by path and
// colour); empty when the file does not load.
QIcon themed_icon(const QString& path, const QString& color_token);
// Drops the cached icons of file_icon, taskbar_logo_icon and themed_icon,
// as a closed window's pages let theirs go: icons still in use keep their
// pixmaps, and the next ask makes them again.
void release_icon_caches();

// Extra stylesheet tokens, in the order given. Values are turned into text
// (numbers as written: 16 gives "16").
using ExtraTokens = std::vector<std::pair<QString, QVariant>>;
// A length as a stylesheet size: six significant digits, then "px".
QString size_value(double pixels);
// Fills @token@ placeholders with the palette, the radii and the extras.
QString themed_stylesheet(const QString& template_text, const ExtraTokens& extra_tokens = {});

inline constexpr const char* TOOLTIP_STYLESHEET =
    "QToolTip {background-color:@surface_dropdown@;color:@text_primary@;border:1px solid @border_dropdown@;"
    "padding:5px 8px;font-size:12px;}";

QString list_component_stylesheet();
QString settings_combo_stylesheet();
QString combo_dropdown_stylesheet();
QString soft_action_button_stylesheet(const QString& selector = QStringLiteral("QPushButton#SoftActionButton"));
QString dropdown_menu_stylesheet(const QString& selector = QStringLiteral("QMenu"), bool use_palette = false);

// Test seam: replaces the taskbar colour answer; an empty function restores
// the platform's (the taskbar counts as dark here).
void set_taskbar_light_theme_probe(std::function<bool()> probe);

}  // namespace pv::theme
