/*
 * Renders chart cards to PNG files in a temporary folder and judges them by image size, by the
 * colour of single pixels and by the errors raised. Most tests go through draw(), which writes a
 * new file and loads it back, so the checks see the stored image and not the picture in memory.
 * Tests that care about the path itself call render directly: failed writes, outside decoders and
 * drawing from two threads. The last test draws a range of charts in four styles onto one sheet
 * for viewing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <thread>

#include "chart_test_support.h"
#include "core/meeting/chart_render.h"
#include "support/export_test_support.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using chart_render::render;
using chart_testing::badges;
using chart_testing::chart;
using chart_testing::pixel;

class ChartCardTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    chart_testing::pin_card_font();
  }
  // The counter gives each call its own file, card1.png, card2.png and so on, so no card
  // overwrites an earlier one. If the file cannot be read, the returned image is null.
  QImage draw(const Json& c, bool english = false, bool report = false, bool dark = false,
              const chart_render::Badges& b = badges()) {
    const QString file = path(QStringLiteral("card%1.png").arg(++_n));
    render(c, QStringLiteral("Comité de pilotage"), file, b, english, report, dark);
    return QImage(file);
  }
  // Lists plain files directly in the temporary root, temporary leftovers of a write included.
  QStringList files() const { return QDir(root()).entryList(QDir::Files); }

 private:
  int _n = 0;
};

const std::vector<std::pair<QString, double>> THREE{{"janvier", 40}, {"février", 55}, {"mars", 80}};

// Line and pie cards are 700 pixels high and the kpi card 480, while bar cards grow with their
// items up to a limit. One bar gives 332 and three give 484, so each further bar adds 76; twelve
// would need 1168 and are held at 700.
TEST_F(ChartCardTest, ImageSizeFollowsKindAndItems) {
  struct Case {
    Json chart;
    int height;
  };
  std::vector<std::pair<QString, double>> twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace_back(QStringLiteral("Item %1").arg(i), i + 1);
  const Case cases[] = {
      {chart("line", THREE), 700},     {chart("pie", THREE, "%"), 700}, {chart("kpi", {{"clients", 1200}}), 480},
      {chart("bar", {{"a", 1}}), 332}, {chart("bar", THREE), 484},      {chart("bar", twelve), 700},
  };
  for (const Case& c : cases) {
    const QImage image = draw(c.chart);
    EXPECT_EQ(image.size(), QSize(1280, c.height)) << c.chart.dump();
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "corner outside the rounded card";
    EXPECT_EQ(pixel(image, 12, 60), QColor("#FFF7ED")) << "card fill";
  }
  // card_height counts in half the image's pixels. One bar is 166 and each further one adds 38, so
  // five give 166 + 4 * 38 = 318. Six would give 356 and are the first to meet the limit of 350,
  // which is 700 pixels.
  EXPECT_EQ(chart_render::card_height("bar", 5), 318);
  EXPECT_EQ(chart_render::card_height("bar", 6), 350);
}

// A real decoder reads the cards: 1280 wide, RGBA, alpha 0 in the corner.
TEST_F(ChartCardTest, FfmpegDecodesTheCard) {
  if (QStandardPaths::findExecutable("ffprobe").isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  const QString file = path("card.png");
  render(chart("kpi", {{"avant", 1200}, {"après", 1500}}, "€"), "Réunion", file, badges());
  const auto probe = export_testing::run_program(
      "ffprobe", {"-v", "error", "-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0", file});
  ASSERT_TRUE(probe && probe->exit_code == 0);
  EXPECT_EQ(probe->output.trimmed(), "1280,480,rgba");
  const auto decode = export_testing::run_program("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(decode);
  EXPECT_EQ(decode->exit_code, 0);
  // At level "error" ffmpeg prints nothing unless something is wrong, so any output counts as a
  // decoding problem even when the exit code is 0.
  EXPECT_TRUE(decode->output.isEmpty()) << decode->output.toStdString();
  const auto raw = export_testing::run_program(
      "ffmpeg", {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgba", "-frames:v", "1", "-"});
  ASSERT_TRUE(raw && raw->exit_code == 0);
  // Raw RGBA has no header and uses four bytes a pixel, 2,457,600 in all. Byte 3 is therefore the
  // alpha of the top left pixel.
  ASSERT_EQ(raw->output.size(), 1280 * 480 * 4);
  EXPECT_EQ(quint8(raw->output.at(3)), 0);
}

// The badge is drawn in the colour of its status; block characters make its
// text solid enough to read the colour back.
TEST_F(ChartCardTest, BadgeColourFollowsStatus) {
  const QString block = QStringLiteral("█████");
  const chart_render::Badges solid{{"constaté", block}, {"décidé", block}, {"objectif", block}};
  // A null status removes the field from the chart, which is how the case of a missing status is
  // tested.
  const auto badge_colour = [&](const Json& status, bool dark) {
    Json c = chart("line", THREE);
    if (status.is_null())
      c.erase("status");
    else
      c["status"] = status;
    const QImage image = draw(c, false, false, dark, solid);
    // The badge ends at inner.right (611); sample a solid glyph near its end.
    return pixel(image, 605, 32);
  };
  // A missing status and the unknown "prévision" both fall back to "constaté". "décidé" has the
  // same green, so the colour cannot tell these apart; the badge_of checks below compare the key
  // itself.
  EXPECT_EQ(badge_colour("constaté", false), QColor("#3F7D5A"));
  EXPECT_EQ(badge_colour(nullptr, false), QColor("#3F7D5A"));
  EXPECT_EQ(badge_colour("prévision", false), QColor("#3F7D5A"));
  EXPECT_EQ(badge_colour("décidé", false), QColor("#3F7D5A"));
  EXPECT_EQ(badge_colour("objectif", false), QColor("#CF8734"));
  EXPECT_EQ(badge_colour("objectif", true), QColor("#E0A050"));
  EXPECT_EQ(chart_render::badge_of({{"status", "décidé"}}).first, QStringLiteral("décidé"));
  EXPECT_EQ(chart_render::badge_of({{"status", "prévision"}}).first, QStringLiteral("constaté"));
}

// The unit is trimmed and folded before it is looked for in the title. "clients" and "clientèle"
// both shorten to "clien", so the title already names the unit and no line is needed; "Inscrits"
// does not contain it, so the line is shown. Currencies, the percent sign and an empty unit are
// not nouns, and the kpi case gets no line even with a noun.
TEST(ChartCard, UnitLineOnlyForANounUnitTheTitleLacks) {
  using chart_render::shows_unit;
  EXPECT_TRUE(shows_unit("bar", "Participants par session", " personnes "));
  EXPECT_FALSE(shows_unit("bar", "Nouveaux CLIENTS", "Clients"));
  EXPECT_FALSE(shows_unit("line", "Nouvelle clientèle", "clients")) << "the first five folded letters decide";
  EXPECT_TRUE(shows_unit("line", "Inscrits", "clientèle"));
  EXPECT_FALSE(shows_unit("kpi", "Participants", "personnes"));
  for (const char* u : {"€", "euros", "%", "USD", ""}) EXPECT_FALSE(shows_unit("bar", "Ventes", u)) << u;
}

// The first card asks for report and dark together and must come out white; the second, dark
// alone, shows that the dark fill would otherwise apply.
TEST_F(ChartCardTest, ReportColoursWinOverDark) {
  EXPECT_EQ(pixel(draw(chart("line", THREE), false, true, true), 12, 200), QColor("#FFFFFF"));
  EXPECT_EQ(pixel(draw(chart("line", THREE), false, false, true), 12, 200), QColor("#252321"));
}

TEST_F(ChartCardTest, FailuresWriteNothingAndReleaseTheLock) {
  // Expects a ChartRenderError with the given code. A render that succeeds is reported as a
  // failure too, so no case can pass by doing nothing.
  const auto fails = [&](const Json& c, const char* code, const chart_render::Badges& b = badges()) {
    try {
      render(c, "Réunion", path("bad.png"), b);
      ADD_FAILURE() << "no error for " << c.dump();
    } catch (const ChartRenderError& e) {
      EXPECT_EQ(e.code(), code) << c.dump();
    }
  };
  fails(chart("table", THREE), "unknown_chart_kind");
  Json no_unit = chart("line", THREE);
  no_unit.erase("unit");
  fails(no_unit, "missing_chart_field");
  Json no_title = chart("pie", THREE);
  no_title.erase("title");
  fails(no_title, "missing_chart_field");
  fails(chart("bar", {}), "empty_chart");
  // Two items are present, but neither has a share above zero, so there is no slice to draw and
  // the pie counts as empty.
  fails(chart("pie", {{"a", 0}, {"b", -2}}), "empty_chart");
  Json text_value = chart("kpi", {{"a", 1}});
  // Text is refused even when it begins with a number; it is not parsed.
  text_value["items"][0]["value"] = "12 %";
  fails(text_value, "invalid_chart_value");
  // The label map knows just "objectif", which is not the status of this chart, so its badge has
  // no text to show.
  fails(chart("line", THREE), "missing_badge_label", {{"objectif", "Objectif"}});
  // Has to come before the draw() at the end, which writes a file of its own.
  EXPECT_TRUE(files().isEmpty()) << files().join(", ").toStdString();

  // The folder is not created on the caller's behalf, and the message names the full path that
  // could not be written.
  const QString missing = path("no/such/folder/chart_1.png");
  try {
    render(chart("line", THREE), "Réunion", missing, badges());
    ADD_FAILURE() << "no error for a missing folder";
  } catch (const ChartRenderError& e) {
    EXPECT_EQ(e.message(), "chart image not written: " + missing.toStdString());
  }
  EXPECT_FALSE(draw(chart("line", THREE)).isNull()) << "the lock was released";
}

// A write that stops short (full disk) leaves the earlier image whole and no
// temporary file beside it.
TEST_F(ChartCardTest, FailedWriteKeepsTheEarlierImage) {
  const QString file = path("chart_1.png");
  render(chart("line", THREE), "Réunion", file, badges());
  const QByteArray before = [&] {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  // The earlier image must itself be larger than the limit set below, or a card of this kind might
  // fit within it and the write would not stop short.
  ASSERT_GT(before.size(), 4096);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default a write beyond the limit kills the process through SIGXFSZ. With the signal
  // ignored, the write returns an error instead, which is what a full disk looks like to the
  // renderer.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers just the soft limit; an unprivileged process may raise it again up to the untouched
  // hard limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    render(chart("bar", THREE), "Réunion", file, badges(), false, false, true);
  } catch (const ChartRenderError& e) {
    message = e.message();
  }
  // The limit applies to the whole process, so it is lifted before any check that might write a
  // report. If render did not throw, message is still empty and the comparison below fails.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(message, "chart image not written: " + file.toStdString());
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  // The earlier image must be the one file left, so the renderer has to remove whatever it had
  // begun to write.
  EXPECT_EQ(files(), QStringList{"chart_1.png"});
}

// The meeting worker and the UI thread draw at once: each card keeps its own
// colour set and palette.
TEST_F(ChartCardTest, ConcurrentCardsKeepTheirColours) {
  const Json bar = chart("bar", {{"Nord", 10}});
  // Each thread has its own vector and its own file names, so the renderer is what the two runs
  // share. Eight cards each give the runs a chance to overlap.
  const auto run = [&](bool dark, std::vector<QImage>& out) {
    for (int i = 0; i < 8; ++i) {
      const QString file = path(QStringLiteral("%1-%2.png").arg(dark ? "dark" : "light").arg(i));
      render(bar, "Réunion", file, badges(), false, false, dark);
      out.emplace_back(file);
    }
  };
  std::vector<QImage> light, dark;
  std::thread a([&] { run(false, light); });
  std::thread b([&] { run(true, dark); });
  // Both threads must be finished before their vectors are read.
  a.join();
  b.join();
  // One bar of 10 fills the span; its middle lies well inside it.
  for (const QImage& image : light) {
    EXPECT_EQ(pixel(image, 12, 100), QColor("#FFF7ED"));
    EXPECT_EQ(pixel(image, 300, 89 + 17), QColor("#3B231A"));
  }
  // A colour set shared between the threads would show here as a light fill or bar in a dark card,
  // or the reverse above.
  for (const QImage& image : dark) {
    EXPECT_EQ(pixel(image, 12, 100), QColor("#252321"));
    EXPECT_EQ(pixel(image, 300, 89 + 17), QColor("#EEE4D6"));
  }
}

// Every kind in light, dark and report colours, French and English, on one
// sheet. Set PV_CHART_SHEET to a folder to keep it for a look.
TEST_F(ChartCardTest, ContactSheetOfEveryKind) {
  std::vector<std::pair<QString, double>> nine, long_labels, eight_shares;
  // Runs from -2800 for the first agency to 6800 for the ninth, so bars fall on both sides of
  // zero.
  for (int i = 0; i < 9; ++i) nine.emplace_back(QStringLiteral("Agence numéro %1").arg(i + 1), 1200.0 * (i + 1) - 4000);
  long_labels = {{"Chiffre d'affaires des agences du nord et de l'est", 1250000},
                 {"Services en ligne", 830000.5},
                 {"Conseil", -120000}};
  for (int i = 0; i < 8; ++i) eight_shares.emplace_back(QStringLiteral("Segment %1").arg(i + 1), 20 - 2 * i);
  std::vector<std::pair<QString, double>> months;
  const char* names[] = {"janvier", "février",   "mars",    "avril",    "mai",      "juin",         "juillet",
                         "août",    "septembre", "octobre", "novembre", "décembre", "janvier 2026", "février 2026"};
  // Rises by 150 a month but drops back by up to 800 within each group of three, giving a jagged
  // line: 1000, 750, 500, then 1450. The loop's 14 must match the number of names.
  for (int i = 0; i < 14; ++i) months.emplace_back(names[i], 1000 + 150 * i - (i % 3) * 400);
  Json noun = chart("bar", THREE, "personnes", "Participants par session de formation continue");
  noun["status"] = "objectif";
  Json single = chart("kpi", {{"nouveaux clients", 1234567.891}}, "clients", "Nouveaux clients");
  Json single_unit = chart("kpi", {{"inscriptions", 312}}, "clients", "Nouveaux inscrits");
  single_unit["status"] = "décidé";
  const Json cards[] = {
      chart("line", THREE, "€", "Ventes mensuelles"),
      chart("line", months, "k€", "Trésorerie sur quatorze mois avec un titre très long qui déborde du cadre"),
      chart("line", {{"T1", -10}, {"T2", -4}}, "%", "Marge"),
      // Axis values from thousands to billions and below zero, written whole.
      chart("line", {{"2021", 1000}, {"2022", 1800000}, {"2023", -3000}, {"2024", 2500000000}}, "", "Montants"),
      chart("line", {{"T1", -3000}, {"T2", 1200}, {"T3", 1800000}}, "€", "Trésorerie"),
      chart("bar", nine, "€", "Résultat par agence"),
      chart("bar", long_labels, "€", "Revenus par activité"),
      noun,
      chart("pie", {{"Nord", 40}, {"Sud", 35}, {"Est", 20}}, "%", "Répartition des ventes"),
      chart("pie", eight_shares, "%", "Parts de marché"),
      chart("kpi", {{"avant", 1200}, {"après", 1500}}, "€", "Budget"),
      chart("kpi", {{"avant", 1234567.891}, {"après", 987654321.5}}, "", "Écart"),
      single,
      single_unit,
  };
  struct Style {
    bool english, report, dark;
  };
  // One style per column, read as english, report, dark. The loop below uses cols as the index
  // limit, so cols must not exceed the number of styles.
  const Style styles[] = {{false, false, false}, {true, false, true}, {false, true, false}, {true, true, false}};
  const int cols = 4, cell_w = 660, cell_h = 370;
  const int count = int(std::size(cards));
  QImage sheet(cols * cell_w, count * cell_h, QImage::Format_ARGB32);
  // A mid grey sets off light and dark cards alike and shows through the transparent corners.
  sheet.fill(QColor("#808080"));
  QPainter p(&sheet);
  for (int r = 0; r < count; ++r) {
    for (int s = 0; s < cols; ++s) {
      const QImage card = draw(cards[r], styles[s].english, styles[s].report, styles[s].dark);
      ASSERT_FALSE(card.isNull());
      // Each card is drawn at half size, 640 wide and at most 350 high, which fits the 660 by 370
      // cell with a margin of 10.
      p.drawImage(QRectF(s * cell_w + 10, r * cell_h + 10, 640, card.height() / 2.0), card);
    }
  }
  // Painting has to be finished before the sheet is saved.
  p.end();
  const QByteArray keep = qgetenv("PV_CHART_SHEET");
  const QString out = keep.isEmpty() ? path("sheet.png") : QDir(QString::fromLocal8Bit(keep)).filePath("sheet.png");
  EXPECT_TRUE(sheet.save(out));
}

}  // namespace
}  // namespace pv
