#pragma once
// Fixture for widget tests: a pinned font (DejaVu Sans, so text advances are
// the same everywhere), the light palette with an unknown system scheme, and
// the embedded interface texts, all restored after each test; synthetic
// pointer and drag events; rendering at a chosen device pixel ratio.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QMimeData>
#include <QPoint>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include "support/temp_env.h"
#include "ui/foundations/color_scheme_probe.h"
#include "ui/foundations/setup_i18n.h"

class QWidget;

namespace pv::testing {

inline constexpr const char* PINNED_FONT_FAMILY = "DejaVu Sans";
inline constexpr int PINNED_FONT_PIXEL_SIZE = 13;

// A colour-scheme probe with a fixed answer.
class FixedColorScheme : public ColorSchemeProbe {
 public:
  explicit FixedColorScheme(ColorScheme scheme = ColorScheme::Unknown) : scheme(scheme) {}
  ColorScheme color_scheme() override { return scheme; }
  ColorScheme scheme;
};

// The colour that text or a mark is drawn in within area: the pixel farthest
// from the area's most common colour (its background).
QColor ink(const QImage& image, const QRect& area);
// Sum of the channel differences; text blending leaves a few units.
int colour_distance(const QColor& a, const QColor& b);
// The first and last columns of area that hold ink (a pixel at least half as
// far from the background as the ink); {-1, -1} when there is none.
std::pair<int, int> ink_columns(const QImage& image, const QRect& area);

class WidgetTest : public TempEnvTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Applies a theme preference ("light", "dark", "system").
  void set_theme(const QString& preference);
  // The desktop's answer for "system".
  void set_system_scheme(ColorScheme scheme) { _scheme->scheme = scheme; }
  // The texts a test builds its widgets with: the embedded tables unless
  // replaced.
  const setup_i18n::TranslationMap& texts() const { return _texts; }
  void set_texts(setup_i18n::TranslationMap texts) { _texts = std::move(texts); }
  QString text(const QString& key) const { return _texts.text(language, key); }
  QString language = QStringLiteral("en");

  // Pointer events as the window system delivers them; positions are local,
  // the widget's centre by default.
  static void enter(QWidget* widget, std::optional<QPoint> pos = std::nullopt);
  static void leave(QWidget* widget);
  static void press(QWidget* widget, std::optional<QPoint> pos = std::nullopt, Qt::MouseButton button = Qt::LeftButton);
  static void release(QWidget* widget, std::optional<QPoint> pos = std::nullopt,
                      Qt::MouseButton button = Qt::LeftButton);
  static void click(QWidget* widget, std::optional<QPoint> pos = std::nullopt, Qt::MouseButton button = Qt::LeftButton);
  // A drag that enters, moves over and leaves or drops on the widget; each
  // answers whether the widget accepted the event. A move starts accepted,
  // as after an accepted enter.
  static bool drag_enter(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos = std::nullopt,
                         Qt::DropActions actions = Qt::CopyAction);
  static bool drag_move(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos = std::nullopt,
                        Qt::DropActions actions = Qt::CopyAction);
  static void drag_leave(QWidget* widget);
  static bool drop(QWidget* widget, const QMimeData& data, std::optional<QPoint> pos = std::nullopt,
                   Qt::DropActions actions = Qt::CopyAction);
  // Mime data holding local file URLs.
  static std::unique_ptr<QMimeData> file_drag(const QStringList& paths);

  // The widget painted into an image of its size times the ratio.
  static QImage render(QWidget* widget, qreal device_pixel_ratio = 1.0);

 private:
  std::shared_ptr<FixedColorScheme> _scheme;
  setup_i18n::TranslationMap _texts;
  QFont _saved_font;
};

}  // namespace pv::testing
