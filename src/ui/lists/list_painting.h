#pragma once
// Painting shared by the setup window's lists: the card behind a row, the
// divider under it, the surface of a small row action button and the edit,
// add and delete glyphs. UI thread only.
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <map>
#include <utility>

class QPainter;

namespace pv::list_painting {

// The embedded assets folder with the list pictures registered.
QString list_assets_dir();

// The glyph of "edit", "add" or "delete" centred in icon_rect as a square;
// any other kind draws nothing. Leaves pen, brush and opacity alone.
void paint_action_icon(QPainter& painter, const QRectF& icon_rect, const QString& action_kind);
// A rounded card with the accent border when selected.
void paint_list_card(QPainter& painter, const QRectF& rect, bool selected = false);
// A one-pixel line along the bottom edge of rect.
void paint_list_row_divider(QPainter& painter, const QRectF& rect);
// The rounded surface of a row action button in its state's colours.
void paint_action_button_surface(QPainter& painter, const QRectF& rect, bool hovered = false, bool pressed = false,
                                 bool enabled = true);
// A new, untinted icon of an update picture in the assets folder.
QIcon _model_download_icon(const QString& name = QStringLiteral("update.png"));

// Glyphs made so far, keyed by kind and theme darkness; entries stay for
// the life of the process, null ones included.
const std::map<std::pair<QString, bool>, QPixmap>& _ACTION_PIXMAPS();

// Nearest integer, an exact half to the even one: sizes, percentages and
// colour channels of the list controls all round this way.
double round_half_even(double value);

}  // namespace pv::list_painting
