/*
 * Checks the colour palettes, the style sheet templates filled from them, and the icons and logos
 * drawn in their colours. One active palette is shared by the whole process: apply_ui_theme
 * refills it, and lookups, templates and tinted icons read it afterwards. The system's colour
 * scheme and the taskbar's brightness come from replaceable probes, so tests set a probe first and
 * then ask for the theme or the logo. As palette and probes outlive a test, the fixture restores
 * them at the end.
 */
#include "ui/foundations/theme.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include "core/common/error.h"
#include "support/mapped_library.h"
#include "support/temp_env.h"
#include "ui/foundations/color_scheme_probe.h"

namespace pv {
namespace {

using theme::apply_ui_theme;
using theme::theme_color;
using theme::theme_qcolor;

// Answers with a scheme the test can change between calls, and counts how often it was asked.
class FixedScheme : public ColorSchemeProbe {
 public:
  explicit FixedScheme(ColorScheme scheme) : scheme(scheme) {}
  ColorScheme color_scheme() override {
    ++calls;
    return scheme;
  }
  ColorScheme scheme;
  int calls = 0;
};

class ThemeTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    set_color_scheme_probe(probe);
  }
  // The palette goes back to light while the fixed probe is still in place, because applying a
  // theme asks the probe. Only then are the probes removed, so the next test starts from the same
  // state.
  void TearDown() override {
    apply_ui_theme(QStringLiteral("light"));
    set_color_scheme_probe(nullptr);
    theme::set_taskbar_light_theme_probe({});
    TempEnvTest::TearDown();
  }
  std::shared_ptr<FixedScheme> probe = std::make_shared<FixedScheme>(ColorScheme::Unknown);
};

// Both the expected first 13 names of the dark table, in order, and the tokens that share one
// colour in the dark theme.
const QStringList BODY_TEXT_TOKENS = {"text_base",           "text_secondary", "text_tertiary",
                                      "text_muted",          "text_muted_alt", "text_muted_soft",
                                      "text_menu_subtitle",  "text_label",     "text_button_secondary",
                                      "text_button_outline", "text_input",     "text_combo",
                                      "text_selection"};

TEST_F(ThemeTest, PalettesHaveTheirTokensInOrder) {
  // The dark table has three entries fewer than the light one: the three names checked as absent
  // below.
  EXPECT_EQ(theme::LIGHT_UI_COLORS().size(), 77);
  EXPECT_EQ(theme::DARK_UI_COLORS().size(), 74);
  EXPECT_EQ(theme::LIGHT_UI_COLORS().entries().front().first, "transparent");
  EXPECT_EQ(theme::LIGHT_UI_COLORS().entries().back().first, "drop_zone_border");
  for (const char* absent : {"transparent", "danger_hover", "danger_pressed"})
    EXPECT_FALSE(theme::DARK_UI_COLORS().contains(absent)) << absent;
  // The dark table starts with the 13 body-text tokens, then the overrides.
  QStringList dark_names;
  for (const auto& [name, value] : theme::DARK_UI_COLORS()) dark_names << name;
  EXPECT_EQ(dark_names.mid(0, 13), BODY_TEXT_TOKENS);
  EXPECT_EQ(dark_names.at(13), "surface_white");
  EXPECT_EQ(dark_names.last(), "drop_zone_border");
  // A name listed twice would make the set smaller than the list.
  EXPECT_EQ(dark_names.size(), QSet<QString>(dark_names.begin(), dark_names.end()).size());
  // Every colour text of both palettes parses.
  for (const auto* table : {&theme::LIGHT_UI_COLORS(), &theme::DARK_UI_COLORS()})
    for (const auto& [name, value] : *table)
      EXPECT_TRUE(theme::parse_color_text(value).isValid()) << name.toStdString();
}

TEST_F(ThemeTest, DarkAndBackRefillsTheOneActivePaletteInPlace) {
  // The address is kept to show that a theme change refills this table instead of replacing it, so
  // references held elsewhere stay valid.
  const theme::ColorTable* active = &theme::UI_COLORS();
  EXPECT_EQ(theme::UI_COLORS(), theme::LIGHT_UI_COLORS());
  EXPECT_EQ(theme_color("accent_tint"), "rgba(59, 35, 26, 0.12)");
  // An opacity of 0.12 becomes 0.12 × 255 = 30.6, rounded to 31.
  EXPECT_EQ(theme_qcolor("accent_tint"), QColor(59, 35, 26, 31));
  EXPECT_EQ(theme_qcolor("button_light_pressed"), QColor(59, 35, 26, 31));

  EXPECT_TRUE(apply_ui_theme("dark"));
  EXPECT_TRUE(theme::is_dark_theme());
  EXPECT_EQ(&theme::UI_COLORS(), active);
  // The dark table has no entry for this token, so the light value stays. The same goes for
  // "transparent".
  EXPECT_EQ(theme_color("danger_hover"), "#E81123");
  EXPECT_EQ(theme_color("transparent"), "transparent");
  EXPECT_EQ(theme_color("drop_zone_border"), "#4A4540");
  for (const QString& token : BODY_TEXT_TOKENS) EXPECT_EQ(theme_color(token), "#B5ACA2") << token.toStdString();
  for (const char* token : {"transparent"}) {
    EXPECT_TRUE(theme_qcolor(token).isValid());
    EXPECT_EQ(theme_qcolor(token).alpha(), 0);
  }

  // The result says whether the dark palette is now active, not whether the call succeeded.
  EXPECT_FALSE(apply_ui_theme("light"));
  EXPECT_EQ(theme::UI_COLORS(), theme::LIGHT_UI_COLORS());  // values and order
  EXPECT_EQ(theme_qcolor("transparent").alpha(), 0);
}

TEST_F(ThemeTest, PreferenceAndSystemSchemeChooseThePalette) {
  struct Case {
    const char* preference;
    ColorScheme system;
    bool dark;
  };
  // Only the exact words "dark" and "system" can lead to the dark palette. "Dark", an empty text
  // and an unknown word give light even on a dark system.
  const Case cases[] = {
      {"system", ColorScheme::Dark, true},     {"system", ColorScheme::Light, false},
      {"system", ColorScheme::Unknown, false}, {"light", ColorScheme::Dark, false},
      {"dark", ColorScheme::Light, true},      {"Dark", ColorScheme::Dark, false},
      {"", ColorScheme::Dark, false},          {"sepia", ColorScheme::Dark, false},
  };
  for (const Case& c : cases) {
    probe->scheme = c.system;
    // The probe's count runs on across the cases, so each one compares with the count just before
    // its own call.
    const int calls = probe->calls;
    EXPECT_EQ(apply_ui_theme(c.preference), c.dark) << c.preference;
    EXPECT_EQ(probe->calls, calls + 1) << "the system is asked whatever the preference";
  }
}

TEST_F(ThemeTest, UnknownTokensFailWithTheirName) {
  try {
    // Differs from the existing token only in its capital letter: names are matched exactly.
    theme_color("Accent");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "theme_unknown_token");
    EXPECT_EQ(e.attributes().value("name", ""), "Accent");
  }
  EXPECT_THROW(theme_qcolor("no_such_token"), Error);
}

TEST_F(ThemeTest, ColorTextsParse) {
  struct Case {
    const char* text;
    bool valid;
    QColor color;
  };
  // Channels above 255 are cut to 255, and an opacity above 1 counts as 1, so 128 means opaque and
  // not half. Halves go to the even neighbour: 0.5 gives 127.5 and becomes 128, 0.3 gives 76.5 and
  // becomes 76. A space before the bracket, a minus sign or a percentage makes the whole text
  // invalid.
  const Case cases[] = {
      {"#FBF0E2", true, QColor(0xFB, 0xF0, 0xE2)},
      {"  #FBF0E2 ", true, QColor(0xFB, 0xF0, 0xE2)},
      {"rgba(59, 35, 26, 0.12)", true, QColor(59, 35, 26, 31)},
      {"rgba(300, 0, 0, 0.5)", true, QColor(255, 0, 0, 128)},
      {"RGBA( 1 ,2, 3 , .5 )", true, QColor(1, 2, 3, 128)},
      {"rgb(1, 2, 3)", true, QColor(1, 2, 3, 255)},
      {"rgba(1, 2, 3)", true, QColor(1, 2, 3, 255)},
      {"rgb(1, 2, 3, 0.3)", true, QColor(1, 2, 3, 76)},
      {"rgba(1, 2, 3, 1)", true, QColor(1, 2, 3, 255)},
      {"rgba(1, 2, 3, 2)", true, QColor(1, 2, 3, 255)},
      {"rgba(1, 2, 3, 128)", true, QColor(1, 2, 3, 255)},
      {"rgba(1, 2, 3, 0)", true, QColor(1, 2, 3, 0)},
      {"rgba (1, 2, 3, 0.5)", false, {}},
      {"rgba(-1, 2, 3, 0.5)", false, {}},
      {"rgba(10%, 2, 3, 0.5)", false, {}},
      {"xrgba(1, 2, 3)", false, {}},
      {"rgba(1, 2, 3) x", false, {}},
      {"banana", false, {}},
  };
  for (const Case& c : cases) {
    const QColor color = theme::parse_color_text(c.text);
    EXPECT_EQ(color.isValid(), c.valid) << c.text;
    // A rejected text has no expected colour to compare with.
    if (c.valid) {
      EXPECT_EQ(color, c.color) << c.text;
    }
  }
  // These have the shape of a colour, but their opacity is no number. They throw, where a text of
  // the wrong shape merely gives an invalid colour.
  for (const char* not_a_number : {"rgba(1, 2, 3, .)", "rgba(1, 2, 3, 0.1.2)"}) {
    try {
      theme::parse_color_text(not_a_number);
      ADD_FAILURE() << not_a_number;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "theme_invalid_number");
    }
  }
}

TEST_F(ThemeTest, StylesheetsFillTokensInPaletteOrder) {
  const QString tooltip_light = theme::themed_stylesheet(theme::TOOLTIP_STYLESHEET);
  EXPECT_EQ(tooltip_light,
            "QToolTip {background-color:#F8ECDD;color:#6F5A50;border:1px solid #E9D7C4;padding:5px 8px;"
            "font-size:12px;}");
  apply_ui_theme("dark");
  EXPECT_EQ(theme::themed_stylesheet(theme::TOOLTIP_STYLESHEET),
            "QToolTip {background-color:#262422;color:#EEE7DD;border:1px solid #3A3633;padding:5px 8px;"
            "font-size:12px;}");
  // The cases below expect the light accent, #3B231A.
  apply_ui_theme("light");

  struct Case {
    const char* template_text;
    theme::ExtraTokens extra;
    const char* expected;
  };
  // An unknown token stays as written, and an extra named like a palette token takes that token's
  // place. Other extras are filled last and in order: "@a@" turns into "@b@" and then "x", whereas
  // an extra whose value is "@accent@" or "@divider@" keeps that text, as the palette's turn is
  // over.
  const Case cases[] = {
      {"a:@acent@;b:@accent@;", {}, "a:@acent@;b:#3B231A;"},
      {"@accent@", {{"accent", "red"}}, "red"},
      {"w:@gap@;n:@n@", {{"gap", 16}, {"n", "@accent@"}}, "w:16;n:@accent@"},
      // A value holding a later token is filled too: palette, then sizes.
      {"@x@", {{"x", "@control_radius@"}}, "@control_radius@"},
      {"@r@", {{"r", "@divider@"}}, "@divider@"},
      {"@a@", {{"a", "@b@"}, {"b", "x"}}, "x"},
      {"@control_radius@/@window_radius@", {}, "4px/8px"},
      {"@@accent@@", {}, "@#3B231A@"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(theme::themed_stylesheet(c.template_text, c.extra), c.expected) << c.template_text;
  EXPECT_EQ(theme::size_value(4.5), "4.5px");
  EXPECT_EQ(theme::size_value(4.0), "4px");
  // Sizes are written with six significant digits, so whole numbers lose their decimals and very
  // large ones turn to exponent form.
  EXPECT_EQ(theme::size_value(1234567.0), "1.23457e+06px");
}

TEST_F(ThemeTest, FixedTemplatesFillEveryToken) {
  EXPECT_EQ(theme::soft_action_button_stylesheet(""), theme::soft_action_button_stylesheet());
  EXPECT_TRUE(
      theme::soft_action_button_stylesheet().startsWith("QPushButton#SoftActionButton {background-color: #FBF0E2;"));
  const QString palette_menu = theme::dropdown_menu_stylesheet("QMenu#Rounded", true);
  // Only a disabled entry's text is set; the rest comes from the palette.
  EXPECT_EQ(palette_menu.count("color:#"), 1) << palette_menu.toStdString();
  EXPECT_TRUE(palette_menu.endsWith("QMenu#Rounded::item:disabled {color:#B8A497;background:transparent;}"));
  EXPECT_TRUE(palette_menu.startsWith("QMenu#Rounded {background:transparent;border:none;padding:4px;}"));
  const QString menu = theme::dropdown_menu_stylesheet();
  // Once for the plain entries and once for the selected one.
  EXPECT_EQ(menu.count("color:#715C50;"), 2);
  EXPECT_TRUE(menu.contains("QMenu::item:selected {background:#F0DDC6;color:#715C50;}"));
  const QString list = theme::list_component_stylesheet();
  EXPECT_TRUE(list.startsWith("\n"));
  EXPECT_TRUE(list.contains("border: 1px solid #F2E4D3;"));
  EXPECT_TRUE(list.contains("border-radius: 4px;"));
  // The at sign marks a token, so one left over means a name no table could fill.
  for (const QString& sheet : {theme::soft_action_button_stylesheet(), menu, list, theme::settings_combo_stylesheet(),
                               theme::combo_dropdown_stylesheet()})
    EXPECT_FALSE(sheet.contains('@')) << sheet.toStdString();
}

QImage render_icon(const QIcon& icon) { return icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32); }

// The colour of the most opaque pixel.
QColor ink_of(const QImage& image) {
  // Starts fully transparent and is replaced only by a more opaque pixel, so an empty image gives
  // transparent black. The most opaque pixel is used because smoothed edges carry little of the
  // colour.
  QColor best(0, 0, 0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > best.alpha()) best = image.pixelColor(x, y);
  return best;
}

TEST_F(ThemeTest, IconsAreTintedAndCachedByColour) {
  // Pure green is none of the colours expected after tinting, so an icon that was not tinted is
  // noticed.
  const QString svg = write_file("icons/dot.svg",
                                 "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
                                 "<circle cx='4' cy='4' r='4' fill='#00FF00'/></svg>");
  const QString missing = path("icons/later.svg");
  // A missing file gives a null icon that must not be remembered: the same path is asked again
  // once the file exists.
  EXPECT_TRUE(theme::themed_icon(missing, "accent").isNull());
  EXPECT_THROW(theme::themed_icon(svg, "no_such_token"), Error);

  const QIcon danger_light = theme::themed_icon(svg, "danger_hover");
  const QIcon secondary_light = theme::themed_icon(svg, "text_secondary");
  EXPECT_EQ(ink_of(render_icon(danger_light)).name(), "#e81123");
  // The light ink icon keeps the file's colours.
  EXPECT_EQ(ink_of(render_icon(theme::ink_icon(svg))).name(), "#00ff00");

  apply_ui_theme("dark");
  // This token has the same colour in both palettes, so the cached icon is found again after the
  // switch. "text_secondary" changes its colour and gets another icon.
  EXPECT_EQ(theme::themed_icon(svg, "danger_hover").cacheKey(), danger_light.cacheKey());
  EXPECT_NE(theme::themed_icon(svg, "text_secondary").cacheKey(), secondary_light.cacheKey());
  // In the dark theme the ink icon is tinted with the body-text colour instead of keeping the
  // file's green.
  EXPECT_EQ(ink_of(render_icon(theme::ink_icon(svg))).name(), "#b5aca2");
  // A half-opaque token keeps the pixel's own opacity times its own.
  EXPECT_NEAR(ink_of(render_icon(theme::themed_icon(svg, "accent_tint"))).alpha(), 26, 1);

  QFile::copy(svg, missing);
  EXPECT_FALSE(theme::themed_icon(missing, "accent").isNull());

  // Once released, the cache no longer holds them: an icon still in use
  // draws as before, and the next ask makes a new one alike.
  const QIcon held = theme::themed_icon(svg, "danger_hover");
  // Icons are shared by reference, so emptying the cache does not touch the copy held here. The
  // differing cache key below proves that the next one was newly made.
  theme::release_icon_caches();
  EXPECT_EQ(ink_of(render_icon(held)).name(), "#e81123");
  const QIcon again = theme::themed_icon(svg, "danger_hover");
  EXPECT_NE(again.cacheKey(), held.cacheKey());
  EXPECT_EQ(ink_of(render_icon(again)).name(), "#e81123");
}

TEST_F(ThemeTest, LogosFollowThePaletteAndTheTaskbar) {
  EXPECT_EQ(theme::logo_path("/a"), "/a/logo.png");
  // A light taskbar under a dark palette separates the two rules: logo_path looks at the palette
  // alone, while taskbar_logo_icon asks the probe.
  theme::set_taskbar_light_theme_probe([] { return true; });
  apply_ui_theme("dark");
  EXPECT_EQ(theme::logo_path("/a"), "/a/logo-light.png");

  const QString dir = path("assets");
  // An empty file under the name meant for a light taskbar; it must not be taken when the taskbar
  // is dark.
  write_file("assets/logo.png", {});
  // The embedded files load; a folder with only a stale name holds none.
  for (const auto& [light, expect_stem] : {std::pair{true, "logo"}, std::pair{false, "logo-light"}}) {
    // The value is copied under its own name because a structured binding cannot be captured
    // directly before C++20.
    theme::set_taskbar_light_theme_probe([light = light] { return light; });
    const QIcon icon = theme::taskbar_logo_icon(theme::assets_dir());
    EXPECT_FALSE(icon.isNull()) << expect_stem;
    EXPECT_FALSE(icon.availableSizes().isEmpty());
  }
  theme::set_taskbar_light_theme_probe({});
  EXPECT_TRUE(theme::taskbar_logo_icon(dir).isNull()) << "no logo-light file: the taskbar counts as dark";
  // With only the PNG in the folder, the icon offers that picture's single size.
  QFile::copy(theme::assets_dir() + "/logo-light.png", dir + "/logo-light.png");
  const QIcon png_only = theme::taskbar_logo_icon(dir);
  EXPECT_EQ(png_only.availableSizes(), QList<QSize>{QSize(256, 256)});
}

// The logo is decoded when drawn, from the picture that covers the size, and
// drawn as a pixmap of the embedded file would be.
TEST_F(ThemeTest, TheTaskbarLogoIsDrawnAtEachSizeAsked) {
  theme::set_taskbar_light_theme_probe([] { return true; });
  const QIcon icon = theme::taskbar_logo_icon(theme::assets_dir());
  // The probe is needed only while the icon is made; the finished icon keeps the logo chosen then.
  theme::set_taskbar_light_theme_probe({});
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(64, 64), QSize(256, 256)}));
  // Pictures are scaled down but never up: asking for 512 gives the largest picture, 256, whereas
  // 22 is met exactly.
  EXPECT_EQ(icon.actualSize(QSize(512, 512)), QSize(256, 256));
  EXPECT_EQ(icon.actualSize(QSize(22, 22)), QSize(22, 22));
  const QImage small = icon.pixmap(22, 22).toImage();
  EXPECT_EQ(small.size(), QSize(22, 22));
  // Qt's own icon for the same file serves as the reference, compared at the centre pixel.
  EXPECT_EQ(small.pixelColor(11, 11), QIcon(theme::assets_dir() + "/logo.ico").pixmap(22, 22).toImage().pixelColor(11, 11));
  EXPECT_EQ(icon.pixmap(200, 200).size(), QSize(200, 200)) << "from the 256 picture";
  EXPECT_NE(icon.pixmap(QSize(22, 22), QIcon::Disabled).toImage(), small);

  // Painting the icon directly takes another route than asking for a pixmap; both must give the
  // same centre pixel.
  QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  icon.paint(&painter, QRect(0, 0, 40, 40));
  painter.end();
  EXPECT_EQ(canvas.pixelColor(20, 20), icon.pixmap(40, 40).toImage().pixelColor(20, 20));
}

// The controller, the tray and the setup window each ask for the logo: the
// embedded pictures are decoded once. A folder on disk is read each time.
TEST_F(ThemeTest, EmbeddedLogoIsDecodedOnce) {
  for (const bool light : {true, false}) {
    theme::set_taskbar_light_theme_probe([light] { return light; });
    // Copies of one icon share their cache key, so equal keys mean that the second call made no
    // new icon. Light and dark taskbars are checked separately, as each has its own logo.
    EXPECT_EQ(theme::taskbar_logo_icon(theme::assets_dir()).cacheKey(),
              theme::taskbar_logo_icon(theme::assets_dir()).cacheKey())
        << light;
  }
  theme::set_taskbar_light_theme_probe({});
  const QString dir = path("assets");
  QDir().mkpath(dir);
  // The empty folder's null result must not be kept, or the file copied in next would go
  // unnoticed.
  EXPECT_TRUE(theme::taskbar_logo_icon(dir).isNull());
  QFile::copy(theme::assets_dir() + "/logo-light.png", dir + "/logo-light.png");
  EXPECT_FALSE(theme::taskbar_logo_icon(dir).isNull()) << "a file that appeared is read";
}

// The program's raster icons are read by the reader of their own format:
// every plugin Qt loads to ask which one reads a file stays mapped for the
// rest of the run.
TEST_F(ThemeTest, RasterIconsAskNoOtherImagePlugin) {
  // A loaded plugin stays mapped, so an earlier test in the same process could have brought one
  // in. The test then skips, since it could no longer tell who loaded it.
  const char* others[] = {"imageformats/libqgif", "imageformats/libqjpeg", "imageformats/libqsvg."};
  for (const char* plugin : others)
    if (testing::library_mapped(plugin)) GTEST_SKIP() << plugin << " is loaded already: run this test on its own";
  const QString assets = theme::assets_dir();
  // From here each function that reads a raster file is used once or more, with PNG and logo files
  // only; an SVG would rightly load a plugin from the list.
  for (const bool light : {true, false}) {
    theme::set_taskbar_light_theme_probe([light] { return light; });
    EXPECT_EQ(theme::taskbar_logo_icon(assets).pixmap(22, 22).size(), QSize(22, 22)) << light;
  }
  EXPECT_EQ(theme::file_icon(assets + "/actions/delete.png").pixmap(64, 64).size(), QSize(64, 64));
  EXPECT_FALSE(theme::themed_icon(assets + "/actions/overlay-copy.png", "accent").isNull());
  EXPECT_FALSE(theme::ink_icon(assets + "/actions/add.png").pixmap(16, 16).isNull());
  EXPECT_EQ(theme::fitted_pixmap(theme::logo_path(assets), 48, 48).size(), QSize(48, 48));
  apply_ui_theme("dark");
  EXPECT_FALSE(theme::ink_icon(assets + "/actions/edit.png").pixmap(16, 16).isNull());
  // Checked after all the reads, in both themes, so a plugin loaded by any of them is caught.
  for (const char* plugin : others) EXPECT_FALSE(testing::library_mapped(plugin)) << plugin;
}

TEST_F(ThemeTest, EmbeddedAssetsLoad) {
  EXPECT_EQ(theme::assets_dir(), ":/assets");
  // Covers the three formats in use. A null pixmap would mean that the file is not embedded or
  // that no reader for its format was found.
  for (const char* name : {"logo.png", "logo-light.png", "logo.ico", "logo-light.ico", "logo-tile.ico",
                           "actions/overlay-restart.svg", "actions/overlay-quit.svg", "flags/gb.svg"})
    EXPECT_FALSE(QIcon(theme::assets_dir() + "/" + name).pixmap(24, 24).isNull()) << name;
}

}  // namespace
}  // namespace pv
