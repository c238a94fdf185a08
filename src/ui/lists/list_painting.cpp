// Cards, dividers, action surfaces and glyphs of the setup window's lists.
#include "ui/lists/list_painting.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"

// Resources of a static library are registered by name.
static void register_list_assets() { Q_INIT_RESOURCE(list_assets); }

namespace pv::list_painting {
namespace {

using setup_card_metrics::CONTROL_CORNER_RADIUS;
using setup_card_metrics::LIST_CARD_BORDER_WIDTH;
using setup_card_metrics::LIST_CARD_RADIUS;

// Glyphs are rendered once at this size and scaled to the target rectangle when painted.
constexpr int GLYPH_PIXMAP_SIZE = 64;

// Keyed by action kind and dark theme flag, so a theme switch picks another entry and nothing has
// to be cleared.
std::map<std::pair<QString, bool>, QPixmap>& action_pixmaps() {
  static std::map<std::pair<QString, bool>, QPixmap> cache;
  return cache;
}

// Going through list_assets_dir registers the resources before a path is used.
QString asset_path(const QString& relative) {
  return QFileInfo(QDir(list_assets_dir()).filePath(relative)).absoluteFilePath();
}

QPixmap load_action_pixmap(const QString& kind) {
  const QString path = asset_path(QStringLiteral("actions/%1.png").arg(kind));
  // The delete glyph keeps its own colours in both themes.
  if (kind == QLatin1String("delete")) return theme::file_icon(path).pixmap(GLYPH_PIXMAP_SIZE, GLYPH_PIXMAP_SIZE);
  const QIcon icon = theme::ink_icon(path);
  if (icon.isNull()) return {};
  return icon.pixmap(GLYPH_PIXMAP_SIZE, GLYPH_PIXMAP_SIZE);
}

}  // namespace

QString list_assets_dir() {
  // Registration runs once, at the first request for the directory, even with several threads
  // asking.
  static std::once_flag registered;
  std::call_once(registered, register_list_assets);
  return theme::assets_dir();
}

const std::map<std::pair<QString, bool>, QPixmap>& _ACTION_PIXMAPS() { return action_pixmaps(); }

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and
// 4.
double round_half_even(double value) {
  // nearbyint follows the current rounding mode; this module relies on the
  // default one, which rounds halves to even.
  return std::nearbyint(value);
}

// Other kinds draw nothing and return before the cache is touched, so it holds at most six
// pixmaps: three kinds in two themes.
void paint_action_icon(QPainter& painter, const QRectF& icon_rect, const QString& action_kind) {
  if (action_kind != QLatin1String("edit") && action_kind != QLatin1String("add") &&
      action_kind != QLatin1String("delete"))
    return;
  auto& cache = action_pixmaps();
  const std::pair<QString, bool> key{action_kind, theme::is_dark_theme()};
  auto found = cache.find(key);
  // A null pixmap is stored as well, so a glyph that failed to load is not tried again at every
  // paint.
  if (found == cache.end()) found = cache.emplace(key, load_action_pixmap(action_kind)).first;
  const QPixmap& pixmap = found->second;
  if (pixmap.isNull()) return;

  // The largest centred square, at least 1 px wide: an icon_rect of 24 x 16 at (0, 0) gives side
  // 16 and a target starting at (4, 0).
  const double side = std::max(1.0, std::min(icon_rect.width(), icon_rect.height()));
  const QPointF centre = icon_rect.center();
  const QRectF target(centre.x() - side / 2.0, centre.y() - side / 2.0, side, side);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(target.toRect(), pixmap);
  painter.restore();
}

// Leaves its pen and brush set on the painter, unlike the divider and icon functions, which
// restore it.
void paint_list_card(QPainter& painter, const QRectF& rect, bool selected) {
  painter.setPen(QPen(theme::theme_qcolor(selected ? QStringLiteral("accent") : QStringLiteral("border_page")),
                      LIST_CARD_BORDER_WIDTH));
  painter.setBrush(theme::theme_qcolor(QStringLiteral("surface_page")));
  painter.drawRoundedRect(rect, LIST_CARD_RADIUS, LIST_CARD_RADIUS);
}

void paint_list_row_divider(QPainter& painter, const QRectF& rect) {
  // Half a pixel above the bottom edge keeps the 1 px line inside the row: a row from 0 with
  // height 40 gets y 39.5, covering 39 to 40.
  const double y = rect.top() + rect.height() - 0.5;
  painter.save();
  painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_page_alt")), 1.0));
  painter.drawLine(QPointF(rect.left(), y), QPointF(rect.left() + rect.width(), y));
  painter.restore();
}

// Disabled wins over pressed, and pressed over hovered, so a button that is both pressed and
// hovered looks pressed. The painter keeps the pen and brush set here.
void paint_action_button_surface(QPainter& painter, const QRectF& rect, bool hovered, bool pressed, bool enabled) {
  const char* fill = "surface_page_alt";
  const char* border = "border_page_alt";
  if (!enabled) {
    fill = "surface_muted";
    border = "border_soft";
  } else if (pressed) {
    fill = "button_light_pressed";
    border = "accent_border_soft";
  } else if (hovered) {
    fill = "button_light_hover";
    border = "accent_border_soft";
  }
  painter.setPen(QPen(theme::theme_qcolor(QLatin1String(border)), 1.0));
  painter.setBrush(theme::theme_qcolor(QLatin1String(fill)));
  painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), CONTROL_CORNER_RADIUS, CONTROL_CORNER_RADIUS);
}

// The name is relative to the assets directory itself, not to its actions folder.
QIcon _model_download_icon(const QString& name) { return theme::file_icon(asset_path(name)); }

}  // namespace pv::list_painting
