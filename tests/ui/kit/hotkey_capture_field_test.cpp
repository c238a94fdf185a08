// The hotkey field: placeholder and chip layout, token normalisation, widths,
// state styling and presses.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QSignalSpy>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using namespace setup_components;

class HotkeyCaptureFieldTest : public testing::WidgetTest {
 protected:
  // Widgets released with deleteLater() remain children until the event loop handles them. Sending
  // the deferred deletes now, for all objects because the receiver is null, keeps replaced chips
  // and labels out of the searches below.
  static void flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  static QList<ElidedTextLabel*> chips(HotkeyCaptureField& field) {
    flush();
    return field.findChildren<ElidedTextLabel*>(QStringLiteral("HotkeyChip"));
  }
  static QList<QLabel*> labels(HotkeyCaptureField& field, const char* name) {
    flush();
    return field.findChildren<QLabel*>(QString::fromLatin1(name));
  }
};

// Counts restyles: each sets the style sheet again.
int restyles_of(HotkeyCaptureField& field, const std::function<void()>& action) {
  int count = 0;
  // A local class cannot use the function's local variables, so the counter is handed in as a
  // pointer. No Q_OBJECT is needed, since eventFilter() is an ordinary virtual method.
  struct Watch : QObject {
    int* count;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::StyleChange) ++*count;
      // False lets the event travel on to the field, so watching does not change how it behaves.
      return false;
    }
  } watch;
  watch.count = &count;
  field.installEventFilter(&watch);
  action();
  field.removeEventFilter(&watch);
  return count;
}

TEST_F(HotkeyCaptureFieldTest, PlaceholderLayoutInlineAndCentred) {
  HotkeyCaptureField centred(QStringLiteral("  Press a shortcut  "));
  EXPECT_EQ(centred.placeholder_text(), "Press a shortcut");
  auto* layout = static_cast<QHBoxLayout*>(centred.layout());
  EXPECT_EQ(layout->contentsMargins(), QMargins(12, 8, 12, 8));
  ASSERT_EQ(layout->count(), 3);  // stretch, label, stretch
  QLabel* label = labels(centred, "HotkeyFieldPlaceholder").front();
  EXPECT_EQ(label->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);

  // The third argument selects the row form: no side margins, and a stretch only before the label,
  // which pushes the placeholder to the right edge.
  HotkeyCaptureField row(QStringLiteral("Press"), nullptr, true);
  layout = static_cast<QHBoxLayout*>(row.layout());
  EXPECT_EQ(layout->contentsMargins(), QMargins(0, 4, 0, 4));
  EXPECT_EQ(layout->count(), 2);  // stretch, label
  row.set_uniform_width(200);
  label = labels(row, "HotkeyFieldPlaceholder").front();
  EXPECT_EQ(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
  // The label gets the uniform width less 24, so 200 - 24 = 176, although the row form has no side
  // margins.
  EXPECT_EQ(label->minimumWidth(), 176);
  EXPECT_EQ(label->maximumWidth(), 176);
  EXPECT_EQ(row.maximumWidth(), 200);

  // Zero or negative: natural placeholder width, the fixed width stays.
  for (int width : {0, -5}) {
    row.set_uniform_width(width);
    label = labels(row, "HotkeyFieldPlaceholder").front();
    EXPECT_EQ(label->maximumWidth(), QWIDGETSIZE_MAX) << width;
    EXPECT_EQ(row.maximumWidth(), 200) << width;
  }
}

TEST_F(HotkeyCaptureFieldTest, TokensBecomeCapitalChipsJoinedByPlus) {
  HotkeyCaptureField field;
  // Tokens are trimmed and blank ones dropped, but their case is kept: tokens() returns "ctrl",
  // and the capitals exist only in the chip's text.
  field.set_tokens({QStringLiteral("ctrl"), QStringLiteral("  "), QString(), QStringLiteral("x ")});
  EXPECT_EQ(field.tokens(), QStringList({"ctrl", "x"}));
  const auto shown = chips(field);
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[0]->full_text(), "CTRL");
  EXPECT_EQ(shown[1]->full_text(), "X");
  // A short name such as CTRL gets the smallest chip width, 54.
  EXPECT_EQ(shown[0]->size(), QSize(54, 24));
  const auto separators = labels(field, "HotkeySequenceSeparator");
  ASSERT_EQ(separators.size(), 1);
  EXPECT_EQ(separators[0]->text(), "+");
  EXPECT_EQ(separators[0]->size(), QSize(18, 24));
  EXPECT_TRUE(labels(field, "HotkeyFieldPlaceholder").isEmpty());
  EXPECT_EQ(field.layout()->contentsMargins(), QMargins(0, 8, 0, 8));

  // The new tokens replace the old chips instead of adding to them, and a single chip needs no
  // separator.
  field.set_tokens({QStringLiteral("F13")});
  EXPECT_EQ(chips(field).size(), 1);
  EXPECT_TRUE(labels(field, "HotkeySequenceSeparator").isEmpty());
}

TEST_F(HotkeyCaptureFieldTest, ChipsShowTheirKeyNamesWholeAndWidenTheField) {
  const QString long_key = QStringLiteral("Left Windows Super Key");
  // Zero means that no uniform width is set. The others run from 10, less than a single chip, to
  // 600, which leaves room to spare.
  for (const int width : {0, 126, 200, 10, 600}) {
    HotkeyCaptureField field;
    if (width > 0) field.set_uniform_width(width);
    field.set_tokens({QStringLiteral("ctrl"), long_key});
    const auto shown = chips(field);
    ASSERT_EQ(shown.size(), 2);
    // A long name widens its chip to the advance of the capital letters plus 4, measured with the
    // chip's own font, so nothing is elided and no tool tip is needed.
    const int natural = shown[1]->fontMetrics().horizontalAdvance(long_key.toUpper()) + 4;
    EXPECT_EQ(shown[0]->width(), 54) << width;
    EXPECT_EQ(shown[1]->width(), natural) << width;
    EXPECT_EQ(shown[1]->text(), long_key.toUpper()) << width;
    EXPECT_TRUE(shown[1]->toolTip().isEmpty()) << width;
    if (width == 0) {
      EXPECT_EQ(field.maximumWidth(), QWIDGETSIZE_MAX);
      continue;
    }
    // The keys need 54 for the first chip, 18 for the plus and the natural width of the second.
    // The field takes the larger of that sum and its uniform width: 10 grows to the sum, while 600
    // stays as long as the sum is smaller.
    EXPECT_EQ(field.maximumWidth(), std::max(width, 54 + 18 + natural)) << width;
    EXPECT_EQ(field.minimumWidth(), field.maximumWidth()) << width;
    // Fewer keys and the placeholder bring the field back to its width.
    field.set_tokens({QStringLiteral("ctrl")});
    // One chip needs 54, so a uniform width of 10 gives 54 here and 126 stays 126.
    EXPECT_EQ(field.maximumWidth(), std::max(width, 54));
    field.set_tokens({});
    // Without tokens no chip sets a lower bound, so the field returns to exactly the uniform
    // width, even if that is 10.
    EXPECT_EQ(field.maximumWidth(), width);
  }
}

TEST_F(HotkeyCaptureFieldTest, UniformWidthFitsTheWidestPlaceholder) {
  QWidget reference;
  // 126 is the floor, used for an empty list as well as for a text as short as "Go".
  EXPECT_EQ(HotkeyCaptureField::uniform_width_for_placeholders({}, &reference), 126);
  EXPECT_EQ(HotkeyCaptureField::uniform_width_for_placeholders({QStringLiteral("Go")}, &reference), 126);
  // The reference widget supplies the font family; pixel size and weight are set here to what the
  // measurement is expected to use.
  QFont font = reference.font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  const QString wide = QStringLiteral("Klicken Sie hier, um eine Tastenkombination aufzunehmen");
  const qreal advance = QFontMetricsF(font).horizontalAdvance(wide);
  // The fractional advance is rounded up so that the last letter is not cut. The 24 added equals
  // the two 12 pixel side margins of the centred layout.
  EXPECT_EQ(HotkeyCaptureField::uniform_width_for_placeholders({QStringLiteral("Go"), wide}, &reference),
            static_cast<int>(std::ceil(advance)) + 24);
}

TEST_F(HotkeyCaptureFieldTest, StateSettersRestyleEveryCallAndHoverOnlyOnChange) {
  HotkeyCaptureField field;
  field.set_tokens({QStringLiteral("ctrl")});
  flush();
  // Setting the same capture state twice restyles twice: the setter has no early return for an
  // unchanged value.
  EXPECT_EQ(restyles_of(field,
                        [&] {
                          field.set_capture_active(true);
                          field.set_capture_active(true);
                        }),
            2);
  // Restyling must leave the chips alone, so there is still exactly one.
  EXPECT_EQ(chips(field).size(), 1);
  EXPECT_TRUE(field.property("captureActive").toBool());
  // Hover does compare with its last value: the second enter changes nothing and causes no
  // restyle.
  EXPECT_EQ(restyles_of(field,
                        [&] {
                          enter(&field);
                          enter(&field);
                        }),
            1);
  EXPECT_EQ(restyles_of(field, [&] { leave(&field); }), 1);
}

TEST_F(HotkeyCaptureFieldTest, ChipColoursFollowCaptureInvalidAndHover) {
  // Chips take the host window's chip rule for their border width.
  QWidget host;
  host.setStyleSheet(QStringLiteral("QLabel#HotkeyChip {border:1px solid black;border-radius:4px;}"));
  auto* field = new HotkeyCaptureField(QString(), &host);
  field->set_tokens({QStringLiteral("ctrl")});
  host.resize(200, 60);
  host.show();
  flush();
  const auto chip_background = [&] {
    // The chip is looked up again on each call, so the colour comes from the chip the field holds
    // now and not from a pointer kept across state changes.
    ElidedTextLabel* chip = chips(*field).front();
    // At x = 3 and half height the pixel lies past the 1 pixel border and clear of the 4 pixel
    // rounded corners, so it shows the fill.
    return QColor(render(chip).pixel(3, chip->height() / 2));
  };
  const auto token = [](const char* name) { return theme::theme_qcolor(QString::fromLatin1(name)); };
  EXPECT_EQ(chip_background(), token("surface_page"));
  field->set_invalid(true);
  EXPECT_EQ(chip_background(), token("danger"));
  enter(field);  // an invalid field keeps its danger look under the mouse
  EXPECT_EQ(chip_background(), token("danger"));
  field->set_capture_active(true);  // capturing wins over invalid
  EXPECT_NE(chip_background(), token("danger"));
  leave(field);
  // Capturing and invalid are both still set. With the mouse gone the chip returns to its plain
  // fill, so capturing hides the danger colour, and the colour seen under the mouse belonged to
  // the hover.
  EXPECT_EQ(chip_background(), token("surface_page"));
}

TEST_F(HotkeyCaptureFieldTest, LeftPressClicksOtherButtonsPassOn) {
  QWidget parent;
  auto* field = new HotkeyCaptureField(QStringLiteral("Press"), &parent);
  field->setGeometry(10, 10, 150, 46);
  parent.resize(200, 80);
  parent.show();
  QSignalSpy clicked(field, &HotkeyCaptureField::clicked);
  press(field, std::nullopt, Qt::RightButton);
  press(field, std::nullopt, Qt::MiddleButton);
  EXPECT_EQ(clicked.count(), 0);
  // The signal comes with the press itself; no release is needed.
  press(field);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(field->contains_global_pos(field->mapToGlobal(QPoint(0, 0))));
  // The field is 150 by 46, so (149, 45) is its last pixel and x = 150 is already outside.
  EXPECT_TRUE(field->contains_global_pos(field->mapToGlobal(QPoint(149, 45))));
  EXPECT_FALSE(field->contains_global_pos(field->mapToGlobal(QPoint(150, 20))));
}

}  // namespace
}  // namespace pv
