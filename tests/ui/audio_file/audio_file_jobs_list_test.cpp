// The job list's pointer handling: a request only when press and release
// land on the same control of the same job, hover and cursor, what focus
// loss, leaving and other buttons do to an armed control, and outside drops.
#include "ui/audio_file/audio_file_jobs_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QSignalSpy>

#include "support/export_test_support.h"
#include "support/widget_test.h"
#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_widget.h"

namespace pv {
namespace {

using audio_file_jobs_widget::JOB_DATA_ROLE;

// Row r spans y 76r..76r+75; controls sit on the row's centre line.
constexpr int ROW = AudioFileJobDelegate::ROW_HEIGHT;
// A control is hit by x alone and a row by y, so on_remove(1) is (370, 1 * 76 + 38) = (370, 114).
// The x values go with the 400 pixel width set in SetUp. A change to that width or to the
// delegate's layout means checking them again.
QPoint on_action(int row) { return {25, row * ROW + 38}; }
QPoint on_chip(int row) { return {270, row * ROW + 38}; }
QPoint on_download(int row) { return {330, row * ROW + 38}; }
QPoint on_remove(int row) { return {370, row * ROW + 38}; }
QPoint on_body(int row) { return {150, row * ROW + 38}; }

// The tests drive a real list with hand-made events and watch its signals and its pressed and
// hovered getters. The list is a plain member, so it exists before SetUp runs and is destroyed
// after TearDown.
class AudioFileJobsListTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    list.resize(400, 300);
    // The three statuses give each row different controls: "ready" has an editable format chip and
    // a play action, "completed" has an active download but a fixed chip, and "transcribing" has a
    // pause action. Tests refer to these rows by index, so the order matters.
    add_job({{"id", "a"}, {"status", "ready"}});
    add_job({{"id", "b"}, {"status", "completed"}});
    add_job({{"id", "c"}, {"status", "transcribing"}, {"progress", 20}});
  }
  void add_job(const Json& job) {
    // Passing the list as parent appends the item and gives the list ownership, so nothing here
    // deletes it.
    auto* item = new QListWidgetItem(&list);
    item->setData(Qt::UserRole, QString::fromStdString(job.value("id", "")));
    item->setData(JOB_DATA_ROLE, QVariant::fromValue(AudioFileJobRecord{job}));
    // The height has to equal ROW, because the point helpers compute y from it. With another
    // height the points for later rows would drift onto the wrong job.
    item->setSizeHint(QSize(0, ROW));
  }
  // Replaces only the record and leaves the id under Qt::UserRole as it was, so callers pass the
  // same id the row already has. It stands in for a job changing between a press and its release.
  void set_job(int row, const Json& job) {
    list.item(row)->setData(JOB_DATA_ROLE, QVariant::fromValue(AudioFileJobRecord{job}));
  }
  void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton,
             Qt::MouseButtons held = Qt::NoButton) {
    // The event goes to the viewport, since that is the widget of a Qt item view that receives
    // mouse input, and sendEvent delivers it before returning. The global position is derived from
    // the same point, so both coordinates agree.
    QMouseEvent event(type, QPointF(at), list.viewport()->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &event);
  }
  void press_at(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    mouse(QEvent::MouseButtonPress, at, button, button);
  }
  void release_at(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    // Follows Qt's convention that a release names its button but no longer counts it among the
    // held ones, whereas a press counts it in both.
    mouse(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
  }
  void move_to(QPoint at) { mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }

  AudioFileJobsList list;
};

TEST_F(AudioFileJobsListTest, PressAndReleaseOnTheSameControlRequestOnce) {
  QSignalSpy actions(&list, &AudioFileJobsList::actionRequested);
  QSignalSpy options(&list, &AudioFileJobsList::optionRequested);
  QSignalSpy removals(&list, &AudioFileJobsList::removeRequested);

  press_at(on_chip(0));
  EXPECT_EQ(list.currentRow(), 0);
  EXPECT_EQ(list.pressed_option_kind(QStringLiteral("a")), QStringLiteral("format"));
  EXPECT_TRUE(list.pressed_option_kind(QStringLiteral("b")).isEmpty());
  // The release lands at (280, 43), ten pixels right of and five below the press but still on the
  // chip. What has to match is the control and the job, not the exact point.
  release_at(on_chip(0) + QPoint(10, 5));
  ASSERT_EQ(options.size(), 1);
  EXPECT_EQ(options[0][0].toString(), QStringLiteral("a"));
  EXPECT_EQ(options[0][1].toString(), QStringLiteral("format"));
  // 4 px below the chip's bottom-left corner, ties to even: 238.5 -> 238.
  const QRectF chip = list.delegate()->format_option_rect(QRectF(list.visualItemRect(list.item(0))));
  // This pins the half pixel that the next check depends on. With a whole-number left edge,
  // expecting 238 would say nothing about how ties are rounded.
  ASSERT_DOUBLE_EQ(chip.left(), 238.5);
  EXPECT_EQ(options[0][2].toPoint(), list.viewport()->mapToGlobal(QPoint(238, 59)));
  EXPECT_TRUE(actions.isEmpty());
  EXPECT_TRUE(list.pressed_option_kind(QStringLiteral("a")).isEmpty());

  // Row 2 is transcribing, so its action reads "pause". Download travels through the same
  // actionRequested signal with its own kind, while removal has a separate signal that carries the
  // job id.
  press_at(on_action(2));
  release_at(on_action(2));
  press_at(on_download(1));
  release_at(on_download(1));
  press_at(on_remove(1));
  release_at(on_remove(1));
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0], QVariantList({QStringLiteral("c"), QStringLiteral("pause")}));
  EXPECT_EQ(actions[1], QVariantList({QStringLiteral("b"), QStringLiteral("download")}));
  ASSERT_EQ(removals.size(), 1);
  EXPECT_EQ(removals[0][0].toString(), QStringLiteral("b"));
}

TEST_F(AudioFileJobsListTest, ReleaseElsewhereOrAfterAChangeDisarmsWithoutARequest) {
  QSignalSpy actions(&list, &AudioFileJobsList::actionRequested);
  QSignalSpy options(&list, &AudioFileJobsList::optionRequested);
  QSignalSpy removals(&list, &AudioFileJobsList::removeRequested);
  struct Case {
    QPoint press;
    QPoint release;
  };
  // The pairs cover another spot on the same row, the same control on another row, a different
  // control, and empty space. Three rows end at y = 3 * 76 = 228, so a release at y = 299 hits no
  // item.
  for (const Case c : {Case{on_chip(0), on_body(0)}, Case{on_chip(0), on_chip(1)}, Case{on_action(0), on_remove(0)},
                       Case{on_remove(0), on_remove(1)}, Case{on_remove(2), QPoint(150, 299)}}) {
    press_at(c.press);
    release_at(c.release);
  }
  // The chip stops being editable and the action changes kind before release.
  press_at(on_chip(0));
  // The pointer does not move here, only the record does. The release must therefore look at the
  // job's present state: "completed" ends chip editing, and "failed" turns the armed pause into
  // another action.
  set_job(0, {{"id", "a"}, {"status", "completed"}});
  release_at(on_chip(0));
  press_at(on_action(2));
  set_job(2, {{"id", "c"}, {"status", "failed"}});
  release_at(on_action(2));
  EXPECT_TRUE(actions.isEmpty());
  EXPECT_TRUE(options.isEmpty());
  EXPECT_TRUE(removals.isEmpty());
  // A release that requests nothing still has to clear the armed state, otherwise the control
  // would stay drawn as pressed and a later release could complete it.
  EXPECT_TRUE(list.pressed_option_kind(QStringLiteral("a")).isEmpty());
  EXPECT_TRUE(list.pressed_remove_job_id().isEmpty());
}

TEST_F(AudioFileJobsListTest, FocusLossLeaveAndOtherButtons) {
  QSignalSpy actions(&list, &AudioFileJobsList::actionRequested);
  // Focus lost while armed: cleared, the later release only reaches the base.
  press_at(on_action(0));
  QFocusEvent focus_out(QEvent::FocusOut);
  QApplication::sendEvent(&list, &focus_out);
  EXPECT_TRUE(list.pressed_action_kind(QStringLiteral("a")).isEmpty());
  release_at(on_action(0));
  EXPECT_TRUE(actions.isEmpty());

  // Leaving clears hover only; a right release leaves the control armed.
  move_to(on_download(1));
  // Hover and press are kept apart: the pointer rests on b's download while a's action gets armed
  // next, so the Leave event can be seen to clear one and not the other.
  EXPECT_EQ(list.hovered_action_job_id(), QStringLiteral("b"));
  press_at(on_action(0));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&list, &leave);
  EXPECT_TRUE(list.hovered_action_job_id().isEmpty());
  EXPECT_EQ(list.cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(list.pressed_action_kind(QStringLiteral("a")), QStringLiteral("play"));
  release_at(on_action(0), Qt::RightButton);
  EXPECT_EQ(list.pressed_action_kind(QStringLiteral("a")), QStringLiteral("play"));
  // The left release still completes the press made before the Leave event, which shows that
  // neither leaving nor the right button dropped it.
  release_at(on_action(0));
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0], QVariantList({QStringLiteral("a"), QStringLiteral("play")}));

  // A right press arms nothing.
  press_at(on_remove(0), Qt::RightButton);
  EXPECT_TRUE(list.pressed_remove_job_id().isEmpty());
}

TEST_F(AudioFileJobsListTest, HoverPicksTheControlAndCursor) {
  // An empty string means that no job is expected to be hovered for that control. The cursor is
  // checked separately because it can change without any of the three hover values being set.
  struct Case {
    QPoint at;
    const char* option_job;
    const char* action_job;
    const char* remove_job;
    Qt::CursorShape cursor;
  };
  // Hovering the main action gives a hand cursor but no hovered action job, while an active
  // download gives both. Download on the ready row and the chip on the completed row are inactive,
  // so they keep the arrow.
  const Case cases[] = {{on_chip(0), "a", "", "", Qt::PointingHandCursor},
                        {on_action(0), "", "", "", Qt::PointingHandCursor},
                        {on_download(1), "", "b", "", Qt::PointingHandCursor},
                        {on_download(0), "", "", "", Qt::ArrowCursor},
                        {on_chip(1), "", "", "", Qt::ArrowCursor},
                        {on_remove(2), "", "", "c", Qt::PointingHandCursor},
                        {on_body(2), "", "", "", Qt::ArrowCursor}};
  for (const Case& c : cases) {
    move_to(c.at);
    EXPECT_EQ(list.hovered_option_kind(QStringLiteral("a")), *c.option_job ? QStringLiteral("format") : QString())
        << c.at.x() << "," << c.at.y();
    EXPECT_EQ(list.hovered_action_job_id(), QLatin1String(c.action_job));
    EXPECT_EQ(list.hovered_remove_job_id(), QLatin1String(c.remove_job));
    EXPECT_EQ(list.cursor().shape(), c.cursor);
  }
  // A press on the disabled download selects the row through the base only.
  press_at(on_download(0));
  EXPECT_EQ(list.currentRow(), 0);
  EXPECT_TRUE(list.pressed_action_kind(QStringLiteral("a")).isEmpty());
  release_at(on_download(0));
}

TEST_F(AudioFileJobsListTest, RowLookupAndExtensions) {
  // This adds row 3 with an id that row 0 already has, so the lookup must return the first match.
  // An unknown id gives -1.
  add_job({{"id", "a"}, {"status", "ready"}});
  EXPECT_EQ(list._row_for_job_id(QStringLiteral("a")), 0);
  EXPECT_EQ(list._row_for_job_id(QStringLiteral("zz")), -1);
  list.set_allowed_extensions({QStringLiteral(".MP3"), QStringLiteral("Wav")});
  // Extensions are lowercased but otherwise kept as passed: "Wav" becomes "wav" and gains no
  // leading dot.
  EXPECT_EQ(list.allowed_extensions(), QStringList({".mp3", "wav"}));
  list.set_allowed_extensions({});
  EXPECT_TRUE(list.allowed_extensions().isEmpty());
}

TEST_F(AudioFileJobsListTest, OutsideDragsAndDrops) {
  const QString file = path("talk.mp3");
  // The file must really exist, because a drop is checked against the disk. Entering with a drag
  // is judged by extension alone, as the gone.mp3 case below shows.
  EXPECT_TRUE(QFile(file).open(QIODevice::WriteOnly));
  list.set_allowed_extensions({QStringLiteral(".mp3")});
  QSignalSpy active(&list, &AudioFileJobsList::externalDropActiveChanged);
  QSignalSpy dropped(&list, &AudioFileJobsList::filesDropped);
  const auto wrong = file_drag({path("notes.txt")});
  EXPECT_FALSE(drag_enter(list.viewport(), *wrong));
  EXPECT_TRUE(active.isEmpty());

  const auto right = file_drag({file, file});
  EXPECT_TRUE(drag_enter(list.viewport(), *right));
  EXPECT_TRUE(drag_move(list.viewport(), *right));
  // The enter emits the active signal once and the move that follows adds nothing, so listeners
  // see changes and not every mouse step.
  ASSERT_EQ(active.size(), 1);
  EXPECT_TRUE(drop(list.viewport(), *right));
  ASSERT_EQ(dropped.size(), 1);
  // The list passes a repeated path on twice and adds no rows of its own. Removing duplicates and
  // creating jobs are left to whoever receives filesDropped.
  EXPECT_EQ(dropped[0][0].toStringList(), QStringList({file, file}));
  EXPECT_EQ(active.size(), 2);
  EXPECT_FALSE(active[1][0].toBool());
  EXPECT_EQ(list.count(), 3);

  // Gone from disk by the time of the drop: ignored, one false only.
  const auto missing = file_drag({path("gone.mp3")});
  EXPECT_TRUE(drag_enter(list.viewport(), *missing));
  EXPECT_FALSE(drop(list.viewport(), *missing));
  EXPECT_EQ(dropped.size(), 1);
  EXPECT_EQ(active.size(), 4);

  EXPECT_TRUE(drag_enter(list.viewport(), *right));
  list.set_file_drops_enabled(false);
  // Turning drops off in the middle of a drag has to report inactive at once, or a highlight
  // switched on by the enter would stay lit with no later event to end it.
  EXPECT_FALSE(active.back()[0].toBool());
  EXPECT_FALSE(list.viewport()->acceptDrops());
}

}  // namespace
}  // namespace pv
