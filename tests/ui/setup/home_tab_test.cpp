/*
 * Checks the texts and numbers of the home tab and the behaviour of its year heatmap. The
 * formatting functions are called directly, while the page tests build a whole page over a real
 * history database in the test's folder, over no history, or over one whose reads fail. Recorded
 * usage goes into the service first, because the page's labels are read straight after it is
 * built. The heatmap tests work in widget pixels: they map points to days, compare label positions
 * and colours, and send mouse presses to see which day is selected and reported.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTimeZone>
#include <QTimer>

#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "setup_test_support.h"
#include "support/painted_text_recorder.h"
#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/usage_activity_heatmap.h"

namespace pv::testing {
namespace {

// The page is given the address of settings, so a test changes the record before it calls make,
// and the page, a local of the test, is gone before this member is destroyed.
class HomeTabTest : public WidgetTest {
 protected:
  // The history goes in as a bare pointer and null means there is none. Tests declare the service
  // before the page, so the page is destroyed first. Without a translate function the texts come
  // from the fixture's own lookup, so expected values can be built with text().
  std::unique_ptr<SetupSettingsPageWidget> make(HistoryService* history,
                                                std::function<QString(const QString&)> translate = {}) {
    SetupSettingsPageArgs args;
    args.auth_manager = &settings;
    args.history_service = history;
    args.translate = translate ? translate : [this](const QString& key) { return text(key); };
    auto page = std::make_unique<SetupSettingsPageWidget>(std::move(args));
    return page;
  }
  std::unique_ptr<HistoryService> history() {
    return std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(path("data/history.db")));
  }
  // Each word ends in a space, so the text splits into exactly count words; a count of zero gives
  // an empty text.
  static QString words(int count) {
    QString out;
    for (int i = 0; i < count; ++i) out += "word ";
    return out;
  }
  MemorySettings settings;
};

TEST_F(HomeTabTest, TimeSavedTexts) {
  const auto t = [](const QString& key) { return key; };
  // Halves round to the even neighbour, first in seconds and then in minutes. 0.5 s becomes 0 and
  // reads as zero, and 59.5 s becomes 60, one minute. 150 s is 2.5 minutes and gives 2, while 210
  // s is 3.5 and gives 4. 3630 s is 60.5 minutes, so 60 and a bare hour; 3690 s is 61.5, so 62, or
  // 1 hour 2 minutes.
  const std::pair<double, QString> cases[] = {
      {0, "time_saved_zero"},           {-5, "time_saved_zero"},           {0.5, "time_saved_zero"},
      {1.5, "time_saved_under_minute"}, {59.4, "time_saved_under_minute"}, {59.5, "time_saved_minutes 1"},
      {90, "time_saved_minutes 2"},     {150, "time_saved_minutes 2"},     {210, "time_saved_minutes 4"},
      {3599, "time_saved_hours 1"},     {3630, "time_saved_hours 1"},      {3690, "time_saved_hours_minutes 1 2"},
  };
  // Only the three keys that carry numbers return a pattern with placeholders. Other keys come
  // back unchanged, so the expected text shows both the chosen key and the values filled in.
  const auto with_numbers = [](const QString& key) {
    if (key == "time_saved_minutes") return QString("time_saved_minutes {minutes}");
    if (key == "time_saved_hours") return QString("time_saved_hours {hours}");
    if (key == "time_saved_hours_minutes") return QString("time_saved_hours_minutes {hours} {minutes}");
    return key;
  };
  (void)t;
  for (const auto& [seconds, expected] : cases)
    EXPECT_EQ(home_tab::format_time_saved(seconds, with_numbers), expected) << seconds;
}

TEST_F(HomeTabTest, WholeNumbersAndCredits) {
  struct Case {
    Json value;
    QString lang;
    QString expected;
  };
  // Usage counts also round halves to even: 2.5 gives 2 and 3.5 gives 4. Negative numbers, null,
  // arrays and text that is no number give 0, but numeric text is read, so "1234.5" becomes 1,234.
  // German groups with a point, and "pt" groups as English does.
  const Case cases[] = {{2.5, "en", "2"},          {3.5, "en", "4"},      {-7, "en", "0"},
                        {"abc", "en", "0"},        {nullptr, "en", "0"},  {1234, "de", "1.234"},
                        {1234, "en", "1,234"},     {1234, "pt", "1,234"}, {"1234.5", "en", "1,234"},
                        {Json::array(), "en", "0"}};
  for (const Case& c : cases) EXPECT_EQ(home_tab::format_usage_integer(c.value, c.lang), c.expected) << c.value.dump();
  // Credits round a half up, unlike the usage counts above: 2.5 is 3 here and 2 there. Negative
  // credit shows as 0.
  EXPECT_EQ(home_tab::format_cloud_credit(2.5, "en"), "3");
  EXPECT_EQ(home_tab::format_cloud_credit(1.49, "en"), "1");
  EXPECT_EQ(home_tab::format_cloud_credit(-4, "en"), "0");
  EXPECT_EQ(home_tab::format_cloud_credit(12345, "de"), "12.345");
}

TEST_F(HomeTabTest, MidnightDelay) {
  const QDate day(2026, 3, 10);
  // The delay runs to one second past midnight: 500 ms are left of the day, plus 1000 ms. From
  // 00:00:01 it is 86,399,000 + 1000, a full day.
  EXPECT_EQ(home_tab::midnight_refresh_delay_ms(QDateTime(day, QTime(23, 59, 59, 500))), 1500);
  EXPECT_EQ(home_tab::midnight_refresh_delay_ms(QDateTime(day, QTime(0, 0, 1))), 86400000);
}

// Where the clocks jump at midnight the day starts at 01:00: the refresh waits
// for that, not a second at a time all day.
TEST_F(HomeTabTest, MidnightDelayWhereTheDayStartsAtOne) {
  struct Case {
    const char* zone;
    QDate day;  // the day before the jump
  };
  const Case cases[] = {{"Asia/Beirut", QDate(2026, 3, 28)}, {"America/Santiago", QDate(2026, 9, 5)}};
  for (const Case& c : cases) {
    const QTimeZone zone(c.zone);
    // The zone data belongs to the platform, so a zone it does not know is passed over instead of
    // failing.
    if (!zone.isValid()) continue;
    // At 23:00 the next day is one real hour away, although its first clock time is 01:00.
    // Subtracting clock times would give two hours; the expected delay is 3,600,000 + 1000 ms.
    const QDateTime evening(c.day, QTime(23, 0), zone);
    const QDateTime next_start = c.day.addDays(1).startOfDay(zone);
    SCOPED_TRACE(c.zone);
    ASSERT_EQ(next_start.time(), QTime(1, 0));  // the jump this case is about
    EXPECT_EQ(home_tab::midnight_refresh_delay_ms(evening), 3600 * 1000 + 1000);
  }
}

TEST_F(HomeTabTest, FiguresFromTheHistoryAndUnavailableWithoutOrOnFailure) {
  // The two records keep dictated and file usage apart. 100 words in 45 s are 133.3 words a
  // minute, shown as 133. Were the file's 3 words and 2 s mixed in, the speed would be 131 and the
  // word count 103.
  auto service = history();
  service->record_usage_saving(
      Json{{"ok", true}, {"text", words(100).toStdString()}, {"source_type", "ptt"}, {"duration_seconds", 45}});
  service->record_usage_saving(
      Json{{"ok", true}, {"text", words(3).toStdString()}, {"source_type", "file"}, {"duration_seconds", 2}});
  auto page = make(service.get());
  EXPECT_EQ(page->usage_speed_value_label->text(), text("usage_wpm_value").replace("{value}", "133"));
  EXPECT_EQ(page->usage_words_value_label->text(), "100");
  EXPECT_EQ(page->usage_files_value_label->text(), "1");
  EXPECT_NE(page->time_saved_value_label->text(), text("time_saved_zero"));
  EXPECT_TRUE(page->_activity_refresh_timer->isActive());
  EXPECT_EQ(page->usage_activity_year_combo->count(), 1);

  auto none = make(nullptr);
  EXPECT_EQ(none->usage_words_value_label->text(), text("time_saved_unavailable"));
  EXPECT_EQ(none->usage_speed_value_label->text(), text("time_saved_unavailable"));

  // The repository is made while its folder can still exist; the folder is then replaced by a file
  // of the same name.
  HistoryService broken(std::make_unique<HistoryRepository>(path("broken/history.db")));
  // Its folder is a file now: the history cannot be made again there, so every read fails.
  QDir(path("broken")).removeRecursively();
  write_file("broken", "not a folder");
  // Must stand before the page is built, since the failed read is traced during construction.
  // Several labels show the failure, yet it is reported once.
  TraceCapture trace;
  auto failing = make(&broken);
  EXPECT_EQ(failing->time_saved_value_label->text(), text("time_saved_unavailable"));
  EXPECT_EQ(failing->usage_files_value_label->text(), text("time_saved_unavailable"));
  EXPECT_EQ(trace.named("time_saved.summary_failed").size(), 1u);
  EXPECT_EQ(failing->usage_activity_year_combo->count(), 1);  // the current year only
}

TEST_F(HomeTabTest, DayTextIsEscapedAndNamesTheDay) {
  settings.record.ui_lang = "de";
  auto page = make(nullptr, [](const QString& key) {
    if (key == "usage_activity_day_info") return QString("{date} | {time_saved}");
    if (key == "time_saved_zero") return QString("<0 & \"min\" 'x'>");
    return key;
  });
  // The markup around the date stays, while the special characters of the translated text are
  // escaped. The single quote counts too, which QString::toHtmlEscaped would leave as it is.
  EXPECT_EQ(page->_activity_day_text(QDate(2026, 3, 5), 0),
            "<b>5 März 2026</b> | &lt;0 &amp; &quot;min&quot; &#x27;x&#x27;&gt;");
}

TEST_F(HomeTabTest, YearListAndSelectedDayFollowTheClock) {
  auto page = make(nullptr);
  // A fixed clock makes the year, the selected day and the timer predictable. It is set after
  // construction, so the first refresh may or may not have to change the year; hence at most one
  // signal, and none from a refresh on the same day.
  page->set_clock([] { return QDateTime(QDate(2026, 6, 15), QTime(12, 0)); });
  QSignalSpy changed(page->usage_activity_year_combo, &QComboBox::currentIndexChanged);
  page->_refresh_activity_window();
  page->_refresh_activity_window();
  EXPECT_EQ(page->usage_activity_year_combo->count(), 1);
  EXPECT_EQ(page->usage_activity_year_combo->currentData().toInt(), 2026);
  EXPECT_EQ(page->usage_activity_heatmap->selected_day(), QDate(2026, 6, 15));
  EXPECT_LE(changed.count(), 1);
  const int before = changed.count();
  page->_refresh_activity_window();
  EXPECT_EQ(changed.count(), before);
  // From noon to midnight is 43,200,000 ms, plus the extra second. The timer is already counting
  // down when it is read, so a second of slack is allowed.
  EXPECT_NEAR(page->_activity_refresh_timer->remainingTime(), 12 * 3600 * 1000 + 1000, 1000);
}

class HeatmapTest : public WidgetTest {};

TEST_F(HeatmapTest, GeometryAndHitTests) {
  UsageActivityHeatmap map({});
  for (int year : {2025, 2024}) {
    map.set_year(year);
    EXPECT_EQ(map.size(), QSize(593, 97));
    EXPECT_EQ(map.day_count(), year == 2024 ? 366 : 365);
  }
  map.set_year(2025);
  struct Case {
    QPoint point;
    std::optional<QDate> day;
  };
  // Columns stand 11.2 pixels apart and hold seven days each, counted from 1 January whatever its
  // weekday, below a label band of 19 pixels. Pixel 11 is still in the gap and 12 is in the second
  // column, 8 January. 365 days are 52 columns and one cell, so nothing lies under 31 December.
  const Case common[] = {
      {{0, 19}, QDate(2025, 1, 1)},     {{9, 28}, QDate(2025, 1, 1)},  {{10, 19}, std::nullopt},
      {{11, 19}, std::nullopt},         {{12, 19}, QDate(2025, 1, 8)}, {{56, 19}, std::nullopt},
      {{57, 19}, QDate(2025, 2, 5)},    {{0, 18}, std::nullopt},       {{0, 96}, QDate(2025, 1, 7)},
      {{592, 19}, QDate(2025, 12, 31)}, {{592, 31}, std::nullopt},     {{-1, 19}, std::nullopt},
  };
  for (const Case& c : common) EXPECT_EQ(map._day_at(c.point), c.day) << c.point.x() << "," << c.point.y();
  map.set_year(2024);
  // A leap year has two days in the last column, so 31 December moves to the second row.
  EXPECT_EQ(map._day_at({592, 19}), QDate(2024, 12, 30));
  EXPECT_EQ(map._day_at({592, 31}), QDate(2024, 12, 31));
}

TEST_F(HeatmapTest, MonthLabelsLevelsAndColours) {
  UsageActivityHeatmap map({});
  QFont font;
  font.setPixelSize(1);  // labels narrow enough that none is left out
  const QFontMetricsF tiny(font);
  map.set_year(2025);
  // A label stands at the column holding the first of its month. 1 April 2025 has 90 days before
  // it, 90 / 7 gives column 12, and 12 × 11.2 is 134.4. In 2024 there are 91, so column 13 and
  // 145.6.
  const double common[] = {0, 44.8, 89.6, 134.4, 190.4, 235.2, 280.0, 336.0, 380.8, 436.8, 481.6, 526.4};
  const auto positions = map.month_label_positions(tiny);
  ASSERT_EQ(positions.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(positions[i].second, common[i], 1e-9) << i;
  map.set_year(2024);
  const auto leap = map.month_label_positions(tiny);
  EXPECT_NEAR(leap[3].second, 145.6, 1e-9);
  EXPECT_NEAR(leap[6].second, 291.2, 1e-9);
  {
    // Drawn at its own font, every label reports and the last ends inside.
    testing::PaintedTextRecorder recorder;
    render(&map);
    EXPECT_EQ(recorder.texts().size(), static_cast<int>(map.month_label_positions(QFontMetricsF(map.font())).size()));
    EXPECT_TRUE(recorder.texts().contains(QStringLiteral("Dec")));
    EXPECT_EQ(recorder.cut(), QStringList());
  }

  // The steps are 1, 2 to 3, 4 to 6, and 7 or more. Negative counts and null fall to level 0.
  const std::pair<Json, int> levels[] = {{0, 0}, {1, 1},  {2, 2},  {3, 2},       {4, 3}, {6, 3},
                                         {7, 4}, {99, 4}, {-2, 0}, {nullptr, 0}, {"", 0}};
  for (const auto& [count, level] : levels) EXPECT_EQ(UsageActivityHeatmap::level_for(count), level) << count.dump();
  const auto colors = UsageActivityHeatmap::level_colors();
  const QColor muted = theme::theme_qcolor("surface_muted");
  const QColor accent = theme::theme_qcolor("accent");
  EXPECT_EQ(colors[0], muted);
  EXPECT_EQ(colors[4].alpha(), 255);
  // The strongest level stops three quarters of the way from the muted colour to the accent. With
  // reds of 40 and 240 it would be 190.
  EXPECT_EQ(colors[4].red(), static_cast<int>(std::nearbyint(muted.red() + (accent.red() - muted.red()) * 0.75)));
}

TEST_F(HeatmapTest, ClicksSelectDaysAndOtherPressesChangeNothing) {
  std::vector<std::pair<QDate, double>> clicks;
  UsageActivityHeatmap map([&](const QDate& day, double saved) { clicks.emplace_back(day, saved); });
  // Only 8 January has an entry; the day is the selection to start with.
  map.set_activity(2025, Json{{"2025-01-08", {{"event_count", 2}, {"saved_seconds", 12.5}}}}, QDate(2025, 5, 1));
  EXPECT_EQ(map.selected_day(), QDate(2025, 5, 1));
  map.show();
  press(&map, QPoint(12, 19));
  press(&map, QPoint(0, 19));
  press(&map, QPoint(11, 19));  // gap
  press(&map, QPoint(12, 19), Qt::RightButton);
  press(&map, QPoint(0, 5));  // label band
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0], std::make_pair(QDate(2025, 1, 8), 12.5));
  // A day without an entry can still be clicked and reports 0 seconds saved.
  EXPECT_EQ(clicks[1], std::make_pair(QDate(2025, 1, 1), 0.0));
  EXPECT_EQ(map.selected_day(), QDate(2025, 1, 1));
  // The wanted day lies after the shown year, so the selection is held to that year's last day.
  map.set_activity(2024, Json(), QDate(2025, 5, 1));
  EXPECT_EQ(map.selected_day(), QDate(2024, 12, 31));
}

}  // namespace
}  // namespace pv::testing
