// Flat combo boxes: the value chip geometry, its painting by state, the
// language popup and the refresh before each opening.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHBoxLayout>

#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

using setup_widgets::_flat_combo_value_rect;

class FlatComboBoxesTest : public testing::WidgetTest {};

QIcon red_icon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::red);
  return QIcon(pixmap);
}

TEST_F(FlatComboBoxesTest, ValueChipHugsTheValueAtTheRightEdge) {
  CenteredComboBox combo;
  const QFontMetrics metrics(combo.font());
  // Measured with the combo's own font, so the expected rectangles hold whatever font the machine
  // uses.
  const int words = metrics.horizontalAdvance(QStringLiteral("Headset"));
  struct Case {
    const char* name;
    QSize size;
    QString text;  // empty: no current item
    bool icon;
    QSize icon_size;
    QRect expected;
  };
  // The chip is 28 pixels wider than its content, 28 high, flush right and centred vertically: in
  // a height of 40 its top is (40 - 28) / 2 = 6. With icon and text the content is 18 for the
  // icon, 5 for spacing and the words, hence words + 51. In a small combo the chip shrinks to the
  // combo's width and height, but its height never falls below 1.
  const Case cases[] = {
      {"no current item", {200, 40}, {}, false, {16, 16}, {172, 6, 28, 28}},
      {"text", {200, 40}, QStringLiteral("Headset"), false, {16, 16}, {200 - (words + 28), 6, words + 28, 28}},
      {"icon and text", {200, 40}, QStringLiteral("Headset"), true, {18, 13}, {200 - (words + 51), 6, words + 51, 28}},
      {"icon alone: no spacing", {200, 40}, QStringLiteral(" "), true, {18, 13}, {}},
      {"present icon of width 0: no spacing in the chip",
       {200, 40},
       QStringLiteral("Headset"),
       true,
       {0, 13},
       {200 - (words + 28), 6, words + 28, 28}},
      {"narrower than the value", {30, 40}, QStringLiteral("Headset"), false, {16, 16}, {0, 6, 30, 28}},
      {"lower than the chip", {200, 20}, {}, false, {16, 16}, {172, 0, 28, 20}},
      {"zero high", {200, 0}, {}, false, {16, 16}, {172, 0, 28, 1}},
  };
  for (const Case& c : cases) {
    // One combo serves all the cases, so the item of the previous case must go first.
    combo.clear();
    combo.resize(c.size);
    combo.setIconSize(c.icon_size);
    // The first item added to an empty combo becomes current by itself. Without an item there is
    // no current index, which is the case an empty text stands for.
    if (!c.text.isEmpty()) {
      // A text of one space passes the check above and is trimmed here, which gives an item with
      // an icon and an empty text.
      const QString text = c.text.trimmed();
      if (c.icon)
        combo.addItem(red_icon(), text);
      else
        combo.addItem(text);
    }
    QRect expected = c.expected;
    // The icon-alone case leaves its rectangle null and gets it here: 18 for the icon plus 28,
    // without the 5 pixels of spacing, so the chip starts at x = 154.
    if (expected.isNull()) expected = QRect(200 - (18 + 28), 6, 18 + 28, 28);
    EXPECT_EQ(_flat_combo_value_rect(combo, metrics), expected) << c.name;
  }
}

TEST_F(FlatComboBoxesTest, FlatChipHighlightsOnHoverOnlyWhenEnabled) {
  RefreshOnOpenComboBox combo;
  combo.setProperty("flatValue", true);
  combo.setProperty("settingsHover", true);
  combo.addItem(QStringLiteral("Built-in microphone"));
  combo.resize(320, 40);
  combo.show();
  const QRect chip = _flat_combo_value_rect(combo, combo.fontMetrics());
  // Three pixels inside the chip's left edge the probe hits the background, since the text area
  // begins 8 pixels in.
  const QPoint probe(chip.left() + 3, chip.center().y());
  // The highlight is a translucent token: compare with the plain look.
  const QRgb plain = render(&combo).pixel(probe);
  enter(&combo);
  EXPECT_NE(render(&combo).pixel(probe), plain);
  leave(&combo);
  EXPECT_EQ(render(&combo).pixel(probe), plain);
  combo.setEnabled(false);
  // A disabled combo may look different anyway, so the comparison needs its own baseline, taken
  // after disabling.
  const QRgb disabled = render(&combo).pixel(probe);
  // The hover flag is forced on by hand, so this shows that the painting itself ignores it while
  // the combo is disabled, not just that no enter event came.
  combo.setProperty("settingsHovered", true);
  EXPECT_EQ(render(&combo).pixel(probe), disabled);
}

// The colours a rendered area holds, for where exactly a pen lands is the
// rasteriser's business.
bool holds_colour_near(const QImage& image, const QRect& area, const QColor& colour) {
  // QRect's right() and bottom() name the last pixel inside the area, hence the inclusive bounds.
  // The colour must match exactly; the tolerance lies in the size of the area, where one matching
  // pixel is enough.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (QColor(image.pixel(x, y)) == colour) return true;
  return false;
}

TEST_F(FlatComboBoxesTest, ChevronAndDisabledTextTakeTheirTokens) {
  RefreshOnOpenComboBox combo;
  combo.setProperty("flatValue", true);
  combo.addItem(QStringLiteral("Headset"));
  combo.resize(240, 40);
  combo.show();
  const QRect chip = _flat_combo_value_rect(combo, combo.fontMetrics());
  // The box runs from 12 to 3 pixels left of the chip's right edge. The text stops 18 pixels
  // before that edge, so no letter can be taken for the chevron.
  const QRect chevron(chip.right() - 12, chip.center().y() - 2, 10, 7);
  EXPECT_TRUE(holds_colour_near(render(&combo), chevron, theme::theme_qcolor(QStringLiteral("text_secondary"))));
  combo.setEnabled(false);
  const QImage disabled = render(&combo);
  const QColor soft = theme::theme_qcolor(QStringLiteral("text_disabled_soft"));
  EXPECT_TRUE(holds_colour_near(disabled, chevron, soft));
  // Trimmed by 8 on the left and 18 on the right to the text area, so that the chevron's pixels
  // cannot satisfy the check for the text.
  EXPECT_TRUE(holds_colour_near(disabled, chip.adjusted(8, 0, -18, 0), soft));
}

TEST_F(FlatComboBoxesTest, NarrowFlatComboElidesItsValue) {
  RefreshOnOpenComboBox combo;
  combo.setProperty("flatValue", true);
  combo.addItem(QStringLiteral("A very long microphone name that cannot fit"));
  combo.resize(90, 40);
  // The name needs more room than the combo has, so the chip is held to the full 90 pixels, of
  // which 90 - 26 = 64 remain for text.
  EXPECT_EQ(_flat_combo_value_rect(combo, combo.fontMetrics()).width(), 90);
  // The text area is the chip less 8 and 18: what fits there is elided.
  const QString shown = combo.fontMetrics().elidedText(combo.currentText(), Qt::ElideRight, 90 - 26);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
}

// A layout gives a flat combo room for its widest item, whichever is current;
// a plain combo keeps Qt's own hints.
TEST_F(FlatComboBoxesTest, FlatComboHintsHoldItsWidestItem) {
  const QString long_name = QStringLiteral("Eingebautes Mikrofon (Realtek High Definition Audio)");
  for (const bool flat : {true, false}) {
    RefreshOnOpenComboBox combo;
    combo.setProperty("flatValue", flat);
    combo.addItem(QStringLiteral("Mic"));
    // Added second, so "Mic" stays current: the hints have to come from a look at every item and
    // not from the shown value.
    combo.addItem(long_name);
    const int widest = setup_widgets::_flat_combo_content_width(combo, combo.fontMetrics(), 1);
    EXPECT_EQ(setup_widgets::_flat_combo_widest_content(combo, combo.fontMetrics()), widest);
    if (flat) {
      EXPECT_GE(combo.sizeHint().width(), widest);
      EXPECT_GE(combo.minimumSizeHint().width(), widest);
    } else {
      // The qualified call skips the override and gives Qt's own hint for comparison.
      EXPECT_EQ(combo.minimumSizeHint(), combo.QComboBox::minimumSizeHint());
    }
  }
  // Laid out beside nothing, it paints the long value whole.
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  auto* combo = new RefreshOnOpenComboBox;
  combo->setProperty("flatValue", true);
  combo->addItem(long_name);
  layout->addWidget(combo);
  // Far too narrow on purpose: the layout takes the combo's minimum size hint as the window's
  // minimum and holds the host wider than the 40 pixels asked for, so the chip is not squeezed.
  host.resize(40, 40);
  host.show();
  EXPECT_EQ(_flat_combo_value_rect(*combo, combo->fontMetrics()).width(),
            setup_widgets::_flat_combo_content_width(*combo, combo->fontMetrics(), 0));
}

// An elided value shows whole in the tool tip and the tip goes when the value
// fits again; a tip of the combo's own is kept.
TEST_F(FlatComboBoxesTest, ElidedValueShowsWholeInItsToolTip) {
  const QString long_name = QStringLiteral("Built-in microphone (High Definition Audio Controller)");
  RefreshOnOpenComboBox combo;
  combo.setProperty("flatValue", true);
  combo.addItem(long_name);
  combo.addItem(QStringLiteral("Mic"));
  combo.resize(120, 40);
  combo.show();
  // grab() forces a paint, so the tip is read after the value has been drawn at this width.
  combo.grab();
  EXPECT_EQ(combo.toolTip(), long_name);
  combo.setCurrentIndex(1);
  combo.grab();
  EXPECT_TRUE(combo.toolTip().isEmpty());

  RefreshOnOpenComboBox own;
  own.setToolTip(QStringLiteral("Pick the microphone"));
  own.addItem(long_name);
  own.resize(120, 40);
  own.show();
  own.grab();
  EXPECT_EQ(own.toolTip(), "Pick the microphone");
}

TEST_F(FlatComboBoxesTest, LanguagePopupMarksItsMenuAndShowsEveryItem) {
  LanguageIconComboBox combo;
  // Fourteen items exceed Qt's default of 10 visible ones, so the later check on maxVisibleItems()
  // shows that opening the popup raised the limit.
  for (int i = 0; i < 14; ++i) combo.addItem(red_icon(), QStringLiteral("Language %1").arg(i));
  combo.show();
  combo.showPopup();
  ASSERT_NE(combo.popup_menu(), nullptr);
  EXPECT_TRUE(combo.popup_menu()->property("languageIcons").toBool());
  EXPECT_EQ(combo.maxVisibleItems(), 14);
  combo.hidePopup();
}

TEST_F(FlatComboBoxesTest, RefreshRunsBeforeEveryRequestAndAFailureIsTraced) {
  int calls = 0;
  bool fail = false;
  // The callback has to reach the combo it is passed to, which does not exist yet when the lambda
  // is written. It captures this pointer by reference, and the pointer is set before the first
  // popup, so the constructor must not run the callback.
  RefreshOnOpenComboBox* combo_ptr = nullptr;
  RefreshOnOpenComboBox combo([&] {
    ++calls;
    if (fail) throw std::runtime_error("device list gone");
    combo_ptr->addItem(QStringLiteral("Device %1").arg(calls));
  });
  combo_ptr = &combo;
  combo.show();
  testing::TraceCapture traces;

  // Items the refresh adds show in the popup of the same request.
  combo.showPopup();
  ASSERT_NE(combo.popup_menu(), nullptr);
  EXPECT_EQ(combo.popup_menu()->actions().size(), 1);
  combo.hidePopup();

  fail = true;
  // The exception stays inside showPopup(): the menu still opens, with the item the first refresh
  // added. The counter reaches 2 because it goes up before the throw.
  combo.showPopup();
  EXPECT_EQ(calls, 2);
  ASSERT_NE(combo.popup_menu(), nullptr);
  combo.hidePopup();
  const auto failures = traces.named("audio_devices.popup_refresh_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].component, "setup_window");
  EXPECT_EQ(failures[0].payload.value("error", ""), "device list gone");

  // Disabled: the refresh still runs, nothing opens.
  fail = false;
  combo.setEnabled(false);
  combo.showPopup();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(combo.popup_menu(), nullptr);

  RefreshOnOpenComboBox without;
  without.addItem(QStringLiteral("Only"));
  without.show();
  without.showPopup();
  EXPECT_NE(without.popup_menu(), nullptr);
  without.hidePopup();
  // Still the one failure from before: a combo without a callback opens its popup and does not
  // report the absence as a failed refresh.
  EXPECT_EQ(traces.named("audio_devices.popup_refresh_failed").size(), 1u);
}

}  // namespace
}  // namespace pv
