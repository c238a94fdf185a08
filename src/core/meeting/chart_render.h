#pragma once
// Meeting chart cards: an accepted chart drawn as a PNG card (line, bar, pie
// or key figure) in the light, dark or report colours, with values in French
// or English form. The colour set, palette and number language are module
// state, set by render at the start of each card under _RENDER_LOCK; the
// style operations and drawing functions read them only while a card is
// being drawn.
#include <QColor>
#include <QFont>
#include <QMap>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {
PV_DECLARE_ERROR(ChartRenderError);
}

namespace pv::chart_render {

// Colours by role, each "#RRGGBB".
struct ColorSet {
  const char* card;
  const char* border;
  const char* grid;
  const char* text;
  const char* muted;
  const char* accent;
  const char* rec;
  const char* verified;
  const char* target;
};
using Palette = std::vector<const char*>;

extern const ColorSet APP_COLORS;
extern const ColorSet DARK_COLORS;
extern const ColorSet EXPORT_COLORS;
extern const Palette APP_PALETTE;
extern const Palette DARK_PALETTE;
extern const Palette EXPORT_PALETTE;

// Current card state; changed only by render under _RENDER_LOCK.
extern const ColorSet* C;
extern const Palette* PALETTE;
extern bool _ENGLISH;
extern std::mutex _RENDER_LOCK;

inline constexpr int W = 640;
inline constexpr int H = 400;
inline constexpr int PAD = 28;
inline constexpr int SCALE = 2;

// The current set's colour for a role, or the colour a "#RRGGBB" text spells.
QColor col(std::string_view name);
// The card font family at a pixel size.
QFont font(int size, QFont::Weight weight = QFont::Normal);
// "€", "$" or the trimmed unit text.
QString unit_of(const QString& u);
// A unit other than "€", "$", "%" and none: people, clients, goods.
bool is_noun_unit(const QString& u);
// Non-negative x with grouped thousands in the current number language.
QString _number(double x, int decimals, bool strip = true);
// A value with its unit as every chart shows it.
QString fmt(double v, const QString& u);
// The round top of a value axis for a maximum v.
double nice(double v);
// text cut at the right with "…" to fit width in the painter's font.
QString elide(const QPainter& p, const QString& text, double width);
// First character upper-cased.
QString cap(const QString& s);
// Draws s into rect in the card font; elided unless word-wrapped.
void text(QPainter& p, const QRectF& rect, const QString& s, int size = 12, QFont::Weight weight = QFont::Normal,
          std::string_view color = "text", int align = Qt::AlignLeft | Qt::AlignVCenter);

using DrawFunction = void (*)(QPainter& p, const QRectF& area, const Json& c);
void draw_line(QPainter& p, const QRectF& area, const Json& c);
void draw_bar(QPainter& p, const QRectF& area, const Json& c);
void draw_pie(QPainter& p, const QRectF& area, const Json& c);
void draw_kpi(QPainter& p, const QRectF& area, const Json& c);
extern const std::map<std::string, DrawFunction, std::less<>> DRAW;

// Badge label by status word ("constaté", "décidé", "objectif").
using Badges = QMap<QString, QString>;

// Draws one chart card and writes it atomically as a PNG to path. Throws
// ChartRenderError; a failed write keeps any earlier file at path.
void render(const Json& chart, const QString& meeting_title, const QString& path, const Badges& badges,
            bool english = false, bool for_export = false, bool dark = false);

// ---- Layout, kept apart from painting so it can be checked without pixels.

// Card height in logical pixels for a kind and its item count.
int card_height(std::string_view kind, std::size_t items);
// Whether "· unit" follows the title: a noun unit that the title does not
// already name, on any kind but a key figure.
bool shows_unit(std::string_view kind, const QString& title, const QString& unit);
// The shown status word and the badge colour role.
std::pair<QString, std::string_view> badge_of(const Json& chart);

struct AxisLabel {
  double value = 0;
  QString text;
  QRectF box;
};

struct LineLayout {
  std::size_t n = 0;
  double lo = 0, hi = 0;
  QRectF plot;
  // The labelled grid values (the bottom and the top) with their text and box.
  std::vector<AxisLabel> axis;
  bool many = false;
  int step = 1;
  std::set<std::size_t> marked;
  double slot = 0;
  // Points with a category label: every step-th and the last, less the one
  // before the last when their label boxes would overlap.
  std::set<std::size_t> labelled;
  double x(std::size_t i) const;
  double y(double v) const;
};
// Axis labels are written with fmt and the unit, so the current number
// language applies.
LineLayout line_layout(const QRectF& area, const std::vector<double>& vals, const QString& unit = {});

struct BarRow {
  double top, w, x0, tx;
};
struct BarLayout {
  std::size_t shown = 0;    // bars drawn
  std::size_t grouped = 0;  // items listed in the grouped line
  double hi = 0, lo = 0, label_w = 0, row = 0, neg_room = 0, plot_left = 0, span = 0, zero = 0;
  bool wrap = false;
  std::vector<BarRow> rows;
};
// widest: the largest advance of the shown labels in the 12 px font.
BarLayout bar_layout(const QRectF& area, const std::vector<double>& vals, double widest);

struct PieShare {
  QString label;  // as drawn, before cap
  double value = 0;
  int span = 0;  // sixteenths of a degree, clockwise negative
};
struct PieLayout {
  std::vector<PieShare> shares;
  double total = 1;  // of every positive share
  double d = 0;      // ring diameter
  QRectF ring;
  double lx = 0, ly = 0;
};
// Shares past the sixth positive one are drawn as one "+ N autres" share.
PieLayout pie_layout(const QRectF& area, const std::vector<std::pair<QString, double>>& items);

// The largest even size from `size` down to 22 at which every string's
// advance, as measure gives it, fits width.
using Measure = std::function<double(const QFont&, const QString&)>;
QFont fitted(int size, double width, const QStringList& strings, const Measure& measure);

}  // namespace pv::chart_render
