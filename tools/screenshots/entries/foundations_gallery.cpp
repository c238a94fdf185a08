// Gallery entries of the UI foundations: the palette, tinted icons and
// logos, and texts sized for every language with a dropdown menu open.
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "gallery.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/foundations/theme.h"

namespace pv::screenshots {
namespace {

// The @name@ marks are replaced with palette colours by themed_stylesheet(). The background rule
// is tied to the object name GalleryPage, so child widgets do not pick it up, and the caption rule
// matches labels that carry the dynamic property set in caption().
QString page_style() {
  return theme::themed_stylesheet(
      QStringLiteral("QWidget#GalleryPage {background-color:@surface_app@;}"
                     "QLabel {color:@text_primary@;background:@transparent@;}"
                     "QLabel[caption=\"true\"] {color:@text_secondary@;font-size:11px;}"));
}

std::unique_ptr<QWidget> gallery_page() {
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("GalleryPage"));
  // Makes the widget paint the background given by its style sheet.
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(page_style());
  return page;
}

// Returns a label without a parent; the layout it is added to gives it one. The property is set
// before the label is shown, because Qt does not restyle a widget by itself when a dynamic
// property changes later.
QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setProperty("caption", true);
  return label;
}

// Every token of the active palette as a swatch with its name and value.
class PaletteSwatches : public QWidget {
 public:
  // The extra 24 pixels are the 12 pixel margin on both sides that paintEvent() starts from. The
  // width is 4 * 236 + 24 = 968, and the height follows the number of palette rows.
  PaletteSwatches() { setMinimumSize(COLUMNS * CELL_WIDTH + 24, rows() * CELL_HEIGHT + 24); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), theme::theme_qcolor(QStringLiteral("surface_app")));
    QFont small = font();
    small.setPixelSize(11);
    int index = 0;
    for (const auto& [name, value] : theme::UI_COLORS()) {
      // Fills the grid row by row. Index 5 is column 1 of row 1, so its cell starts at x = 12 +
      // 236 = 248 and y = 12 + 40 = 52.
      const QPoint at(12 + (index % COLUMNS) * CELL_WIDTH, 12 + (index / COLUMNS) * CELL_HEIGHT);
      const QRectF swatch(at.x(), at.y() + 4, 28, 28);
      // A checkerboard shows how transparent a colour is.
      painter.fillRect(swatch, QColor(0xCC, 0xCC, 0xCC));
      // The two white quarters lie on one diagonal of the 28 pixel grey square, which leaves a two
      // by two board. They must be painted before the colour, which goes on top.
      painter.fillRect(QRectF(swatch.x(), swatch.y(), 14, 14), Qt::white);
      painter.fillRect(QRectF(swatch.x() + 14, swatch.y() + 14, 14, 14), Qt::white);
      painter.setPen(theme::theme_qcolor(QStringLiteral("border_outline")));
      // The swatch is painted with the colour looked up by name; value is used only as the text of
      // the second line.
      painter.setBrush(theme::theme_qcolor(name));
      painter.drawRoundedRect(swatch, setup_card_metrics::CONTROL_CORNER_RADIUS,
                              setup_card_metrics::CONTROL_CORNER_RADIUS);
      painter.setPen(theme::theme_qcolor(QStringLiteral("text_primary")));
      painter.setFont(font());
      // The text starts 36 pixels into the cell and stops 8 pixels before the next one, so 236 -
      // 44 = 192 pixels remain. A name that is wider is cut with an ellipsis.
      const int text_width = CELL_WIDTH - 44;
      painter.drawText(QRect(at.x() + 36, at.y() + 2, text_width, 16), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetrics(font()).elidedText(name, Qt::ElideRight, text_width));
      // The small font stays set on the painter, so the loop sets the normal font again for the
      // next name.
      painter.setFont(small);
      painter.setPen(theme::theme_qcolor(QStringLiteral("text_secondary")));
      painter.drawText(QRect(at.x() + 36, at.y() + 18, text_width, 16), Qt::AlignLeft | Qt::AlignVCenter, value);
      ++index;
    }
  }

 private:
  static constexpr int COLUMNS = 4;
  static constexpr int CELL_WIDTH = 236;
  static constexpr int CELL_HEIGHT = 40;
  // Rounds up, so a partly filled last row still gets its height: 9 colours give (9 + 3) / 4 = 3
  // rows, while 8 give 2.
  static int rows() { return (theme::UI_COLORS().size() + COLUMNS - 1) / COLUMNS; }
};

std::unique_ptr<QWidget> build_palette(const GalleryContext&) {
  auto page = gallery_page();
  auto* layout = new QVBoxLayout(page.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout already belongs to the page, so adding the swatches makes the page their parent and
  // owner.
  layout->addWidget(new PaletteSwatches);
  return page;
}

// An icon may deliver a smaller pixmap than the size asked for; the alignment then keeps it in the
// middle of its cell.
QLabel* icon_label(const QIcon& icon, int size = 24) {
  auto* label = new QLabel;
  label->setPixmap(icon.pixmap(size, size));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Lays out a table with icon names in column 0, the ink version in column 1 and one column per
// colour token from column 2 on. Row 0 holds the heads, which is where the offsets r + 1 and c + 2
// below come from.
std::unique_ptr<QWidget> build_icons(const GalleryContext&) {
  auto page = gallery_page();
  auto* grid = new QGridLayout(page.get());
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(10);
  const QStringList tokens = {"accent",       "text_secondary",      "danger",
                              "update_green", "recording_indicator", "icon_muted"};
  const QStringList icons = {"overlay-restart", "overlay-quit", "microphone", "chevron-down", "check", "close", "plus"};
  grid->addWidget(caption(QStringLiteral("ink")), 0, 1);
  for (int c = 0; c < tokens.size(); ++c) {
    QLabel* name = caption(tokens[c]);
    name->setObjectName(QStringLiteral("DesignTokenName"));
    grid->addWidget(name, 0, c + 2);
  }
  for (int r = 0; r < icons.size(); ++r) {
    const QString path = theme::assets_dir() + "/actions/" + icons[r] + ".svg";
    grid->addWidget(caption(icons[r]), r + 1, 0);
    grid->addWidget(icon_label(theme::ink_icon(path)), r + 1, 1);
    for (int c = 0; c < tokens.size(); ++c)
      grid->addWidget(icon_label(theme::themed_icon(path, tokens[c])), r + 1, c + 2);
  }
  // First free row below the icons: seven icons fill rows 1 to 7, so the logos go to row 8 and the
  // flags to row 9. Both strips span 6 + 2 = 8 columns, the full width of the table, so their
  // contents do not widen a single column.
  int row = static_cast<int>(icons.size()) + 1;
  auto* logos = new QHBoxLayout;
  logos->addWidget(caption(QStringLiteral("logo")));
  logos->addWidget(icon_label(QIcon(theme::logo_path(theme::assets_dir())), 48));
  logos->addWidget(caption(QStringLiteral("taskbar")));
  logos->addWidget(icon_label(theme::taskbar_logo_icon(theme::assets_dir()), 48));
  // Takes up the spare width, so the logos stay together on the left.
  logos->addStretch();
  grid->addLayout(logos, row++, 0, 1, static_cast<int>(tokens.size()) + 2);
  auto* flags = new QHBoxLayout;
  flags->setSpacing(8);
  for (const char* flag : {"gb", "fr", "es", "de", "it", "tr", "jp", "cn", "sa", "ru", "pt", "kr", "id", "in"}) {
    auto* label = new QLabel;
    label->setPixmap(QIcon(theme::assets_dir() + "/flags/" + flag + ".svg").pixmap(18, 13));
    flags->addWidget(label);
  }
  flags->addStretch();
  grid->addLayout(flags, row, 0, 1, static_cast<int>(tokens.size()) + 2);
  return page;
}

// Sample sentences of the gallery (not interface texts): one wrapped label
// takes the height of the tallest language.
setup_i18n::TranslationMap sample_texts() {
  // The sentences contain accented letters and are read as UTF-8 below, so this source has to be
  // stored as UTF-8. The locale codes are plain ASCII, for which fromLatin1() is enough.
  const std::pair<const char*, const char*> sentences[] = {
      {"en", "Hold the hotkey, speak, and the text appears where you type."},
      {"fr", "Maintenez le raccourci, parlez, et le texte apparaît là où vous écrivez."},
      {"es", "Mantén pulsado el atajo, habla y el texto aparecerá donde escribes."},
      {"it", "Tieni premuta la scorciatoia, parla e il testo compare dove stai scrivendo."},
      {"de", "Halten Sie das Tastenkürzel gedrückt, sprechen Sie, und der Text erscheint dort, wo Sie tippen."},
  };
  setup_i18n::TranslationMap map;
  for (const auto& [locale, sentence] : sentences) {
    // Each locale gets its own table with the same single key, so one key finds the sentence in
    // whichever of the five languages is asked for.
    setup_i18n::LocaleTable table;
    table.set(QStringLiteral("gallery_sentence"), QString::fromUtf8(sentence));
    map.set(QString::fromLatin1(locale), table);
  }
  return map;
}

std::unique_ptr<QWidget> build_texts(const GalleryContext& context) {
  auto page = gallery_page();
  // setStyleSheet() replaces the sheet that gallery_page() had set, so page_style() is repeated
  // here; without it the page background and the label colours would be lost.
  page->setStyleSheet(page_style() + theme::soft_action_button_stylesheet() + theme::settings_combo_stylesheet() +
                      theme::combo_dropdown_stylesheet() + theme::themed_stylesheet(theme::TOOLTIP_STYLESHEET));
  auto* layout = new QVBoxLayout(page.get());
  const auto& m = setup_card_metrics::PAGE_CARD_MARGINS;
  // The four values are used in Qt's order: left, top, right, bottom.
  layout->setContentsMargins(m[0], m[1], m[2], m[3]);
  layout->setSpacing(12);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // The same keys feed the buttons and the combo box, and open_menu() later takes its entries from
  // the button texts.
  const QStringList keys = {"assistant_mode_builtin_mail_name", "assistant_mode_builtin_message_name",
                            "assistant_mode_builtin_code_name"};
  for (const QString& key : keys) {
    auto* button = new QPushButton(context.text(key));
    button->setObjectName(QStringLiteral("SoftActionButton"));
    // Passes the translation map and the button's key, not just its current text, so that the size
    // can cover the other languages too.
    setup_i18n::set_uniform_localized_button_size(context.texts, button, setup_card_metrics::MEDIA_ROW_CONTROL_SIZE,
                                                  {key});
    buttons->addWidget(button);
  }
  auto* menu_button = new QPushButton(QStringLiteral("…"));
  menu_button->setObjectName(QStringLiteral("SoftActionButton"));
  setup_i18n::set_uniform_localized_button_size(context.texts, menu_button, setup_card_metrics::MEDIA_ROW_CONTROL_SIZE);
  // Marks the button for open_menu(), which uses this property both to find its anchor and to
  // leave the "…" out of the menu entries.
  menu_button->setProperty("galleryMenuAnchor", true);
  buttons->addWidget(menu_button);
  buttons->addStretch();
  layout->addLayout(buttons);

  const setup_i18n::TranslationMap samples = sample_texts();
  // The sentence key comes from sample_texts(), so the lookup and the height measurement both use
  // that map and not context.texts.
  auto* sentence = new QLabel(samples.text(context.language, QStringLiteral("gallery_sentence")));
  setup_i18n::set_uniform_localized_label_height(samples, sentence, 300, {QStringLiteral("gallery_sentence")});
  layout->addWidget(sentence);

  auto* combo = new QComboBox;
  combo->setObjectName(QStringLiteral("MenuDeviceCombo"));
  for (const QString& key : keys) combo->addItem(context.text(key));
  combo->setFixedWidth(220);
  layout->addWidget(combo);
  layout->addStretch();
  // Fixes the width that open_menu() adds 8 pixels to: the menu opens at x = 448, seen from the
  // page's left edge.
  page->setFixedWidth(440);
  return page;
}

// Opens the dropdown menu of the "…" button.
void open_menu(QWidget* page) {
  // Works on a page from build_texts(), where exactly one button carries the property. The buttons
  // are direct children of the page, since layouts are not widgets, so anchor->y() is already a
  // page coordinate.
  QPushButton* anchor = nullptr;
  for (auto* button : page->findChildren<QPushButton*>())
    if (button->property("galleryMenuAnchor").toBool()) anchor = button;
  // The page is the menu's parent, so the menu outlives this function and is deleted with the
  // page. popup() at the end returns at once, whereas exec() would block until the menu closed.
  auto* menu = new QMenu(page);
  menu->setObjectName(QStringLiteral("GalleryMenu"));
  menu->setStyleSheet(theme::dropdown_menu_stylesheet(QStringLiteral("QMenu#GalleryMenu")) +
                      theme::themed_stylesheet(QStringLiteral(
                          "QMenu#GalleryMenu {background:@surface_dropdown@;border:1px solid @border_dropdown@;}")));
  for (auto* button : page->findChildren<QPushButton*>())
    if (!button->property("galleryMenuAnchor").toBool()) menu->addAction(button->text());
  menu->addSeparator();
  // The disabled entry shows how an icon and a text look when they cannot be chosen.
  menu->addAction(theme::ink_icon(theme::assets_dir() + "/actions/close.svg"), QStringLiteral("—"))->setEnabled(false);
  // Highlights the second entry as if the pointer were on it. The three button texts come first at
  // 0 to 2, then the separator at 3 and the disabled entry at 4.
  menu->setActiveAction(menu->actions().value(1));
  // Beside the page, so that it hides none of the texts under review.
  menu->popup(page->mapToGlobal(QPoint(page->width() + 8, anchor->y())));
}

// The lambda runs while the program's static objects are initialised. Only the texts entry has an
// extra step, because its menu needs the finished page to open beside.
const bool registered = [] {
  register_entry({QStringLiteral("foundations-palette"), QStringLiteral("Palette tokens"), build_palette});
  register_entry({QStringLiteral("foundations-icons"), QStringLiteral("Tinted icons, logos and flags"), build_icons});
  register_entry({QStringLiteral("foundations-texts"), QStringLiteral("Texts sized for every language, menu open"),
                  build_texts, open_menu});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
