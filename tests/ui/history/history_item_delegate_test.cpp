/*
 * Paints one history card at a time off screen and checks the delegate by its rectangles, pixels
 * and reported texts. Whole-card tests put a record into a HistoryListModel, set the view state on
 * a CardHost and let paint_card draw row 0 from both. The other tests call the delegate's
 * geometry, waveform, button and text functions directly with hand-made rectangles. The delegate
 * reads the host through a pointer, so a field changed between two paints shows in the next one,
 * and each host is declared before its delegate to outlive it.
 */
#include "ui/history/history_item_delegate.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <cmath>

#include "support/painted_text_recorder.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"

namespace pv {
namespace {

using namespace history_list;

// The view state a card reads, set by hand.
class CardHost : public QObject, public HistoryCardHost {
 public:
  QString hovered_item_id() const override { return hovered_id; }
  QString hovered_control_kind() const override { return hovered_kind; }
  QString pressed_item_id() const override { return {}; }
  QString pressed_control_kind() const override { return {}; }
  QString playback_rate_text(double rate) const override { return QString::number(rate) + "x"; }
  QString export_format_text(const QString& format) const override {
    // The label differs from the stored key, so finding it among the painted texts proves that the
    // delegate asked the host for it.
    return format == QLatin1String("txt_timed") ? QStringLiteral("TXT·T") : format;
  }
  QString current_search_query() const override { return query; }
  double waveform_animation_phase() const override { return 0.0; }
  QString playback_clock_id() const override { return clock_id; }
  double playback_duration_ms() const override { return duration_ms; }
  double playback_position_ms() const override { return position_ms; }
  // Null means that no region is set. The pointer leads into the optional, so it is valid only
  // until region is reset.
  const QRegion* paint_region() const override { return region ? &*region : nullptr; }
  QString transcript_item_id() const override { return {}; }
  HistoryTranscriptLine* transcript() const override { return nullptr; }
  double copy_feedback_opacity(const QString&) const override { return 0.0; }
  bool shows_timed_transcript(const QString&) const override { return false; }
  QString not_typed_text() const override { return QStringLiteral("Not typed"); }

  QString hovered_id, hovered_kind, query, clock_id;
  // With a duration of zero there is no clock fraction, and the card shows the progress stored in
  // the model.
  double duration_ms = 0.0, position_ms = 0.0;
  std::optional<QRegion> region;
};

class HistoryItemDelegateTest : public testing::WidgetTest {
 protected:
  // The model must hold at least one record. pixelColor on the result counts device pixels, so
  // card coordinates can be used there unscaled only at ratio 1.
  QImage paint_card(HistoryItemDelegate& delegate, HistoryListModel& model, double ratio = 1.0, bool selected = false) {
    QImage image(QSize(800, 110) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage has undefined pixels; after this fill, a white pixel can stand for one that was
    // not painted.
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 800, 110);
    option.font = QFont(testing::PINNED_FONT_FAMILY);
    if (selected) option.state |= QStyle::State_Selected;
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    return image;
  }
};

// Info ends at 58.5 + 404 = 462.5, ten units before duration. Title and date divide its height
// into 9.5 to 25.5 and 26.5 to 42.5, so the two lines do not overlap.
TEST_F(HistoryItemDelegateTest, GeometryOfAnEightHundredPixelCard) {
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(QRect(0, 0, 800, 110));
  struct Case {
    const char* name;
    QRectF actual;
    QRectF expected;
  } cases[] = {{"row", g.row, {0.5, 0.5, 789, 109}},
               {"play", g.play, {14.5, 8.5, 34, 34}},
               {"info", g.info, {58.5, 8.5, 404, 34}},
               {"duration", g.duration, {472.5, 8.5, 48, 34}},
               {"speed", g.speed, {530.5, 8.5, 58, 34}},
               {"format", g.format, {596.5, 8.5, 68, 34}},
               {"copy", g.copy, {670.5, 8.5, 34, 34}},
               {"download", g.download, {710.5, 8.5, 34, 34}},
               {"download_icon", g.download_icon, {710.5, 8.5, 34, 34}},
               {"delete", g.delete_, {750.5, 8.5, 34, 34}},
               {"delete_icon", g.delete_icon, {750.5, 8.5, 34, 34}},
               {"waveform", g.waveform, {14.5, 51.5, 761, 22}},
               {"transcript", g.transcript, {14.5, 77.5, 761, 20}},
               {"title", g.info.adjusted(0, 1, 0, -17), {58.5, 9.5, 404, 16}},
               {"date", g.info.adjusted(0, 18, 0, 0), {58.5, 26.5, 404, 16}},
               {"selected card", g.row.adjusted(0, 2, 0, -2), {0.5, 2.5, 789, 105}}};
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // At 397 the card is 403 units narrower than above, which leaves exactly 1 of the 404 units of
  // info. Narrower cards would make info negative, and at 5 the waveform too, so both are held at
  // 1 or more.
  for (int width : {397, 200, 5}) {
    const HistoryCardGeometry narrow = HistoryItemDelegate::geometry(QRect(0, 0, width, 110));
    EXPECT_EQ(narrow.info.width(), 1.0) << width;
    EXPECT_GE(narrow.waveform.width(), 1.0) << width;
  }
  HistoryItemDelegate delegate;
  EXPECT_EQ(delegate.sizeHint({}, {}), QSize(0, 110));
}

// The first and last bar stand slightly inside the rectangle: at width 100, 22 gaps of 4.4697 span
// about 98.33. At width 1 the same inset would leave a negative span, and 1.0 is used instead.
// Even the narrowest strips get two bars, so a spacing exists.
TEST_F(HistoryItemDelegateTest, WaveformBarsFollowTheWidthAndTheProgress) {
  struct Case {
    double width;
    int bars;
    double spacing;
  } widths[] = {{300, 69, 4.3873}, {100, 23, 4.4697}, {4, 2, 2.3338}, {1, 2, 1.0}};
  for (const Case& c : widths) {
    const auto bars = HistoryItemDelegate::_waveform_bars(QRectF(0, 0, c.width, 22), Json::array({0.5}), 0.0, true);
    ASSERT_EQ(bars.rest.size(), c.bars) << c.width;
    EXPECT_NEAR(bars.rest[1].x1() - bars.rest[0].x1(), c.spacing, 1e-4) << c.width;
    EXPECT_NEAR(bars.rest[0].y2() - bars.rest[0].y1(), 9.0, 1e-9);  // level 0.5: half 4.5
  }
  const auto flat = HistoryItemDelegate::_waveform_bars(QRectF(0, 0, 100, 22), Json::array(), 0.0, true);
  EXPECT_NEAR(flat.rest[0].y1(), 11.0 - 2.4, 1e-9);
  // Bar length fits 4 + 10 * level: 4 at level 0, 9 at 0.5 and 14 at 1. Two levels are spread over
  // all 23 bars, with the outer bars meeting them exactly.
  const auto ramp = HistoryItemDelegate::_waveform_bars(QRectF(0, 0, 100, 22), Json::array({0.0, 1.0}), 0.0, true);
  EXPECT_NEAR(ramp.rest.front().length(), 4.0, 1e-9);
  EXPECT_NEAR(ramp.rest.back().length(), 14.0, 1e-9);
  // A level above 1 counts as 1, and a numeric string is read as its number. The word and the
  // negative level must merely do no harm; their lengths are not checked.
  const auto odd =
      HistoryItemDelegate::_waveform_bars(QRectF(0, 0, 100, 22), Json::array({1.5, "word", -0.2, "0.5"}), 0.0, true);
  EXPECT_NEAR(odd.rest.front().length(), 14.0, 1e-9);
  EXPECT_NEAR(odd.rest.back().length(), 9.0, 1e-9);
  // Half progress falls on the middle one of 69 bars, index 34, which counts as played and makes
  // 35. A disabled waveform has no played bars even at full progress.
  struct Progress {
    double progress;
    bool enabled;
    int played;
  } progress[] = {{0.0, true, 0}, {1.0, true, 69}, {0.5, true, 35}, {1.0, false, 0}};
  for (const Progress& p : progress)
    EXPECT_EQ(HistoryItemDelegate::_waveform_bars(QRectF(0, 0, 300, 22), Json(), p.progress, p.enabled).played.size(),
              p.played)
        << p.progress;
  // One unit inside either edge, at 11 and 109, the fraction is already 0 or 1, so both ends can
  // be reached within the strip. Positions beyond the edge are clamped, as 300 shows.
  const QRectF rect(10, 0, 100, 22);
  for (const auto& [x, fraction] : {std::pair{10.0, 0.0}, {11.0, 0.0}, {60.0, 0.5}, {109.0, 1.0}, {300.0, 1.0}})
    EXPECT_DOUBLE_EQ(HistoryItemDelegate::waveform_fraction(rect, x), fraction) << x;
}

TEST_F(HistoryItemDelegateTest, PlayButtonColoursAndBusyRingTurn) {
  const QRectF button(0, 0, 34, 34);
  const auto painted = [&](const std::function<void(QPainter&)>& paint) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    paint(painter);
    painter.end();
    return image;
  };
  // The rows fix the precedence: pressed wins over hovered, and disabled wins over pressed.
  // Playing changes the glyph but not the disc colour.
  struct Play {
    bool playing, enabled, hovered, pressed;
    const char* disc;
  } plays[] = {{false, true, false, false, "accent"},
               {false, true, true, false, "accent_hover"},
               {false, true, true, true, "accent_pressed"},
               {false, false, false, true, "accent_disabled"},
               {true, true, false, false, "accent"}};
  for (const Play& p : plays) {
    SCOPED_TRACE(p.disc);
    const QImage image = painted([&](QPainter& painter) {
      HistoryItemDelegate::_paint_play(painter, button, p.playing, p.enabled, p.hovered, p.pressed);
    });
    EXPECT_EQ(image.pixelColor(17, 5), theme::theme_qcolor(p.disc));
    // The centre lies inside the triangle and between the two pause bars.
    EXPECT_EQ(image.pixelColor(17, 17),
              p.playing ? theme::theme_qcolor(p.disc) : theme::theme_qcolor("text_on_accent"));
  }

  // The arc starts at the top at phase 0 and runs clockwise for 105 degrees.
  struct Ring {
    // The phase is an angle in radians that shifts the start. At half pi the arc covers 90 to 195
    // degrees clockwise from the top, which takes in right and bottom but not left at 270.
    double phase;
    bool top, right, bottom, left;
  } rings[] = {{0.0, true, true, false, false}, {M_PI / 2, false, true, true, false}, {M_PI, false, false, true, true}};
  const QColor accent = theme::theme_qcolor("accent");
  for (const Ring& r : rings) {
    SCOPED_TRACE(r.phase);
    const QImage image =
        painted([&](QPainter& painter) { HistoryItemDelegate::_paint_busy_ring(painter, button, r.phase); });
    // The samples lie 10 from the centre, on the ring. Comparing with a bool also catches an arc
    // that is too long.
    EXPECT_EQ(image.pixelColor(17, 7) == accent, r.top);
    EXPECT_EQ(image.pixelColor(27, 17) == accent, r.right);
    EXPECT_EQ(image.pixelColor(17, 27) == accent, r.bottom);
    EXPECT_EQ(image.pixelColor(7, 17) == accent, r.left);
  }
}

// An unchanged cacheKey shows that a layer was reused, a different one that it was drawn again.
// The calls build on each other, as each is compared with what the previous ones left in the
// cache.
TEST_F(HistoryItemDelegateTest, CachedLayersAreKeyedByWhatChangesTheirPixels) {
  HistoryItemDelegate delegate;
  QImage image(QSize(400, 60) * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  image.fill(Qt::white);
  QPainter painter(&image);
  const QRectF rect(14.5, 21.5, 300, 22);
  delegate._paint_cached_waveform(painter, rect, Json::array({0.9}), "a", 0.0, true);
  ASSERT_EQ(delegate.waveform_cache().size(), 2u);
  // The rectangle from 14.5 to 314.5 is aligned outwards to 14 and 315, so the layer is 301 units
  // or 602 device pixels wide.
  EXPECT_EQ(delegate.waveform_cache()[0].width(), 2 * rect.toAlignedRect().width());
  EXPECT_DOUBLE_EQ(delegate.waveform_cache_key()->ratio, 2.0);
  const qint64 first = delegate.waveform_cache()[0].cacheKey();
  // Only the progress differs from the first call, and the layer is kept, so a moving playback
  // position needs no redraw.
  delegate._paint_cached_waveform(painter, rect, Json::array({0.9}), "a", 0.5, true);
  EXPECT_EQ(delegate.waveform_cache()[0].cacheKey(), first);
  delegate._paint_cached_waveform(painter, rect, Json::array({0.9}), "a", 0.5, false);
  EXPECT_NE(delegate.waveform_cache()[0].cacheKey(), first);
  painter.end();
  // Half progress colours exactly the left half, through a bar when one lies there.
  image.fill(Qt::white);
  painter.begin(&image);
  delegate._paint_cached_waveform(painter, rect, Json::array({0.9}), "a", 0.5, true);
  painter.end();
  const QColor accent = theme::theme_qcolor("accent");
  int right_most_accent = 0;
  for (int x = 0; x < 400; ++x)
    if (image.pixelColor(x * 2, 32 * 2) == accent) right_most_accent = x;
  // The split lies at 14.5 + 150 = 164.5. It may fall between two bars or on a blended pixel,
  // hence the tolerance.
  EXPECT_NEAR(right_most_accent, rect.left() + 150, 2);
}

TEST_F(HistoryItemDelegateTest, StripOnlyRepaintAndClockProgress) {
  HistoryListModel model;
  model.set_records(Json::array({{{"id", "a"},
                                  {"title", "Meeting notes"},
                                  {"has_audio", true},
                                  {"waveform", Json::array({0.9})},
                                  {"duration_seconds", 8}}}));
  CardHost host;
  HistoryItemDelegate delegate(&host);
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(QRect(0, 0, 800, 110));
  const QColor accent = theme::theme_qcolor("accent");
  const QPoint play_centre = QPointF(g.play.left() + 5.0, g.play.center().y()).toPoint();  // beside the glyph

  // A region inside the strip repaints the strip alone.
  host.region = QRegion(g.waveform.toAlignedRect());
  QImage strip = paint_card(delegate, model);
  EXPECT_EQ(strip.pixelColor(play_centre), QColor(Qt::white));
  // This region touches the strip, which begins at 51.5, but also reaches outside it, so the play
  // button must be painted too.
  host.region = QRegion(QRect(0, 0, 800, 60));
  QImage full = paint_card(delegate, model);
  EXPECT_EQ(full.pixelColor(play_centre), accent);

  // The clock row takes its progress from the predicted position.
  host.region.reset();
  // Position 200 of 800 gives 0.25, which lies between the two samples below. The model has been
  // given no progress yet, so the accent must come from the clock.
  host.clock_id = "a";
  host.duration_ms = 800;
  host.position_ms = 200;
  QImage clocked = paint_card(delegate, model);
  const int y = static_cast<int>(g.waveform.center().y());
  // Bars stand a little over four pixels apart, so a single column could hit a gap; seven
  // neighbouring columns span more than one spacing.
  const auto accent_at = [&](const QImage& image, double fraction) {
    const int x = static_cast<int>(g.waveform.left() + g.waveform.width() * fraction);
    for (int dx = -3; dx <= 3; ++dx)
      if (image.pixelColor(x + dx, y) == accent) return true;
    return false;
  };
  EXPECT_TRUE(accent_at(clocked, 0.2));
  EXPECT_FALSE(accent_at(clocked, 0.3));
  // The clock still names this row, but without a duration it is passed over and the stored 0.6
  // decides.
  host.duration_ms = 0;
  model.set_playback_state("a", {{"progress", 0.6}});
  QImage model_progress = paint_card(delegate, model);
  EXPECT_TRUE(accent_at(model_progress, 0.5));
  EXPECT_FALSE(accent_at(model_progress, 0.7));
}

TEST_F(HistoryItemDelegateTest, SelectedCardAndTheButtonsOfAnExportingRow) {
  HistoryListModel model;
  model.set_records(Json::array({{{"id", "a"}, {"title", "Meeting notes"}, {"has_audio", true}}}));
  CardHost host;
  HistoryItemDelegate delegate(&host);
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(QRect(0, 0, 800, 110));
  const QColor white(Qt::white);

  // A selected row is a bordered card without the divider; another row only the divider.
  const QImage selected = paint_card(delegate, model, 1.0, true);
  const QImage plain = paint_card(delegate, model);
  // The card's left edge at 0.5 puts the border on column 0. A selected card ends at 107.5, so row
  // 109, where the other rows have their divider, stays white.
  EXPECT_NE(selected.pixelColor(0, 55), white);
  EXPECT_EQ(selected.pixelColor(400, 109), white);
  EXPECT_EQ(plain.pixelColor(0, 55), white);
  EXPECT_NE(plain.pixelColor(400, 109), white);

  // Under the pointer an exporting row's download button shows no hover; copy still does.
  const auto surface_of = [&](const char* kind, bool busy) {
    host.hovered_id = "a";
    host.hovered_kind = kind;
    model.set_export_busy("a", busy);
    const QRectF button = g.rect(kind);
    return paint_card(delegate, model).pixelColor(QPointF(button.left() + 4, button.center().y()).toPoint());
  };
  const QColor resting = theme::theme_qcolor("surface_page_alt");
  const QColor hovered = surface_of("download", false);
  EXPECT_NE(hovered, resting);
  EXPECT_EQ(surface_of("download", true), resting);
  EXPECT_EQ(surface_of("copy", true), hovered);
}

TEST_F(HistoryItemDelegateTest, CardReportsEveryTextAndWhereElidedOnesReadWhole) {
  const QString title =
      QStringLiteral("Budget review with the finance team about the third quarter and the hiring plan");
  HistoryListModel model;
  model.set_records(Json::array({{{"id", "a"},
                                  {"title", title.toStdString()},
                                  {"excerpt", "We agreed to move the budget review to Thursday"},
                                  {"created_at", "2025-03-01T09:12:00"},
                                  {"duration_seconds", 36000}}}));
  model.set_export_format("a", "txt_timed");
  CardHost host;
  HistoryItemDelegate delegate(&host);
  // The second pass has matches to highlight, and the texts must still be reported whole and not
  // in pieces around the match.
  for (const QString& query : {QString(), QStringLiteral("budget")}) {
    host.query = query;
    testing::PaintedTextRecorder recorder;
    paint_card(delegate, model);
    // Title and excerpt may be shortened but must then name a place that shows them whole; date,
    // duration and format have no such place and must fit.
    struct Case {
      QString text;
      bool elided_on_purpose;
    } cases[] = {{title, true},
                 {QStringLiteral("We agreed to move the budget review to Thursday"), true},
                 {_format_history_date("2025-03-01T09:12:00"), false},
                 {QStringLiteral("10:00:00"), false},
                 {QStringLiteral("TXT·T"), false}};
    for (const Case& c : cases) {
      const auto found = std::find_if(recorder.reports.begin(), recorder.reports.end(),
                                      [&](const painted_text::Report& report) { return report.text == c.text; });
      // ASSERT leaves the test before a missing report is dereferenced.
      ASSERT_NE(found, recorder.reports.end()) << c.text.toStdString() << " / " << query.toStdString();
      EXPECT_EQ(found->elided_on_purpose, c.elided_on_purpose) << c.text.toStdString();
      EXPECT_EQ(found->shown_whole_in.isEmpty(), !c.elided_on_purpose) << c.text.toStdString();
    }
    // The long duration spills into the gaps beside its box and still fits.
    EXPECT_EQ(recorder.cut(), QStringList()) << query.toStdString();
  }
}

TEST_F(HistoryItemDelegateTest, OnlyAnUntypedDictationIsPaintedWithTheMark) {
  struct Case {
    const char* name;
    Json typed;
    bool marked;
  };
  // Null differs from false: only an explicit false brings up the mark. The reason is present in
  // all three records, so it must not be enough by itself.
  const Case cases[] = {{"not typed", Json(false), true}, {"typed", Json(true), false}, {"unknown", Json(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryListModel model;
    model.set_records(Json::array({{{"id", "a"},
                                    {"title", "Dictation"},
                                    {"created_at", "2025-03-01T09:12:00"},
                                    {"typed", c.typed},
                                    {"not_typed_reason", "no_field"}}}));
    CardHost host;
    HistoryItemDelegate delegate(&host);
    testing::PaintedTextRecorder recorder;
    paint_card(delegate, model);
    const auto mark = std::find_if(recorder.reports.begin(), recorder.reports.end(),
                                   [](const painted_text::Report& report) { return report.text == "Not typed"; });
    EXPECT_EQ(mark != recorder.reports.end(), c.marked);
    EXPECT_EQ(recorder.cut(), QStringList());
  }
}

TEST_F(HistoryItemDelegateTest, SearchHighlightsMatchedCharactersOnly) {
  QFont font(testing::PINNED_FONT_FAMILY);
  font.setPixelSize(12);
  // Counts the pixels of the middle row that have exactly the highlight colour. Glyph strokes hide
  // some of them, so the count is compared only with zero and not with a width.
  const auto highlighted = [&](const QString& text, const QString& query, double width = 300) {
    QImage image(320, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    HistoryItemDelegate::_paint_search_text(painter, QRectF(0, 0, width, 20), font, text, query);
    painter.end();
    const QColor soft = theme::theme_qcolor("selection_soft");
    int count = 0;
    for (int x = 0; x < 320; ++x)
      if (image.pixelColor(x, 10) == soft) ++count;
    return count;
  };
  EXPECT_EQ(highlighted("Budget review", ""), 0);
  EXPECT_EQ(highlighted("Budget review", "zzz"), 0);
  const int plain = highlighted("Budget review", "review");
  EXPECT_GT(plain, 0);
  // The plain query must find the accented word. The character in front takes two UTF-16 units, so
  // match positions have to allow for surrogate pairs.
  EXPECT_EQ(highlighted(QString::fromUtf8("\xF0\x9F\x98\x80 Budget r\xC3\xA9view"), "review") > 0, true);
  // A match cut off by elision is not highlighted.
  EXPECT_EQ(highlighted("A very long title whose end holds the word review", "review", 80), 0);
}

}  // namespace
}  // namespace pv
