// The job list's row primitives: time-left text, the drop reader, the plain
// format chip, the add button and title label; the delegate's geometry,
// texts, live controls and hit tests; and the painted card probed by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleFactory>
#include <cmath>
#include <limits>

#include "support/export_test_support.h"
#include "support/painted_text_recorder.h"
#include "support/widget_test.h"
#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

using namespace audio_file_jobs_widget;
using theme::theme_qcolor;

class AudioFileJobRowsTest : public testing::WidgetTest {
 protected:
  // Reads local files from a drop of the given paths.
  static QStringList dropped(const QStringList& paths, const QStringList& allowed, bool check_exists) {
    const auto data = file_drag(paths);
    // The event keeps a bare pointer to the mime data, so the data must outlive the call that
    // reads it.
    QDropEvent event(QPointF(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    return _local_files_from_drop_event(&event, allowed, check_exists);
  }
};

TEST_F(AudioFileJobRowsTest, TimeLeftText) {
  struct Case {
    Json seconds;
    const char* expected;
  };
  // Anything that is not a finite number of at least one whole second gives an empty text.
  // Fractions are cut, not rounded: 0.9 becomes 0 and so empty, 59.9 becomes 59. Infinity and NaN
  // need their own check, since converting them to an integer is undefined. Text holding a number
  // counts, so "90" reads as 1 min 30 s. From an hour on the seconds are dropped: 3725 is 1 h 2
  // min 5 s and shows "1 h 02 min". Hours do not roll over into days.
  const Case cases[] = {{Json(), ""},
                        {Json(0), ""},
                        {Json(-5), ""},
                        {Json(0.9), ""},
                        {Json("abc"), ""},
                        {Json(false), ""},
                        {Json(""), ""},
                        {Json(std::numeric_limits<double>::infinity()), ""},
                        {Json(std::nan("")), ""},
                        {Json::array(), ""},
                        {Json(59.9), "59 s"},
                        {Json(60), "1 min 00 s"},
                        {Json(125), "2 min 05 s"},
                        {Json(3599), "59 min 59 s"},
                        {Json(3600), "1 h 00 min"},
                        {Json(3725), "1 h 02 min"},
                        {Json("90"), "1 min 30 s"},
                        {Json(360000), "100 h 00 min"}};
  for (const Case& c : cases) EXPECT_EQ(format_eta(c.seconds), QString::fromUtf8(c.expected)) << c.seconds.dump();
}

TEST_F(AudioFileJobRowsTest, DropReaderFiltersByExtensionAndExistenceButKeepsPathsAsGiven) {
  const QString upper = write_file("Talk.MP3", {});
  const QString spaced = write_file(" padded name.mp3", {});
  const QString dot_only = write_file(".mp3", {});
  const QString no_dot = write_file("noext", {});
  QDir(root()).mkdir(QStringLiteral("folder.mp3"));
  const QString folder = path("folder.mp3");
  const QStringList mp3{QStringLiteral(".mp3")};

  // The extension is compared without regard to case. The repeated path and the leading blank in
  // the file name come back untouched.
  EXPECT_EQ(dropped({upper, upper, spaced}, mp3, true), QStringList({upper, upper, spaced}));
  // In ".mp3" the dot starts the name, so the file counts as having no extension.
  EXPECT_TRUE(dropped({dot_only, no_dot}, mp3, false).isEmpty());
  // An empty list of extensions means no filter, not that nothing is allowed.
  EXPECT_EQ(dropped({dot_only, no_dot}, {}, false), QStringList({dot_only, no_dot}));
  // Without the existence check the name alone decides, so a folder called "folder.mp3" passes.
  // With the check the path must be an existing file, which drops the folder and the missing path
  // alike.
  EXPECT_EQ(dropped({folder}, mp3, false), QStringList({folder}));
  EXPECT_TRUE(dropped({folder, path("missing.mp3")}, mp3, true).isEmpty());

  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.com/a.mp3"))});
  QDropEvent web_drop(QPointF(1, 1), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  // A web address has no local path and is dropped even with both filters off.
  EXPECT_TRUE(_local_files_from_drop_event(&web_drop, {}, false).isEmpty());
  QMimeData empty;
  QDropEvent no_urls(QPointF(1, 1), Qt::CopyAction, &empty, Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(_local_files_from_drop_event(&no_urls, {}, false).isEmpty());
  EXPECT_TRUE(_local_files_from_drop_event(nullptr, {}, false).isEmpty());
}

TEST_F(AudioFileJobRowsTest, StatusSetsAndRoles) {
  // 257 is Qt::UserRole + 1. Qt::UserRole itself carries the job's id, so the two must not
  // collide.
  EXPECT_EQ(JOB_DATA_ROLE, 257);
  // Every status that can be retried must also allow editing the format; the reverse is not
  // required, as "queued" is editable too.
  for (const QString& status : RETRYABLE_JOB_STATUSES) EXPECT_TRUE(EDITABLE_JOB_OPTION_STATUSES.contains(status));
  EXPECT_EQ(EDITABLE_JOB_OPTION_STATUSES.size(), 5);
  // Statuses are compared by exact case, so "Queued" is not "queued".
  EXPECT_FALSE(EDITABLE_JOB_OPTION_STATUSES.contains(QStringLiteral("Queued")));
  EXPECT_FALSE(EDITABLE_JOB_OPTION_STATUSES.contains(QStringLiteral("completed")));
}

TEST_F(AudioFileJobRowsTest, PlainChipPaintsItsLabelAndLeavesThePainterAsFound) {
  QFont base(QStringLiteral("DejaVu Sans"));
  base.setPixelSize(9);
  const QFont control = media_row_control_font(base);
  // The control font is a changed copy: the caller's font keeps its 9 px while the copy has 13.
  EXPECT_EQ(base.pixelSize(), 9);
  EXPECT_EQ(control.pixelSize(), 13);
  EXPECT_EQ(control.weight(), QFont::Bold);
  EXPECT_EQ(control.family(), base.family());

  // Gives the painter a pen, brush and font that are easy to recognise, so state left behind by
  // the chip shows up. A delegate shares its painter between rows, where such a leak would alter
  // what is painted next.
  const auto chip_image = [&](const QString& text, bool pressed) {
    QImage image(68, 34, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    const QPen pen(Qt::red, 3.0);
    painter.setPen(pen);
    painter.setBrush(Qt::green);
    painter.setFont(base);
    const QFont font_before = painter.font();
    paint_audio_file_format_control(painter, QRect(0, 0, 68, 34), base, text, pressed);
    EXPECT_EQ(painter.pen(), pen);
    EXPECT_EQ(painter.brush().color(), QColor(Qt::green));
    EXPECT_EQ(painter.font(), font_before);
    EXPECT_FALSE(painter.testRenderHint(QPainter::Antialiasing));
    return image;
  };
  const QImage empty = chip_image(QString(), false);
  // An empty text paints exactly like "txt", so the chip has a default label and is not left
  // blank. The "docx" image must differ, which shows that the label does reach the pixels.
  EXPECT_EQ(empty, chip_image(QStringLiteral("txt"), false));
  EXPECT_NE(empty, chip_image(QStringLiteral("docx"), false));
  const QImage pressed = chip_image(QString(), true);
  // The probe sits at mid-height near the left edge, clear of the label and the border, so it
  // reads the bare fill.
  EXPECT_EQ(empty.pixelColor(4, 17), theme_qcolor(QStringLiteral("surface_page_alt")));
  EXPECT_EQ(pressed.pixelColor(4, 17), theme_qcolor(QStringLiteral("surface_muted_pressed")));
}

TEST_F(AudioFileJobRowsTest, PlainChipKeepsItsTextClearOfTheChevronAndReportsACut) {
  QFont base(QStringLiteral("DejaVu Sans"));
  const QColor fill = theme_qcolor(QStringLiteral("surface_page_alt"));
  struct Case {
    const char* text;
    // Only the last label is wider than the chip's text room, so it is the one that must be
    // reported as cut.
    bool fits;
  } cases[] = {{"TXT", true}, {"TXT\u00B7T", true}, {"DOCX", true}, {"TRANSCRIPTION", false}};
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    QImage image(68, 34, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // Has to exist before the chip is painted, as it collects the texts painted during its
    // lifetime.
    testing::PaintedTextRecorder recorder;
    QPainter painter(&image);
    paint_audio_file_format_control(painter, QRect(0, 0, 68, 34), base, text);
    painter.end();
    // Between the text's room and the chevron only the fill shows.
    for (int x = 54; x <= 55; ++x)
      for (int y = 3; y <= 30; ++y) ASSERT_EQ(image.pixelColor(x, y), fill) << c.text << " at " << x << "," << y;
    // Left of the room as well: a wide text is not centred over the edges.
    for (int y = 3; y <= 30; ++y) ASSERT_EQ(image.pixelColor(6, y), fill) << c.text << " at 6," << y;
    // The full label is reported even when it is cut, so a cut can be traced to its text.
    ASSERT_EQ(recorder.texts(), QStringList{text}) << c.text;
    EXPECT_EQ(recorder.cut().isEmpty(), c.fits) << c.text;
  }
}

TEST_F(AudioFileJobRowsTest, AddButtonPlusTurnsPressedOnlyWhileDownAndTitleSwallowsClicks) {
  AudioFileAddButton button;
  EXPECT_TRUE(button.text().isEmpty());
  // The plus is painted and is not the button's text, so the accessible name has to supply it to
  // screen readers.
  EXPECT_EQ(button.accessibleName(), QStringLiteral("+"));
  // The second size is one and a half times the first, which checks that the plus stays centred
  // when the button is scaled.
  for (const int size : {34, 51}) {
    button.resize(size, size);
    const QPoint centre(size / 2, size / 2);
    // The bars of the plus cross at the centre, so this pixel has the plus's own colour.
    EXPECT_EQ(render(&button).pixelColor(centre), theme_qcolor(QStringLiteral("accent"))) << size;
    button.setDown(true);
    EXPECT_EQ(render(&button).pixelColor(centre), theme_qcolor(QStringLiteral("accent_pressed"))) << size;
    button.setDown(false);
  }

  AudioFileStaticTitleLabel title;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // A new event starts out accepted. Clearing the flag first means that the check below can pass
  // only if the press was accepted on delivery.
  press.ignore();
  QApplication::sendEvent(&title, &press);
  EXPECT_TRUE(press.isAccepted());
}

// One row of a list 400 wide holding the job.
class DelegateRowTest : public AudioFileJobRowsTest {
 protected:
  void SetUp() override {
    AudioFileJobRowsTest::SetUp();
    // A fixed style keeps the list's metrics independent of the desktop the tests run on.
    list.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    list.resize(400, 200);
    // An item created with a list as its parent belongs to that list, so the fixture never deletes
    // it.
    item = new QListWidgetItem(&list);
    item->setSizeHint(QSize(0, AudioFileJobDelegate::ROW_HEIGHT));
  }
  // Replaces the id and the whole record on the same item, so one test can take the row through
  // many jobs. A job without an id gets an empty one. The id is what the list's hover and press
  // state is looked up by.
  void set_job(const Json& job) {
    item->setData(Qt::UserRole, QString::fromStdString(job.value("id", "")));
    item->setData(JOB_DATA_ROLE, QVariant::fromValue(AudioFileJobRecord{job}));
  }
  QModelIndex index() const { return list.indexFromItem(item); }
  const AudioFileJobDelegate& delegate() const { return *list.delegate(); }
  // The row painted alone into an image of the item's size.
  QImage paint_row(bool selected = false) {
    // The transparent ground lets a test tell by alpha whether a pixel was painted at all.
    QImage image(400, AudioFileJobDelegate::ROW_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QStyleOptionViewItem option;
    // The row starts at the origin, as the only item does in the list, so a point means the same
    // place in this image and in a mouse event sent to the viewport.
    option.rect = QRect(0, 0, 400, AudioFileJobDelegate::ROW_HEIGHT);
    option.font = list.font();
    option.state = selected ? QStyle::State_Selected : QStyle::State_None;
    QPainter painter(&image);
    delegate().paint(&painter, option, index());
    return image;
  }

  AudioFileJobsList list;
  QListWidgetItem* item = nullptr;
};

TEST_F(DelegateRowTest, GeometryOfA400AndA150PixelRow) {
  const QRectF item_rect(0, 0, 400, 76);
  const AudioFileJobDelegate& d = delegate();
  EXPECT_EQ(d.sizeHint({}, {}), QSize(0, 76));
  // The half-pixel offset puts a 1 px border on whole pixels. The card leaves 4 px above and
  // below: 76 - 8 = 68.
  EXPECT_EQ(d.row_rect(item_rect), QRectF(0.5, 4, 393, 68));
  EXPECT_EQ(d.action_rect(item_rect), QRectF(8.5, 21, 34, 34));
  EXPECT_EQ(d.remove_rect(item_rect), QRectF(354.5, 21, 34, 34));
  EXPECT_EQ(d.download_rect(item_rect), QRectF(314.5, 21, 34, 34));
  // The controls are laid out from the right with gaps of 6: the chip ends at 308.5, download runs
  // from 314.5 to 348.5, and remove starts at 354.5.
  EXPECT_EQ(d.format_option_rect(item_rect), QRectF(240.5, 21, 68, 34));
  // The text starts 12 px after the action button, 8.5 + 34 + 12 = 54.5, and ends at 232.5, 8 px
  // before the chip. Title, gap and status take 18 + 4 + 15 = 37, which is centred in 76 from
  // 19.5.
  EXPECT_EQ(d.text_rects(item_rect).first, QRectF(54.5, 19.5, 178, 18));
  EXPECT_EQ(d.text_rects(item_rect).second, QRectF(54.5, 41.5, 178, 15));
  // The icon keeps its 34 px square around the centre (40, 20) even where the given rectangle is
  // only 20 high.
  EXPECT_EQ(AudioFileJobDelegate::action_icon_rect(QRectF(10, 10, 60, 20)), QRectF(23, 3, 34, 34));

  const QRectF narrow(0, 0, 150, 76);
  // The row is 250 px narrower, so the chip moves from 240.5 to -9.5 and now covers the action
  // button.
  EXPECT_DOUBLE_EQ(d.format_option_rect(narrow).left(), -9.5);
  const auto [title, status] = d.text_rects(narrow);
  // The plain sum would be 178 - 250 = -72, so the width is held at a minimum of 30.
  EXPECT_DOUBLE_EQ(title.width(), 30.0);
  set_job({{"id", "a"}, {"status", "ready"}});
  // This point lies in both the action button and the displaced chip, and the action must still be
  // found.
  EXPECT_EQ(d.action_at(index(), narrow, QPointF(20, 38)), QStringLiteral("play"));
}

TEST_F(DelegateRowTest, LiveControlsAndHitTestsByStatus) {
  const QRectF rect(0, 0, 400, 76);
  // All three points are at mid-height, inside the button rectangles of a 400 px row.
  const QPointF on_action(25, 38), on_download(330, 38), on_chip(270, 38);
  // The painted kind and the hit kind are separate columns because a running job paints "progress"
  // while a click on it means "pause".
  struct Case {
    Json job;
    const char* action_kind;
    const char* action_hit;
    bool download;
    bool chip;
    int span;
  };
  // Spans are in sixteenths of a degree, negative for clockwise, so a full ring is -5760. Progress
  // 40 gives -2304. Fractions are cut: 33 gives -1900.8 and so -1900. Progress is held to 0..100,
  // so 140 fills the ring and -5 leaves it empty. A queued job shows no arc despite its 60.
  // Download needs a completed job, or a checkpoint as in the last canceled case. An unknown
  // status such as "Ready" switches every control off.
  const Case cases[] = {{{{"status", "ready"}, {"progress", 40}}, "play", "play", false, true, -2304},
                        {{{"status", "queued"}, {"progress", 60}}, "pause", "pause", false, true, 0},
                        {{{"status", "transcribing"}, {"progress", 0}}, "progress", "pause", false, false, 0},
                        {{{"status", "preparing"}, {"progress", 140}}, "progress", "pause", false, false, -5760},
                        {{{"status", "transcribing"}, {"progress", -5}}, "progress", "pause", false, false, 0},
                        {{{"status", "transcribing"}, {"progress", 33}}, "progress", "pause", false, false, -1900},
                        {{{"status", "transcribing"}, {"progress", 1}}, "progress", "pause", false, false, -57},
                        {{{"status", "completed"}, {"progress", 100}}, "", "", true, false, -5760},
                        {{{"status", "failed"}}, "play", "play", false, true, 0},
                        {{{"status", "interrupted"}}, "play", "play", false, true, 0},
                        {{{"status", "canceled"}, {"progress", 45}}, "play", "play", false, true, -2592},
                        {{{"status", "canceled"}, {"has_checkpoint", true}}, "play", "play", true, true, 0},
                        {{{"status", "Ready"}}, "", "", false, false, 0},
                        {Json::object(), "", "", false, false, 0}};
  for (const Case& c : cases) {
    Json job = c.job;
    job["id"] = "j";
    set_job(job);
    const std::string name = c.job.dump();
    EXPECT_EQ(AudioFileJobDelegate::action_kind_for_job(job), QLatin1String(c.action_kind)) << name;
    EXPECT_EQ(delegate().action_at(index(), rect, on_action), QLatin1String(c.action_hit)) << name;
    EXPECT_EQ(AudioFileJobDelegate::download_enabled_for_job(job), c.download) << name;
    // The hit test has to agree with the enabled state, so a disabled download button gives no
    // action at all.
    EXPECT_EQ(delegate().action_at(index(), rect, on_download), c.download ? QStringLiteral("download") : QString())
        << name;
    EXPECT_EQ(delegate().option_kind_at(index(), rect, on_chip), c.chip ? QStringLiteral("format") : QString()) << name;
    EXPECT_EQ(AudioFileJobDelegate::progress_span_for_job(job), c.span) << name;
  }
  set_job({{"id", "j"}, {"status", "completed"}});
  // 351 falls in the gap between download and remove, and 390 lies right of the remove button but
  // still on the card.
  for (const QPointF gap : {QPointF(351, 38), QPointF(390, 38)})
    EXPECT_TRUE(delegate().action_at(index(), rect, gap).isEmpty());
}

TEST_F(DelegateRowTest, TitleAndSubtitleTexts) {
  struct TitleCase {
    Json job;
    const char* title;
  };
  // The source name comes first, then the result's name, then the last part of the path, then a
  // dash. A source name that is present but blank still keeps the result's name from being used.
  // Both slashes and backslashes separate path parts, so a Windows path works on any system. A
  // path ending in a slash has no file name and gives the dash.
  const TitleCase titles[] = {{{{"source_name", " talk.mp3 "}, {"source_value", "/x/other.mp3"}}, "talk.mp3"},
                              {{{"source_name", "   "}, {"result", {{"source_name", "result.mp3"}}}}, ""},
                              {{{"result", {{"source_name", "result.mp3"}}}}, "result.mp3"},
                              {{{"source_value", "C:\\Users\\me\\Talk.final.mp3"}}, "Talk.final.mp3"},
                              {{{"source_value", "/home/me/"}}, "\u2014"},
                              {Json::object(), "\u2014"}};
  for (const TitleCase& c : titles) {
    set_job(c.job);
    const QString expected = QString::fromUtf8(c.title);
    // A name of blanks falls to the path, which is empty here.
    EXPECT_EQ(delegate().title_text(index()), expected.isEmpty() ? QStringLiteral("\u2014") : expected) << c.job.dump();
  }

  struct SubtitleCase {
    Json job;
    const char* subtitle;
  };
  // A status text that is present wins even when empty; the raw status stands in only if it is
  // missing. A canceled job adds its percentage once that is above 0, a queued one never does.
  // Running jobs show the percentage held to 100, plus the time left if there is one. The prefix
  // is trimmed and followed by a blank, so an empty prefix leaves two blanks after the dot.
  const SubtitleCase subtitles[] = {
      {{{"status", "ready"}, {"_ui_status_text", "Ready"}}, "Ready"},
      {{{"status", "ready"}}, "ready"},
      {{{"status", "ready"}, {"_ui_status_text", ""}}, ""},
      {{{"status", "queued"}, {"progress", 60}, {"_ui_status_text", "Waiting"}}, "Waiting"},
      {{{"status", "canceled"}, {"progress", 0}, {"_ui_status_text", "Stopped"}}, "Stopped"},
      {{{"status", "canceled"}, {"progress", 45}, {"_ui_status_text", "Stopped"}}, "Stopped \u00b7 45%"},
      {{{"status", "transcribing"}, {"progress", 0}}, "0%"},
      {{{"status", "transcribing"}, {"progress", 140}, {"eta_seconds", nullptr}}, "100%"},
      {{{"status", "transcribing"}, {"progress", 45}, {"eta_seconds", 125}, {"_ui_eta_prefix", " about "}},
       "45% \u00b7 about 2 min 05 s"},
      {{{"status", "preparing"}, {"progress", 5}, {"eta_seconds", 59}, {"_ui_eta_prefix", ""}}, "5% \u00b7  59 s"}};
  for (const SubtitleCase& c : subtitles) {
    set_job(c.job);
    EXPECT_EQ(delegate().subtitle_text(index()), QString::fromUtf8(c.subtitle)) << c.job.dump();
  }

  set_job({{"source_name", "a-rather-long-file-name-for-a-recording.mp3"}});
  // The title is shortened in the middle, which keeps the extension readable.
  const QString fitted = delegate().elided_title(index(), list.font(), 120);
  EXPECT_TRUE(fitted.startsWith(QStringLiteral("a-"))) << fitted.toStdString();
  EXPECT_TRUE(fitted.endsWith(QStringLiteral(".mp3"))) << fitted.toStdString();
  // A room below one pixel gives the same text as a room of 1. The expected value must use the
  // title's own font, size 12 and extra bold, or the two could elide differently.
  EXPECT_EQ(delegate().elided_title(index(), list.font(), 0.6),
            QFontMetrics(AudioFileJobDelegate::_font(list.font(), 12, QFont::ExtraBold))
                .elidedText(delegate().title_text(index()), Qt::ElideMiddle, 1));
}

TEST_F(DelegateRowTest, CardReportsItsTextsAndWhereAnElidedTitleReadsWhole) {
  const QString name = QStringLiteral("A rather long recording of the quarterly planning meeting.m4a");
  set_job({{"id", "a"}, {"status", "failed"}, {"source_name", name.toStdString()}, {"_ui_export_text", "TXT·T"}});
  testing::PaintedTextRecorder recorder;
  paint_row();
  // Returns a copy, so a report found here stays valid after the recorder's list is cleared. An
  // empty result means that the text was never painted, so check it before reading its members.
  const auto report_of = [&](const QString& text) {
    for (const painted_text::Report& report : recorder.reports)
      if (report.text == text) return std::optional(report);
    return std::optional<painted_text::Report>();
  };
  // The title elides on purpose; the row's tool tip holds the name.
  ASSERT_TRUE(report_of(name));
  EXPECT_TRUE(report_of(name)->elided_on_purpose);
  EXPECT_EQ(report_of(name)->shown_whole_in, QStringLiteral("tool tip"));
  EXPECT_TRUE(report_of(delegate().subtitle_text(index())));
  EXPECT_TRUE(report_of(QStringLiteral("TXT·T")));
  // The shortened title is not listed as cut, because its report says that the elision is intended
  // and where the whole name can be read.
  EXPECT_EQ(recorder.cut(), QStringList());

  // A chip label wider than its room is a cut, not an elision on purpose.
  set_job({{"id", "a"}, {"status", "ready"}, {"_ui_export_text", "TRANSCRIPTION"}});
  // Drops the reports of the first painting, so the next check judges the second one alone.
  recorder.reports.clear();
  paint_row();
  EXPECT_EQ(recorder.cut(), QStringList{QStringLiteral("TRANSCRIPTION")});
}

TEST_F(DelegateRowTest, PaintedCardsChipsAndRings) {
  const QColor accent = theme_qcolor(QStringLiteral("accent"));
  const QColor pressed_accent = theme_qcolor(QStringLiteral("accent_pressed"));
  // Selected: accent card border, no divider. Unselected: only the divider.
  set_job({{"id", "a"}, {"status", "ready"}, {"_ui_export_text", "SRT"}});
  QImage selected = paint_row(true);
  // The card's edge is at x 0.5, so the 1 px border fills column 0.
  EXPECT_EQ(selected.pixelColor(0, 40), accent);
  // Row 40 runs between the title, which ends at 37.5, and the status text, which starts at 41.5,
  // so no letter can cover the probe.
  EXPECT_EQ(selected.pixelColor(200, 40), theme_qcolor(QStringLiteral("surface_page")));
  QImage plain = paint_row(false);
  // The divider is on the item's last pixel row, below the card, which ends at 72.
  EXPECT_EQ(plain.pixelColor(200, 75), theme_qcolor(QStringLiteral("border_page_alt")));
  EXPECT_EQ(plain.pixelColor(200, 40).alpha(), 0);
  // Play: accent circle with a light triangle; editable chip with chevron.
  EXPECT_EQ(plain.pixelColor(12, 38), accent);
  EXPECT_EQ(plain.pixelColor(26, 38), theme_qcolor(QStringLiteral("text_on_accent")));
  // 243 is just inside the chip's left edge at 240.5, before the label starts.
  EXPECT_EQ(plain.pixelColor(243, 38), theme_qcolor(QStringLiteral("surface_page_alt")));
  // A disabled download surface for a job without a result.
  EXPECT_EQ(plain.pixelColor(317, 24), theme_qcolor(QStringLiteral("surface_muted")));

  // The chip: hovered, then pressed (which beats hovered).
  const auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    // A move names no button as its cause, while a press or release names the left one. The
    // buttons held are passed separately, as Qt expects.
    QMouseEvent event(type, at, list.viewport()->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &event);
  };
  mouse(QEvent::MouseMove, QPointF(270, 38), Qt::NoButton);
  ASSERT_EQ(list.hovered_option_kind(QStringLiteral("a")), QStringLiteral("format"));
  // The hover fill is translucent: its alpha tells it from the others.
  EXPECT_EQ(paint_row().pixelColor(243, 38).alpha(), theme_qcolor(QStringLiteral("button_light_hover")).alpha());
  mouse(QEvent::MouseButtonPress, QPointF(270, 38), Qt::LeftButton);
  // The pointer has not left the chip, so hover and press hold at once here, and the pressed fill
  // must win.
  EXPECT_EQ(paint_row().pixelColor(243, 38), theme_qcolor(QStringLiteral("surface_muted_pressed")));
  // The release lands below the single 76 px row, so the press ends without counting as a click on
  // the chip.
  mouse(QEvent::MouseButtonRelease, QPointF(0, 190), Qt::NoButton);

  // Queued: pause bars; pressed turns the circle accent_pressed.
  set_job({{"id", "a"}, {"status", "queued"}});
  QImage queued = paint_row();
  // The button's centre is at 25.5: 22 hits the left bar, and 25 the gap between the bars, where
  // the circle shows through.
  EXPECT_EQ(queued.pixelColor(22, 38), theme_qcolor(QStringLiteral("text_on_accent")));
  EXPECT_EQ(queued.pixelColor(25, 38), accent);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(25, 38), QPointF(25, 38), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &press);
  ASSERT_EQ(list.pressed_action_kind(QStringLiteral("a")), QStringLiteral("pause"));
  EXPECT_EQ(paint_row().pixelColor(12, 38), pressed_accent);

  // Running: track ring, arc by progress, bars inside; non-editable chip.
  const auto ring_at = [&](int progress) {
    // The press on job "a" was never released. A new id keeps that state out of the ring pictures,
    // since the list answers for each id separately.
    set_job({{"id", "r"}, {"status", "transcribing"}, {"progress", progress}});
    return paint_row();
  };
  // Centre of the action button: 8.5 + 17 = 25.5 across and 21 + 17 = 38 down.
  const QPointF c(25.5, 38);
  const double radius = 13.5;
  // The outermost points of the ring on either side. An arc that starts at the top and runs
  // clockwise has passed the right one at 50 percent but not yet the left one.
  const QPoint right_side = (c + QPointF(radius, 0)).toPoint();
  const QPoint left_side = (c - QPointF(radius, 0)).toPoint();
  const QImage zero = ring_at(0), half = ring_at(50), full = ring_at(100);
  // The bare track is translucent, so a low alpha means that the arc has not reached this point.
  EXPECT_LT(zero.pixelColor(right_side).alpha(), 120);
  // rgb() leaves out the alpha, so smoothing at the ring's edge does not upset the comparison of
  // colours.
  EXPECT_EQ(half.pixelColor(right_side).rgb(), accent.rgb());
  EXPECT_LT(half.pixelColor(left_side).alpha(), 120);
  EXPECT_EQ(full.pixelColor(left_side).rgb(), accent.rgb());
  // Inside the ring there is no filled circle, so the pause bars take the accent colour themselves
  // and not the light one used when queued.
  EXPECT_EQ(zero.pixelColor(23, 38), accent);
  EXPECT_EQ(zero.pixelColor(243, 38), theme_qcolor(QStringLiteral("surface_muted")));
}

}  // namespace
}  // namespace pv
