// The painted action button of list rows.
#include "ui/lists/media_action_button.h"

#include <QDir>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/lists/list_painting.h"

namespace pv {
namespace {

using setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;

// Copy icons by theme darkness, made on first use.
std::map<bool, QIcon>& copy_icons() {
  static std::map<bool, QIcon> cache;
  return cache;
}

bool is_clickable(const QString& kind) {
  static const QStringList clickable = {"play", "pause", "copy", "delete", "edit", "add", "download"};
  return clickable.contains(kind);
}

bool has_surface(const QString& kind) {
  static const QStringList surfaced = {"download_disabled", "copy", "delete", "edit", "add", "download"};
  return surfaced.contains(kind);
}

void paint_round_media(QPainter& painter, const QRectF& rect, bool play, bool down, bool enabled) {
  const double cx = rect.center().x();
  const double cy = rect.center().y();
  painter.setPen(Qt::NoPen);
  QString disc = QStringLiteral("accent");
  if (!enabled) {
    disc = QStringLiteral("accent_disabled");
  } else if (down) {
    disc = QStringLiteral("accent_pressed");
  }
  painter.setBrush(theme::theme_qcolor(disc));
  painter.drawEllipse(rect);
  painter.setBrush(theme::theme_qcolor(QStringLiteral("text_on_accent")));
  if (play) {
    const QPointF triangle[] = {{cx - 3.5, cy - 6.0}, {cx + 6.0, cy}, {cx - 3.5, cy + 6.0}};
    painter.drawPolygon(triangle, 3);
    return;
  }
  painter.drawRoundedRect(QRectF(cx - 4.5, cy - 5.5, 3.0, 11.0), 1.0, 1.0);
  painter.drawRoundedRect(QRectF(cx + 1.5, cy - 5.5, 3.0, 11.0), 1.0, 1.0);
}

void paint_progress_ring(QPainter& painter, const QRectF& rect, int progress) {
  const QRectF ring = rect.adjusted(3.5, 3.5, -3.5, -3.5);
  const QColor accent = theme::theme_qcolor(QStringLiteral("accent"));
  QColor track = accent;
  track.setAlpha(45);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(track, 2.0, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(ring);
  const int span = static_cast<int>(-5760.0 * std::max(0.0, progress / 100.0));
  if (span == 0) return;
  painter.setPen(QPen(accent, 2.6, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(ring, 1440, span);
}

}  // namespace

MediaActionButton::MediaActionButton(QWidget* parent, const QString& action_kind, const QString& accessible_name)
    : QPushButton(QString(), parent) {
  setObjectName(QStringLiteral("MediaActionButton"));
  setFixedSize(MEDIA_ROW_CONTROL_SIZE, MEDIA_ROW_CONTROL_SIZE);
  _download_pixmap = QPixmap(QDir(list_painting::list_assets_dir()).filePath(QStringLiteral("update.png")));
  setAccessibleName(accessible_name);
  setToolTip(accessible_name);
  set_state(action_kind, 0);
}

void MediaActionButton::set_state(const QString& action_kind, double progress) {
  _action_kind = action_kind;
  const double whole = std::isnan(progress) ? 0.0 : std::trunc(progress);
  _progress = static_cast<int>(std::clamp(whole, 0.0, 100.0));
  const bool clickable = is_clickable(_action_kind);
  setEnabled(clickable);
  setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void MediaActionButton::paintEvent(QPaintEvent*) {
  if (_action_kind.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area(rect());
  const QString& kind = _action_kind;

  if (has_surface(kind)) list_painting::paint_action_button_surface(painter, area, underMouse(), isDown(), isEnabled());

  if (kind == QLatin1String("play") || kind == QLatin1String("pause")) {
    paint_round_media(painter, area, kind == QLatin1String("play"), isDown(), isEnabled());
  } else if (kind == QLatin1String("progress")) {
    paint_progress_ring(painter, area, _progress);
  } else if (kind == QLatin1String("download") || kind == QLatin1String("download_disabled")) {
    if (_download_pixmap.isNull()) return;
    const QRect target = area.adjusted(6.0, 6.0, -6.0, -6.0).toRect();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // An owner may disable a download button; it must not look clickable.
    if (!isEnabled() && kind == QLatin1String("download")) painter.setOpacity(0.4);
    if (kind == QLatin1String("download"))
      painter.drawPixmap(target, _download_pixmap);
    else
      painter.drawPixmap(target, QIcon(_download_pixmap).pixmap(target.size(), QIcon::Disabled, QIcon::Off));
  } else if (kind == QLatin1String("edit") || kind == QLatin1String("add") || kind == QLatin1String("delete")) {
    if (!isEnabled()) painter.setOpacity(0.4);
    list_painting::paint_action_icon(painter, area.adjusted(6.0, 6.0, -6.0, -6.0), kind);
  } else if (kind == QLatin1String("copy")) {
    auto& icons = copy_icons();
    const bool dark = theme::is_dark_theme();
    auto found = icons.find(dark);
    if (found == icons.end()) {
      const QString path = QDir(list_painting::list_assets_dir()).filePath(QStringLiteral("actions/overlay-copy.png"));
      found = icons.emplace(dark, theme::themed_icon(path, QStringLiteral("accent"))).first;
    }
    if (!isEnabled()) painter.setOpacity(0.4);
    found->second.paint(&painter, area.adjusted(7.0, 7.0, -7.0, -7.0).toRect());
  }
}

}  // namespace pv
