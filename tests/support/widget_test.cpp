/*
 * Prepares the application's font, colour scheme and theme around each test, sends synthetic input
 * straight to widgets and measures what they paint. The base fixture is set up first and torn down
 * last, so the temporary environment stands while the rest changes. An image from render() goes to
 * ink() or ink_columns(), which both take the most frequent colour of an area as its background
 * and judge the other pixels by colour_distance().
 */
#include "support/widget_test.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QEnterEvent>
#include <QLayout>
#include <QPixmap>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "ui/foundations/theme.h"

namespace pv::testing {
namespace {

// The centre is rounded down to a whole pixel: a widget of 100x20 gives (49, 9).
QPoint at(QWidget* widget, std::optional<QPoint> pos) { return pos ? *pos : widget->rect().center(); }

// The starting flag is the answer when no receiver changes it: with false, silence counts as a
// refusal, with true as consent.
bool send_drag(QWidget* widget, QDropEvent& event, bool accepted = false) {
  event.setAccepted(accepted);
  QApplication::sendEvent(widget, &event);
  return event.isAccepted();
}

}  // namespace

void WidgetTest::SetUp() {
  TempEnvTest::SetUp();
  _saved_font = QApplication::font();
  QFont font(QString::fromLatin1(PINNED_FONT_FAMILY));
  font.setPixelSize(PINNED_FONT_PIXEL_SIZE);
  font.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(font);
  // Kept as a member too, so that set_system_scheme() can change the probe's answer in the middle
  // of a test.
  _scheme = std::make_shared<FixedColorScheme>();
  set_color_scheme_probe(_scheme);
  theme::apply_ui_theme(QStringLiteral("light"));
  _texts = setup_i18n::build_setup_i18n_map();
}

void WidgetTest::TearDown() {
  // Windows a test left open are asked to close before the theme and font change back under them.
  for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
  theme::apply_ui_theme(QStringLiteral("light"));
  set_color_scheme_probe(nullptr);
  QApplication::setFont(_saved_font);
  TempEnvTest::TearDown();
}

void WidgetTest::set_theme(const QString& preference) { theme::apply_ui_theme(preference); }

void WidgetTest::enter(QWidget* widget, std::optional<QPoint> pos) {
  const QPoint local = at(widget, pos);
  // Style sheets read :hover from this attribute.
  widget->setAttribute(Qt::WA_UnderMouse, true);
  QEnterEvent event{QPointF(local), QPointF(local), QPointF(widget->mapToGlobal(local))};
  QApplication::sendEvent(widget, &event);
  QTest::mouseMove(widget, local);
  widget->update();
}

void WidgetTest::leave(QWidget* widget) {
  widget->setAttribute(Qt::WA_UnderMouse, false);
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
  widget->update();
}

void WidgetTest::press(QWidget* widget, std::optional<QPoint> pos, Qt::MouseButton button) {
  QTest::mousePress(widget, button, Qt::NoModifier, at(widget, pos));
}

void WidgetTest::release(QWidget* widget, std::optional<QPoint> pos, Qt::MouseButton button) {
  QTest::mouseRelease(widget, button, Qt::NoModifier, at(widget, pos));
}

void WidgetTest::click(QWidget* widget, std::optional<QPoint> pos, Qt::MouseButton button) {
  QTest::mouseClick(widget, button, Qt::NoModifier, at(widget, pos));
}

bool WidgetTest::drag_enter(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos,
                            Qt::DropActions actions) {
  // The event only points to the mime data, which is enough because it is delivered before this
  // call returns.
  QDragEnterEvent event(at(widget, pos), actions, &data, Qt::NoButton, Qt::NoModifier);
  return send_drag(widget, event);
}

bool WidgetTest::drag_move(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos, Qt::DropActions actions) {
  // As after an accepted enter: the widget may still refuse the position.
  QDragMoveEvent event(at(widget, pos), actions, &data, Qt::NoButton, Qt::NoModifier);
  return send_drag(widget, event, true);
}

void WidgetTest::drag_leave(QWidget* widget) {
  QDragLeaveEvent event;
  QApplication::sendEvent(widget, &event);
}

bool WidgetTest::drop(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos, Qt::DropActions actions) {
  QDropEvent event(QPointF(at(widget, pos)), actions, &data, Qt::NoButton, Qt::NoModifier);
  return send_drag(widget, event);
}

std::unique_ptr<QMimeData> WidgetTest::file_drag(const QStringList& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  data->setUrls(urls);
  return data;
}

QImage WidgetTest::render(QWidget* widget, qreal device_pixel_ratio) {
  // Polishing and layout normally happen when a widget is shown; forcing them here lets a widget
  // that was never shown paint with its final style and geometry.
  widget->ensurePolished();
  if (QLayout* layout = widget->layout()) layout->activate();
  // A 100x40 widget at ratio 2 gets 200x80 pixels. The ratio set on the pixmap keeps painting in
  // the widget's own units, and the transparent fill gives pixels the widget leaves alone a
  // defined value.
  QPixmap pixmap(widget->size() * device_pixel_ratio);
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  pixmap.fill(Qt::transparent);
  widget->render(&pixmap);
  return pixmap.toImage();
}

// Counts the colours of the part of area inside the image. With 90 white, 6 mid-grey (128) and 4
// black pixels, white is the background, grey lies 381 from it and black 765, so black is
// returned. An area of one colour returns that colour, an empty one an invalid QColor.
QColor ink(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
  if (counts.empty()) return {};
  const QRgb background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                          })->first;
  return QColor::fromRgba(std::max_element(counts.begin(), counts.end(), [background](const auto& a, const auto& b) {
                            return colour_distance(QColor::fromRgba(a.first), QColor::fromRgba(background)) <
                                   colour_distance(QColor::fromRgba(b.first), QColor::fromRgba(background));
                          })->first);
}

std::pair<int, int> ink_columns(const QImage& image, const QRect& area) {
  const QRect inside = area.intersected(image.rect());
  std::map<QRgb, int> counts;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
  if (counts.empty()) return {-1, -1};
  const QColor background = QColor::fromRgba(
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first);
  // Black on white is 765 apart, which gives a threshold of 382: a blended grey of 127 (distance
  // 384) counts as ink, one of 128 (381) does not.
  const int threshold = colour_distance(ink(image, inside), background) / 2;
  // At a threshold of 0 the background itself would pass the test below and the whole area would
  // count as ink.
  if (threshold == 0) return {-1, -1};
  std::pair<int, int> span{-1, -1};
  for (int x = inside.left(); x <= inside.right(); ++x)
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      if (colour_distance(image.pixelColor(x, y), background) >= threshold) {
        // The first hit fixes the start and each later column moves the end, so gaps between
        // letters stay inside the span. Columns are counted from the image's left edge, not the
        // area's.
        if (span.first < 0) span.first = x;
        span.second = x;
        break;
      }
  return span;
}

// Alpha counts like a colour channel, so the result runs from 0 to 1020; opaque black and white
// are 765 apart.
int colour_distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) +
         std::abs(a.alpha() - b.alpha());
}

}  // namespace pv::testing
