#include "fit_check.h"

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QButtonGroup>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "support/widget_test.h"
#include "ui/foundations/painted_text.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using screenshots::begin_fit_check;
using screenshots::finish_fit_check;

class FitCheckTest : public testing::WidgetTest {};

const QString TEXT = QStringLiteral("Transcribe the meeting now");

// One pixel is rounding; a few are a cut the gallery must report.
TEST_F(FitCheckTest, ALabelCutByAFewPixelsIsReportedAndOneThatFitsIsNot) {
  for (const int shortfall : {0, 1, 3}) {
    SCOPED_TRACE(shortfall);
    QLabel label(TEXT);
    const int needed = label.fontMetrics().horizontalAdvance(TEXT);
    label.setFixedSize(needed - shortfall, label.sizeHint().height());
    label.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    if (shortfall <= 1) {
      EXPECT_TRUE(cuts.isEmpty()) << cuts.join('\n').toStdString();
    } else {
      ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs %1 px wide").arg(needed))) << cuts[0].toStdString();
    }
  }
}

TEST_F(FitCheckTest, AWrappedTextTooTallForItsLabelIsReported) {
  const QString long_text = QStringLiteral("Every word you say is kept here until you clear the history yourself");
  // Two pixels short already slice the last line's descenders.
  for (const int shortfall : {0, 2, 4}) {
    SCOPED_TRACE(shortfall);
    QLabel label(long_text);
    label.setWordWrap(true);
    const int needed = label.heightForWidth(120);
    label.setFixedSize(120, needed - shortfall);
    label.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    if (shortfall == 0) {
      EXPECT_TRUE(cuts.isEmpty()) << cuts.join('\n').toStdString();
    } else {
      ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs %1 px high").arg(needed))) << cuts[0].toStdString();
    }
  }
}

TEST_F(FitCheckTest, APaintedTextCutIsReportedUnlessElidedWhereItReadsWhole) {
  enum class Way { OneLine, Wrapped, Elided };
  struct Case {
    const char* name;
    Way way;
    int shortfall;  // pixels short of the width (one line) or height (wrapped)
    bool reported;
  };
  const Case cases[] = {
      {"one line that fits", Way::OneLine, 0, false},
      {"one line short by a pixel of rounding", Way::OneLine, 1, false},
      {"one line cut a few pixels", Way::OneLine, 3, true},
      {"wrapped text that fits", Way::Wrapped, 0, false},
      {"wrapped text a few pixels too tall", Way::Wrapped, 3, true},
      {"elided, read whole in the tool tip", Way::Elided, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget card;
    card.resize(400, 100);
    card.show();
    const QFontMetrics metrics(card.font());
    begin_fit_check();
    if (c.way == Way::Wrapped) {
      const int lines_high = metrics.boundingRect(QRect(0, 0, 120, 1000), Qt::TextWordWrap, TEXT).height();
      painted_text::report_wrapped(&card, TEXT, metrics, QRectF(0, 0, 120, lines_high - c.shortfall), 0);
    } else {
      const QRectF room(0, 0, metrics.horizontalAdvance(TEXT) - c.shortfall, metrics.height());
      if (c.way == Way::Elided)
        painted_text::report_elided(&card, TEXT, metrics, room, QStringLiteral("tool tip"));
      else
        painted_text::report(&card, TEXT, metrics, room);
    }
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("painted \"") + TEXT)) << cuts[0].toStdString();
    }
  }
}

// An elided name reads as cut to its reader, whatever tool tip it has; only
// the page header may shorten its title, as the whole title is a hover away.
TEST_F(FitCheckTest, AnElidedLabelIsReportedOutsideThePlacesThatElideOnPurpose) {
  const QString long_title = QStringLiteral("WHISPER LARGE V3 TURBO · PARLOVANCE CLOUD");
  struct Case {
    const char* object_name;
    bool reported;
  };
  for (const Case& c : {Case{"ModelTableTitle", true}, Case{"PageHeaderTitle", false}}) {
    SCOPED_TRACE(c.object_name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new ElidedTextLabel(long_title);
    label->setObjectName(QLatin1String(c.object_name));
    layout->addWidget(label);
    window.setFixedWidth(label->fontMetrics().horizontalAdvance(long_title) / 2);
    window.show();
    ASSERT_NE(label->text(), long_title);
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(long_title)) << cuts[0].toStdString();
    }
  }
}

// A shown text that sends the user to the README, speaks of a checksum,
// names one of our own files, still holds a placeholder or shows a raw code
// is reported; the user's own file is not.
TEST_F(FitCheckTest, AShownTextWithADevelopersWordIsReported) {
  struct Case {
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {"The local assistant is not installed; the README says how to add it.", "README"},
      {"Moved aside as ggml-base-q8_0.bin.planted", "ggml-"},
      {"Parlovance found an item in {folder} that it had not put there.", "{folder}"},
      {"Supplier call – quota_exceeded", "quota_exceeded"},
      {"Transcribing call.mp3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QString::fromUtf8(c.text)));
    layout->addWidget(new QPushButton(QString::fromUtf8(c.text)));
    window.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check().filter(QStringLiteral(" says "));
    ASSERT_EQ(cuts.size(), c.word ? 2 : 0) << cuts.join('\n').toStdString();
    for (const QString& cut : cuts)
      EXPECT_TRUE(cut.endsWith(QStringLiteral("says \"%1\"").arg(QLatin1String(c.word)))) << cut.toStdString();
  }
}

TEST_F(FitCheckTest, AShortenedMenuEntryIsReportedEvenWithItsNameInTheToolTip) {
  QMenu menu;
  menu.addAction(QStringLiteral("Portugiesisch"));
  QAction* shortened = menu.addAction(QStringLiteral("Keine Üb\u2026"));
  shortened->setToolTip(QStringLiteral("Keine Übersetzung"));
  menu.popup(QPoint(0, 0));
  begin_fit_check();
  const QStringList cuts = finish_fit_check();
  menu.close();
  ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
  EXPECT_TRUE(cuts[0].contains(QStringLiteral("Keine Übersetzung"))) << cuts[0].toStdString();
}

// A combo's value names a device, language or model: a tool tip holding it
// does not excuse its cut, as it does for other painted texts.
TEST_F(FitCheckTest, AChosenNameIsReportedCutThoughElidedWithAToolTip) {
  QWidget card;
  card.resize(400, 100);
  card.show();
  const QFontMetrics metrics(card.font());
  const QRectF room(0, 0, metrics.horizontalAdvance(TEXT) - 20, metrics.height());
  begin_fit_check();
  painted_text::report_chosen_name(&card, TEXT, metrics, room);
  painted_text::report_elided(&card, QStringLiteral("A history title cut on purpose"), metrics, QRectF(0, 0, 20, 20),
                              QStringLiteral("tool tip"));
  const QStringList cuts = finish_fit_check();
  ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
  EXPECT_TRUE(cuts[0].contains(TEXT)) << cuts[0].toStdString();
}

// What the reader sees is what counts: a label whole in its own box but
// clipped by a parent, sideways or below, is cut; inside a scroll area that
// scrolls, the rest is a scroll away and passes.
TEST_F(FitCheckTest, ATextClippedByWhatHoldsItIsReportedUnlessItScrollsIntoView) {
  const QString name = QStringLiteral("Support replies for customers writing in with long questions");
  const QString failure = QStringLiteral(
      "Das Modell konnte nicht heruntergeladen werden. Bitte prüfen Sie Ihre Verbindung und versuchen Sie es erneut.");
  enum class Holder { Roomy, Narrow, Short, ScrollingArea, StillArea, StillViewport };
  struct Case {
    const char* name;
    Holder holder;
    bool wrapped;
    bool reported;
  };
  const Case cases[] = {
      {"a parent with room", Holder::Roomy, false, false},
      {"a parent cutting the name sideways", Holder::Narrow, false, true},
      {"a card slicing off the last line", Holder::Short, true, true},
      {"a scroll area that scrolls to the last line", Holder::ScrollingArea, true, false},
      {"a scroll area that cannot scroll", Holder::StillArea, true, true},
      // Only the viewport clips: it has no range to scroll the rest into view.
      {"a viewport without a scroll range", Holder::StillViewport, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(600, 400);
    auto* label = new QLabel(c.wrapped ? failure : name);
    label->setWordWrap(c.wrapped);
    const int line_width = label->fontMetrics().horizontalAdvance(label->text());
    const int width = c.wrapped ? 160 : line_width + 4;
    label->setFixedSize(width, label->heightForWidth(width) > 0 ? label->heightForWidth(width) : label->sizeHint().height());
    QScrollArea* area = nullptr;
    if (c.holder == Holder::ScrollingArea || c.holder == Holder::StillArea) {
      area = new QScrollArea(&window);
      area->setGeometry(0, 0, 200, label->height() / 2);
      area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      auto* content = new QWidget;
      content->setFixedSize(width, c.holder == Holder::ScrollingArea ? label->height() : label->height() / 2 - 2);
      label->setParent(content);
      area->setWidget(content);
      if (c.holder == Holder::StillArea) area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    } else if (c.holder == Holder::StillViewport) {
      auto* still = new QAbstractScrollArea(&window);
      still->setGeometry(0, 0, 200, label->height() / 2);
      label->setParent(still->viewport());
      label->move(0, 0);
    } else {
      auto* card = new QWidget(&window);
      card->setGeometry(10, 10, c.holder == Holder::Narrow ? line_width / 2 : width + 20,
                        c.holder == Holder::Short ? label->height() - 10 : label->height() + 20);
      label->setParent(card);
      label->move(0, 0);
    }
    window.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("cut by what holds it")) || cuts[0].contains(QStringLiteral("px high")))
          << cuts[0].toStdString();
    }
    if (c.holder == Holder::ScrollingArea) {
      // Scrolled to its end, the area shows the last line whole.
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      const QPoint bottom = label->mapTo(area->viewport(), QPoint(0, label->height()));
      EXPECT_LE(bottom.y(), area->viewport()->height());
    }
  }
}

// A menu that draws its chosen entry as it wants: as the style marks it, as
// any other entry, or only with the fill of the entry under the pointer.
class MarkingMenu : public QMenu {
 public:
  enum class Mark { Style, None, HoverFill };
  explicit MarkingMenu(Mark mark) : _mark(mark) {}

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    if (!action->isChecked() || _mark == Mark::Style) return;
    option->checked = false;
    if (_mark == Mark::HoverFill) option->state |= QStyle::State_Selected;
  }

 private:
  Mark _mark;
};

TEST_F(FitCheckTest, AChosenMenuEntryDrawnWithoutItsMarkIsReported) {
  struct Case {
    const char* name;
    MarkingMenu::Mark mark;
    const char* says;  // nullptr: not reported
  };
  const Case cases[] = {
      {"the style's mark", MarkingMenu::Mark::Style, nullptr},
      {"no mark", MarkingMenu::Mark::None, "without its mark"},
      {"a fill like the pointer's", MarkingMenu::Mark::HoverFill, "as under the pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkingMenu menu(c.mark);
    QActionGroup group(&menu);
    int picks = 0;
    for (const char* language : {"Deutsch", "Français", "Italiano"}) {
      QAction* action = menu.addAction(QString::fromUtf8(language));
      action->setCheckable(true);
      group.addAction(action);
      QObject::connect(action, &QAction::triggered, [&picks] { ++picks; });
    }
    QObject::connect(&menu, &QMenu::hovered, [&picks] { ++picks; });
    menu.actions()[1]->setChecked(true);
    menu.popup(QPoint(0, 0));
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    menu.close();
    ASSERT_EQ(cuts.size(), c.says ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.says) {
      EXPECT_TRUE(cuts[0].contains("Français") && cuts[0].contains(c.says)) << cuts[0].toStdString();
    }
    // Looking picked nothing and left the choice as it was.
    EXPECT_EQ(group.checkedAction(), menu.actions()[1]);
    EXPECT_EQ(picks, 0);
  }
}

// How a list row, a radio-like button or a flagged card draws its chosen
// state in these cases: with a colour of its own, like every other row, or
// like the row under the pointer.
enum class ChosenLook { Own, Plain, Hover };

QString chosen_sheet(const QString& chosen_selector, const QString& hover_selector, ChosenLook look) {
  // A border of its own, so that the style sheet draws the whole box.
  const QString plain = QStringLiteral("%1 {background: #ffffff; color: #202020; border: 1px solid #808080;}")
                            .arg(hover_selector.section(':', 0, 0));
  const QString hover = QStringLiteral("%1 {background: #e0e0e0; color: #202020;}").arg(hover_selector);
  switch (look) {
    case ChosenLook::Own:
      return plain + hover + QStringLiteral("%1 {background: #3050c0; color: #ffffff;}").arg(chosen_selector);
    case ChosenLook::Plain:
      return plain + hover + QStringLiteral("%1 {background: #ffffff; color: #202020;}").arg(chosen_selector);
    case ChosenLook::Hover:
      return plain + hover + QStringLiteral("%1 {background: #e0e0e0; color: #202020;}").arg(chosen_selector);
  }
  return plain;
}

const char* says_for(ChosenLook look) {
  return look == ChosenLook::Own ? nullptr : look == ChosenLook::Plain ? "without its mark" : "as under the pointer";
}

const ChosenLook LOOKS[] = {ChosenLook::Own, ChosenLook::Plain, ChosenLook::Hover};

void expect_reported(const QStringList& cuts, const char* says, const char* name) {
  ASSERT_EQ(cuts.size(), says ? 1 : 0) << cuts.join('\n').toStdString();
  if (says) {
    EXPECT_TRUE(cuts[0].contains(QString::fromUtf8(name)) && cuts[0].contains(QString::fromLatin1(says)))
        << cuts[0].toStdString();
  }
}

// Draws the rows' texts without their check boxes.
class TicklessDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->features &= ~QStyleOptionViewItem::HasCheckIndicator;
  }
};

// A list's selected row and its ticked rows: the selection and the ticks are
// put back, and nothing listening hears of the flip.
TEST_F(FitCheckTest, AChosenListRowDrawnWithoutItsMarkIsReported) {
  for (const ChosenLook look : LOOKS) {
    SCOPED_TRACE(static_cast<int>(look));
    QListWidget list;
    list.setStyleSheet(chosen_sheet(QStringLiteral("QListWidget::item:selected"),
                                    QStringLiteral("QListWidget::item:hover"), look));
    list.addItems({QStringLiteral("Deutsch"), QString::fromUtf8("Français"), QStringLiteral("Italiano")});
    list.resize(240, 120);
    list.setCurrentRow(1);
    int heard = 0;
    QObject::connect(list.selectionModel(), &QItemSelectionModel::selectionChanged, [&heard] { ++heard; });
    QObject::connect(&list, &QListWidget::itemChanged, [&heard] { ++heard; });
    list.show();
    begin_fit_check();
    expect_reported(finish_fit_check(), says_for(look), "Français");
    EXPECT_TRUE(list.item(1)->isSelected());
    EXPECT_FALSE(list.item(0)->isSelected());
    EXPECT_EQ(heard, 0);
  }
  // A ticked row shows its tick; one whose tick is never drawn is reported.
  for (const bool tick_drawn : {true, false}) {
    SCOPED_TRACE(tick_drawn);
    QListWidget list;
    for (const char* name : {"Mail", "Browser"}) {
      auto* item = new QListWidgetItem(QString::fromLatin1(name), &list);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
    list.item(0)->setCheckState(Qt::Checked);
    if (!tick_drawn) list.setItemDelegate(new TicklessDelegate(&list));
    list.setSelectionMode(QAbstractItemView::NoSelection);
    list.resize(240, 120);
    list.show();
    begin_fit_check();
    expect_reported(finish_fit_check(), tick_drawn ? nullptr : "without its mark", "Mail");
    EXPECT_EQ(list.item(0)->checkState(), Qt::Checked);
  }
}

// Radio-like buttons in an exclusive group, and a card chosen by a style
// sheet flag along with the check box inside it.
TEST_F(FitCheckTest, AChosenButtonOrCardDrawnWithoutItsMarkIsReported) {
  for (const ChosenLook look : LOOKS) {
    SCOPED_TRACE(static_cast<int>(look));
    QWidget window;
    window.setStyleSheet(chosen_sheet(QStringLiteral("QPushButton:checked"), QStringLiteral("QPushButton:hover"), look));
    auto* layout = new QVBoxLayout(&window);
    QButtonGroup group;
    int heard = 0;
    for (const char* name : {"Hold to talk", "Press to start"}) {
      auto* button = new QPushButton(QString::fromLatin1(name));
      button->setCheckable(true);
      group.addButton(button);
      layout->addWidget(button);
      QObject::connect(button, &QPushButton::toggled, [&heard] { ++heard; });
    }
    group.buttons()[1]->setChecked(true);
    heard = 0;
    window.show();
    begin_fit_check();
    expect_reported(finish_fit_check(), says_for(look), "Press to start");
    EXPECT_EQ(group.checkedButton(), group.buttons()[1]);
    EXPECT_TRUE(group.exclusive());
    EXPECT_EQ(heard, 0);
  }
  for (const ChosenLook look : LOOKS) {
    SCOPED_TRACE(static_cast<int>(look));
    QWidget window;
    // A label takes no colour from its card's rule: the chosen card's own
    // one says it, so that its text reads on the card's fill.
    window.setStyleSheet(QStringLiteral("QCheckBox::indicator {width: 0; height: 0; image: none;}") +
                         chosen_sheet(QStringLiteral("QFrame#Choice[selected=\"true\"]"),
                                      QStringLiteral("QFrame#Choice:hover"), look) +
                         (look == ChosenLook::Own ? QStringLiteral("QFrame#Choice[selected=\"true\"] QLabel {color: #ffffff;}")
                                                  : QString()));
    auto* layout = new QVBoxLayout(&window);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("Choice"));
    card->setFixedSize(200, 40);
    auto* radio = new QCheckBox(card);
    radio->setChecked(true);
    new QLabel(QStringLiteral("On this computer"), card);
    card->setProperty("selected", true);
    layout->addWidget(card);
    window.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    // The check box draws no mark of its own here: it is reported alone.
    QStringList card_cuts;
    for (const QString& cut : cuts)
      if (!cut.startsWith(QStringLiteral("QCheckBox"))) card_cuts << cut;
    expect_reported(card_cuts, says_for(look), "On this computer");
    EXPECT_TRUE(card->property("selected").toBool());
    EXPECT_TRUE(radio->isChecked());
  }
}

// Even where other texts may elide with their whole text in a tool tip, a
// combo's cut value is reported: the user picks by it.
TEST_F(FitCheckTest, ACutComboValueIsReportedWhateverItsToolTip) {
  const QString device = QStringLiteral("Mikrofon (USB-Audiogerät mit langem Namen)");
  QWidget window;
  window.setObjectName(QStringLiteral("ModelCacheFolderPath"));
  window.setToolTip(device);
  auto* layout = new QVBoxLayout(&window);
  auto* combo = new QComboBox;
  combo->addItem(device);
  combo->setToolTip(device);
  combo->setFixedWidth(combo->fontMetrics().horizontalAdvance(device) / 2);
  layout->addWidget(combo);
  window.show();
  begin_fit_check();
  const QStringList cuts = finish_fit_check();
  ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
  EXPECT_TRUE(cuts[0].startsWith("QComboBox") && cuts[0].contains(device)) << cuts[0].toStdString();
}

// The dots over capitals reach above the font's ascent: a box exactly one
// line high loses them, one with a little room above keeps them.
TEST_F(FitCheckTest, AccentInkOutsideTheLabelIsReported) {
  const QString caption = QStringLiteral("ÜBERBLICK");
  QFont font = QApplication::font();
  font.setPixelSize(10);
  font.setBold(true);
  struct Case {
    int room_above;
    bool reported;
  };
  for (const Case& c : {Case{0, true}, Case{3, false}}) {
    SCOPED_TRACE(c.room_above);
    QLabel label(caption);
    label.setFont(font);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label.setContentsMargins(0, c.room_above, 0, 0);
    label.setFixedSize(label.fontMetrics().horizontalAdvance(caption) + 4,
                       label.fontMetrics().height() + c.room_above);
    label.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("draws ink"))) << cuts[0].toStdString();
    }
  }
}

// Text fainter than 4.5:1 against its ground is reported, large text (24 px,
// or 19 px bold: 18 pt and 14 pt) from 3:1; a disabled control and a text
// hidden under a sheet are not read.
TEST_F(FitCheckTest, TextTooFaintForItsGroundIsReported) {
  enum class Kind { Label, RichLabel, Button };
  struct Case {
    const char* name;
    Kind kind;
    const char* ink;
    int pixel_size;
    bool bold;
    bool enabled;
    bool covered;
    bool reported;
  };
  // On white: #767676 reads at 4.54:1, #949494 at 3.03:1, #B76153 at 4.1:1.
  const Case cases[] = {
      {"dark grey", Kind::Label, "#767676", 13, false, true, false, false},
      {"red of the old light theme", Kind::Label, "#B76153", 13, false, true, false, true},
      {"light grey in rich text", Kind::RichLabel, "#949494", 13, false, true, false, true},
      {"light grey large", Kind::Label, "#949494", 26, false, true, false, false},
      {"light grey large from 24 px", Kind::Label, "#949494", 24, false, true, false, false},
      {"light grey at 20 px is not large", Kind::Label, "#949494", 20, false, true, false, true},
      {"light grey bold large from 19 px", Kind::Label, "#949494", 19, true, true, false, false},
      {"light grey bold at 16 px is not large", Kind::Label, "#949494", 16, true, true, false, true},
      {"light grey button", Kind::Button, "#949494", 13, false, true, false, true},
      {"light grey disabled", Kind::Label, "#949494", 13, false, false, false, false},
      {"light grey under a sheet", Kind::Label, "#949494", 13, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.setStyleSheet(QStringLiteral("QWidget#Ground {background-color: #FFFFFF;}"));
    window.setObjectName(QStringLiteral("Ground"));
    window.setAttribute(Qt::WA_StyledBackground, true);
    window.resize(420, 120);
    QFont font = QApplication::font();
    font.setPixelSize(c.pixel_size);
    font.setBold(c.bold);
    QWidget* text = nullptr;
    const QString colour = QString::fromLatin1(c.ink);
    if (c.kind == Kind::Button) {
      auto* button = new QPushButton(TEXT, &window);
      button->setFlat(true);
      button->setStyleSheet(QStringLiteral("QPushButton {color: %1; background: transparent; border: none;}").arg(colour));
      text = button;
    } else if (c.kind == Kind::RichLabel) {
      text = new QLabel(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, TEXT), &window);
    } else {
      auto* label = new QLabel(TEXT, &window);
      label->setStyleSheet(QStringLiteral("QLabel {color: %1;}").arg(colour));
      text = label;
    }
    text->setFont(font);
    text->setEnabled(c.enabled);
    text->setGeometry(10, 10, 400, 60);
    if (c.covered) {
      auto* sheet = new QWidget(&window);
      sheet->setGeometry(window.rect());
      sheet->setAttribute(Qt::WA_StyledBackground, true);
      sheet->setStyleSheet(QStringLiteral("background-color: #FFFFFF;"));
    }
    window.show();
    begin_fit_check();
    const QStringList cuts = finish_fit_check();
    if (!c.reported) {
      EXPECT_TRUE(cuts.isEmpty()) << cuts.join('\n').toStdString();
      continue;
    }
    ASSERT_EQ(cuts.size(), 1) << cuts.join('\n').toStdString();
    EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs 4.5:1")) && cuts[0].contains(TEXT)) << cuts[0].toStdString();
  }
}

// Paints TEXT in a colour, reporting it as usable or as inactive.
class PaintedText : public QWidget {
 public:
  PaintedText(const QColor& ink, bool inactive) : _ink(ink), _inactive(inactive) { resize(420, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(_ink);
    painter.drawText(rect(), Qt::AlignCenter, TEXT);
    if (_inactive)
      painted_text::report_inactive(this, TEXT, fontMetrics(), rect());
    else
      painted_text::report(this, TEXT, fontMetrics(), rect());
  }

 private:
  QColor _ink;
  bool _inactive;
};

// A painted text tells no colour: one faint throughout is reported, unless
// it labels a part that cannot be used now.
TEST_F(FitCheckTest, APaintedTextTooFaintIsReportedUnlessInactive) {
  struct Case {
    const char* ink;
    bool inactive;
    bool reported;
  };
  for (const Case& c : {Case{"#767676", false, false}, Case{"#B8A497", false, true}, Case{"#B8A497", true, false}}) {
    SCOPED_TRACE(std::string(c.ink) + (c.inactive ? " inactive" : ""));
    PaintedText widget{QColor(QString::fromLatin1(c.ink)), c.inactive};
    widget.show();
    begin_fit_check();
    widget.grab();  // paints, and so reports
    const QStringList cuts = finish_fit_check();
    ASSERT_EQ(cuts.size(), c.reported ? 1 : 0) << cuts.join('\n').toStdString();
    if (c.reported) {
      EXPECT_TRUE(cuts[0].contains(QStringLiteral("needs 4.5:1"))) << cuts[0].toStdString();
    }
  }
}

}  // namespace
}  // namespace pv
