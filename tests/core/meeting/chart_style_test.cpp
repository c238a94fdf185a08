/*
 * Checks how chart cards write their values and where they place lines, bars, pie shares and key
 * figures. The layout functions return plain geometry for a given area, so most cases compare
 * numbers without drawing; the text test paints a small image and looks for ink. Number language
 * and colours are module state rather than arguments, so tests that depend on them go through
 * with_state, which sets both and holds the render lock while the callback runs. Tests that
 * measure real text pin the card font first, since widths vary with the font.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <numeric>

#include "chart_test_support.h"
#include "core/meeting/chart_render.h"

namespace pv {
namespace {

using namespace chart_render;
using chart_testing::with_state;

// The right edge is 29 + 582 = 611 and the bottom 89 + 222 = 311; the expected positions below
// derive from these.
const QRectF AREA(29, 89, 582, 222);

TEST(ChartStyle, FormatsValuesInFrenchAndEnglish) {
  struct Case {
    double v;
    const char* unit;
    const char* french;
    const char* english;
  };
  // Currency amounts under 10,000 are written out, with two decimals only if they are not whole.
  // From 10,000 they are given in k and from 1,000,000 in M, by magnitude, so negatives shorten
  // too. 999,999 / 1000 rounds to 1,000.0 and stays in k. Without a currency a number is never
  // shortened here, and a noun such as "clients" is left out of the text.
  const Case cases[] = {
      {1234.5, "€", "1 234,50 €", "1,234.50 €"},
      {1200, "euros", "1 200 €", "1,200 €"},
      {2500000, "€", "2,5 M€", "2.5 M€"},
      {15000, "$", "15 k$", "15 k$"},
      {10500, "EUR", "10,5 k€", "10.5 k€"},
      {-12.5, "%", "−12,5 %", "−12.5 %"},
      {12.5, "clients", "12,5", "12.5"},
      {3, "", "3", "3"},
      {1234567.891, "", "1 234 567,89", "1,234,567.89"},
      {-2345678, "usd", "−2,35 M$", "−2.35 M$"},
      // thresholds: thousands are rounded to one decimal before any million test
      {9999.5, "€", "9 999,50 €", "9,999.50 €"},
      {10000, "€", "10 k€", "10 k€"},
      {999999, "€", "1 000 k€", "1,000 k€"},
      {1000000, "€", "1 M€", "1 M€"},
      {12, "€", "12 €", "12 €"},
      {12.5, "€", "12,50 €", "12.50 €"},
      {12, "%", "12 %", "12 %"},
      {0.5, "%", "0,5 %", "0.5 %"},
      {0.125, "", "0,12", "0.12"},  // exact binary tie rounds to even
  };
  for (const Case& c : cases) {
    const QString unit = QString::fromUtf8(c.unit);
    EXPECT_EQ(with_state(false, [&] { return fmt(c.v, unit); }), QString::fromUtf8(c.french)) << c.v << c.unit;
    EXPECT_EQ(with_state(true, [&] { return fmt(c.v, unit); }), QString::fromUtf8(c.english)) << c.v << c.unit;
  }
}

TEST(ChartStyle, NiceUnitsAndCapitals) {
  // The result is the next step of 1, 2, 2.5, 5 or 10 times a power of ten: 130 goes to 200 and
  // 2.01 to 2.5. A value already on a step, such as 250, stays. Zero and negatives give 1, so a
  // scale built on it is never empty.
  const std::pair<double, double> tops[] = {{0, 1},     {-5, 1},    {1, 1},      {7, 10},  {12, 20},
                                            {130, 200}, {250, 250}, {2.01, 2.5}, {4.2, 5}, {0.07, 0.1}};
  for (const auto& [v, top] : tops) EXPECT_DOUBLE_EQ(nice(v), top) << v;

  // Currency names become symbols whatever their case; other units are just trimmed and keep their
  // capitals.
  const std::pair<const char*, const char*> units[] = {{"  EUR ", "€"}, {"Dollars", "$"},         {"USD", "$"},
                                                       {"", ""},        {" Clients ", "Clients"}, {"%", "%"}};
  for (const auto& [u, n] : units) EXPECT_EQ(unit_of(QString::fromUtf8(u)), QString::fromUtf8(n)) << u;
  for (const char* u : {"eur", "%", "", " $ "}) EXPECT_FALSE(is_noun_unit(QString::fromUtf8(u))) << u;
  EXPECT_TRUE(is_noun_unit(QStringLiteral("personnes")));

  EXPECT_EQ(cap(QString()), QString());
  EXPECT_EQ(cap(QStringLiteral("north")), QStringLiteral("North"));
  // Only the first letter changes, so capitals further on survive.
  EXPECT_EQ(cap(QStringLiteral("éTÉ")), QStringLiteral("ÉTÉ"));
}

TEST(ChartStyle, ColoursByRoleOrSpelledOut) {
  EXPECT_EQ(with_state(
                false, [] { return col("accent"); }, DARK_COLORS),
            QColor("#EEE4D6"));
  // A spelled-out colour comes back unchanged under both colour sets, unlike a role name, which is
  // looked up in the current set.
  EXPECT_EQ(with_state(
                false, [] { return col("#5E8C73"); }, DARK_COLORS),
            QColor("#5E8C73"));
  EXPECT_EQ(with_state(
                false, [] { return col("#5E8C73"); }, EXPORT_COLORS),
            QColor("#5E8C73"));
}

// Text too wide for its box is cut with "…" unless it is word-wrapped, which
// then runs over several lines.
TEST(ChartStyle, TextElidesOrWraps) {
  chart_testing::pin_card_font();
  const QString label = QStringLiteral("Chiffre d'affaires consolidé du second semestre");
  // One line of size 12 at the top of the box ends above row 30, so ink from there down means that
  // the text wrapped.
  const auto ink_below = [&](int flags) {
    QImage image(200, 100, QImage::Format_ARGB32);
    // A new QImage has undefined pixels; without the fill the alpha test could find ink that
    // nobody drew.
    image.fill(Qt::transparent);
    QPainter p(&image);
    with_state(false, [&] { text(p, QRectF(0, 0, 100, 100), label, 12, QFont::Normal, "text", flags); });
    // Painting has to be finished before the pixels are read.
    p.end();
    for (int y = 30; y < 100; ++y)
      for (int x = 0; x < 200; ++x)
        if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
  };
  EXPECT_FALSE(ink_below(Qt::AlignLeft | Qt::AlignTop));
  EXPECT_TRUE(ink_below(Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap));

  QImage image(10, 10, QImage::Format_ARGB32);
  QPainter p(&image);
  // elide takes no font argument, so the painter has to carry the font before the call.
  p.setFont(font(12));
  EXPECT_TRUE(elide(p, label, 100).endsWith(QChar(0x2026)));
  EXPECT_EQ(elide(p, QStringLiteral("Nord"), 100), QStringLiteral("Nord"));
}

TEST(LineChart, PlacesPointsAndThinsLabels) {
  // Standard card: the plot is 504 × 176 at (81, 107).
  const LineLayout one = line_layout(AREA, {12});
  EXPECT_EQ(one.plot, QRectF(81, 107, 504, 176));
  // A single point has no gaps to spread over, so it stands mid-plot, 81 + 504 / 2 = 333, and its
  // slot is the whole width.
  EXPECT_DOUBLE_EQ(one.x(0), 333);
  EXPECT_DOUBLE_EQ(one.slot, 504);
  EXPECT_EQ(one.marked, (std::set<std::size_t>{0}));

  // With lo equal to hi there is no range to divide by; y still has to give a usable position, the
  // bottom edge.
  const LineLayout zeros = line_layout(AREA, {0, 0, 0});
  EXPECT_EQ(zeros.lo, 0);
  EXPECT_EQ(zeros.hi, 0);
  EXPECT_DOUBLE_EQ(zeros.y(0), zeros.plot.bottom());

  // The top leaves room above the largest value, here 10 for 5, so a flat line runs at half
  // height, 176 / 2 = 88.
  const LineLayout flat = line_layout(AREA, {5, 5, 5});
  EXPECT_EQ(flat.hi, 10);
  EXPECT_DOUBLE_EQ(flat.y(5), flat.plot.bottom() - 88);

  const LineLayout negative = line_layout(AREA, {-10, -4});
  EXPECT_EQ(negative.lo, -10);
  EXPECT_EQ(negative.hi, 0);
  EXPECT_DOUBLE_EQ(negative.y(0), negative.plot.top());

  const LineLayout example = line_layout(AREA, {40, 55, 80});
  EXPECT_EQ(example.hi, 100);

  struct Case {
    std::vector<double> vals;
    bool many;
    int step;
    std::set<std::size_t> marked;
    std::set<std::size_t> labelled;
  };
  // Up to eight points are all marked and labelled. Beyond that the marks are the first, the last,
  // the first largest and the first smallest; with equal values those last two fall on point 0.
  // The last point keeps its label: with 15 points, 36 px apart, label 12 is 72 px from label 14
  // and gives way to it.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, false, 1, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
      // first largest and first smallest
      {{5, 9, 1, 9, 4, 1, 3, 2, 6}, true, 2, {0, 8, 1, 2}, {0, 2, 4, 6, 8}},
      {std::vector<double>(13, 1), true, 3, {0, 12}, {0, 3, 6, 9, 12}},
      // 12 and 13 stand 39 px apart: the last label takes the place of 12's
      {std::vector<double>(14, 1), true, 3, {0, 13}, {0, 3, 6, 9, 13}},
      {std::vector<double>(11, 1), true, 2, {0, 10}, {0, 2, 4, 6, 8, 10}},
      {std::vector<double>(15, 1), true, 3, {0, 14}, {0, 3, 6, 9, 14}},
  };
  for (const Case& c : cases) {
    const LineLayout l = line_layout(AREA, c.vals);
    EXPECT_EQ(l.many, c.many) << c.vals.size();
    EXPECT_EQ(l.step, c.step) << c.vals.size();
    EXPECT_EQ(l.marked, c.marked) << c.vals.size();
    EXPECT_EQ(l.labelled, c.labelled) << c.vals.size();
    // The slot is the room between two labels, not two points: 9 points at step 2 give 504 / 8 * 2
    // = 126.
    EXPECT_DOUBLE_EQ(l.slot, 504.0 / double(c.vals.size() - 1) * c.step);
  }
}

TEST(LineChart, AxisLabelsShowTheirWholeValue) {
  chart_testing::pin_card_font();
  struct Case {
    std::vector<double> vals;
    const char* unit;
    bool english;
    std::vector<QString> labels;  // bottom, then top
  };
  const QString minus(QChar(0x2212));
  // The bottom label is 0 or, with negatives, the smallest value itself, not rounded to a step;
  // the top is a rounded step above the largest value. Numbers without a currency are written in
  // full however long, while 5,000,000,000 in euros shortens to 5 000 M€.
  const Case cases[] = {
      {{1000, 1800000}, "", false, {"0", "2 000 000"}},
      {{-3000, 500}, "€", false, {minus + "3 000 €", "1 000 €"}},
      {{1000, 2500000000}, "", true, {"0", "5,000,000,000"}},
      {{-2500000000, 1000}, "", false, {minus + "2 500 000 000", "2 000"}},
      {{-1234567.891, 10}, "", false, {minus + "1 234 567,89", "20"}},
      {{1000, 2500000000}, "€", false, {"0 €", "5 000 M€"}},
  };
  for (const Case& c : cases) {
    // The label texts are made during layout, so the language must be set around this call.
    const LineLayout l = with_state(c.english, [&] { return line_layout(AREA, c.vals, c.unit); });
    ASSERT_EQ(l.axis.size(), c.labels.size());
    for (std::size_t i = 0; i < l.axis.size(); ++i) {
      const AxisLabel& a = l.axis[i];
      EXPECT_EQ(a.text, c.labels[i]);
      EXPECT_LE(QFontMetricsF(font(10)).horizontalAdvance(a.text), a.box.width()) << a.text.toStdString();
      // The box ends 6 px before the plot, which keeps its right edge and most of the card.
      EXPECT_DOUBLE_EQ(a.box.right() + 6, l.plot.left());
      EXPECT_DOUBLE_EQ(a.box.left(), AREA.left());
    }
    // The right edge is fixed, so wider labels take their room from the left of the plot only.
    EXPECT_DOUBLE_EQ(l.plot.right(), AREA.right() - 26);
    EXPECT_GE(l.plot.width(), AREA.width() * 0.7);
  }
  // Short labels keep the standard box: 46 px, the plot at area.left + 52.
  const LineLayout small = with_state(false, [] { return line_layout(AREA, {40, 55, 80}, "€"); });
  EXPECT_DOUBLE_EQ(small.plot.left(), AREA.left() + 52);
  ASSERT_EQ(small.axis.size(), 2u);
  EXPECT_DOUBLE_EQ(small.axis[1].box.width(), 46);
  EXPECT_DOUBLE_EQ(small.axis[1].box.center().y(), small.y(100));
  // No label when every value is 0: all three lines are the middle one.
  EXPECT_TRUE(line_layout(AREA, {0, 0}).axis.empty());
}

// However wide its labels, the axis leaves three quarters of the card to the plot.
TEST(LineChart, AxisLabelBoxIsAtMostAQuarterOfTheCard) {
  chart_testing::pin_card_font();
  for (const double width : {200.0, 240.0}) {
    const QRectF narrow(29, 89, width, 222);
    const LineLayout l = with_state(false, [&] { return line_layout(narrow, {-2500000000, 1000}); });
    ASSERT_FALSE(l.axis.empty());
    // Guards the case itself: if the label fitted into a quarter of the card, the limit checked
    // next would not be put to the test.
    EXPECT_GT(QFontMetricsF(font(10)).horizontalAdvance(l.axis[0].text), width / 4) << "labels too short to test";
    for (const AxisLabel& a : l.axis) EXPECT_DOUBLE_EQ(a.box.width(), width / 4) << width;
    EXPECT_DOUBLE_EQ(l.plot.left(), narrow.left() + width / 4 + 6);
  }
}

TEST(BarChart, RowsZeroAndSpan) {
  const QRectF three(29, 89, 582, 114);
  // The label column is 64 px for a 50 px label. The span is 582 - 64 - 80 = 438, where the 80 are
  // an 8 px gap and the 72 px value box. A row is at most 34 px high, though 38 are available.
  const BarLayout one = bar_layout(QRectF(29, 89, 582, 38), {10}, 50);
  EXPECT_DOUBLE_EQ(one.label_w, 64);
  EXPECT_DOUBLE_EQ(one.row, 34);
  EXPECT_DOUBLE_EQ(one.plot_left, 93);
  EXPECT_DOUBLE_EQ(one.span, 438);
  EXPECT_DOUBLE_EQ(one.rows[0].w, 438);
  EXPECT_DOUBLE_EQ(one.rows[0].tx + 72, 611);  // the value box ends at the area's right

  const BarLayout rows = bar_layout(three, {1, 2, 3}, 50);
  EXPECT_DOUBLE_EQ(rows.row, 34);
  EXPECT_EQ(rows.neg_room, 0);
  EXPECT_DOUBLE_EQ(rows.zero, rows.plot_left);

  // With no positive value hi becomes 1, so the range is 11 and zero lies 10 / 11 along the span.
  // The longest negative bar starts at the plot's left, and its value goes to the left of it.
  const BarLayout negative = bar_layout(three, {-10, -4}, 50);
  EXPECT_EQ(negative.hi, 1);
  EXPECT_EQ(negative.neg_room, 76);
  EXPECT_DOUBLE_EQ(negative.zero, negative.plot_left + negative.span * 10 / 11);
  EXPECT_DOUBLE_EQ(negative.rows[0].x0, negative.plot_left);
  EXPECT_DOUBLE_EQ(negative.rows[0].tx, negative.plot_left - 78);

  // The range is 80, from -20 to 60, so zero lies a quarter of the way along and the longest bar
  // ends 80 px before the right edge, leaving room for its value.
  const BarLayout mixed = bar_layout(three, {-20, 60}, 50);
  EXPECT_DOUBLE_EQ(mixed.zero, mixed.plot_left + mixed.span / 4);
  EXPECT_DOUBLE_EQ(mixed.rows[1].x0 + mixed.rows[1].w, 611 - 80);

  const BarLayout zeros = bar_layout(three, {0, 0}, 50);
  EXPECT_EQ(zeros.hi, 1);
  EXPECT_EQ(zeros.rows[1].w, 0);
  EXPECT_DOUBLE_EQ(zeros.rows[1].tx, zeros.zero + 8);

  // A 300 px label exceeds 42 % of the width, 244.44 px, so the column stops there, the text wraps
  // and rows may grow to 114 / 3 = 38.
  const BarLayout wrapped = bar_layout(three, {1, 2, 3}, 300);
  EXPECT_TRUE(wrapped.wrap);
  EXPECT_DOUBLE_EQ(wrapped.label_w, 582 * 0.42);
  EXPECT_DOUBLE_EQ(wrapped.row, 38);

  const BarLayout eight = bar_layout(AREA, std::vector<double>(8, 1), 50);
  EXPECT_EQ(eight.shown, 8u);
  EXPECT_EQ(eight.grouped, 0u);
  EXPECT_DOUBLE_EQ(eight.row, 222.0 / 8);

  // Eight rows fit, but nine show seven and group two, so a group never stands for a single row
  // here. The rows then share 200 of the 222 px.
  const BarLayout nine = bar_layout(AREA, std::vector<double>(9, 1), 50);
  EXPECT_EQ(nine.shown, 7u);
  EXPECT_EQ(nine.grouped, 2u);
  EXPECT_DOUBLE_EQ(nine.row, 200.0 / 7);
}

TEST(PieChart, ArcsLegendAndGroupedShare) {
  std::vector<std::pair<QString, double>> items{{"Nord", 50}, {"Sud", 30}, {"Est", 20}};
  const PieLayout l = pie_layout(AREA, items);
  EXPECT_EQ(l.ring, QRectF(39, 100, 200, 200));
  EXPECT_DOUBLE_EQ(l.lx, 269);
  EXPECT_DOUBLE_EQ(l.ly, 200 - 39);
  ASSERT_EQ(l.shares.size(), 3u);
  // Qt counts arcs in sixteenths of a degree, so a full circle is 5760 and half of it 2880; the
  // minus sign makes the arc run clockwise.
  EXPECT_EQ(l.shares[0].span, -2880);
  EXPECT_EQ(l.shares[1].span, -1728);
  EXPECT_EQ(l.shares[2].span, -1152);

  // Zero and negative shares take no arc; the first positive share leads.
  const PieLayout skipped = pie_layout(AREA, {{"A", 0}, {"B", 40}, {"C", -5}, {"D", 60}});
  ASSERT_EQ(skipped.shares.size(), 2u);
  EXPECT_EQ(skipped.shares[0].label, "B");
  EXPECT_DOUBLE_EQ(skipped.total, 100);

  // Eight shares: five and one grouped share holding the other three, each
  // arc its true size; the total counts all eight.
  const std::vector<std::pair<QString, double>> eight{{"A", 30}, {"B", 20}, {"C", 15}, {"D", 10},
                                                      {"E", 8},  {"F", 7},  {"G", 6},  {"H", 1}};
  const PieLayout grouped = pie_layout(AREA, eight);
  ASSERT_EQ(grouped.shares.size(), 6u);
  EXPECT_EQ(grouped.shares[5].label, QStringLiteral("+ 3 autres"));
  // The grouped share is 7 + 6 + 1 = 14.
  EXPECT_DOUBLE_EQ(grouped.shares[5].value, 14);
  EXPECT_DOUBLE_EQ(grouped.total, 97);
  EXPECT_EQ(grouped.shares[0].span, -int(std::nearbyint(30 / 97.0 * 5760)));
  const int sum = std::accumulate(grouped.shares.begin(), grouped.shares.end(), 0,
                                  [](int s, const PieShare& share) { return s + share.span; });
  // Each of the six arcs is rounded by at most half a unit, so their sum can miss the full circle
  // by 3.
  EXPECT_NEAR(sum, -5760, 3);

  const PieLayout low = pie_layout(QRectF(29, 89, 582, 150), items);
  EXPECT_DOUBLE_EQ(low.d, 140);
}

TEST(KeyFigure, FittedShrinksInStepsOfTwo) {
  // A fake advance of 0.6 × size per character.
  const Measure measure = [](const QFont& f, const QString& s) { return 0.6 * f.pixelSize() * double(s.size()); };
  EXPECT_EQ(fitted(54, 261, {"1 200 €", "1 500 €"}, measure).pixelSize(), 54);
  // Twelve characters take 7.2 times the size: 38 needs 273.6 px, too much for 261, and 36 needs
  // 259.2. Both texts get this size.
  EXPECT_EQ(fitted(54, 261, {"1 200 €", "1 234 567,89"}, measure).pixelSize(), 36);  // the longer one rules
  // The size stops at 22 even though the text is still too wide: 60 * 0.6 * 22 = 792 against 582.
  EXPECT_EQ(fitted(72, 582, {QString(60, QLatin1Char('9'))}, measure).pixelSize(), 22);
  EXPECT_EQ(fitted(72, 582, {"12 %"}, measure).pixelSize(), 72);
  EXPECT_TRUE(fitted(54, 261, {"x"}, measure).bold());
}

}  // namespace
}  // namespace pv
