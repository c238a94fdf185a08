/*
 * Checks the two helpers that keep a button or a label at one size whichever language is shown.
 * The fixture writes five small locale files to a temporary folder, builds the map from them and
 * leaves it in texts(), which the tests hand to the helpers. A button's width is read back from
 * the rule in its style sheet and compared with font metrics of the same button, so apart from the
 * floor of 52 the expected widths follow the installed font.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include "support/widget_test.h"
#include "ui/foundations/setup_i18n.h"

namespace pv {
namespace {

using setup_i18n::set_uniform_localized_button_size;
using setup_i18n::set_uniform_localized_label_height;

class LocalizedSizingTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // "long" stands only in the English and German files, so the other three languages fall back
    // to the English text. German has the longest text for both keys and decides the expected
    // sizes.
    write_file("i18n/en.json", R"({"save": "Save", "long": "Short text"})");
    write_file("i18n/fr.json", R"({"save": "Enregistrer"})");
    write_file("i18n/es.json", R"({"save": "Guardar"})");
    write_file("i18n/it.json", R"({"save": "Salva"})");
    write_file("i18n/de.json",
               R"({"save": "Speichern und schliessen", "long": "Ein deutlich laengerer Text, der bei dieser )"
               R"(Breite ueber mehrere Zeilen umbricht und deshalb mehr Hoehe braucht"})");
    set_texts(setup_i18n::build_setup_i18n_map(path("i18n")));
  }
  // Measures with the font the button has at the time of the call. The tests that change the font
  // depend on whether they call this before or after the helper.
  static int advance(const QPushButton& button, const QString& text) {
    return QFontMetrics(button.font()).horizontalAdvance(text);
  }
  // The widths of the size rules in the button's style sheet.
  static QList<int> rule_widths(const QPushButton& button) {
    // The pattern needs the leading line break and the exact spacing. A rule written in another
    // form gives an empty list, which fails the comparisons instead of passing unnoticed.
    static const QRegularExpression rule(R"(\nQPushButton \{ min-width: (\d+)px; max-width: (\d+)px; \})");
    QList<int> widths;
    for (auto it = rule.globalMatch(button.styleSheet()); it.hasNext();) {
      const auto m = it.next();
      // Only an equal minimum and maximum pin the width.
      EXPECT_EQ(m.captured(1), m.captured(2));
      widths << m.captured(1).toInt();
    }
    return widths;
  }
};

TEST_F(LocalizedSizingTest, ButtonFitsItsWidestCaptionWithAFloor) {
  QPushButton tiny("i");
  set_uniform_localized_button_size(setup_i18n::TranslationMap(), &tiny, 30);
  // Guards the case itself: if "i" plus the 12 pixels of padding reached 52 in this font, the next
  // check would no longer show the floor at work.
  ASSERT_LT(advance(tiny, "i") + 12, 52);
  EXPECT_EQ(rule_widths(tiny), QList<int>{52});
  EXPECT_EQ(tiny.height(), 30);
  EXPECT_EQ(tiny.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

  QPushButton own("A caption that is long enough");
  set_uniform_localized_button_size(texts(), &own, 30);  // no keys: its own caption
  EXPECT_EQ(rule_widths(own), QList<int>{advance(own, own.text()) + 12});

  QPushButton save("Save");
  set_uniform_localized_button_size(texts(), &save, 30, {"save"});
  // The widest of the five translations sets the width although the button goes on showing "Save".
  EXPECT_EQ(rule_widths(save), QList<int>{advance(save, "Speichern und schliessen") + 12});
  EXPECT_EQ(save.text(), "Save");
}

TEST_F(LocalizedSizingTest, ASecondCallReplacesTheRuleAndKeepsTheFirstBase) {
  QPushButton button("Save");
  button.setStyleSheet("QPushButton { color: red; }");
  set_uniform_localized_button_size(texts(), &button, 30, {"save"});
  // Stands for styling added after the first call. It is lost, because the second call builds on
  // the base style remembered in the property and not on the current sheet.
  button.setStyleSheet(button.styleSheet() + "QPushButton { color: blue; }");
  set_uniform_localized_button_size(texts(), &button, 30);
  EXPECT_TRUE(button.styleSheet().startsWith("QPushButton { color: red; }\n")) << button.styleSheet().toStdString();
  EXPECT_FALSE(button.styleSheet().contains("blue"));
  EXPECT_EQ(rule_widths(button).size(), 1);
  EXPECT_EQ(button.property("uniformSizeBaseStyle").toString(), "QPushButton { color: red; }");
}

TEST_F(LocalizedSizingTest, TheRulesFontIsMeasuredAgainOnlyToWiden) {
  // The remembered base carries a bigger font than the button has now: the
  // second measurement widens the rule.
  QPushButton wider("Save");
  wider.setProperty("uniformSizeBaseStyle", "QPushButton { font-size: 26px; }");
  // Taken before the call, while the button still has its default font, to have a width that the
  // 26px font must exceed.
  const int small = QFontMetrics(wider.font()).horizontalAdvance("Speichern und schliessen") + 12;
  set_uniform_localized_button_size(texts(), &wider, 30, {"save"});
  EXPECT_EQ(rule_widths(wider), QList<int>{advance(wider, "Speichern und schliessen") + 12});
  EXPECT_GT(rule_widths(wider).value(0), small);

  // A smaller font after the rule keeps the first width.
  QPushButton narrower("Save");
  narrower.setStyleSheet("QPushButton { font-size: 26px; }");
  narrower.setProperty("uniformSizeBaseStyle", "");
  // The font of a style sheet reaches font() only once the widget is polished; without this, the
  // width below would be measured in the default font.
  narrower.ensurePolished();
  const int big = advance(narrower, "Speichern und schliessen") + 12;
  set_uniform_localized_button_size(texts(), &narrower, 30, {"save"});
  EXPECT_EQ(rule_widths(narrower), QList<int>{big});
}

TEST_F(LocalizedSizingTest, LabelHeightFitsTheTallestLanguage) {
  QLabel label("Shown now");
  set_uniform_localized_label_height(texts(), &label, 160, {"long"});
  EXPECT_EQ(label.text(), "Shown now");
  EXPECT_TRUE(label.wordWrap());
  EXPECT_EQ(label.width(), 160);
  // A plain label with the German text and the same wrapping gives the expected height, so no line
  // count is fixed here.
  QLabel german(texts().text("de", "long"));
  german.setWordWrap(true);
  EXPECT_EQ(label.height(), german.heightForWidth(160));
  // More than three line heights shows that the German text really wraps at 160 pixels; on a
  // single line the equality above would prove little.
  EXPECT_GT(label.height(), 3 * QFontMetrics(label.font()).height());

  QLabel alone("One line");
  set_uniform_localized_label_height(setup_i18n::TranslationMap(), &alone, 160);
  EXPECT_EQ(alone.height(), alone.sizeHint().height());
}

}  // namespace
}  // namespace pv
