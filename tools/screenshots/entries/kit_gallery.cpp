// Gallery entries of the setup control kit: every control in its states
// (hover, pressed, disabled, capture, invalid, drag-over) with sample texts
// per language, the German ones long on purpose, and open popups.
#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "gallery.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv::screenshots {
namespace {

// Sample texts of the controls' owners, which bring their own keys.
QString sample(const GalleryContext& context, const char* key) {
  // Each row holds one key and its text in five languages. The position within texts is the
  // language, so the five strings have to stay in the order of the languages list further down. A
  // text moved out of place would show up under another language.
  struct Row {
    const char* key;
    const char* texts[5];  // en fr es it de
  };
  static const Row rows[] = {
      {"mic",
       {"Built-in microphone", "Micro intégré", "Micrófono integrado", "Microfono integrato",
        "Eingebautes Mikrofon (Realtek High Definition Audio)"}},
      {"headset", {"USB headset", "Casque USB", "Auriculares USB", "Cuffie USB", "USB-Kopfhörer mit Mikrofon"}},
      {"year", {"2026", "2026", "2026", "2026", "2026"}},
      {"language", {"English", "Anglais", "Inglés", "Inglese", "Englisch"}},
      {"export", {"Text file", "Fichier texte", "Archivo de texto", "File di testo", "Textdatei (Klartext)"}},
      {"prompt",
       {"Click to record a shortcut", "Cliquez pour enregistrer un raccourci", "Haz clic para grabar un atajo",
        "Fai clic per registrare una scorciatoia", "Klicken Sie hier, um eine Tastenkombination aufzunehmen"}},
      {"history", {"History", "Historique", "Historial", "Cronologia", "Verlaufsübersicht"}},
      {"new", {"New", "Nouveau", "Nuevo", "Nuovo", "Neue Aufnahme"}},
      {"long",
       {"Weekly planning meeting with the product and design teams",
        "Réunion de planification hebdomadaire avec les équipes produit et design",
        "Reunión semanal de planificación con los equipos de producto y diseño",
        "Riunione settimanale di pianificazione con i team prodotto e design",
        "Wöchentliche Planungsbesprechung mit den Produkt- und Gestaltungsteams"}},
      {"folder",
       {"/home/alex/.cache/parlovance/models/whisper-large-v3-turbo",
        "/home/camille/.cache/parlovance/modèles/whisper-large-v3-turbo",
        "/home/lucía/.cache/parlovance/modelos/whisper-large-v3-turbo",
        "/home/giulia/.cache/parlovance/modelli/whisper-large-v3-turbo",
        "/home/jürgen/.cache/parlovance/Sprachmodelle/whisper-large-v3-turbo"}},
      {"catalogue", {"Transcription", "Transcription", "Transcripción", "Trascrizione", "Spracherkennung"}},
      {"assistant", {"Assistant", "Assistant", "Asistente", "Assistente", "Schreibassistent"}},
      {"drop",
       {"Drop audio or video files", "Déposez des fichiers audio ou vidéo", "Suelta archivos de audio o vídeo",
        "Trascina file audio o video", "Audio- oder Videodateien hierher ziehen"}},
      {"system", {"System", "Système", "Sistema", "Sistema", "Systemeinstellung"}},
      {"light", {"Light", "Clair", "Claro", "Chiaro", "Hell"}},
      {"dark", {"Dark", "Sombre", "Oscuro", "Scuro", "Dunkel"}},
  };
  static const QStringList languages = {"en", "fr", "es", "it", "de"};
  // indexOf gives -1 for a language that is not in the list, and max turns that into column 0, so
  // an unknown language falls back to English. For example "it" gives 3 and picks the Italian
  // text, while "pt" gives -1 and ends at 0.
  const int column = std::max(0, static_cast<int>(languages.indexOf(context.language)));
  for (const Row& row : rows)
    if (qstrcmp(row.key, key) == 0) return QString::fromUtf8(row.texts[column]);
  // A key without a row comes back as its own text. A mistyped key therefore does not fail but
  // appears literally in the picture.
  return QString::fromLatin1(key);
}

// The look the host windows give the kit's controls (sizes, borders, fonts).
QString host_style() {
  // The @name@ tokens are not Qt style sheet syntax, so this template has to pass through
  // themed_stylesheet before a widget gets it. The selectors match object names and dynamic
  // properties that the builders below set, such as TitleAction or flatValue. Renaming one side
  // alone makes the rule stop matching without any error.
  return theme::themed_stylesheet(QStringLiteral(
      "QWidget#GalleryPage {background-color:@surface_page@;}"
      "QLabel {color:@text_primary@;}"
      "QLabel[caption=\"true\"] {color:@text_secondary@;font-size:11px;}"
      "QPushButton#TitleAction {background:@surface_soft@;border:1px solid @border_soft@;"
      "border-radius:@control_radius@;color:@text_secondary@;padding:2px 10px;}"
      "QLabel#PageTitle {font-size:18px;font-weight:700;color:@text_primary@;}"
      "QComboBox {background:@surface_page@;border:1px solid @border_input@;border-radius:@control_radius@;"
      "padding:4px 8px;color:@text_primary@;min-height:24px;}"
      "QComboBox::drop-down {border:none;width:18px;}"
      "QComboBox#MenuDeviceCombo[flatValue=\"true\"] {background:transparent;border:none;padding:0px;}"
      "QComboBox:disabled {color:@text_disabled@;}"
      "QLabel#HotkeyChip {background:@surface_page@;border:1px solid @border_page@;border-radius:@control_radius@;"
      "color:@text_secondary@;font-size:11px;font-weight:800;}"
      "QFrame#ModelCatalogButton {background:@surface_page@;border:1px solid @border_page_alt@;"
      "border-radius:@control_radius@;}"
      "QFrame#ModelCatalogButton:hover {background:@button_light_hover@;border-color:@accent_border_soft@;}"
      "QFrame#ModelCatalogButton[selected=\"true\"] {background:@surface_active_soft@;"
      "border-color:@border_active_soft@;}"
      "QLabel#ModelCatalogButtonTitle {color:@text_primary@;font-size:13px;font-weight:600;}"
      "QLabel#ModelCatalogButtonModel {color:@text_muted_alt@;font-size:12px;font-weight:600;}"
      "QPushButton#NavigationButton {text-align:left;padding:0 14px;border:none;border-radius:@control_radius@;"
      "color:@text_secondary@;background:@transparent@;}"
      "QWidget#AudioDropZone {background:@surface_page_alt@;border:2px dashed @drop_zone_border@;"
      "border-radius:@control_radius@;}"
      "QWidget#AudioDropZone[dragOver=\"true\"] {background:@surface_active_soft@;border:2px dashed @accent@;}"
      "QLabel#AudioDropPlus {color:@accent@;font-size:54px;font-weight:400;min-height:64px;}"
      "QLabel#AudioDropTitle {color:@text_primary@;font-size:21px;font-weight:700;letter-spacing:-0.4px;"
      "margin-bottom:4px;}"
      "QLabel#AudioDropSubtitle {background:@accent_tint_strong@;border:1px solid @accent_border_soft@;"
      "border-radius:@control_radius@;color:@accent@;font-size:13px;font-weight:700;margin-top:8px;"
      "min-height:18px;padding:8px 16px;}"
      "QListWidget {background:@surface_page@;border:1px solid @border_page@;color:@text_primary@;}"));
}

// The base of every page here. The style sheet sits on the page and reaches whatever is later
// placed inside it, so the builders need not style single controls. The caller owns the page.
// Controls are created without a parent and become its children once they enter its layout, so
// they are deleted with it.
std::unique_ptr<QWidget> gallery_page() {
  auto page = std::make_unique<QWidget>();
  page->setObjectName(QStringLiteral("GalleryPage"));
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(host_style());
  return page;
}

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  // The style sheet selects on this property to give captions their smaller, secondary look. It is
  // set while the label is still new and unpolished, so no repolish is needed, unlike in hover().
  label->setProperty("caption", true);
  return label;
}

// The pointer over a widget, as the window system would report it.
void hover(QWidget* widget) {
  // Three things make up the hover look. The attribute makes underMouse() true, the enter event
  // runs the widget's own enter handling, and the repolish further down has the style sheet rules
  // evaluated again. Controls differ in which of these they respond to.
  widget->setAttribute(Qt::WA_UnderMouse, true);
  // Using QRectF keeps the true centre: a widget of 320 x 30 gives (160, 15), where the integer
  // QRect::center() would give (159, 14). The size has to be final by now, so this belongs after
  // the layout has run.
  const QPointF centre = QRectF(widget->rect()).center();
  // The three positions are local, scene and global. The local point also stands in for the scene
  // position. sendEvent delivers at once and does not take ownership, which is why the event can
  // live on the stack.
  QEnterEvent event(centre, centre, widget->mapToGlobal(centre));
  QApplication::sendEvent(widget, &event);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

QIcon flag(const char* code) {
  return QIcon(theme::assets_dir() + QStringLiteral("/flags/") + QString::fromLatin1(code) + QStringLiteral(".svg"));
}

// A grid row: caption on the left, control on the right.
void add_row(QGridLayout* grid, const QString& text, QWidget* control) {
  // The row number is read once, before anything is added, because adding the caption already
  // raises rowCount(). An empty QGridLayout counts one row, so the first pair lands in row 1.
  // Asking again for the control would then give 2 and place it one row below its caption.
  const int row = grid->rowCount();
  grid->addWidget(caption(text), row, 0);
  grid->addWidget(control, row, 1);
}

// Makes the flat combo for several rows and for the open popup. The style rule for the flat look
// needs both the object name and flatValue. The list has exactly two items, and build_combo_open
// counts on that when it works with fixed indexes.
RefreshOnOpenComboBox* device_combo(const GalleryContext& context) {
  auto* combo = new RefreshOnOpenComboBox({}, nullptr, false);
  combo->setObjectName(QStringLiteral("MenuDeviceCombo"));
  combo->setProperty("settingsHover", true);
  combo->setProperty("flatValue", true);
  combo->addItem(sample(context, "mic"));
  combo->addItem(sample(context, "headset"));
  // Wider where a language's device name needs it: a choice reads whole.
  combo->setMinimumWidth(320);
  return combo;
}

// Only builds the controls and leaves marks on them. The hover look is applied later by
// hover_marked, which is registered together with this builder, because it needs the final
// geometry.
std::unique_ptr<QWidget> build_combos(const GalleryContext& context) {
  auto page = gallery_page();
  auto* grid = new QGridLayout(page.get());
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setHorizontalSpacing(16);
  auto* plain = new RoundedComboBox();
  // The first item added to an empty combo box becomes the current one, so the translated sample
  // is what the closed control shows. The same holds for the other combos on this page.
  plain->addItems({sample(context, "export"), QStringLiteral("PDF"), QStringLiteral("DOCX")});
  add_row(grid, QStringLiteral("rounded"), plain);
  auto* centred = new CenteredComboBox();
  centred->addItems({sample(context, "year"), QStringLiteral("2025")});
  centred->setFixedWidth(110);
  add_row(grid, QStringLiteral("centred"), centred);
  auto* language = new LanguageIconComboBox();
  language->setIconSize(QSize(18, 13));
  language->addItem(flag("gb"), sample(context, "language"));
  language->addItem(flag("de"), QStringLiteral("Deutsch"));
  add_row(grid, QStringLiteral("language icons"), language);
  add_row(grid, QStringLiteral("flat value"), device_combo(context));
  auto* hovered = device_combo(context);
  hovered->setProperty("galleryHover", true);
  add_row(grid, QStringLiteral("flat, hover"), hovered);
  auto* disabled = device_combo(context);
  disabled->setEnabled(false);
  add_row(grid, QStringLiteral("flat, disabled"), disabled);
  auto* hugging = device_combo(context);
  // The fixed policy makes the combo take its size hint, but the minimum of 320 from device_combo
  // would still win over a smaller hint. Setting it back to 0 lets the real width show.
  hugging->setMinimumWidth(0);
  hugging->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  add_row(grid, QStringLiteral("flat, as wide as its widest item"), hugging);
  auto* plain_disabled = new RoundedComboBox();
  plain_disabled->addItem(sample(context, "headset"));
  plain_disabled->setEnabled(false);
  add_row(grid, QStringLiteral("disabled"), plain_disabled);
  return page;
}

// Applies hover() to the controls the builder marked with galleryHover. The mark travels on the
// widget itself, so builder and callback share no pointers. findChildren searches all levels, and
// a widget without the property yields false and is left alone.
void hover_marked(QWidget* page) {
  for (QWidget* widget : page->findChildren<QWidget*>())
    if (widget->property("galleryHover").toBool()) hover(widget);
}

// The flat combo's popup open, over a page tall enough to hold it.
std::unique_ptr<QWidget> build_combo_open(const GalleryContext& context) {
  auto page = gallery_page();
  page->setMinimumSize(420, 220);
  auto* layout = new QVBoxLayout(page.get());
  layout->setContentsMargins(20, 20, 20, 20);
  auto* combo = device_combo(context);
  combo->addItem(QStringLiteral("HDMI"));
  // The separator takes up an index of its own. Before this call the items are microphone 0,
  // headset 1 and HDMI 2. Afterwards the separator is 2 and HDMI 3, so the long text added next
  // gets index 4.
  combo->insertSeparator(2);
  combo->addItem(sample(context, "long"));
  // QComboBox has no call to disable a single item, so this goes through the model. The cast
  // relies on the combo still using the QStandardItemModel that QComboBox creates by default.
  // Index 4 is the long text and has to change with the items above.
  qobject_cast<QStandardItemModel*>(combo->model())->item(4)->setEnabled(false);
  layout->addWidget(combo);
  layout->addStretch(1);
  return page;
}

void open_combo(QWidget* page) {
  // The search goes by the base type, although the page was given a RefreshOnOpenComboBox. It
  // depends on that class deriving from RoundedComboBox and on the page holding such a combo.
  auto* combo = page->findChild<RoundedComboBox*>();
  combo->showPopup();
  // The menu is asked for after showPopup() and may be null. value(1) picks the second action and
  // gives a null pointer instead of failing when there are fewer than two.
  if (RoundedMenu* menu = combo->popup_menu()) menu->setActiveAction(menu->actions().value(1));
}

std::unique_ptr<QWidget> build_menu(const GalleryContext& context) {
  auto page = gallery_page();
  page->setMinimumSize(420, 240);
  auto* layout = new QVBoxLayout(page.get());
  layout->addWidget(caption(QStringLiteral("rounded menu: active, separator, disabled, icon")));
  layout->addStretch(1);
  // open_menu receives just the page and no context, so the translated texts it needs are stored
  // on the page as properties. The names have to match those read there.
  page->setProperty("galleryLong", sample(context, "long"));
  page->setProperty("galleryMic", sample(context, "mic"));
  return page;
}

void open_menu(QWidget* page) {
  // With the page as parent the menu lives as long as the page and is deleted with it, so nothing
  // has to keep the pointer.
  auto* menu = new RoundedMenu(page);
  menu->addAction(page->property("galleryMic").toString());
  menu->addAction(theme::ink_icon(theme::assets_dir() + QStringLiteral("/actions/microphone.svg")),
                  page->property("galleryLong").toString());
  menu->addSeparator();
  menu->addAction(QStringLiteral("—"))->setEnabled(false);
  // Index 1 is the long entry with the icon. The microphone is 0, the separator is 2 and the
  // disabled dash is 3.
  menu->setActiveAction(menu->actions().value(1));
  // popup() takes global coordinates, hence the mapping, and returns at once. exec() would block
  // here until the menu closed.
  menu->popup(page->mapToGlobal(QPoint(20, 40)));
}

std::unique_ptr<QWidget> build_hotkeys(const GalleryContext& context) {
  auto page = gallery_page();
  auto* grid = new QGridLayout(page.get());
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setHorizontalSpacing(16);
  const QString prompt = sample(context, "prompt");
  // One width is computed from the prompt and shared by the fields, so the rows line up whatever
  // tokens they hold.
  const int width = HotkeyCaptureField::uniform_width_for_placeholders({prompt}, page.get());
  const auto field = [&](const QStringList& tokens, bool inline_) {
    auto* f = new HotkeyCaptureField(prompt, nullptr, inline_);
    // The onboarding's 200 px, widened where a language's prompt needs it.
    f->set_uniform_width(inline_ ? width : std::max(200, width));
    f->set_tokens(tokens);
    return f;
  };
  add_row(grid, QStringLiteral("placeholder"), field({}, false));
  add_row(grid, QStringLiteral("inline placeholder"), field({}, true));
  add_row(grid, QStringLiteral("two keys"), field({QStringLiteral("ctrl"), QStringLiteral("space")}, false));
  auto* capturing = field({}, false);
  capturing->set_placeholder_text(QStringLiteral("..."));
  capturing->set_capture_active(true);
  add_row(grid, QStringLiteral("capture"), capturing);
  auto* capture_keys = field({QStringLiteral("alt")}, false);
  capture_keys->set_capture_active(true);
  add_row(grid, QStringLiteral("capture, one key"), capture_keys);
  auto* invalid = field({QStringLiteral("ctrl"), QStringLiteral("x")}, false);
  invalid->set_invalid(true);
  add_row(grid, QStringLiteral("invalid"), invalid);
  auto* hovered = field({QStringLiteral("ctrl"), QStringLiteral("x")}, true);
  hovered->setProperty("galleryHover", true);
  add_row(grid, QStringLiteral("inline, hover"), hovered);
  // These key names are literals and not sample() texts, so this row tests the same long tokens in
  // every language.
  auto* long_keys = field({QStringLiteral("Linke Windows-Taste"), QStringLiteral("Rollen-Feststelltaste")}, false);
  add_row(grid, QStringLiteral("long keys, field widened"), long_keys);
  return page;
}

std::unique_ptr<QWidget> build_header_and_buttons(const GalleryContext& context) {
  auto page = gallery_page();
  // With margins of 20 on both sides this leaves 520 px for the content, which the header and the
  // button rows have to fit into.
  page->setFixedWidth(560);
  auto* layout = new QVBoxLayout(page.get());
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* header = new PageHeader(sample(context, "history"), QStringLiteral("../actions/microphone.svg"));
  auto* action = new QPushButton(sample(context, "new"));
  action->setObjectName(QStringLiteral("TitleAction"));
  header->add_title_action(action);
  auto* header_close = new ThemedCloseButton(QStringLiteral("HeaderClose"));
  header_close->setFixedSize(22, 22);
  header->add_title_action(header_close);
  layout->addWidget(header);
  // As the settings show the model folder: shortened, whole in its tool tip.
  auto* elided = new ElidedTextLabel(sample(context, "folder"));
  elided->setObjectName(QStringLiteral("ModelCacheFolderPath"));
  elided->setFixedWidth(260);
  layout->addWidget(caption(QStringLiteral("elided label (260 px): a folder path")));
  layout->addWidget(elided);

  auto* navigation = new NavigationButton(sample(context, "history"));
  navigation->setObjectName(QStringLiteral("NavigationButton"));
  navigation->setIcon(theme::ink_icon(theme::assets_dir() + QStringLiteral("/actions/microphone.svg")));
  layout->addWidget(caption(QStringLiteral("navigation button")));
  layout->addWidget(navigation);

  // This row is filled before it belongs to the page. Its buttons get their parent when addLayout
  // hangs the row into the page layout, so leaving out that call would leave them without an
  // owner.
  auto* catalogue = new QHBoxLayout();
  auto* transcription = new ModelCatalogButton(QStringLiteral("transcription"), sample(context, "catalogue"),
                                               QStringLiteral("large-v3-turbo"));
  transcription->set_selected(true);
  auto* assistant = new ModelCatalogButton(QStringLiteral("assistant"), sample(context, "assistant"));
  assistant->setProperty("galleryHover", true);
  catalogue->addWidget(transcription);
  catalogue->addWidget(assistant);
  layout->addWidget(caption(QStringLiteral("catalogue buttons: selected, hover")));
  layout->addLayout(catalogue);

  auto* closes = new QHBoxLayout();
  const char* states[] = {"normal", "hover", "pressed"};
  for (const char* state : states) {
    auto* button = new ThemedCloseButton(QStringLiteral("WindowCloseButton"));
    // The look is set directly by name. The buttons carry no galleryHover mark, so hover_marked
    // passes over them and the pressed look is not replaced by a hover.
    button->_apply_visual(QString::fromLatin1(state));
    closes->addWidget(button);
  }
  closes->addWidget(new ThemedCloseButton(QStringLiteral("WindowCloseButton"), false));
  auto* small = new ThemedCloseButton(QStringLiteral("RemoveSelectedApplication"));
  small->setFixedSize(14, 14);
  closes->addWidget(small);
  closes->addStretch(1);
  // The caption names the buttons in the order in which they were added above: three from the
  // loop, then the one built with false, then the small one. A change to that order needs a change
  // here.
  layout->addWidget(caption(QStringLiteral("close buttons: normal, hover, pressed, disabled, 14 px")));
  layout->addLayout(closes);
  return page;
}

std::unique_ptr<QWidget> build_fades(const GalleryContext& context) {
  auto page = gallery_page();
  auto* layout = new QHBoxLayout(page.get());
  layout->setContentsMargins(20, 20, 20, 20);
  for (int position : {0, 1, 2}) {
    auto* list = new QListWidget();
    // Per-pixel scrolling makes the bar count pixels instead of rows, so a list can stop within a
    // row and half of the maximum is the middle of the content.
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (int i = 0; i < 30; ++i) list->addItem(QStringLiteral("%1 %2").arg(sample(context, "history")).arg(i + 1));
    list->setFixedSize(200, 180);
    // The scroll position can't be set yet, because the range of the bar is known only after
    // layout. The list remembers 0, 1 or 2 for top, middle and end, and scroll_lists turns that
    // into a value.
    list->setProperty("galleryScroll", position);
    new ScrollEdgeFadeController(list);
    layout->addWidget(list);
  }
  return page;
}

void scroll_lists(QWidget* page) {
  for (auto* list : page->findChildren<QListWidget*>()) {
    QScrollBar* bar = list->verticalScrollBar();
    // The product comes before the division, since 1 / 2 in integers would send the middle list to
    // the top. With a maximum of 301 the three lists go to 0, 150 and 301.
    bar->setValue(bar->maximum() * list->property("galleryScroll").toInt() / 2);
  }
}

std::unique_ptr<QWidget> build_drop_zones(const GalleryContext& context) {
  auto page = gallery_page();
  auto* grid = new QGridLayout(page.get());
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setSpacing(12);
  const auto zone = [&](const QString& subtitle) {
    auto* z = new AudioFileDropZone(sample(context, "drop"), subtitle);
    // Two zones side by side make the page 20 + 540 + 12 + 540 + 20 = 1132 px wide.
    z->setFixedSize(540, 220);
    return z;
  };
  // Captions go into rows 0 and 2 and each zone into the row below its caption, so a new pair of
  // states would start at row 4.
  grid->addWidget(caption(QStringLiteral("empty")), 0, 0);
  grid->addWidget(zone({}), 1, 0);
  grid->addWidget(caption(QStringLiteral("drag-over")), 0, 1);
  auto* lit = zone({});
  // No real drag takes place, so the state is switched on directly. It doesn't depend on layout or
  // pointer, and this page therefore needs no second step after building.
  lit->_set_drag_over(true);
  grid->addWidget(lit, 1, 1);
  grid->addWidget(caption(QStringLiteral("file chosen")), 2, 0);
  // The long sample checks how a long file name fits into the zone, while the last zone uses a
  // short one.
  grid->addWidget(zone(sample(context, "long") + QStringLiteral(".wav")), 3, 0);
  grid->addWidget(caption(QStringLiteral("file chosen, drag-over")), 2, 1);
  auto* chosen_lit = zone(QStringLiteral("interview.m4a"));
  chosen_lit->_set_drag_over(true);
  grid->addWidget(chosen_lit, 3, 1);
  return page;
}

std::unique_ptr<QWidget> build_theme_cards(const GalleryContext& context) {
  auto page = gallery_page();
  page->setFixedWidth(640);
  auto* layout = new QHBoxLayout(page.get());
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  // Each word serves twice, as the kind of the card and as the key for sample(), so a new kind
  // also needs a row in the table of texts.
  for (const char* kind : {"system", "light", "dark"}) {
    auto* card = new ThemeChoiceCard(QString::fromLatin1(kind), sample(context, kind));
    // The names are C strings, so qstrcmp compares their characters where == would compare
    // addresses. The light card is the checked one whatever theme the page is drawn in.
    card->setChecked(qstrcmp(kind, "light") == 0);
    if (qstrcmp(kind, "dark") == 0) card->setProperty("galleryHover", true);
    // Equal stretch shares the width: 640 less 40 for margins and 24 for the two gaps leaves 576,
    // or 192 per card as long as the contents allow it.
    layout->addWidget(card, 1);
  }
  return page;
}

// The lambda runs during static initialization, and the variable exists to trigger it. There is no
// QApplication yet at that point, so no widget may be created here. Only names and function
// pointers are handed over: the builder of the page and, where a state needs the built page, a
// second function that gets it.
const bool registered = [] {
  register_entry({QStringLiteral("kit-menu"), QStringLiteral("Rounded menu, open"), build_menu, open_menu});
  register_entry({QStringLiteral("kit-combos"), QStringLiteral("Combo boxes: flat, hover, disabled, hugging"),
                  build_combos, hover_marked});
  register_entry({QStringLiteral("kit-combo-open"), QStringLiteral("Flat combo box with its menu open"),
                  build_combo_open, open_combo});
  register_entry({QStringLiteral("kit-hotkeys"), QStringLiteral("Hotkey fields: capture, invalid, hover, long keys"),
                  build_hotkeys, hover_marked});
  register_entry({QStringLiteral("kit-header-buttons"),
                  QStringLiteral("Page header, elided label, navigation, catalogue and close buttons"),
                  build_header_and_buttons, hover_marked});
  register_entry(
      {QStringLiteral("kit-fades"), QStringLiteral("Scroll edge fades: top, middle, end"), build_fades, scroll_lists});
  register_entry(
      {QStringLiteral("kit-drop-zone"), QStringLiteral("Audio-file drop zone: drag-over, file"), build_drop_zones});
  register_entry({QStringLiteral("kit-theme-cards"), QStringLiteral("Theme cards: checked, hover"), build_theme_cards,
                  hover_marked});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
