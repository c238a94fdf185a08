// The sectioned model list: heights from counts, row numbers with headers,
// the combo-box interface, request gates and the spinner clock.
#include "ui/lists/transcription_model_list.h"

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "core/catalog/model_catalog.h"
#include "support/widget_test.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/model_buttons.h"
#include "ui/lists/model_rating_indicator.h"

namespace pv {
namespace {

using namespace pv::testing;

// Drives a TranscriptionModelList through its combo-box style interface and through signals
// emitted directly on its row cards. Row numbers count section headers as well as models, and the
// tests address data, cards and selection by that one numbering. Programmatic selection, requests
// from a card and role changes take different paths through the list, and the tests pin down where
// these differ. The spinner tests call _advance_activation_spinner by hand, so the angles do not
// depend on real time, and read the timer only for whether it runs.
class TranscriptionModelListTest : public WidgetTest {
 protected:
  // The list has no parent, so the unique_ptr is its sole owner.
  std::unique_ptr<TranscriptionModelList> make_list() {
    return std::make_unique<TranscriptionModelList>("Speed", "Accuracy", "Nothing here",
                                                    ModelRowLabels{{"use", "Use"}, {"in_use", "In use"}});
  }
  // The catalogue's models in turn.
  static const TranscriptionModelSpec& model(int i) {
    const auto& models = model_catalog::TRANSCRIPTION_MODELS();
    // The index wraps round a short catalogue. With fewer than five models the ids in two_sections
    // would repeat, and the search for id(4) would stop at an earlier row.
    return models[static_cast<size_t>(i) % models.size()];
  }
  static QString id(int i) { return model(i).id; }
  static void add_model(TranscriptionModelList& list, int i) {
    list.addItem(model(i).title, model(i).id);
    // The new row is the last one, and count() includes headers, so count() - 1 holds even when
    // addItem had to open a section first. MODEL_ID_ROLE stays unset; the id is kept as the user
    // data.
    list.setItemDataBatch(list.count() - 1, {{MODEL_SIZE_MIB_ROLE, model(i).size_mib()},
                                             {MODEL_SPEED_RATING_ROLE, model(i).speed_rating},
                                             {MODEL_ACCURACY_RATING_ROLE, model(i).accuracy_rating}});
  }
  // Two sections of catalogue models 0, 1 and 2, 3, 4.
  std::unique_ptr<TranscriptionModelList> two_sections() {
    // The resulting rows are 0 header, 1 and 2 models 0 and 1, 3 header, 4 to 6 models 2 to 4. No
    // model is marked installed.
    auto list = make_list();
    list->addSection("Installed");
    for (int i = 0; i < 2; ++i) add_model(*list, i);
    list->addSection("Available");
    for (int i = 2; i < 5; ++i) add_model(*list, i);
    return list;
  }
  static _TranscriptionModelRow* card(TranscriptionModelList& list, int row) {
    // The index is not checked, so callers must pass the number of an existing model row.
    return list.entries()[static_cast<size_t>(row)].card;
  }
};

TEST_F(TranscriptionModelListTest, HeightAndRowNumbersFollowTheSections) {
  auto list = make_list();
  EXPECT_EQ(list->count(), 0);
  EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_FALSE(list->currentData().isValid());
  EXPECT_EQ(list->height(), 66);
  EXPECT_FALSE(list->findChild<QLabel*>("TranscriptionModelListEmpty")->isHidden());

  add_model(*list, 0);  // an untitled section first
  // One added item makes two rows, because a model without a section gets a header in front of it.
  EXPECT_EQ(list->count(), 2);
  EXPECT_EQ(list->height(), 22 + 8 + 67);
  EXPECT_TRUE(list->itemData(0, MODEL_SECTION_ROLE).toBool());
  EXPECT_TRUE(list->findChild<QLabel*>("TranscriptionModelListEmpty")->isHidden());

  list = two_sections();
  EXPECT_EQ(list->count(), 7);
  // A section with n models is 22 + 8 + 67 * n high: 164 for two models and 231 for three. The 14
  // is the gap between the two sections, which gives 409.
  EXPECT_EQ(list->height(), 164 + 231 + 14);
  // Model 4 has four models and two headers before it, hence row 6.
  EXPECT_EQ(list->findData(id(4)), 6);
  EXPECT_EQ(list->findData(id(0)), 1);
  EXPECT_EQ(list->findData("nope"), -1);
  EXPECT_EQ(list->itemData(3, Qt::DisplayRole), "Available");  // unchanged case
  EXPECT_EQ(list->itemData(4, Qt::DisplayRole), model(2).title);
  // Row 7 equals count() and is the first one past the end; it answers with an invalid value, as
  // -1 does.
  EXPECT_FALSE(list->itemData(7).isValid());
  EXPECT_FALSE(list->itemData(-1).isValid());
  EXPECT_EQ(card(*list, 4)->title_label->full_text(), model(2).title);
  EXPECT_EQ(card(*list, 4)->speed_value->rating(), model(2).speed_rating);
  QStringList titles;
  for (QLabel* label : list->findChildren<QLabel*>("TranscriptionModelSectionTitle")) titles << label->text();
  // Only the label is in capitals; the stored title read above keeps the case it was given.
  EXPECT_EQ(titles, QStringList({"INSTALLED", "AVAILABLE"}));
  // One divider for each of the five models; headers and the gap between sections add none.
  EXPECT_EQ(list->findChildren<QWidget*>("ModelTableDivider").size(), 5);

  auto empty_sections = make_list();
  empty_sections->addSection("A");
  EXPECT_EQ(empty_sections->height(), 66);  // 22 px, but never below one row
  EXPECT_FALSE(empty_sections->findChild<QLabel*>("TranscriptionModelListEmpty")->isHidden());
  empty_sections->addSection("B");
  empty_sections->addSection("C");
  // Three empty sections come to 66 + 28 = 94, which is above the minimum of 66, so the computed
  // height applies.
  EXPECT_EQ(empty_sections->height(), 3 * 22 + 2 * 14);
}

TEST_F(TranscriptionModelListTest, SetCurrentIndexRefusesHeadersAndBadRows) {
  auto list = two_sections();
  QSignalSpy changes(list.get(), &TranscriptionModelList::currentIndexChanged);
  // Rows 0 and 3 are headers; the others lie outside the range 0 to 6.
  for (int refused : {-1, 0, 3, 7, 100}) list->setCurrentIndex(refused);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(list->currentIndex(), -1);
  list->setCurrentIndex(5);  // not installed: setCurrentIndex does not ask
  // Setting the row that is already current emits nothing, unlike a repeated request from the card
  // itself.
  list->setCurrentIndex(5);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].toInt(), 5);
  EXPECT_EQ(list->currentData(), id(3));
  list->setCurrentIndex(-1);  // only clear() resets it
  EXPECT_EQ(list->currentIndex(), 5);

  list->clear();
  // clear() drops the selection silently, so listeners to currentIndexChanged hear nothing of the
  // reset to -1.
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_EQ(list->count(), 0);
  EXPECT_EQ(list->height(), 66);
}

TEST_F(TranscriptionModelListTest, UserSelectionNeedsAnInstalledModelAndPermission) {
  auto list = two_sections();
  list->setItemData(1, true, MODEL_INSTALLED_ROLE);
  list->setItemData(2, true, MODEL_INSTALLED_ROLE);
  QSignalSpy changes(list.get(), &TranscriptionModelList::currentIndexChanged);

  // Emitting the card's signal takes the route of a user's choice, which the list checks against
  // the installed role before it moves the current row.
  emit card(*list, 4)->selectionRequested();  // not installed
  EXPECT_EQ(changes.count(), 0);
  emit card(*list, 2)->selectionRequested();
  emit card(*list, 2)->selectionRequested();  // the current row again: emitted again
  ASSERT_EQ(changes.count(), 2);
  EXPECT_EQ(changes[1][0].toInt(), 2);

  list->set_selection_enabled(false);
  EXPECT_FALSE(card(*list, 1)->selection_allowed);
  EXPECT_FALSE(card(*list, 1)->selection_button->isEnabled());
  emit card(*list, 1)->selectionRequested();
  EXPECT_EQ(changes.count(), 2);
  // The ban must also reach rows created while it is in force. The list had seven rows, so the new
  // model becomes row 7.
  list->addItem("Late", "late");
  EXPECT_FALSE(card(*list, 7)->selection_allowed);
  list->set_selection_enabled(true);
  EXPECT_TRUE(card(*list, 1)->selection_button->isEnabled());
}

TEST_F(TranscriptionModelListTest, DownloadAndDeleteNameTheModel) {
  auto list = two_sections();
  QSignalSpy downloads(list.get(), &TranscriptionModelList::downloadRequested);
  QSignalSpy deletes(list.get(), &TranscriptionModelList::deleteRequested);
  // MODEL_ID_ROLE takes precedence over the user data, which still holds id(2) here.
  list->setItemData(4, "id-two", MODEL_ID_ROLE);
  emit card(*list, 4)->downloadRequested();
  emit card(*list, 5)->downloadRequested();  // no id role: the user data
  // With both sources of a name empty the request is swallowed, so the only deletion reported is
  // the one from row 1.
  list->setItemDataBatch(6, {{MODEL_ID_ROLE, ""}, {Qt::UserRole, ""}});
  emit card(*list, 6)->deleteRequested();  // nothing to name
  emit card(*list, 1)->deleteRequested();
  ASSERT_EQ(downloads.count(), 2);
  EXPECT_EQ(downloads[0][0].toString(), "id-two");
  EXPECT_EQ(downloads[1][0].toString(), id(3));
  ASSERT_EQ(deletes.count(), 1);
  EXPECT_EQ(deletes[0][0].toString(), id(0));
}

TEST_F(TranscriptionModelListTest, RequestsFromClearedRowsAreDropped) {
  auto list = two_sections();
  list->setItemData(1, true, MODEL_INSTALLED_ROLE);
  list->setCurrentIndex(2);
  // clear() does not destroy the cards at once, and a QPointer turns null when the object finally
  // goes, so it can show both stages.
  QPointer<_TranscriptionModelRow> stale = card(*list, 1);
  list->clear();
  // The new model takes row 1, the old card's number. A request forwarded by row number alone
  // would name the wrong model.
  list->addItem("Fresh", "fresh");
  QSignalSpy changes(list.get(), &TranscriptionModelList::currentIndexChanged);
  QSignalSpy downloads(list.get(), &TranscriptionModelList::downloadRequested);
  ASSERT_FALSE(stale.isNull());  // awaiting its deferred deletion
  emit stale->selectionRequested();
  emit stale->downloadRequested();
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(downloads.count(), 0);
  // Deferred deletions need an event loop to carry them out, and none runs here, so they are
  // dispatched explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(stale.isNull());
}

TEST_F(TranscriptionModelListTest, BatchesReachTheRowOnlyWhenSomethingChanged) {
  auto list = two_sections();
  EXPECT_TRUE(list->setItemDataBatch(1, {{MODEL_SIZE_MIB_ROLE, 75.0}, {MODEL_INSTALLED_ROLE, true}}));
  // 75 binary megabytes are 75 * 1.048576 = 78.6 decimal ones, shown as 79.
  EXPECT_EQ(card(*list, 1)->meta_label->text(), "79 MB");
  card(*list, 1)->title_label->set_full_text("X");  // shows whether the row refreshed
  // Writing an invalid value to a role that was never set counts as no change, just like repeating
  // the same size.
  EXPECT_FALSE(list->setItemDataBatch(1, {{MODEL_SIZE_MIB_ROLE, 75.0}, {MODEL_ID_ROLE, QVariant()}}));
  EXPECT_EQ(card(*list, 1)->title_label->full_text(), "X");
  EXPECT_TRUE(list->setItemDataBatch(1, {{MODEL_SIZE_MIB_ROLE, 76.0}}));
  // A changed size rewrites the title as well, so a refresh covers the whole row and not only the
  // role that changed.
  EXPECT_EQ(card(*list, 1)->title_label->full_text(), model(0).title);
  // Row 9 does not exist: the batch reports false, and the single write to row -1 below is
  // ignored.
  EXPECT_FALSE(list->setItemDataBatch(9, {{MODEL_SIZE_MIB_ROLE, 1.0}}));
  list->setItemData(-1, "x");
  EXPECT_TRUE(list->setItemDataBatch(0, {{Qt::ToolTipRole, "header"}}));  // headers keep data too
  EXPECT_EQ(list->itemData(0, Qt::ToolTipRole), "header");

  // The "speed" entry of the labels wins over the caption "Speed" passed as the first argument.
  auto labelled = std::make_unique<TranscriptionModelList>("Speed", "Accuracy", "", ModelRowLabels{{"speed", "Pace"}});
  labelled->addItem("A", "a");
  EXPECT_NE(labelled->findChild<QLabel*>("ModelSpecLabel"), nullptr);
  EXPECT_EQ(labelled->findChild<QLabel*>("ModelSpecLabel")->text(), "Pace");
}

TEST_F(TranscriptionModelListTest, SpinnerTurnsOnlyWhileAnActivatingRowIsOnScreen) {
  auto list = two_sections();
  list->resize(600, list->height());
  list->show();
  EXPECT_FALSE(list->activation_timer().isActive());
  list->setItemDataBatch(2, {{MODEL_INSTALLED_ROLE, true}, {MODEL_ACTIVATING_ROLE, true}});
  EXPECT_TRUE(list->activation_timer().isActive());
  EXPECT_EQ(list->activation_timer().interval(), 16);
  EXPECT_EQ(list->activation_timer().timerType(), Qt::PreciseTimer);
  // One tick adds 4.5 degrees, so 79 ticks reach 355.5 and the 80th wraps 360 to 0. The assertion
  // ends the test at the first wrong angle.
  for (int tick = 1; tick <= 79; ++tick) {
    list->_advance_activation_spinner();
    ASSERT_DOUBLE_EQ(list->activation_angle(), 4.5 * tick);
  }
  EXPECT_DOUBLE_EQ(card(*list, 2)->selection_button->activation_angle(), 355.5);
  EXPECT_DOUBLE_EQ(card(*list, 1)->selection_button->activation_angle(), 0.0);  // not activating
  list->_advance_activation_spinner();
  EXPECT_DOUBLE_EQ(list->activation_angle(), 0.0);
  list->_advance_activation_spinner();
  list->_advance_activation_spinner();

  list->hide();  // stops, keeps the angle
  EXPECT_FALSE(list->activation_timer().isActive());
  // Two ticks after the wrap give 9.0. Hiding keeps that value, so the next tick after show()
  // continues at 13.5 instead of starting over.
  EXPECT_DOUBLE_EQ(list->activation_angle(), 9.0);
  list->show();
  EXPECT_TRUE(list->activation_timer().isActive());
  list->_advance_activation_spinner();
  EXPECT_DOUBLE_EQ(list->activation_angle(), 13.5);

  list->setItemData(2, false, MODEL_ACTIVATING_ROLE);  // the last one: stop and reset
  EXPECT_FALSE(list->activation_timer().isActive());
  EXPECT_DOUBLE_EQ(list->activation_angle(), 0.0);
  EXPECT_DOUBLE_EQ(card(*list, 2)->selection_button->activation_angle(), 0.0);

  list->setItemData(2, true, MODEL_ACTIVATING_ROLE);
  EXPECT_TRUE(list->activation_timer().isActive());
  // Row 2 is still activating here, so clear() itself has to stop the clock.
  list->clear();
  EXPECT_FALSE(list->activation_timer().isActive());
}

TEST_F(TranscriptionModelListTest, ScrollingAnAncestorStartsAndStopsTheSpinner) {
  QScrollArea area;
  area.setWidgetResizable(true);
  area.resize(500, 120);
  // Adding the list to the layout makes content its parent, and setWidget hands content to the
  // area. The area on the stack therefore deletes them all.
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  auto* list = new TranscriptionModelList("Speed", "Accuracy", "");
  list->addSection("Available");
  for (int i = 0; i < 8; ++i) add_model(*list, i);
  layout->addWidget(list);
  area.setWidget(content);
  area.show();
  // The layout has to settle first, because what counts as on screen depends on the final
  // geometry. The list is 22 + 8 + 8 * 67 = 566 px high in an area of 120.
  QCoreApplication::processEvents();

  list->setItemData(8, true, MODEL_ACTIVATING_ROLE);  // the last row, below the fold
  EXPECT_FALSE(list->activation_timer().isActive());
  area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
  // No events are processed after the scroll, so the list must react to the movement at once.
  EXPECT_TRUE(list->activation_timer().isActive());
  list->setItemData(1, true, MODEL_ACTIVATING_ROLE);  // now above the fold
  list->_advance_activation_spinner();
  // Only the visible row receives the angle; row 1 is activating too but has scrolled out of view.
  // A value of 4.5 after one tick also shows that the clock began at 0.
  EXPECT_DOUBLE_EQ(list->entries()[8].card->selection_button->activation_angle(), 4.5);
  EXPECT_DOUBLE_EQ(list->entries()[1].card->selection_button->activation_angle(), 0.0);
  list->setItemData(1, false, MODEL_ACTIVATING_ROLE);
  area.verticalScrollBar()->setValue(0);
  EXPECT_FALSE(list->activation_timer().isActive());
  // Scrolling the last spinning row out of view resets the angle, whereas hiding the list keeps
  // it.
  EXPECT_DOUBLE_EQ(list->activation_angle(), 0.0);
}

}  // namespace
}  // namespace pv
