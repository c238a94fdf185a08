// The audio-file drop zone: allowed extensions, drag acceptance and its
// highlight, drop delivery, clicks and the selected-file line.
#include <gtest/gtest.h>

#include <QDir>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QUrl>

#include "support/widget_test.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Reaches the drag handler directly, past Qt's delivery rules.
struct ExposedZone : AudioFileDropZone {
  // dragEnterEvent is protected in QWidget, so only a derived class can offer the test body a way
  // to call it.
  void enter_drag(QDragEnterEvent* event) { dragEnterEvent(event); }
};

class AudioFileDropZoneTest : public testing::WidgetTest {
 protected:
  // A property that was never set reads as an invalid QVariant, which toBool() turns into false,
  // so a zone that was never lit counts as unlit.
  static bool lit(const AudioFileDropZone& zone) { return zone.property("dragOver").toBool(); }
};

TEST_F(AudioFileDropZoneTest, AllowedExtensionsAreNormalisedAndMatchedByWindowsRules) {
  AudioFileDropZone zone;
  // No extension list has been set yet: a fresh zone takes any file name, yet a blank path is
  // refused even then.
  EXPECT_TRUE(zone._is_supported_local_file(QStringLiteral("/x/anything.xyz")));
  EXPECT_FALSE(zone._is_supported_local_file(QStringLiteral("  ")));
  // Each entry is trimmed, put in lower case and given a leading dot if it has none, so " WAV"
  // becomes ".wav". The blank entry disappears and the order is kept.
  zone.set_allowed_extensions(
      {QStringLiteral(" WAV"), QStringLiteral("mp3"), QStringLiteral(".M4A"), QStringLiteral(" ")});
  EXPECT_EQ(zone.allowed_extensions(), QStringList({".wav", ".mp3", ".m4a"}));
  zone.set_allowed_extensions({QStringLiteral(".wav")});
  struct Case {
    const char* path;
    bool supported;
  };
  // The extension starts at the last dot of the last path part and is compared without regard to
  // case, so archive.tar.wav counts as .wav. Names with nothing but dots before the suffix, ".wav"
  // and "..wav", have no extension, and a dot in a folder name such as /m.wav/clip does not count.
  for (const Case c :
       {Case{"/m/clip.WAV", true}, Case{"/m/archive.tar.wav", true}, Case{"/m/.wav", false}, Case{"/m/..wav", false},
        Case{"/m/noext", false}, Case{"/m/name.", false}, Case{"C:\\m\\clip.wav", true}, Case{"/m.wav/clip", false}}) {
    EXPECT_EQ(zone._is_supported_local_file(QString::fromLatin1(c.path)), c.supported) << c.path;
  }
  // With a lone dot as the entry, a name ending in a dot passes, although the .wav list above
  // refused the same name.
  zone.set_allowed_extensions({QStringLiteral(".")});
  EXPECT_TRUE(zone._is_supported_local_file(QStringLiteral("/m/name.")));
  // Blank entries leave an empty list, and an empty list lifts the restriction instead of refusing
  // everything: even a name without an extension passes.
  zone.set_allowed_extensions({QStringLiteral("  "), QString()});
  EXPECT_TRUE(zone._is_supported_local_file(QStringLiteral("/m/noext")));
}

TEST_F(AudioFileDropZoneTest, DragsAreAcceptedAndLitOnlyWithASupportedLocalFile) {
  AudioFileDropZone zone;
  zone.resize(300, 200);
  zone.show();
  zone.set_allowed_extensions({QStringLiteral("wav")});

  QMimeData links;
  links.setUrls({QUrl(QStringLiteral("https://example.org/a.wav"))});
  // Lit by hand first, so that the check after the refused web link can tell a highlight left
  // alone from one that was never set.
  zone._set_drag_over(true);
  EXPECT_FALSE(drag_enter(&zone, links));
  EXPECT_TRUE(lit(zone));  // left as it was
  // The refused link did not clear the highlight, and the next check expects an unlit zone, so it
  // is cleared by hand.
  zone._set_drag_over(false);

  // The drag tests names only: missing files count.
  EXPECT_FALSE(drag_enter(&zone, *file_drag({QStringLiteral("/nowhere/a.mp3")})));
  EXPECT_FALSE(lit(zone));
  // One supported name is enough for the whole drag: b.WAV carries a.mp3, which was refused on its
  // own just before.
  EXPECT_TRUE(drag_enter(&zone, *file_drag({QStringLiteral("/nowhere/a.mp3"), QStringLiteral("/nowhere/b.WAV")})));
  EXPECT_TRUE(lit(zone));
  drag_leave(&zone);
  EXPECT_FALSE(lit(zone));
}

TEST_F(AudioFileDropZoneTest, DropsDeliverEveryExistingFileInOrder) {
  AudioFileDropZone zone;
  zone.resize(300, 200);
  zone.show();
  zone.set_allowed_extensions({QStringLiteral(".wav")});
  // Unlike the drag, the drop looks at the disk, so these two files must really exist; empty
  // content will do.
  const QString wav = write_file(QStringLiteral("take.wav"), {});
  const QString text = write_file(QStringLiteral("notes.txt"), {});
  QSignalSpy many(&zone, &AudioFileDropZone::files_dropped);
  QSignalSpy one(&zone, &AudioFileDropZone::file_dropped);
  QStringList order;
  // Two separate spies cannot show which signal came first, so both handlers append to one shared
  // list.
  QObject::connect(&zone, &AudioFileDropZone::files_dropped, [&] { order << "files"; });
  QObject::connect(&zone, &AudioFileDropZone::file_dropped, [&] { order << "file"; });

  // Qt hands a drop to the widget that accepted the drag's enter.
  const auto files = file_drag({text, wav, QStringLiteral("/nowhere/x.wav"), wav});
  ASSERT_TRUE(drag_enter(&zone, *files));
  EXPECT_TRUE(lit(zone));
  EXPECT_TRUE(drop(&zone, *files));
  EXPECT_FALSE(lit(zone));
  ASSERT_EQ(many.count(), 1);
  // The extension list decides whether the drag is accepted but does not filter the drop:
  // notes.txt is delivered too. The missing x.wav is left out, and the file dragged twice is
  // listed twice.
  EXPECT_EQ(many.front().front().toStringList(), QStringList({text, wav, wav}));
  // The single-file signal carries the first delivered path, here the text file, not the first one
  // with an allowed extension.
  EXPECT_EQ(one.front().front().toString(), text);
  EXPECT_EQ(order, QStringList({"files", "file"}));

  // A folder named like audio: accepted while dragging, nothing at the drop.
  QDir(root()).mkdir(QStringLiteral("album.wav"));
  const QString folder = path(QStringLiteral("album.wav"));
  EXPECT_TRUE(drag_enter(&zone, *file_drag({folder})));
  EXPECT_TRUE(lit(zone));
  // A folder is not a file, so nothing is left to deliver: the drop is refused and no signal is
  // sent, but the highlight must still go out.
  EXPECT_FALSE(drop(&zone, *file_drag({folder})));
  EXPECT_FALSE(lit(zone));
  EXPECT_EQ(many.count(), 1);
}

TEST_F(AudioFileDropZoneTest, DisabledInteractionRefusesDragsAndClicks) {
  ExposedZone zone;
  zone.resize(300, 200);
  zone.show();
  QSignalSpy clicked(&zone, &AudioFileDropZone::clicked);
  click(&zone);
  EXPECT_EQ(clicked.count(), 1);
  // The point at x = 400 lies outside the 300 pixel wide zone, and a right-button release is no
  // click, so the count stays at 1.
  release(&zone, QPoint(400, 20));
  release(&zone, std::nullopt, Qt::RightButton);
  EXPECT_EQ(clicked.count(), 1);

  // Lit beforehand, so the next check shows that disabling the interaction clears the highlight by
  // itself.
  zone._set_drag_over(true);
  zone.set_interaction_enabled(false);
  EXPECT_FALSE(lit(zone));
  EXPECT_FALSE(zone.acceptDrops());
  // Qt offers no drag to a zone that takes no drops; one that arrives
  // anyway is refused and clears the highlight.
  EXPECT_FALSE(drag_enter(&zone, *file_drag({QStringLiteral("/m/a.wav")})));
  zone._set_drag_over(true);
  // The drag event keeps just a pointer to the mime data, so the data needs a name that outlives
  // the event.
  const auto files = file_drag({QStringLiteral("/m/a.wav")});
  QDragEnterEvent enter_event(QPoint(10, 10), Qt::CopyAction, files.get(), Qt::NoButton, Qt::NoModifier);
  zone.enter_drag(&enter_event);
  EXPECT_FALSE(enter_event.isAccepted());
  EXPECT_FALSE(lit(zone));
  click(&zone);
  EXPECT_EQ(clicked.count(), 1);
  zone._set_drag_over(true);  // the owner may still light it
  EXPECT_TRUE(lit(zone));
  zone._set_drag_over(false);
  zone.set_interaction_enabled(true);
  EXPECT_FALSE(lit(zone));
  EXPECT_TRUE(zone.acceptDrops());
}

// A file name wider than the zone is cut in the middle, whole in the tool
// tip; a short one stays as it is, without a tip.
TEST_F(AudioFileDropZoneTest, LongFileNameElidesInTheMiddleWithTheFullNameInItsTip) {
  AudioFileDropZone zone(QStringLiteral("Drop audio here"), QString());
  zone.resize(300, 200);
  zone.show();
  const QString name = QStringLiteral("Weekly planning meeting with the product and design teams.wav");
  zone.set_selected_file_text(name);
  const QString shown = zone.subtitle_label->text();
  EXPECT_NE(shown, name);
  EXPECT_TRUE(shown.startsWith("Weekly") && shown.endsWith(".wav")) << shown.toStdString();
  EXPECT_EQ(zone.subtitle_label->toolTip(), name);
  EXPECT_LE(zone.subtitle_label->sizeHint().width(), zone.width());
  // The wider zone must elide again from the stored full name; working from the text already cut
  // could never bring the whole name back.
  zone.resize(900, 200);
  EXPECT_EQ(zone.subtitle_label->text(), name);
  EXPECT_TRUE(zone.subtitle_label->toolTip().isEmpty());
}

TEST_F(AudioFileDropZoneTest, SelectedFileLineSwapsWithThePlusSign) {
  AudioFileDropZone zone(QStringLiteral("  Drop audio here "), QString());
  zone.show();
  EXPECT_EQ(zone.title_label->text(), "Drop audio here");
  EXPECT_FALSE(zone.subtitle_label->isVisible());
  EXPECT_TRUE(zone.plus_slot->isVisible());
  zone.set_selected_file_text(QStringLiteral(" interview.wav "));
  EXPECT_EQ(zone.subtitle_label->text(), "interview.wav");
  EXPECT_TRUE(zone.subtitle_label->isVisible());
  EXPECT_FALSE(zone.plus_slot->isVisible());
  EXPECT_FALSE(zone.plus_label->isVisible());
  // Blank text is trimmed to nothing and counts as no selected file, which brings the plus sign
  // back.
  zone.set_selected_file_text(QStringLiteral("   "));
  EXPECT_FALSE(zone.subtitle_label->isVisible());
  EXPECT_TRUE(zone.plus_label->isVisible());
  QLayout* layout = zone.layout();
  // Asserted rather than expected: in a shorter layout itemAt(4) would be null and the spacer
  // check below would dereference it. The first and last items are spacers around the other three.
  ASSERT_EQ(layout->count(), 5);
  EXPECT_NE(layout->itemAt(0)->spacerItem(), nullptr);
  EXPECT_NE(layout->itemAt(4)->spacerItem(), nullptr);
}

TEST_F(AudioFileDropZoneTest, OffsetContainerRaisesItsChild) {
  auto* child = new QLabel(QStringLiteral("+"));
  child->setFixedHeight(64);
  // The container keeps the child's height of 64 but places it at y = -12, so the child's top 12
  // pixels lie outside the container and are clipped by Qt. Resizing changes the child's width and
  // leaves the offset alone.
  _VerticalOffsetContainer slot(child, -12);
  EXPECT_EQ(slot.height(), 64);
  EXPECT_GE(slot.sizeHint().width(), 1);
  EXPECT_EQ(slot.sizeHint().height(), 64);
  EXPECT_EQ(slot.minimumSizeHint(), slot.sizeHint());
  slot.resize(120, 64);
  slot.show();
  EXPECT_EQ(child->geometry(), QRect(0, -12, 120, 64));
  slot.resize(80, 64);
  EXPECT_EQ(child->geometry(), QRect(0, -12, 80, 64));
  auto* empty = new QWidget();
  empty->resize(0, 0);
  _VerticalOffsetContainer tiny(empty, 0);
  // A plain QWidget without a layout has a width hint of -1, so the floor of 1 applies here.
  EXPECT_EQ(tiny.sizeHint().width(), std::max(1, empty->sizeHint().width()));
}

}  // namespace
}  // namespace pv
