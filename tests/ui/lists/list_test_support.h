#pragma once
// Small helpers for the list-control tests: palette colours and painting
// into transparent images.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <functional>

#include "ui/foundations/theme.h"

namespace pv::testing {

inline QColor token(const char* name) { return theme::theme_qcolor(QLatin1String(name)); }

// Opaque colour of a pixel as #RRGGBB, or "transparent".
inline QString rgb_at(const QImage& image, int x, int y) {
  const QColor color = image.pixelColor(x, y);
  if (color.alpha() == 0) return QStringLiteral("transparent");
  return color.name(QColor::HexRgb).toUpper();
}

inline QString hex(const QColor& color) { return color.name(QColor::HexRgb).toUpper(); }

inline bool near(const QColor& a, const QColor& b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// Whether the pixel shows the colour over nothing, compared premultiplied
// so that translucent tokens compare as precisely as opaque ones.
inline ::testing::AssertionResult shows(const QImage& image, int x, int y, const QColor& expected, int tolerance = 1) {
  const QRgb actual = image.convertToFormat(QImage::Format_ARGB32_Premultiplied).pixel(x, y);
  const QRgb wanted = qPremultiply(expected.rgba());
  const bool same =
      std::abs(qAlpha(actual) - qAlpha(wanted)) <= tolerance && std::abs(qRed(actual) - qRed(wanted)) <= tolerance &&
      std::abs(qGreen(actual) - qGreen(wanted)) <= tolerance && std::abs(qBlue(actual) - qBlue(wanted)) <= tolerance;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is premultiplied #"
                                       << QString::number(actual, 16).toStdString() << ", expected #"
                                       << QString::number(wanted, 16).toStdString();
}

// The colour of top painted over bottom.
inline QColor over(const QColor& top, const QColor& bottom) {
  const double ta = top.alphaF();
  const double ba = bottom.alphaF() * (1.0 - ta);
  const double a = ta + ba;
  if (a <= 0.0) return QColor(Qt::transparent);
  const auto mix = [&](double t, double b) { return (t * ta + b * ba) / a; };
  QColor out;
  out.setRgbF(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()), mix(top.blueF(), bottom.blueF()), a);
  return out;
}

// A transparent image of the logical size at the ratio, painted antialiased.
inline QImage paint_image(QSize size, qreal ratio, const std::function<void(QPainter&)>& paint) {
  QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  paint(painter);
  painter.end();
  return image;
}

// What the widget paints itself, without the window background that
// QWidget::render fills in by default.
inline QImage render_own(QWidget* widget, qreal ratio = 1.0) {
  widget->ensurePolished();
  QImage image(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Bounding box of the pixels with any alpha, in image pixels.
inline QRect painted_bounds(const QImage& image) {
  QRect bounds;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > 0) bounds |= QRect(x, y, 1, 1);
  return bounds;
}

}  // namespace pv::testing
