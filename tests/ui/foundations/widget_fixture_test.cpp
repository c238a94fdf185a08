// The widget-test fixture itself: the pinned font, restoring the theme and
// the synthetic events later widget tests rely on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QFontInfo>
#include <QPushButton>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

// Tries out the helpers that widget tests inherit: switching the theme, sending hover, press and
// drag events, and rendering a widget to an image. Pixels are compared between renders, so a state
// counts only if it is drawn. DropTarget is the receiver for the drag test: it notes that a drag
// entered, accepts it only if it carries URLs, and keeps the dropped local paths for comparison.
class DropTarget : public QWidget {
 public:
  DropTarget() { setAcceptDrops(true); }
  QStringList dropped;
  bool entered = false;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    entered = true;
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    for (const QUrl& url : event->mimeData()->urls()) dropped << url.toLocalFile();
    event->acceptProposedAction();
  }
};

class WidgetFixtureTest : public testing::WidgetTest {};

TEST_F(WidgetFixtureTest, FontIsPinnedAndTheThemeStartsLight) {
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), "DejaVu Sans");
  EXPECT_FALSE(theme::is_dark_theme());
  set_theme("system");
  EXPECT_FALSE(theme::is_dark_theme());
  // The system scheme is changed first and "system" is then chosen again; dark is expected only
  // after that second call.
  set_system_scheme(ColorScheme::Dark);
  set_theme("system");
  EXPECT_TRUE(theme::is_dark_theme());  // TearDown puts light back
  EXPECT_FALSE(text("assistant_mode_builtin_mail_name").isEmpty());
}

TEST_F(WidgetFixtureTest, HoverAndPressShowInTheRendering) {
  QPushButton button("Hover");
  button.setObjectName("SoftActionButton");
  button.setStyleSheet(theme::soft_action_button_stylesheet());
  button.resize(120, 34);
  button.show();
  // Pixel (6, 17) lies near the left edge at half of the 34 pixel height, clear of the centred
  // caption, so it shows the background.
  const QColor plain = render(&button).pixelColor(6, 17);
  enter(&button);
  EXPECT_TRUE(button.underMouse());
  const QColor hovered = render(&button).pixelColor(6, 17);
  EXPECT_NE(hovered, plain);
  press(&button);
  EXPECT_TRUE(button.isDown());
  EXPECT_NE(render(&button).pixelColor(6, 17), hovered);
  release(&button);
  leave(&button);
  // Equal to the first render only if both the press and the hover have been undone.
  EXPECT_EQ(render(&button).pixelColor(6, 17), plain);
}

TEST_F(WidgetFixtureTest, RenderingFollowsTheDevicePixelRatio) {
  QPushButton button("Scale");
  button.resize(80, 30);
  const QImage one = render(&button, 1.0);
  const QImage two = render(&button, 2.0);
  EXPECT_EQ(one.size(), QSize(80, 30));
  // Twice the ratio doubles each side in device pixels: 80 x 30 becomes 160 x 60.
  EXPECT_EQ(two.size(), QSize(160, 60));
  EXPECT_EQ(two.devicePixelRatio(), 2.0);
}

TEST_F(WidgetFixtureTest, FilesAreDraggedAndDropped) {
  DropTarget target;
  target.resize(100, 100);
  const auto files = file_drag({path("a.wav")});
  QMimeData text;
  text.setText("not files");
  EXPECT_FALSE(drag_enter(&target, text));
  // Shows that the text drag did reach the widget and was refused there, not lost on the way.
  EXPECT_TRUE(target.entered);
  EXPECT_TRUE(drag_enter(&target, *files));
  EXPECT_TRUE(drag_move(&target, *files, QPoint(10, 10)));
  EXPECT_TRUE(drop(&target, *files, QPoint(10, 10)));
  EXPECT_EQ(target.dropped, QStringList{path("a.wav")});
}

}  // namespace
}  // namespace pv
