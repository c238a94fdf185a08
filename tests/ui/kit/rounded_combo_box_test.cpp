// The rounded combo box: popup built from the model, pick resolution,
// open and close, placement, wheel, hover opt-in, cursor and keyboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "support/widget_test.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Exercises the combo box through real popups: a test fills the model, calls showPopup() or sends
// a key, then works on the menu that popup_menu() returns. That pointer is null while nothing is
// open, so tests assert it before using the menu. Picks are judged by the current row together
// with the activated and textActivated signals. The menu is a snapshot of the rows taken on
// opening, which is why a pick has to be resolved against the model again.
class RoundedComboBoxTest : public testing::WidgetTest {
 protected:
  // Objects released with deleteLater() go when the event loop handles their DeferredDelete event.
  // A test body does not return to that loop, so the events are sent here, for all objects.
  static void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Counts the preparation step, which runs even when nothing opens.
class CountingCombo : public RoundedComboBox {
 public:
  using RoundedComboBox::RoundedComboBox;
  // Does not call the base version, so preparing has no effect here beyond the count.
  void _prepare_popup() override { ++prepared; }
  int prepared = 0;
};

// Returns the first action with exactly this text, or null if there is none.
QAction* action_named(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

TEST_F(RoundedComboBoxTest, PickResolvesByValueAndTextThenByTextAlone) {
  struct Case {
    const char* name;
    // Runs between opening the menu and picking; an empty function leaves the model as it was.
    std::function<void(RoundedComboBox&)> change_while_open;
    int pick_action;   // index among the menu's actions
    int expected_row;  // -1: nothing selected or emitted
  };
  // The pair of data and text decides first: the two Mic rows differ in data, 1 and 2, so each is
  // found. Both Twin rows hold 3, so nothing singles one out and the pick is dropped. Solo no
  // longer matches as a pair once its data is changed, but its text is still unique and leads to
  // row 4. With that row removed, nothing matches.
  const Case cases[] = {
      {"same text, other data: the first", {}, 0, 0},
      {"same text, other data: the second", {}, 1, 1},
      {"identical text and data", {}, 2, -1},
      {"data changed, text unique", [](RoundedComboBox& c) { c.setItemData(4, QStringLiteral("changed")); }, 4, 4},
      {"row removed, no row with its text", [](RoundedComboBox& c) { c.removeItem(4); }, 4, -1},
  };
  for (const Case& c : cases) {
    RoundedComboBox combo;
    combo.addItem(QStringLiteral("Mic"), 1);
    combo.addItem(QStringLiteral("Mic"), 2);
    combo.addItem(QStringLiteral("Twin"), 3);
    combo.addItem(QStringLiteral("Twin"), 3);
    combo.addItem(QStringLiteral("Solo"), 5);
    // Row 3 is none of the expected rows, so each successful pick is a visible change. It is also
    // the twin of row 2, so a pick wrongly resolved to row 2 would show up.
    combo.setCurrentIndex(3);
    combo.show();
    QSignalSpy activated(&combo, &QComboBox::activated);
    QSignalSpy texts(&combo, &QComboBox::textActivated);
    combo.showPopup();
    ASSERT_NE(combo.popup_menu(), nullptr) << c.name;
    // Taken before the model changes, because pick_action counts the entries as they were when the
    // menu opened.
    const QList<QAction*> actions = combo.popup_menu()->actions();
    if (c.change_while_open) c.change_while_open(combo);
    actions[c.pick_action]->trigger();
    if (c.expected_row < 0) {
      EXPECT_EQ(combo.currentIndex(), 3) << c.name;
      EXPECT_EQ(activated.count(), 0) << c.name;
      EXPECT_EQ(texts.count(), 0) << c.name;
    } else {
      EXPECT_EQ(combo.currentIndex(), c.expected_row) << c.name;
      ASSERT_EQ(activated.count(), 1) << c.name;
      EXPECT_EQ(activated.front().front().toInt(), c.expected_row) << c.name;
      EXPECT_EQ(texts.front().front().toString(), combo.itemText(c.expected_row)) << c.name;
    }
  }
}

TEST_F(RoundedComboBoxTest, PickingTheCurrentRowEmitsActivatedButNoChange) {
  RoundedComboBox combo;
  combo.addItems({QStringLiteral("One"), QStringLiteral("Two")});
  combo.setCurrentIndex(1);
  QSignalSpy changed(&combo, &QComboBox::currentIndexChanged);
  QSignalSpy activated(&combo, &QComboBox::activated);
  QSignalSpy texts(&combo, &QComboBox::textActivated);
  // addItems() stores no data, so an invalid QVariant together with the text matches row 1, which
  // is already current. Picking it again is still a user's choice and has to be reported, though
  // the index does not change.
  combo._select_popup_item(QVariant(), QStringLiteral("Two"));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(texts.count(), 1);
}

TEST_F(RoundedComboBoxTest, MenuMirrorsSeparatorsDisabledRowsIconsAndTips) {
  RoundedComboBox combo;
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::red);
  combo.addItem(QIcon(pixmap), QStringLiteral("With icon"));
  // The separator takes up a model row of its own: the icon row is 0, the separator 1, Plain 2 and
  // Off 3. The menu's actions keep the same numbers.
  combo.insertSeparator(1);
  combo.addItem(QStringLiteral("Plain"));
  combo.addItem(QStringLiteral("Off"));
  combo.setItemData(3, QStringLiteral("Not available"), Qt::ToolTipRole);
  // A combo box starts with a QStandardItemModel, which is what allows a single row to be
  // disabled.
  auto* items = qobject_cast<QStandardItemModel*>(combo.model());
  items->item(3)->setEnabled(false);
  combo.show();
  combo.showPopup();
  RoundedMenu* menu = combo.popup_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->objectName(), "ComboDropdownMenu");
  EXPECT_EQ(menu->parent(), &combo);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_FALSE(actions[0]->icon().isNull());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_TRUE(actions[2]->icon().isNull());
  EXPECT_TRUE(actions[2]->isEnabled());
  EXPECT_FALSE(actions[3]->isEnabled());
  EXPECT_EQ(actions[3]->toolTip(), "Not available");
  for (QAction* action : actions) EXPECT_FALSE(action->isCheckable());
  // No entry is highlighted on opening, not even the current row.
  EXPECT_EQ(menu->activeAction(), nullptr);
  combo.hidePopup();
}

TEST_F(RoundedComboBoxTest, EmptyOrDisabledComboOnlyPrepares) {
  CountingCombo empty;
  // The preparation may be what fills the list, so it has to run before the combo box is found
  // empty.
  empty.showPopup();
  EXPECT_EQ(empty.prepared, 1);
  EXPECT_EQ(empty.popup_menu(), nullptr);

  CountingCombo disabled;
  disabled.addItem(QStringLiteral("One"));
  disabled.setEnabled(false);
  disabled.showPopup();
  EXPECT_EQ(disabled.prepared, 1);
  EXPECT_EQ(disabled.popup_menu(), nullptr);
}

TEST_F(RoundedComboBoxTest, SecondRequestClosesAndTheNextBuildsANewMenu) {
  RoundedComboBox combo;
  combo.addItems({QStringLiteral("One"), QStringLiteral("Two")});
  combo.show();
  combo.showPopup();
  // The guarded pointer turns null when the menu is destroyed, which tells a deleted menu from one
  // merely hidden.
  QPointer<RoundedMenu> first = combo.popup_menu();
  ASSERT_TRUE(first && first->isVisible());
  // Asking again while the menu is open closes it. popup_menu() is null at once, but the object
  // itself may live until the deferred deletes are handled.
  combo.showPopup();
  EXPECT_EQ(combo.popup_menu(), nullptr);
  flush_deletes();
  EXPECT_TRUE(first.isNull());
  combo.showPopup();
  ASSERT_NE(combo.popup_menu(), nullptr);
  EXPECT_TRUE(combo.popup_menu()->isVisible());
  combo.hidePopup();
  EXPECT_EQ(combo.popup_menu(), nullptr);
}

TEST_F(RoundedComboBoxTest, OpensFourPixelsBelowAndAtLeastAsWide) {
  QWidget window;
  window.setGeometry(40, 40, 400, 200);
  auto* combo = new RoundedComboBox(&window);
  combo->setGeometry(20, 30, 260, 32);
  combo->addItems({QStringLiteral("A"), QStringLiteral("B")});
  window.show();
  combo->showPopup();
  RoundedMenu* menu = combo->popup_menu();
  ASSERT_NE(menu, nullptr);
  // The combo box is 32 high and the gap is 4, so the menu's top left lies at y 36 in the combo
  // box's coordinates.
  EXPECT_EQ(menu->pos(), combo->mapToGlobal(QPoint(0, 36)));
  // The entries are one letter each, so the width must come from the combo box and not from the
  // texts.
  EXPECT_GE(menu->width(), 260);
  combo->hidePopup();
}

TEST_F(RoundedComboBoxTest, WheelWithoutSelectionIsLeftToThePage) {
  for (bool wheel_selection : {true, false}) {
    RoundedComboBox combo(nullptr, wheel_selection);
    combo.addItems({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
    combo.show();
    // An angle delta of -120 is one notch downwards, which moves from row 0 to row 1 when wheel
    // selection is on. The event lives on the stack, so its accepted state can be read after
    // sending.
    QWheelEvent wheel(QPointF(20, 15), combo.mapToGlobal(QPointF(20, 15)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&combo, &wheel);
    // An ignored wheel event travels on to the parent: the page scrolls.
    EXPECT_EQ(combo.currentIndex(), wheel_selection ? 1 : 0);
    EXPECT_EQ(wheel.isAccepted(), wheel_selection);
  }
}

TEST_F(RoundedComboBoxTest, HoverStateOnlyWhenOptedInAndEnabled) {
  RoundedComboBox plain;
  plain.show();
  enter(&plain);
  EXPECT_FALSE(plain.property("settingsHovered").toBool());

  RoundedComboBox opted;
  // The opt-in is a dynamic property, set here before the pointer enters.
  opted.setProperty("settingsHover", true);
  opted.show();
  enter(&opted);
  EXPECT_TRUE(opted.property("settingsHovered").toBool());
  leave(&opted);
  EXPECT_FALSE(opted.property("settingsHovered").toBool());
  // With the opt-in still set, being disabled has to be enough to keep the hover state off.
  opted.setEnabled(false);
  enter(&opted);
  EXPECT_FALSE(opted.property("settingsHovered").toBool());
}

TEST_F(RoundedComboBoxTest, CursorFollowsEnabledState) {
  RoundedComboBox combo;
  EXPECT_EQ(combo.cursor().shape(), Qt::PointingHandCursor);
  combo.setEnabled(false);
  EXPECT_EQ(combo.cursor().shape(), Qt::ArrowCursor);
  combo.setEnabled(true);
  EXPECT_EQ(combo.cursor().shape(), Qt::PointingHandCursor);
  QWidget parent;
  auto* child = new RoundedComboBox(&parent);
  // The child is disabled through its parent, without a call to its own setEnabled(), and its
  // cursor has to follow all the same.
  parent.setEnabled(false);
  EXPECT_EQ(child->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(RoundedComboBoxTest, KeyboardOpensAndTheMenuTakesArrowsEnterAndEscape) {
  RoundedComboBox combo;
  combo.addItems({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
  combo.show();
  combo.setFocus();
  QSignalSpy activated(&combo, &QComboBox::activated);
  QTest::keyClick(&combo, Qt::Key_Space);
  ASSERT_NE(combo.popup_menu(), nullptr);
  RoundedMenu* menu = combo.popup_menu();
  // Nothing is highlighted on opening, so the first Down lands on One and the second on Two.
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Down);
  EXPECT_EQ(menu->activeAction(), action_named(menu, QStringLiteral("Two")));
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_EQ(combo.currentIndex(), 1);
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(combo.popup_menu(), nullptr);

  QTest::keyClick(&combo, Qt::Key_Down, Qt::AltModifier);
  ASSERT_NE(combo.popup_menu(), nullptr);
  // Escape closes without a pick: row 1 stays current and the count of activated stays at the 1
  // from the earlier Return.
  QTest::keyClick(combo.popup_menu(), Qt::Key_Escape);
  EXPECT_EQ(combo.popup_menu(), nullptr);
  EXPECT_EQ(combo.currentIndex(), 1);
  EXPECT_EQ(activated.count(), 1);
}

}  // namespace
}  // namespace pv
