// Tinted icons, logos and the shared stylesheet templates.
#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QStyle>
#include <QStyleOption>
#include <QAction>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QPixmap>
#include <algorithm>
#include <map>
#include <mutex>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"

// Resources of a static library are registered by name; this reference also
// keeps the linker from dropping them.
static void register_assets_resource() { Q_INIT_RESOURCE(assets); }

namespace pv::theme {
namespace {

// Side in pixels of the square that tinted icons and flags are rendered to fit.
constexpr int TINT_SIZE = 64;

// Keyed by path and colour text, not by token name. Two tokens of one colour share an icon, and
// after a theme change the new colour text finds or makes its own entry.
std::map<std::pair<QString, QString>, QIcon>& themed_icons() {
  static std::map<std::pair<QString, QString>, QIcon> cache;
  return cache;
}

// Embedded files never change: icons read from them are decoded once and
// shared by every window that shows them.
bool is_embedded(const QString& path) { return path.startsWith(QLatin1String(":/")); }

// Two kinds of key share this map: file_icon stores under the full path, taskbar_logo_icon under
// the path without its extension.
std::map<QString, QIcon>& embedded_icons() {
  static std::map<QString, QIcon> cache;
  return cache;
}

// A reader of an image file in the format its name says. Qt would otherwise
// load every image plugin installed to ask which one reads it, each kept
// mapped for the rest of the run, for files Qt itself or one plugin reads.
void name_format(QImageReader& reader) {
  // "Logo.PNG" gives "png". With detection switched off, a file whose content is of another format
  // than its name says is not read.
  reader.setFormat(QFileInfo(reader.fileName()).suffix().toLower().toLatin1());
  reader.setAutoDetectImageFormat(false);
}

// The icon of an image file. A raster file's images are read by the reader
// its name says, since Qt's own file icon asks every image plugin; other
// files (SVG) go to the icon engine of their kind.
// Visits each image of the file (an icon file holds several), the reader
// placed on it.
template <class F>
void for_each_image_of(const QString& path, F&& visit) {
  QImageReader reader(path);
  name_format(reader);
  // A reader that cannot tell its count still gets one visit, even when the file is missing, so a
  // visitor has to cope with a failed read.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count; ++i) {
    // The reader already stands on the first image, so no jump is made for it; formats that cannot
    // jump still deliver that one. The first jump that fails ends the visits.
    if (i > 0 && !reader.jumpToImage(i)) break;
    visit(reader);
  }
}

// Each image in the file becomes a pixmap of the icon, from which QIcon picks by size. A raster
// file with no readable image gives a null icon.
QIcon icon_from_file(const QString& path) {
  static const QList<QByteArray> raster{"png", "ico", "jpg", "jpeg", "gif", "bmp"};
  if (!raster.contains(QFileInfo(path).suffix().toLower().toLatin1())) return QIcon(path);
  QIcon icon;
  for_each_image_of(path, [&](QImageReader& reader) {
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  });
  return icon;
}

std::function<bool()>& taskbar_probe() {
  static std::function<bool()> probe;
  return probe;
}

// No registry here: the taskbar counts as dark, as for an unreadable one.
bool _taskbar_uses_light_theme() {
  // An empty function means that no probe is set.
  const auto& probe = taskbar_probe();
  return probe ? probe() : false;
}

QString join(const QString& dir, const QString& name) { return QDir(dir).filePath(name); }

// An icon of image files decoded when drawn, at the size drawn: an idle
// program keeps no full-size logo for its window and tray icons. Small
// pixmaps, the ones drawn again and again, are kept.
class DrawnFileIconEngine : public QIconEngine {
 public:
  // Pixel limit on each side of the requested size, up to which a pixmap is kept.
  static constexpr int KEPT_SIDE = 64;

  explicit DrawnFileIconEngine(QStringList paths) : _paths(std::move(paths)) {}

  // The copy gets the paths but not the kept pixmaps, so it decodes afresh.
  QIconEngine* clone() const override { return new DrawnFileIconEngine(_paths); }
  QString key() const override { return QStringLiteral("DrawnFileIconEngine"); }
  bool isNull() override { return _paths.isEmpty(); }

  // Opens the files on each call but asks the readers for sizes without decoding the images. Sizes
  // come in file order, each listed once.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for_each_image([&](QImageReader& reader) {
      const QSize size = reader.size();
      if (size.isValid() && !sizes.contains(size)) sizes << size;
    });
    return sizes;
  }

  // Images are shrunk but not enlarged. With a best image of 256x256, a request for 48x48 gives
  // 48x48 and one for 300x300 gives 256x256. A 200x100 image asked for at 50x50 gives 50x25.
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize best = best_size(size, availableSizes(mode, state));
    return best.isValid() ? best.scaled(size.boundedTo(best), Qt::KeepAspectRatio) : QSize();
  }

  // Size and mode identify a kept pixmap; the on/off state makes no difference to the result.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    const auto kept = std::find_if(_kept.begin(), _kept.end(),
                                   [&](const Kept& k) { return k.size == size && k.mode == mode; });
    if (kept != _kept.end()) return kept->pixmap;
    QPixmap pixmap = decode(size);
    // The application style derives the disabled, active and selected looks from the normal
    // picture. It needs a running application, hence the qApp test.
    if (!pixmap.isNull() && mode != QIcon::Normal && qApp) {
      QStyleOption option;
      option.palette = QApplication::palette();
      pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
    }
    // A failed decode is not kept, so the next request tries again. The limit is on the size asked
    // for, not on that of the result, and entries stay until the engine goes.
    if (!pixmap.isNull() && size.width() <= KEPT_SIDE && size.height() <= KEPT_SIDE) _kept.push_back({size, mode, pixmap});
    return pixmap;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The rectangle is in logical pixels and the pixmap in device pixels. At a ratio of 1.5, a
    // 16x16 rectangle asks for 24x24 pixels, and setting the ratio brings the shown size back to
    // 16x16.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
    // drawn is a copy that detaches here, so the kept pixmap does not take on this device's ratio.
    drawn.setDevicePixelRatio(ratio);
    const QSize shown = drawn.deviceIndependentSize().toSize();
    // An image that is not square, or smaller than the rectangle, is centred in it instead of
    // stretched.
    painter->drawPixmap(QRect(rect.topLeft() + QPoint((rect.width() - shown.width()) / 2,
                                                      (rect.height() - shown.height()) / 2),
                              shown),
                        drawn);
  }

 private:
  struct Kept {
    QSize size;
    QIcon::Mode mode;
    QPixmap pixmap;
  };

  template <class F>
  void for_each_image(F&& visit) const {
    for (const QString& path : _paths) for_each_image_of(path, visit);
  }

  // The smallest image that covers size, else the largest.
  static QSize best_size(const QSize& size, const QList<QSize>& sizes) {
    QSize best;
    for (const QSize& s : sizes) {
      const bool covers = s.width() >= size.width() && s.height() >= size.height();
      const bool best_covers = best.isValid() && best.width() >= size.width() && best.height() >= size.height();
      // From 16, 32, 48 and 256 px squares, a request for 40 picks 48 and one for 300 picks 256.
      // Once a covering image is found, only a smaller covering one replaces it; until then the
      // larger area wins. Covering means both width and height, and on a tie the earlier image
      // stays.
      if (!best.isValid() || (covers && (!best_covers || s.width() * s.height() < best.width() * best.height())) ||
          (!covers && !best_covers && s.width() * s.height() > best.width() * best.height()))
        best = s;
    }
    return best;
  }

  QPixmap decode(const QSize& size) const {
    // The sizes are gathered in a first pass so that the second decodes just the chosen image. The
    // cast is needed because availableSizes overrides a non-const method; it changes nothing in
    // the engine.
    const QSize best = best_size(size, const_cast<DrawnFileIconEngine*>(this)->availableSizes({}, {}));
    QImage image;
    for_each_image([&](QImageReader& reader) {
      // If the first image of this size fails to decode, the next one of the same size, perhaps in
      // the other file, gets its turn.
      if (image.isNull() && reader.size() == best) image = reader.read();
    });
    if (image.isNull()) return {};
    // Scales down only; a smaller image keeps its own size.
    if (image.width() > size.width() || image.height() > size.height())
      image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return QPixmap::fromImage(std::move(image));
  }

  // In order of preference: for images of equal size the earlier file is used.
  QStringList _paths;
  std::vector<Kept> _kept;
};

}  // namespace

QString assets_dir() {
  static std::once_flag registered;
  // Paths under ":/assets" can be read once this has run, so take the folder from here instead of
  // writing it out. The registering function stands outside the namespace because Q_INIT_RESOURCE
  // cannot be used inside one.
  std::call_once(registered, register_assets_resource);
  return QStringLiteral(":/assets");
}

QString logo_path(const QString& assets_dir) {
  return join(assets_dir, is_dark_theme() ? QStringLiteral("logo-light.png") : QStringLiteral("logo.png"));
}

// The result fills one side of the box and may be smaller on the other: 400x200 into 100x100 gives
// 100x50. Images smaller than the box are enlarged.
QPixmap fitted_pixmap(const QString& path, int width, int height) {
  QImageReader reader(path);
  name_format(reader);
  const QPixmap full = QPixmap::fromImage(reader.read());
  if (full.isNull()) return {};
  return full.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon ink_icon(const QString& path) {
  if (is_dark_theme()) return themed_icon(path, QStringLiteral("text_secondary"));
  return icon_from_file(path);
}

// The logo contrasts with the taskbar, not with the interface theme: a light taskbar gets "logo",
// a dark one "logo-light". The probe is asked on each call and each stem has its own cache entry,
// so a changed answer takes effect at once.
QIcon taskbar_logo_icon(const QString& assets_dir) {
  const QString stem =
      join(assets_dir, _taskbar_uses_light_theme() ? QStringLiteral("logo") : QStringLiteral("logo-light"));
  auto& cache = embedded_icons();
  if (const auto found = cache.find(stem); found != cache.end()) return found->second;
  QStringList paths;
  for (const char* extension : {".ico", ".png"}) {
    const QString path = stem + QLatin1String(extension);
    QImageReader reader(path);
    name_format(reader);
    // Either file may be absent or unreadable; with neither left, the icon is null.
    if (QFileInfo::exists(path) && reader.canRead()) paths << path;
  }
  const QIcon icon = paths.isEmpty() ? QIcon() : QIcon(new DrawnFileIconEngine(paths));
  // Icons from a folder on disk are not stored, since those files can change while the program
  // runs.
  if (is_embedded(stem)) cache.emplace(stem, icon);
  return icon;
}

QIcon file_icon(const QString& path) {
  if (!is_embedded(path)) return icon_from_file(path);
  auto& cache = embedded_icons();
  if (const auto found = cache.find(path); found != cache.end()) return found->second;
  return cache.emplace(path, icon_from_file(path)).first->second;
}

QIcon themed_icon(const QString& path, const QString& color_token) {
  // An unknown token throws here, before any file is read.
  const std::pair<QString, QString> key{path, theme_color(color_token)};
  auto& cache = themed_icons();
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  QPixmap pixmap = icon_from_file(path).pixmap(TINT_SIZE, TINT_SIZE);
  if (pixmap.isNull()) return QIcon();
  {
    QPainter painter(&pixmap);
    // SourceIn keeps the shape: each pixel takes the token's colour, with its own alpha multiplied
    // by the colour's. The drawing's original colours are lost. The painter must end before the
    // pixmap is copied into the icon, hence the inner block.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), theme_qcolor(color_token));
  }
  QIcon icon(pixmap);
  cache.emplace(key, icon);
  return icon;
}

void release_icon_caches() {
  themed_icons().clear();
  embedded_icons().clear();
}

QIcon flag_icon(const QString& path) {
  // Drawn once at one size: an image file's own icon would draw itself
  // again for each size. A chosen entry's tick is drawn beside the flag by
  // the menu, so the flag stays the same in either state.
  const QPixmap plain = icon_from_file(path).pixmap(TINT_SIZE, TINT_SIZE);
  if (plain.isNull()) return icon_from_file(path);
  QIcon icon;
  // Active and selected get the plain picture explicitly; otherwise the style would generate its
  // own variants of it. Disabled is left out, so that look still comes from the style.
  for (QIcon::Mode mode : {QIcon::Normal, QIcon::Active, QIcon::Selected}) {
    icon.addPixmap(plain, mode, QIcon::Off);
    icon.addPixmap(plain, mode, QIcon::On);
  }
  return icon;
}

void set_taskbar_light_theme_probe(std::function<bool()> probe) { taskbar_probe() = std::move(probe); }

QString size_value(double pixels) { return QString::number(pixels, 'g', 6) + QStringLiteral("px"); }

QString themed_stylesheet(const QString& template_text, const ExtraTokens& extra_tokens) {
  // Works on a copy, so the radii and extras do not leak into the active palette. An extra named
  // like a palette token overrides it for this sheet.
  ColorTable tokens = UI_COLORS();
  tokens.set(QStringLiteral("control_radius"), size_value(setup_card_metrics::CONTROL_CORNER_RADIUS));
  tokens.set(QStringLiteral("window_radius"), size_value(setup_card_metrics::WINDOW_CORNER_RADIUS));
  for (const auto& [name, value] : extra_tokens) tokens.set(name, value.toString());
  QString text = template_text;
  // One pass in token order: a value that itself contains a placeholder gets it filled only if
  // that token comes later. The closing @ keeps @surface_page@ from matching inside
  // @surface_page_alt@, and a placeholder with no token stays in the text as it is.
  for (const auto& [name, value] : tokens) text.replace(QLatin1Char('@') + name + QLatin1Char('@'), value);
  return text;
}

QString list_component_stylesheet() {
  // The template is built once but filled on each call, so the sheet has the colours of the
  // moment. After a theme change it must be asked for and set again.
  static const QString list_template = QStringLiteral(R"(
    QWidget[listCard="true"] {
        background-color: @surface_page@;
        border: @list_card_border_width@ solid @border_page@;
        border-radius: @list_card_radius@;
    }
    QWidget[listCard="true"][active="true"] {
        border-color: @accent@;
    }
    QAbstractScrollArea[listSurface="true"] {
        background-color: @transparent@;
        border: none;
        outline: none;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar:vertical {
        background-color: @transparent@;
        border: none;
        width: 8px;
        margin: 7px 0px 7px 0px;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar::handle:vertical {
        background-color: @scroll_handle@;
        border: none;
        border-radius: 4px;
        min-height: 44px;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar::handle:vertical:hover {
        background-color: @scroll_handle_hover@;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar::handle:vertical:pressed {
        background-color: @accent_border_soft@;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar::add-line:vertical,
    QAbstractScrollArea[listSurface="true"] QScrollBar::sub-line:vertical {
        background-color: @transparent@;
        border: none;
        height: 0px;
    }
    QAbstractScrollArea[listSurface="true"] QScrollBar::add-page:vertical,
    QAbstractScrollArea[listSurface="true"] QScrollBar::sub-page:vertical {
        background-color: @transparent@;
    }
)");
  return themed_stylesheet(
      list_template,
      {{QStringLiteral("list_card_border_width"), size_value(setup_card_metrics::LIST_CARD_BORDER_WIDTH)},
       {QStringLiteral("list_card_radius"), size_value(setup_card_metrics::LIST_CARD_RADIUS)}});
}

QString settings_combo_stylesheet() {
  // The flatValue rule repeats the hover and :on selectors so that it is at least as specific as
  // those rules and, coming last, wins: a flat combo stays without frame or background in each of
  // these states.
  static const QString combo_template = QStringLiteral(
      "QComboBox#MenuDeviceCombo {padding:10px 18px 10px 10px;border-radius:@control_radius@;"
      "background-color:@surface_page@;border:1px solid @border_page@;color:@text_combo@;min-width:0px;}"
      "QComboBox#MenuDeviceCombo[settingsHover=\"true\"][settingsHovered=\"true\"] "
      "{background-color:@button_light_hover@;border-color:@accent_border_soft@;}"
      "QComboBox#MenuDeviceCombo:on {background-color:@surface_page@;border:1px solid @border_panel_open@;}"
      "QComboBox#MenuDeviceCombo::drop-down {subcontrol-origin:padding;subcontrol-position:top right;"
      "width:14px;border:none;background:@transparent@;}"
      "QComboBox#MenuDeviceCombo[flatValue=\"true\"],"
      "QComboBox#MenuDeviceCombo[flatValue=\"true\"][settingsHover=\"true\"][settingsHovered=\"true\"],"
      "QComboBox#MenuDeviceCombo[flatValue=\"true\"]:on "
      "{background-color:@transparent@;border:none;padding:0px;}");
  return themed_stylesheet(combo_template);
}

QString combo_dropdown_stylesheet() {
  // Style sheets have no grouping, so each rule spells out its full selector for both combos. A
  // part added for one name alone would style just that combo.
  static const QString dropdown_template = QStringLiteral(
      "QComboBox#GlossaryCombo QAbstractItemView,QComboBox#MenuDeviceCombo QAbstractItemView "
      "{background-color:@surface_dropdown@;color:@text_secondary@;border:1px solid @border_dropdown@;"
      "border-radius: @window_radius@;outline:none;padding:4px;selection-background-color:@surface_active_alt@;"
      "selection-color:@text_secondary@;}"
      "QComboBox#GlossaryCombo QAbstractItemView::item,QComboBox#MenuDeviceCombo QAbstractItemView::item "
      "{min-height:28px;padding:7px 13px;margin:1px;border-radius: @control_radius@;}"
      "QComboBox#GlossaryCombo QAbstractItemView::item:selected,"
      "QComboBox#MenuDeviceCombo QAbstractItemView::item:selected "
      "{background-color:@surface_active_alt@;color:@text_secondary@;}"
      "QComboBox#GlossaryCombo QAbstractItemView::item:disabled,"
      "QComboBox#MenuDeviceCombo QAbstractItemView::item:disabled "
      "{background-color:@transparent@;color:@text_disabled@;}"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar:vertical "
      "{background:@transparent@;width:7px;margin:8px 2px 8px 0;}"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::handle:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::handle:vertical "
      "{background:@scroll_handle@;min-height:24px;border-radius:3px;}"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::handle:vertical:hover,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::handle:vertical:hover "
      "{background:@scroll_handle_hover@;}"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::add-line:vertical,"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::sub-line:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::add-line:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::sub-line:vertical "
      "{height:0;border:none;background:@transparent@;}"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::add-page:vertical,"
      "QComboBox#GlossaryCombo QAbstractItemView QScrollBar::sub-page:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::add-page:vertical,"
      "QComboBox#MenuDeviceCombo QAbstractItemView QScrollBar::sub-page:vertical "
      "{background:@transparent@;}");
  return themed_stylesheet(dropdown_template);
}

QString soft_action_button_stylesheet(const QString& selector) {
  // The state suffixes are glued to the end of this text, so it must be a single selector: with
  // "A,B" the hover rule would read "A,B:hover" and colour A at rest too.
  const QString target = selector.isEmpty() ? QStringLiteral("QPushButton#SoftActionButton") : selector;
  return themed_stylesheet(
      target +
      QStringLiteral(" {background-color: @surface_page@;color: @text_button_secondary@;border: 1px solid "
                     "@border_page@;border-radius: @control_radius@;font-weight: 700;font-size: 13px;padding: "
                     "0px 8px;}") +
      target + QStringLiteral(":hover {background-color: @button_light_hover@;border-color: @accent_border_soft@;}") +
      target + QStringLiteral(":pressed { background-color: @button_light_pressed@; }") + target +
      QStringLiteral(":disabled {color: @text_disabled@;background-color: @surface_soft@;}"));
}

QString dropdown_menu_stylesheet(const QString& selector, bool use_palette) {
  const QString target = selector.isEmpty() ? QStringLiteral("QMenu") : selector;
  // With use_palette the normal and selected rules name no text colour, which leaves it to the
  // menu's palette; disabled entries get theirs from the sheet either way.
  const QString text_style = use_palette ? QString() : QStringLiteral("color:@text_secondary@;");
  return themed_stylesheet(target + QStringLiteral(" {background:@transparent@;") + text_style +
                           QStringLiteral("border:none;padding:4px;}") + target +
                           QStringLiteral("::item {padding:7px 13px;margin:1px;min-width:112px;border-radius: "
                                          "@control_radius@;background:@transparent@;}") +
                           target + QStringLiteral("[languageIcons=\"true\"]::icon {margin-left:16px;}") + target +
                           QStringLiteral("::item:selected {background:@surface_active_alt@;") + text_style +
                           QStringLiteral("}") + target +
                           QStringLiteral("::separator {height:1px;background:@divider@;margin:4px 10px;}") +
                           // After the selected rule, so a disabled entry never lights up.
                           target +
                           QStringLiteral("::item:disabled {color:@text_disabled@;background:@transparent@;}"));
}

}  // namespace pv::theme
