// The pair list: the model over the page's list (checked by Qt's model
// tester), the delegate's integer geometry, press and release pairing,
// hover bookkeeping and tool tips, and the view's hover and empty text.
#include "ui/glossary/prompt_rewrite_list.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QToolTip>

#include "support/painted_text_recorder.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

using namespace pv::testing;
using Model = PromptRewriteListModel;
using Delegate = PromptRewriteListDelegate;

// Tests the pair list in layers: the model alone, then the delegate with hand-made options and
// events, then the view with real mouse moves. The model and the test hold the same shared list,
// so an edit through the model can be checked in the list itself. Most delegate tests need no
// shown view, because row rectangles start at (0, 0) and event points are therefore row
// coordinates. Text checks put a recorder in place before painting and read it afterwards.
class PromptRewriteListTest : public WidgetTest {
 protected:
  static QStyleOptionViewItem option(int width, int height = PROMPT_REWRITE_ROW_HEIGHT) {
    QStyleOptionViewItem opt;
    opt.rect = QRect(0, 0, width, height);
    return opt;
  }
  // pairs(2) gives "heard 0" with "written 0" and "heard 1" with "written 1", so a text tells
  // which row it came from.
  static std::shared_ptr<GlossaryEntries> pairs(int n) {
    auto list = std::make_shared<GlossaryEntries>();
    for (int i = 0; i < n; ++i) list->push_back({QString("heard %1").arg(i), QString("written %1").arg(i)});
    return list;
  }
};

TEST_F(PromptRewriteListTest, ModelSharesThePagesListAndClampsRows) {
  auto list = pairs(3);
  Model model(list);
  // Fatal makes the tester abort on the first broken model rule, and it listens from here on, so
  // it must exist before the edits below.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

  GlossaryEntry entry{"new", "top"};
  // A row below zero is clamped to 0, so the entry goes on top.
  model.insert_entry(-3, entry);
  entry.source = "changed later";
  EXPECT_EQ(list->front(), (GlossaryEntry{"new", "top"}));  // the page's own list, a copy of the record
  // Four rows exist by now, so the request for row 14 is clamped to 4, the end.
  model.insert_entry(model.rowCount() + 10, {"end", "last"});
  EXPECT_EQ(list->back().source, "end");
  ASSERT_EQ(inserted.count(), 2);
  // Argument 1 of rowsInserted is the first new row, after the parent index.
  EXPECT_EQ(inserted.at(0).at(1).toInt(), 0);
  EXPECT_EQ(inserted.at(1).at(1).toInt(), 4);

  const int n = model.rowCount();
  // Unlike inserting, updating and removing do not clamp: with five rows, 5 and -1 are refused and
  // no signal goes out.
  EXPECT_FALSE(model.update_entry(n, {"x", "y"}));
  EXPECT_FALSE(model.remove_entry(-1));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(removed.count(), 0);
  EXPECT_TRUE(model.update_entry(1, {"S", "T"}));
  ASSERT_EQ(changed.count(), 1);
  // Argument 2 of dataChanged is the role list. It has to name each role whose value depends on
  // the pair, or a view could keep showing old text.
  EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(),
            (QList<int>{Qt::DisplayRole, Qt::AccessibleTextRole, Model::SourceRole, Model::TargetRole}));
  EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "S = T");
  EXPECT_EQ(model.data(model.index(1), Qt::AccessibleTextRole).toString(), "S = T");
  EXPECT_EQ(model.data(model.index(1), Model::TargetRole).toString(), "T");
  EXPECT_FALSE(model.data(model.index(1), Qt::ToolTipRole).isValid());
  // A row has no children; a flat list must answer 0 for a valid parent.
  EXPECT_EQ(model.rowCount(model.index(0)), 0);
  EXPECT_TRUE(model.remove_entry(0));
  EXPECT_EQ(static_cast<int>(list->size()), n - 1);

  model.insert_entry(0, {"only heard", ""});
  EXPECT_EQ(model.data(model.index(0)).toString(), "only heard = ");
  EXPECT_EQ(model.roleNames().value(257), "source");
  EXPECT_EQ(model.roleNames().value(258), "target");
  EXPECT_EQ(model.roleNames().value(Qt::DisplayRole), "display");

  // A null list behaves as an empty one, so rows and data can be asked for before a list is set.
  Model empty(nullptr);
  EXPECT_EQ(empty.rowCount(), 0);
  EXPECT_FALSE(empty.data(empty.index(0)).isValid());
  auto replacement = pairs(2);
  model.reset_entries(replacement);
  model.insert_entry(0, {"a", "b"});
  // Two pairs plus the inserted one: after a reset, edits go into the new list.
  EXPECT_EQ(replacement->size(), 3u);
}

TEST_F(PromptRewriteListTest, DelegateGeometryIsExactIntegerArithmetic) {
  const auto wide = option(600);
  // The button ends 14 pixels before the right edge: 600 - 14 - 34 = 552. The top is 9, not 10,
  // which agrees with integer centring: the row's centre is 53 / 2 = 26, and 26 - 17 = 9.
  EXPECT_EQ(Delegate::delete_button_rect(wide), QRect(552, 9, 34, 34));
  // 6 pixels to the left of the delete button: 552 - 6 - 34 = 512.
  EXPECT_EQ(Delegate::edit_button_rect(wide), QRect(512, 9, 34, 34));
  const auto rects = Delegate::_text_rects(wide);
  EXPECT_EQ(rects[0], QRect(14, 0, 184, 54));
  EXPECT_EQ(rects[1], QRect(208, 0, 14, 54));
  // The columns are 10 pixels apart: 14 + 184 + 10 = 208 and 208 + 14 + 10 = 232. The last ends at
  // 232 + 270 = 502, 10 before the edit button.
  EXPECT_EQ(rects[2], QRect(232, 0, 270, 54));
  // In a 200 wide row the edit button starts at 112, so text must end at 102. The source takes 54,
  // the "=" starts at 14 + 54 + 10 = 78, and the target would start at 78 + 14 + 10 = 102, which
  // leaves it a width of 0, not a negative one.
  const auto narrow = Delegate::_text_rects(option(200));
  EXPECT_EQ(narrow[0].width(), 54);
  EXPECT_EQ(narrow[1].left(), 78);
  EXPECT_EQ(narrow[1].right(), 91);
  EXPECT_EQ(narrow[2].width(), 0);
  struct Case {
    QPoint point;
    const char* kind;
  };
  // The points sit on the corners of the buttons. A 34 wide button at 512 covers 512 to 545, so
  // 546 is already in the gap before 552, and 586 is just past the delete button.
  for (const Case& c : {Case{{512, 9}, "edit"}, Case{{545, 42}, "edit"}, Case{{546, 20}, ""}, Case{{552, 9}, "delete"},
                        Case{{585, 42}, "delete"}, Case{{586, 20}, ""}, Case{{100, 20}, ""}})
    EXPECT_EQ(Delegate::action_at(wide, c.point), QLatin1String(c.kind)) << c.point.x();
}

TEST_F(PromptRewriteListTest, DividerUnderEveryRowButTheLast) {
  Model model(pairs(2));
  Delegate delegate;
  auto divider_at = [&](int row) {
    // The image starts out transparent, so an opaque pixel in the bottom line, y 53 of 54, can
    // only come from the divider.
    QImage image(600, 54, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    delegate.paint(&painter, option(600), model.index(row));
    painter.end();
    return qAlpha(image.pixel(300, 53)) > 0;
  };
  EXPECT_TRUE(divider_at(0));
  EXPECT_FALSE(divider_at(1));
}

TEST_F(PromptRewriteListTest, OnlyAPressAndReleaseOnTheSameButtonRequest) {
  Model model(pairs(3));
  Delegate delegate;
  QSignalSpy edits(&delegate, &Delegate::editRequested);
  QSignalSpy deletes(&delegate, &Delegate::deleteRequested);
  const auto opt = option(600);
  auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, int row) {
    // Events go straight to editorEvent, so the return value tells whether the delegate consumed
    // them.
    QMouseEvent event(type, at, at, button, button, {});
    return delegate.editorEvent(&event, &model, opt, model.index(row));
  };
  const QPoint edit(520, 20), remove(560, 20), text(50, 20);
  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, edit, Qt::LeftButton, 2));
  // The press only remembers row and button; the request is sent on release.
  EXPECT_EQ(delegate.pressed_action(), (RewriteAction{2, "edit"}));
  EXPECT_TRUE(mouse(QEvent::MouseButtonRelease, edit, Qt::LeftButton, 2));
  EXPECT_EQ(edits.count(), 1);
  EXPECT_EQ(edits.at(0).at(0).toInt(), 2);

  mouse(QEvent::MouseButtonPress, edit, Qt::LeftButton, 1);
  // Released on the other button: nothing is requested, and the remembered press is dropped so
  // that a later release cannot complete it.
  EXPECT_FALSE(mouse(QEvent::MouseButtonRelease, remove, Qt::LeftButton, 1));
  EXPECT_EQ(delegate.pressed_action(), (RewriteAction{-1, ""}));
  mouse(QEvent::MouseButtonPress, text, Qt::LeftButton, 1);
  EXPECT_EQ(delegate.pressed_action(), (RewriteAction{-1, ""}));
  // The right button must not trigger a delete; the count of one below comes from the left click
  // on row 0.
  mouse(QEvent::MouseButtonPress, remove, Qt::RightButton, 1);
  mouse(QEvent::MouseButtonRelease, remove, Qt::RightButton, 1);
  mouse(QEvent::MouseButtonPress, remove, Qt::LeftButton, 0);
  mouse(QEvent::MouseButtonRelease, remove, Qt::LeftButton, 0);
  EXPECT_EQ(edits.count(), 1);
  ASSERT_EQ(deletes.count(), 1);
  EXPECT_EQ(deletes.at(0).at(0).toInt(), 0);

  // Hover bookkeeping.
  EXPECT_EQ(delegate.set_hovered_action(3, "edit"), (std::pair{-1, 3}));
  // The result is the old and the new row, the ones to repaint. Setting the same action again
  // changes nothing and gives an empty result.
  EXPECT_FALSE(delegate.set_hovered_action(3, "edit"));
  // Moving between two buttons of one row names that row twice; -1 stands for no row.
  EXPECT_EQ(delegate.set_hovered_action(3, "delete"), (std::pair{3, 3}));
  EXPECT_EQ(delegate.set_hovered_action(-1, QString()), (std::pair{3, -1}));
  delegate.set_hovered_action(4, "edit");
  mouse(QEvent::MouseButtonPress, edit, Qt::LeftButton, 4);
  EXPECT_EQ(delegate.clear_interaction(), std::vector<int>{4});
  // The first call has already forgotten the interaction, so there is no row left to repaint.
  EXPECT_TRUE(delegate.clear_interaction().empty());
}

TEST_F(PromptRewriteListTest, ToolTipsNameTheButtonOrShowTheFullText) {
  Model model(pairs(1));
  PromptRewriteListView view("empty");
  // Declared after its parent view, so it is destroyed first and the view does not delete it a
  // second time.
  Delegate delegate(&view, "Edit it", "Delete it");
  view.setModel(&model);
  const auto opt = option(600);
  auto help = [&](QPoint at, const QStyleOptionViewItem& o) {
    QHelpEvent event(QEvent::ToolTip, at, view.mapToGlobal(at));
    return delegate.helpEvent(&event, &view, o, model.index(0));
  };
  // x 560 lies in the delete button, 552 to 585; x 20 below lies in the source column, which gives
  // the pair's whole text.
  EXPECT_TRUE(help({560, 20}, opt));
  EXPECT_EQ(QToolTip::text(), "Delete it");
  EXPECT_TRUE(help({20, 20}, opt));
  EXPECT_EQ(QToolTip::text(), "heard 0");
  EXPECT_FALSE(help({212, 20}, opt));  // the "=" column
  // A default option has an empty rectangle, so no point hits a button or a column.
  EXPECT_FALSE(help({20, 20}, QStyleOptionViewItem()));
}

TEST_F(PromptRewriteListTest, RowsAndTheEmptyTextReportWhatTheyDraw) {
  auto list = std::make_shared<GlossaryEntries>();
  list->push_back({QStringLiteral("a heard phrase far too long for its half of a narrow row"), QStringLiteral("w")});
  Model model(list);
  Delegate delegate;
  {
    testing::PaintedTextRecorder recorder;
    QImage image(320, PROMPT_REWRITE_ROW_HEIGHT, QImage::Format_ARGB32);
    QPainter painter(&image);
    delegate.paint(&painter, option(320), model.index(0));
    painter.end();
    // The recorder gives the whole source even though the row draws it shortened. Shortening on
    // purpose is flagged in the report and is not counted as a cut.
    EXPECT_EQ(recorder.texts(), (QStringList{list->at(0).source, "=", "w"}));
    // The cut source reads whole in its tool tip.
    EXPECT_TRUE(recorder.reports.at(0).elided_on_purpose);
    EXPECT_EQ(recorder.cut(), QStringList());
  }
  // The empty text wraps; a view too small for its lines is a cut.
  Model empty(std::make_shared<GlossaryEntries>());
  PromptRewriteListView view("No rewrites yet. Add a heard phrase and what should be written instead.");
  view.setModel(&empty);
  view.show();
  struct Case {
    QSize size;
    bool fits;
  } cases[] = {{{600, 300}, true}, {{120, 60}, false}};
  for (const Case& c : cases) {
    view.resize(c.size);
    QCoreApplication::processEvents();
    // Created after the resize has been processed, so its reports hold only what render paints:
    // one text.
    testing::PaintedTextRecorder recorder;
    render(&view);
    ASSERT_EQ(recorder.reports.size(), 1u) << c.size.width();
    EXPECT_EQ(recorder.cut().isEmpty(), c.fits) << c.size.width();
  }
}

TEST_F(PromptRewriteListTest, ViewTracksHoverAndPaintsTheEmptyTextOnlyWithoutRows) {
  Model model(pairs(3));
  PromptRewriteListView view("Nothing here");
  auto* hover_model = &model;
  // The view owns the delegate as its parent; setItemDelegate alone would not take ownership.
  auto* delegate = new Delegate(&view);
  view.setModel(&model);
  view.setItemDelegate(delegate);
  view.resize(600, 300);
  view.show();
  const QRect row2 = view.visualRect(model.index(2));
  // In a 600 wide row x 520 is inside the edit button and x 40 is over the source text, so the
  // second move must clear both the hover and the hand cursor.
  QTest::mouseMove(view.viewport(), QPoint(row2.left() + 520, row2.center().y()));
  EXPECT_EQ(delegate->hovered_action(), (RewriteAction{2, "edit"}));
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(view.viewport(), QPoint(row2.left() + 40, row2.center().y()));
  EXPECT_EQ(delegate->hovered_action(), (RewriteAction{-1, ""}));
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(view.selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_EQ(view.editTriggers(), QAbstractItemView::NoEditTriggers);

  // Rows end above y 100 once one is left; the empty text sits at the centre.
  while (hover_model->rowCount() > 1) hover_model->remove_entry(0);
  // Looks for one pixel of exactly the muted text colour; blended glyph edges do not match, but a
  // fully covered pixel is enough.
  auto painted_text = [&] {
    const QImage image = render(&view);
    const QColor muted = theme::theme_qcolor("text_muted_alt");
    for (int y = 100; y < 200; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == muted) return true;
    return false;
  };
  EXPECT_FALSE(painted_text());
  model.remove_entry(0);
  EXPECT_TRUE(painted_text());
  // With no rows left, an empty string alone turns the message off.
  view.set_empty_text(QString());
  EXPECT_FALSE(painted_text());
}

}  // namespace
}  // namespace pv
