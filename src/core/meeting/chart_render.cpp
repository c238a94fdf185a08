// Chart card style, number texts and the card itself.
#include "core/meeting/chart_render.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QImageWriter>
#include <cmath>
#include <cstdio>

#include "core/common/atomic_file.h"
#include "core/meeting/chart_check.h"
#include "core/meeting/chart_render_fields.h"
#include "core/meeting/pattern.h"

namespace pv::chart_render {

// Holds the card's colours and text helpers and draws one chart as a PNG file. render takes a
// lock, points the shared colour set, palette and language flag at the wanted style, and paints
// the frame, heading, badge and title before handing the remaining area to the drawing function
// for the chart's kind. The helpers col and _number read those shared settings instead of taking
// parameters, so what they return depends on the last render call. The finished image is encoded
// in memory first and then written in one step.
const ColorSet APP_COLORS{"#FFF7ED", "#E9D8C5", "#EFDCC8", "#6F5A50", "#9A8578",
                          "#3B231A", "#C84D3C", "#3F7D5A", "#CF8734"};
const ColorSet DARK_COLORS{"#252321", "#312E2B", "#3A3633", "#B5ACA2", "#8F877F",
                           "#EEE4D6", "#E3644F", "#5FA77C", "#E0A050"};
const ColorSet EXPORT_COLORS{"#FFFFFF", "#DADADA", "#E6E6E6", "#3A3A3A", "#7A7A7A",
                             "#1A1A1A", "#C56636", "#7A7A7A", "#C56636"};
const Palette APP_PALETTE{"#3B231A", "#9F5823", "#3F7D5A", "#CF8734", "#C84D3C", "#7A665B", "#B98A5E", "#5E8C73"};
const Palette DARK_PALETTE{"#EEE4D6", "#D9875A", "#5FA77C", "#E0A050", "#E3644F", "#9C928A", "#C9A27A", "#7FB59A"};
const Palette EXPORT_PALETTE{"#C56636", "#3D3D3D", "#8A8A8A", "#BDBDBD", "#5E5E5E", "#A3A3A3"};

const ColorSet* C = &APP_COLORS;
const Palette* PALETTE = &APP_PALETTE;
bool _ENGLISH = false;
// Guards the three settings above for the whole of render. It is not recursive, so a drawing
// function must not call render.
std::mutex _RENDER_LOCK;

const std::map<std::string, DrawFunction, std::less<>> DRAW{
    {"line", &draw_line}, {"bar", &draw_bar}, {"pie", &draw_pie}, {"kpi", &draw_kpi}};

namespace {

// Gives null for a name that is not a role, which tells col to read the name as a colour itself.
const char* role(const ColorSet& set, std::string_view name) {
  if (name == "card") return set.card;
  if (name == "border") return set.border;
  if (name == "grid") return set.grid;
  if (name == "text") return set.text;
  if (name == "muted") return set.muted;
  if (name == "accent") return set.accent;
  if (name == "rec") return set.rec;
  if (name == "verified") return set.verified;
  if (name == "target") return set.target;
  return nullptr;
}

}  // namespace

// Roles come first, then anything QColor can parse, so callers can pass "muted" or a palette entry
// such as "#C56636" alike.
QColor col(std::string_view name) {
  if (const char* c = role(*C, name)) return QColor(QLatin1String(c));
  return QColor(QLatin1String(name.data(), qsizetype(name.size())));
}

QFont font(int size, QFont::Weight weight) {
  QFont f(QStringLiteral("Segoe UI"));
  // A size in pixels keeps text in the same units as the card's rectangles, whatever the
  // resolution of the paint device.
  f.setPixelSize(size);
  f.setWeight(weight);
  return f;
}

// Folds spelled-out euro and dollar units into their signs, ignoring case; any other unit is only
// trimmed and keeps its case.
QString unit_of(const QString& u) {
  const QString s = u.trimmed();
  const QString low = s.toLower();
  if (low == u"euro" || low == u"euros" || low == u"eur" || low == u"€") return QStringLiteral("€");
  if (low == u"$" || low == u"dollars" || low == u"usd" || low == u"dollar") return QStringLiteral("$");
  return s;
}

bool is_noun_unit(const QString& u) {
  const QString n = unit_of(u);
  return !n.isEmpty() && n != u"€" && n != u"$" && n != u"%";
}

QString _number(double x, int decimals, bool strip) {
  // printf rounds from the exact binary value, ties to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s(buf);
  const std::size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Counts digits from the right: "1234567" becomes "1,234,567". A minus sign would be counted
    // as a digit, so fmt passes the magnitude and adds the sign itself.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  // Turns 2.50 into 2.5 and 3.00 into 3, dropping the bare point as well.
  if (strip && decimals != 0) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac == ".") frac.clear();
  }
  QString out = QString::fromLatin1(grouped + frac);
  if (_ENGLISH) return out;
  // The thousands commas must go before the point becomes a comma, or the decimal mark would be
  // blanked too: 1,234.5 becomes 1 234,5.
  out.replace(QLatin1Char(','), QLatin1Char(' '));
  out.replace(QLatin1Char('.'), QLatin1Char(','));
  return out;
}

// Shortens large sums: with a euro unit and English output, 1250000 gives "1.25 M€", 12500 gives
// "12.5 k€" and 12.5 gives "12.50 €". A noun unit is left out of the number; shows_unit decides
// whether it goes beside the title.
QString fmt(double v, const QString& unit) {
  const QString u = unit_of(unit);
  const double a = std::fabs(v);
  const bool money = u == u"€" || u == u"$";
  QString s;
  if (money && a >= 1000000) {
    s = _number(a / 1000000, 2) + QStringLiteral(" M") + u;
  } else if (money && a >= 10000) {
    s = _number(a / 1000, 1) + QStringLiteral(" k") + u;
  } else if (money && a != std::floor(a)) {
    s = _number(a, 2, false) + QLatin1Char(' ') + u;
  } else {
    s = _number(a, 2);
    if (u == u"%" || money) s += QLatin1Char(' ') + u;
  }
  if (v < 0) s.prepend(QChar(0x2212));
  return s;
}

// Rounds up to 1, 2, 2.5, 5 or 10 times a power of ten: 37 gives p = 10 and m = 3.7, hence 50.
// Zero and negative input give 1, since they have no usable logarithm.
double nice(double v) {
  if (v <= 0) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  const double m = v / p;
  for (double b : {1.0, 2.0, 2.5, 5.0}) {
    if (m <= b) return p * b;
  }
  return p * 10;
}

QString elide(const QPainter& p, const QString& s, double width) {
  return QFontMetricsF(p.font()).elidedText(s, Qt::ElideRight, width);
}

QString cap(const QString& s) {
  if (s.isEmpty()) return s;
  // A character outside the basic plane takes two code units, which must not be split.
  const qsizetype first = s.at(0).isHighSurrogate() && s.size() > 1 ? 2 : 1;
  return s.left(first).toUpper() + s.mid(first);
}

void text(QPainter& p, const QRectF& rect, const QString& s, int size, QFont::Weight weight, std::string_view color,
          int align) {
  // The font has to be set before elide runs, because elide measures with the painter's current
  // font. Wrapped text is not shortened.
  p.setFont(font(size, weight));
  p.setPen(col(color));
  p.drawText(rect, align, (align & Qt::TextWordWrap) ? s : elide(p, s, rect.width()));
}

int card_height(std::string_view kind, std::size_t items) {
  if (kind == "kpi") return 240;
  if (kind == "bar") {
    const bool grouped = items > 8;
    // Five bars give 5 * 38 + 128 = 318. Twelve are counted as 7 rows plus 22 extra, 416, before
    // the cap at H - 50.
    const std::size_t rows = grouped ? 7 : items;
    return std::min<int>(H - 50, int(rows) * 38 + 128 + (grouped ? 22 : 0));
  }
  return H - 50;
}

bool shows_unit(std::string_view kind, const QString& title, const QString& unit) {
  if (!is_noun_unit(unit) || kind == "kpi") return false;
  // Five folded characters are enough to see the unit in the title despite a plural: "clients" and
  // "client" both look for "clien".
  const std::u32string key = chart_check::aligned_fold(meeting::to_u32(unit_of(unit))).substr(0, 5);
  return chart_check::aligned_fold(meeting::to_u32(title)).find(key) == std::u32string::npos;
}

std::pair<QString, std::string_view> badge_of(const Json& chart) {
  QString status = QStringLiteral("constaté");
  if (const auto it = chart.find("status"); it != chart.end() && it->is_string()) {
    const QString s = QString::fromStdString(it->get<std::string>());
    // Only these two statuses are passed on; a missing, non-text or other status shows as
    // "constaté".
    if (s == u"décidé" || s == u"objectif") status = s;
  }
  return {status, status == u"objectif" ? "target" : "verified"};
}

void render(const Json& chart, const QString& meeting_title, const QString& path, const Badges& badges, bool english,
            bool for_export, bool dark) {
  const std::lock_guard lock(_RENDER_LOCK);
  _ENGLISH = english;
  if (for_export) {
    C = &EXPORT_COLORS;
    PALETTE = &EXPORT_PALETTE;
  } else if (dark) {
    C = &DARK_COLORS;
    PALETTE = &DARK_PALETTE;
  } else {
    C = &APP_COLORS;
    PALETTE = &APP_PALETTE;
  }

  const std::string kind = fields::text(chart, "kind").toStdString();
  // Looked up before any image is made, so an unknown kind fails without drawing.
  const auto draw = DRAW.find(kind);
  if (draw == DRAW.end()) throw ChartRenderError("unknown_chart_kind", "no drawing for chart kind: " + kind);
  const std::size_t count = kind == "bar" ? fields::items(chart).size() : 0;
  const int height = card_height(kind, count);

  QImage image(W * SCALE, height * SCALE, QImage::Format_ARGB32);
  // The image has SCALE times the pixels, but with this ratio set before the painter opens, all
  // drawing stays in card units.
  image.setDevicePixelRatio(SCALE);
  // A new QImage holds undefined pixels; clearing it also leaves the area outside the rounded
  // corners transparent.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  const QRectF card(1, 1, W - 2, height - 2);
  p.setPen(QPen(col("border"), 1));
  p.setBrush(col("card"));
  p.drawRoundedRect(card, 14, 14);
  const QRectF inner = card.adjusted(PAD, PAD - 6, -PAD, -PAD);

  text(p, QRectF(inner.left(), inner.top(), inner.width() - 170, 18), meeting_title.toUpper(), 11, QFont::DemiBold,
       "muted");
  const auto [status, badge_role] = badge_of(chart);
  const auto label = badges.constFind(status);
  // A status without a label is an error rather than a card with an empty badge.
  if (label == badges.constEnd()) {
    throw ChartRenderError("missing_badge_label", "no badge label for status: " + status.toStdString());
  }
  text(p, QRectF(inner.right() - 170, inner.top(), 170, 18), *label, 11, QFont::Bold, badge_role,
       Qt::AlignRight | Qt::AlignVCenter);

  // Set early because the title width below is measured with the painter's font; it must match the
  // size and weight used to draw the title.
  p.setFont(font(19, QFont::Bold));
  const QString raw_unit = fields::unit(chart);
  const QString unit = unit_of(raw_unit);
  const QString title = fields::text(chart, "title");
  const bool show_unit = shows_unit(kind, title, raw_unit);
  // Keeps 130 units free for the unit text, so a long title is cut short rather than pushing the
  // unit off the card.
  const double tw =
      std::min(QFontMetricsF(p.font()).horizontalAdvance(title), inner.width() - (show_unit ? 130.0 : 0.0));
  text(p, QRectF(inner.left(), inner.top() + 22, tw + 2, 28), title, 19, QFont::Bold, "accent");
  if (show_unit) {
    text(p, QRectF(inner.left() + tw + 10, inner.top() + 26, inner.width() - tw - 10, 22), QStringLiteral("· ") + unit,
         13, QFont::Normal, "muted");
  }

  const QRectF area(inner.left(), inner.top() + 66, inner.width(), inner.height() - 76);
  draw->second(p, area, chart);
  p.end();

  // Encoding goes to memory, so a failure there leaves the target path untouched.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  const bool encoded = writer.write(image);
  buffer.close();
  try {
    if (!encoded) throw ChartRenderError("png_encoding_failed", writer.errorString().toStdString());
    atomic_file::write_atomic(path, png);
  } catch (const Error&) {
    // The new error carries the path and keeps the original exception attached as its cause.
    throw ChartRenderError("chart_image_not_written", "chart image not written: " + path.toStdString(),
                           Json{{"path", path}}, std::current_exception());
  }
}

}  // namespace pv::chart_render
