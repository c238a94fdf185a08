// The bodies of the four card kinds: line, bar, pie and key figure.
#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

#include "core/meeting/chart_check.h"
#include "core/meeting/chart_render.h"
#include "core/meeting/chart_render_fields.h"
#include "core/meeting/pattern.h"

namespace pv::chart_render {
namespace {

// Paints the body of a chart card in one of four forms. The drawing functions first read the
// record into labels and values, so a bad field throws before anything is painted. They then take
// their geometry from line_layout, bar_layout, pie_layout or fitted and paint what those return.
// line_layout and bar_layout dereference the smallest and largest value and so need at least one;
// read_items ensures this by throwing on an empty list.
struct Item {
  QString label;
  double value;
};

// Every item's label and value; a chart without items cannot be drawn.
std::vector<Item> read_items(const Json& c, std::size_t limit = SIZE_MAX) {
  const Json& list = fields::items(c);
  if (list.empty()) throw ChartRenderError("empty_chart", "chart has no items");
  std::vector<Item> out;
  // Items past the limit are not read, so a malformed third item does not fail a key figure, which
  // asks for two.
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    out.push_back({fields::text(list[i], "label"), fields::value(list[i])});
  }
  return out;
}

std::vector<double> values_of(const std::vector<Item>& items) {
  std::vector<double> v;
  v.reserve(items.size());
  for (const Item& it : items) v.push_back(it.value);
  return v;
}

// The index wraps round the palette, so a long chart repeats colours instead of reading past the
// end. A pie arc and its legend square match because both pass the same share index.
QColor series(std::size_t i) { return col((*PALETTE)[i % PALETTE->size()]); }

double advance(const QFont& f, const QString& s) { return QFontMetricsF(f).horizontalAdvance(s); }

}  // namespace

// ---- Line

double LineLayout::x(std::size_t i) const {
  // n points leave n - 1 gaps. A single point has none, so it is centred, which also avoids a
  // division by zero.
  if (n > 1) return plot.left() + plot.width() * double(i) / double(n - 1);
  return plot.left() + plot.width() / 2;
}

double LineLayout::y(double v) const {
  // A flat range divides by 1, which puts the points on the bottom line. With lo 0 and hi 200, a
  // value of 50 sits a quarter of the way up.
  const double d = hi - lo == 0 ? 1 : hi - lo;
  return plot.bottom() - (v - lo) / d * plot.height();
}

LineLayout line_layout(const QRectF& area, const std::vector<double>& vals, const QString& unit) {
  LineLayout l;
  l.n = vals.size();
  const auto [min_it, max_it] = std::minmax_element(vals.begin(), vals.end());
  // Zero is kept inside the range even when the values all lie on one side of it, because the
  // tinted area under the line is closed at y(0).
  l.lo = std::min(0.0, *min_it);
  l.hi = *max_it > 0 ? nice(1.1 * *max_it) : 0;
  // The middle grid line never has a label.
  const double mid = (l.lo + l.hi) / 2;
  // A bound equals mid only when lo and hi are both 0; the axis then has no label at all.
  for (double v : {l.lo, l.hi})
    if (v != mid) l.axis.push_back({v, fmt(v, unit), {}});
  // The label box grows from 46 px to the widest label, up to a quarter of
  // the area: a cut "2 000 000" or "−3 000 €" would misstate the scale.
  double widest = 46;
  for (const AxisLabel& a : l.axis) widest = std::max(widest, std::ceil(advance(font(10), a.text)));
  const double axis_w = std::min(widest, std::max(46.0, area.width() / 4));
  const double left = area.left() + axis_w + 6;
  // The 18 px above the plot leave room for value captions, and the 28 px below it hold the
  // category labels, which start 8 px down and are 16 px high.
  l.plot = QRectF(left, area.top() + 18, area.right() - 26 - left, area.height() - 46);
  // y reads lo, hi and plot, so the boxes are placed only now, while their width had to be known
  // before the plot could be set.
  for (AxisLabel& a : l.axis) a.box = QRectF(area.left(), l.y(a.value) - 8, axis_w, 16);
  l.many = l.n > 8;
  l.step = l.many ? std::max(1, int(std::ceil(double(l.n) / 6))) : 1;
  if (l.many) {
    // minmax_element gives the last largest; the first one is marked.
    const auto first_max = std::max_element(vals.begin(), vals.end());
    l.marked = {0, l.n - 1, std::size_t(first_max - vals.begin()), std::size_t(min_it - vals.begin())};
  } else {
    for (std::size_t i = 0; i < l.n; ++i) l.marked.insert(i);
  }
  // Distance between two labelled points, later used as the widest a category label may be, so
  // that neighbours do not run into each other.
  l.slot = l.plot.width() / double(std::max<std::size_t>(1, l.n - 1)) * l.step;
  for (std::size_t i = 0; i < l.n; i += std::size_t(l.step)) l.labelled.insert(i);
  const std::size_t before = *l.labelled.rbegin();
  if (before != l.n - 1) {
    // Ten points give step 2 and labels at 0, 2, 4, 6 and 8. On a 450 px plot, point 9 is 50 px
    // from point 8, less than the 100 px label box, so 8 gives up its label to 9.
    if (l.x(l.n - 1) - l.x(before) < std::min(100.0, l.slot)) l.labelled.erase(before);
    l.labelled.insert(l.n - 1);
  }
  return l;
}

void draw_line(QPainter& p, const QRectF& area, const Json& c) {
  const std::vector<Item> items = read_items(c);
  const QString unit = fields::unit(c);
  const std::vector<double> vals = values_of(items);
  const LineLayout l = line_layout(area, vals, unit);
  const std::size_t n = items.size();

  for (double v : {l.lo, (l.lo + l.hi) / 2, l.hi}) {
    p.setPen(QPen(col("grid"), 1, v == l.lo ? Qt::SolidLine : Qt::DotLine));
    p.drawLine(QPointF(l.plot.left(), l.y(v)), QPointF(l.plot.right(), l.y(v)));
  }
  for (const AxisLabel& a : l.axis) text(p, a.box, a.text, 10, QFont::Normal, "muted", Qt::AlignRight | Qt::AlignVCenter);

  QPainterPath path(QPointF(l.x(0), l.y(vals[0])));
  QPolygonF poly;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) path.lineTo(l.x(i), l.y(vals[i]));
    poly << QPointF(l.x(i), l.y(vals[i]));
  }
  // Two corners on the zero line close the area, so negative stretches are tinted up towards zero
  // and positive ones down to it.
  poly << QPointF(l.x(n - 1), l.y(0)) << QPointF(l.x(0), l.y(0));
  p.save();
  p.setPen(Qt::NoPen);
  QColor tint = col("accent");
  tint.setAlphaF(0.08f);
  p.setBrush(tint);
  p.drawPolygon(poly);
  p.restore();

  p.setPen(QPen(col("accent"), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);

  // The dots come after the path so that their card-coloured fill hides the line beneath them. The
  // last point is larger and filled to mark the latest position in the list.
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    const QPointF at(l.x(i), l.y(vals[i]));
    p.setPen(QPen(col(last ? "rec" : "accent"), 2));
    p.setBrush(col(last ? "rec" : "card"));
    const double r = last ? 5 : l.many ? 2.5 : 3.5;
    p.drawEllipse(at, r, r);
    if (l.marked.count(i)) {
      text(p, QRectF(at.x() - 50, at.y() - 24, 100, 16), fmt(vals[i], unit), 11, last ? QFont::Bold : QFont::Medium,
           "accent", Qt::AlignCenter);
    }
    if (l.labelled.count(i)) {
      text(p, QRectF(at.x() - std::min(50.0, l.slot / 2), l.plot.bottom() + 8, std::min(100.0, l.slot), 16),
           cap(items[i].label), 11, QFont::Normal, "text", Qt::AlignCenter);
    }
  }
}

// ---- Bar

BarLayout bar_layout(const QRectF& area, const std::vector<double>& all, double widest) {
  BarLayout b;
  // Grouping starts at nine items and then takes at least two: 8 items give 8 bars, while 9 give 7
  // bars and a line for the other 2.
  b.grouped = all.size() > 8 ? all.size() - 7 : 0;
  b.shown = b.grouped ? 7 : all.size();
  const std::vector<double> vals(all.begin(), all.begin() + std::ptrdiff_t(b.shown));
  const auto [min_it, max_it] = std::minmax_element(vals.begin(), vals.end());
  b.hi = std::max(*max_it, 0.0);
  // Without a positive value the top becomes 1, which keeps hi - lo above zero for the divisions
  // below, even when all values are 0.
  if (b.hi == 0) b.hi = 1;
  b.lo = std::min(*min_it, 0.0);
  // The 14 px are a margin beside the label text. Once the 42 % cap cuts into them, labels wrap in
  // a smaller font and rows may be 38 px high instead of 34.
  b.label_w = std::min(widest + 14, area.width() * 0.42);
  b.wrap = widest + 14 > b.label_w;
  const double room = b.grouped ? area.height() - 22 : area.height();
  b.row = std::min(b.wrap ? 38.0 : 34.0, room / double(b.shown));
  // Room for the value written left of a negative bar. The longest such bar starts at plot_left,
  // so its 72 px value box begins 2 px inside the label column, still 8 px clear of the label box.
  b.neg_room = b.lo < 0 ? 76 : 0;
  b.plot_left = area.left() + b.label_w + b.neg_room;
  // The 80 px kept on the right are the 8 px gap and the 72 px value box of the longest positive
  // bar.
  b.span = area.right() - 80 - b.plot_left;
  // With values 30 and -10 and a span of 400, zero lies 100 px into the plot; the first bar runs
  // 300 px right of it and the second 100 px left.
  b.zero = b.plot_left + b.span * (-b.lo / (b.hi - b.lo));
  for (std::size_t i = 0; i < b.shown; ++i) {
    const double v = vals[i];
    BarRow r{};
    r.top = area.top() + double(i) * b.row;
    r.w = b.span * std::fabs(v) / (b.hi - b.lo);
    r.x0 = v >= 0 ? b.zero : b.zero - r.w;
    r.tx = v >= 0 ? r.x0 + r.w + 8 : r.x0 - 78;
    b.rows.push_back(r);
  }
  return b;
}

void draw_bar(QPainter& p, const QRectF& area, const Json& c) {
  const std::vector<Item> all = read_items(c);
  const QString unit = fields::unit(c);
  // Must follow the same rule as bar_layout, since the loops below use this count to index b.rows.
  // It is needed earlier because only the labels of drawn bars may widen the label column.
  const std::size_t shown = all.size() > 8 ? 7 : all.size();

  const QFont label_font = font(12);
  p.setFont(label_font);
  double widest = 0;
  for (std::size_t i = 0; i < shown; ++i) widest = std::max(widest, advance(p.font(), cap(all[i].label)));
  const BarLayout b = bar_layout(area, values_of(all), widest);

  for (std::size_t i = 0; i < shown; ++i) {
    const Item& it = all[i];
    const BarRow& r = b.rows[i];
    const QRectF label_box(area.left(), r.top, b.label_w - 10, b.row);
    if (b.wrap) {
      text(p, label_box, cap(it.label), 11, QFont::Normal, "text", Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
    } else {
      text(p, label_box, cap(it.label), 12, QFont::Normal, "text", Qt::AlignLeft | Qt::AlignVCenter);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(it.value < 0 ? col("rec") : series(i));
    // A value of 0, or one too small to see, still gets a 2 px bar.
    p.drawRoundedRect(QRectF(r.x0, r.top + b.row / 2 - 8, std::max(2.0, r.w), 16), 4, 4);
    text(p, QRectF(r.tx, r.top, 72, b.row), fmt(it.value, unit), 12, QFont::Bold, "accent",
         Qt::AlignVCenter | (it.value >= 0 ? Qt::AlignLeft : Qt::AlignRight));
  }

  if (b.grouped) {
    QStringList parts;
    for (std::size_t i = shown; i < all.size(); ++i)
      parts << cap(all[i].label) + QLatin1Char(' ') + fmt(all[i].value, unit);
    const QString line = QStringLiteral("+ %1 autres : ").arg(b.grouped) + parts.join(QStringLiteral(", "));
    text(p, QRectF(area.left(), area.top() + double(shown) * b.row + 2, area.width(), 18), line, 11, QFont::Normal,
         "muted");
  }
  // The zero line is drawn last, over the bar ends, and only when some drawn bar is negative.
  if (b.lo < 0) {
    p.setPen(QPen(col("muted"), 1));
    p.drawLine(QPointF(b.zero, area.top()), QPointF(b.zero, area.top() + b.row * double(shown)));
  }
}

// ---- Pie

PieLayout pie_layout(const QRectF& area, const std::vector<std::pair<QString, double>>& items) {
  PieLayout l;
  std::vector<PieShare> positive;
  double sum = 0;
  for (const auto& [label, value] : items) {
    if (value > 0) {
      positive.push_back({label, value, 0});
      sum += value;
    }
  }
  // Past six shares the rest is one share of its true size, so no arc is
  // stretched and the ring still shows every share's weight.
  if (positive.size() > 6) {
    // Seven positive shares become the first five plus one "+ 2 autres"; six are all kept. The
    // order is the chart's own, so the grouped shares are the later ones, not necessarily the
    // smallest.
    double rest = 0;
    for (std::size_t i = 5; i < positive.size(); ++i) rest += positive[i].value;
    const auto grouped = positive.size() - 5;
    positive.resize(5);
    positive.push_back({QStringLiteral("+ %1 autres").arg(grouped), rest, 0});
  }
  // sum is 0 only when there is no positive share; draw_pie then throws before drawing.
  l.total = sum == 0 ? 1 : sum;
  // Qt counts arcs in sixteenths of a degree, a full turn being 5760. A value of 25 out of 100
  // gives -1440, a quarter turn clockwise.
  for (PieShare& s : positive) s.span = -int(std::nearbyint(s.value / l.total * 360 * 16));
  l.shares = std::move(positive);
  l.d = std::min(area.height() - 10, 200.0);
  l.ring = QRectF(area.left() + 10, area.center().y() - l.d / 2, l.d, l.d);
  l.lx = l.ring.right() + 30;
  // Legend rows are 26 px apart, so going up 13 px per row centres the legend on the ring.
  l.ly = area.center().y() - 13 * double(l.shares.size());
  return l;
}

void draw_pie(QPainter& p, const QRectF& area, const Json& c) {
  std::vector<std::pair<QString, double>> items;
  for (const Item& it : read_items(c)) items.emplace_back(it.label, it.value);
  const QString unit = fields::unit(c);
  const PieLayout l = pie_layout(area, items);
  if (l.shares.empty()) throw ChartRenderError("empty_chart", "pie chart has no positive share");

  // 90 degrees in sixteenths, the twelve o'clock position.
  int start = 1440;
  // The 30 px pen straddles the arc it follows, so an inset of half its width keeps the outer edge
  // on the ring's rectangle.
  const QRectF band = l.ring.adjusted(15, 15, -15, -15);
  for (std::size_t i = 0; i < l.shares.size(); ++i) {
    p.setPen(QPen(series(i), 30, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(band, start, l.shares[i].span);
    start += l.shares[i].span;
  }

  const PieShare& first = l.shares.front();
  text(p, QRectF(l.ring.left(), l.ring.center().y() - 22, l.d, 28), fmt(first.value, unit), 22, QFont::Bold, "accent",
       Qt::AlignCenter);
  text(p, QRectF(l.ring.left() + 30, l.ring.center().y() + 6, l.d - 60, 16), cap(first.label), 11, QFont::Normal,
       "muted", Qt::AlignCenter);

  for (std::size_t i = 0; i < l.shares.size(); ++i) {
    const double y = l.ly + 26 * double(i);
    p.setPen(Qt::NoPen);
    p.setBrush(series(i));
    p.drawRoundedRect(QRectF(l.lx, y + 7, 11, 11), 3, 3);
    text(p, QRectF(l.lx + 20, y, area.right() - l.lx - 100, 24), cap(l.shares[i].label), 13);
    text(p, QRectF(area.right() - 80, y, 80, 24), fmt(l.shares[i].value, unit), 13, QFont::Bold, "accent",
         Qt::AlignRight | Qt::AlignVCenter);
  }

  // Arcs are scaled to the total, so a percentage chart adding up to 90 still fills the ring; this
  // line shows the real sum. Up to 2 points either way pass as rounding.
  if (std::fabs(l.total - 100) > 2 && unit_of(unit) == u"%") {
    text(p, QRectF(l.lx, l.ly + 26 * double(l.shares.size()) + 6, area.right() - l.lx, 18),
         QStringLiteral("Total : ") + fmt(l.total, QStringLiteral("%")), 11, QFont::Normal, "rec");
  }
}

// ---- Key figure

QFont fitted(int size, double width, const QStringList& strings, const Measure& measure) {
  // 22 is returned without being measured, so a very long figure can still be wider than width at
  // that size.
  while (size > 22) {
    const QFont f = font(size, QFont::Bold);
    if (std::all_of(strings.begin(), strings.end(), [&](const QString& s) { return measure(f, s) <= width; })) {
      return f;
    }
    size -= 2;
  }
  return font(size, QFont::Bold);
}

void draw_kpi(QPainter& p, const QRectF& area, const Json& c) {
  const std::vector<Item> items = read_items(c, 2);
  const QString unit = fields::unit(c);
  const double L = area.left(), Wd = area.width(), Y = area.center().y();

  if (items.size() == 2) {
    const double w = (Wd - 60) / 2;
    // Both figures go through one fitted call, so the longer one sets the size and the two stay
    // comparable at a glance.
    const QStringList figures{fmt(items[0].value, unit), fmt(items[1].value, unit)};
    const QFont big = fitted(54, w, figures, advance);
    for (int i = 0; i < 2; ++i) {
      const QRectF r(L + i * (w + 60), Y - 50, w, 70);
      p.setFont(big);
      p.setPen(col(i == 0 ? "muted" : "accent"));
      p.drawText(r, Qt::AlignLeft | Qt::AlignBottom, figures[i]);
      text(p, QRectF(r.left(), r.bottom() + 6, w, 20), cap(items[size_t(i)].label), 13, QFont::Normal, "muted");
    }
    text(p, QRectF(L + w, Y - 40, 60, 60), QStringLiteral("→"), 30, QFont::Normal, "muted", Qt::AlignCenter);
    return;
  }

  const QString figure = fmt(items[0].value, unit);
  p.setFont(fitted(72, Wd, {figure}, advance));
  p.setPen(col("accent"));
  p.drawText(QRectF(L, Y - 70, Wd, 90), Qt::AlignLeft | Qt::AlignBottom, figure);
  const QString u = unit_of(unit);
  // Comparing only the first five folded characters lets singular and plural match: "clients" is
  // looked up as "clien", so a label such as "Nouveau client" does not get the unit a second time.
  const std::u32string key = chart_check::aligned_fold(meeting::to_u32(u)).substr(0, 5);
  const bool repeated = chart_check::aligned_fold(meeting::to_u32(items[0].label)).find(key) != std::u32string::npos;
  QString line = cap(items[0].label);
  if (is_noun_unit(unit) && !repeated) line += QStringLiteral(" · ") + u;
  text(p, QRectF(L, Y + 26, Wd, 22), line, 14, QFont::Normal, "muted");
}

}  // namespace pv::chart_render
