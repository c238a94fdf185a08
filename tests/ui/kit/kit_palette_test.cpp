// Every colour token the kit reads exists in both palettes, and the texts the
// kit adds exist in every language.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

class KitPaletteTest : public testing::WidgetTest {};

// Token names the kit's sources pass to the palette: literals given to
// theme_color, theme_qcolor, themed_icon and color_of, and @token@ places.
QSet<QString> tokens_used_by_the_kit() {
  QSet<QString> tokens;
  const QRegularExpression call(
      QStringLiteral(R"re((?:theme_color|theme_qcolor|color_of\(colors,)\s*\(?\s*(?:QStringLiteral\()?"([a-z_]+)")re"));
  const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\("([a-z]+(?:_[a-z]+)*)"\))re"));
  const QRegularExpression place(QStringLiteral(R"re(@([a-z_]+)@)re"));
  QDirIterator files(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/kit"), {QStringLiteral("*.cpp")});
  while (files.hasNext()) {
    QFile file(files.next());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString source = QString::fromUtf8(file.readAll());
    for (const auto* pattern : {&call, &place}) {
      for (const auto& match : pattern->globalMatch(source)) tokens.insert(match.captured(1));
    }
    // State tables name tokens as plain literals.
    for (const auto& match : literal.globalMatch(source)) {
      if (theme::LIGHT_UI_COLORS().contains(match.captured(1))) tokens.insert(match.captured(1));
    }
  }
  // Extra tokens of the kit's own templates and the radius tokens.
  for (const char* own :
       {"field_border", "chip_background", "chip_text", "bg", "border", "control_radius", "window_radius"})
    tokens.remove(QString::fromLatin1(own));
  return tokens;
}

TEST_F(KitPaletteTest, EveryTokenTheKitUsesExistsInBothPalettes) {
  QSet<QString> tokens = tokens_used_by_the_kit();
  // The scan must see the kit's sources, not an empty folder.
  EXPECT_GE(tokens.size(), 25);
  // The menu's item sheet comes from the foundations but is the kit's look.
  for (const char* token : {"surface_active_alt", "divider", "text_secondary", "transparent"})
    tokens.insert(QString::fromLatin1(token));
  for (const char* theme_name : {"light", "dark"}) {
    set_theme(QString::fromLatin1(theme_name));
    for (const QString& token : tokens) {
      EXPECT_TRUE(theme::UI_COLORS().contains(token)) << token.toStdString() << " in " << theme_name;
      EXPECT_TRUE(theme::theme_qcolor(token).isValid()) << token.toStdString() << " in " << theme_name;
    }
  }
}

TEST_F(KitPaletteTest, OverwriteQuestionExistsInEveryLanguageWithItsPlaceholder) {
  for (const QString& language : texts().locales()) {
    const QString question = texts().text(language, QStringLiteral("export_overwrite_confirm"));
    EXPECT_NE(question, "export_overwrite_confirm") << language.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("{name}"))) << language.toStdString();
  }
}

}  // namespace
}  // namespace pv
