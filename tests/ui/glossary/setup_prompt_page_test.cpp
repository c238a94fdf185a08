// The glossary page against an in-memory store that fails on demand: start
// state, selector refills, the name editor, pair editing rules, what the
// page shows after each store, failures and a stale selection.
#include "ui/glossary/setup_prompt_page.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "fakes/fake_glossary_page_service.h"
#include "support/widget_test.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

using namespace pv::testing;

// Drives the page through its own buttons, fields and slots, and compares three things: what the
// page shows, what the store holds and how often the sync callback ran. Each test gets its page
// from make, which seeds a fake store and hands it over to the page. The fake can be told which
// calls fail, so the paths after a refused write are reached on demand. A stored change is
// expected to sync once; opening the page or a failed write, not at all.
class SetupPromptPageTest : public WidgetTest {
 protected:
  // Not owned: it points into the page made last and is valid only while that page lives. A second
  // call of make redirects it.
  FakeGlossaryPageService* store = nullptr;
  int syncs = 0;

  std::unique_ptr<SetupPromptPage> make(std::function<void(FakeGlossaryPageService&)> seed = {}) {
    auto service = std::make_unique<FakeGlossaryPageService>();
    store = service.get();
    // Seeding comes before the page is built, so the constructor already finds the data. The call
    // log is then cleared, so it holds only what the page itself does.
    if (seed) seed(*service);
    service->calls.clear();
    return std::make_unique<SetupPromptPage>(
        std::move(service), [this](const QString& key) { return text(key); }, [this] { ++syncs; });
  }
  static void type_pair(SetupPromptPage& page, const QString& heard, const QString& written) {
    page.rewrite_source_input->setText(heard);
    page.rewrite_target_input->setText(written);
  }
  // Reads the page's own list, not the store, so a test can tell when the two differ.
  static QStringList sources(const SetupPromptPage& page) {
    QStringList out;
    for (const GlossaryEntry& e : *page._rewrite_pairs) out << e.source;
    return out;
  }
  static GlossaryEntries numbered(int n) {
    GlossaryEntries entries;
    for (int i = 0; i < n; ++i) entries.push_back({QString("h%1").arg(i), QString("w%1").arg(i)});
    return entries;
  }
};

// Under the window's rules a caption's words start at its left edge, where
// the field below it starts.
TEST_F(SetupPromptPageTest, CaptionsStartAtTheirLeftEdge) {
  auto page = make();
  page->setStyleSheet(SetupWindowWidget::_build_stylesheet());
  page->resize(620, 500);
  page->show();
  QCoreApplication::processEvents();
  const QList<QLabel*> captions = page->findChildren<QLabel*>(QStringLiteral("DeviceLabel"));
  // Without captions the loop would check nothing and still pass.
  ASSERT_GE(captions.size(), 3);
  for (QLabel* caption : captions) {
    const QImage image = render(caption);
    const int words_left = ink_columns(image, image.rect()).first;
    // A negative first column would also satisfy the limit of 1 below, so it is ruled out first.
    ASSERT_GE(words_left, 0) << caption->text().toStdString();
    EXPECT_LE(words_left, 1) << caption->text().toStdString();
  }
}

TEST_F(SetupPromptPageTest, OpensOnTheGeneralGlossaryAndOnlyReads) {
  auto page = make([](FakeGlossaryPageService& s) { s.replace_entries("general", {{"a", "b"}}); });
  EXPECT_EQ(page->_selected_glossary_id, "general");
  EXPECT_EQ(sources(*page), QStringList{"a"});
  EXPECT_TRUE(store->writes().empty());
  EXPECT_EQ(syncs, 0);
  // The selector shows the name, a middle dot and the number of pairs; the id is kept as item
  // data, since the text changes with the count.
  EXPECT_EQ(page->glossary_combo->itemText(0), text("glossary_general") + QString::fromUtf8("  \u00B7  1"));
  EXPECT_EQ(page->glossary_combo->itemData(0).toString(), "general");
  EXPECT_FALSE(page->glossary_rename_btn->isEnabled());
  EXPECT_FALSE(page->glossary_delete_btn->isEnabled());
  // Why, in words beside the greyed buttons.
  EXPECT_FALSE(page->glossary_general_note->isHidden());
  EXPECT_EQ(page->glossary_general_note->text(), text("glossary_general_fixed"));
  EXPECT_TRUE(page->glossary_editor_panel->isHidden());
  EXPECT_EQ(page->rewrite_primary_btn->action_kind(), "add");
  page->glossary_editor_input->setText(QString(30, u'n'));
  // The name field cuts at 18 characters and the heard field at 160.
  EXPECT_EQ(page->glossary_editor_input->text().size(), 18);
  page->rewrite_source_input->setText(QString(200, u's'));
  EXPECT_EQ(page->rewrite_source_input->text().size(), 160);
}

TEST_F(SetupPromptPageTest, CreateRenameSelectAndDeleteStoreAndSync) {
  auto page = make();
  page->glossary_new_btn->click();
  EXPECT_FALSE(page->glossary_editor_panel->isHidden());
  EXPECT_FALSE(page->glossary_editor_confirm->property("danger").toBool());
  page->glossary_editor_input->setText("Medical");
  // Return in the name field does the same as the confirm button.
  QTest::keyClick(page->glossary_editor_input, Qt::Key_Return);
  const QString created = page->_selected_glossary_id;
  EXPECT_NE(created, "general");
  EXPECT_EQ(store->active_ids.back(), created);
  EXPECT_TRUE(page->glossary_editor_panel->isHidden());
  EXPECT_TRUE(page->glossary_rename_btn->isEnabled());
  EXPECT_TRUE(page->glossary_general_note->isHidden()) << "a glossary of the user's has no such note";
  EXPECT_EQ(syncs, 1);

  // Gives the new glossary a pair, so that the rename below can be shown to keep both the id and
  // the contents.
  type_pair(*page, "x", "y");
  page->_add_rewrite_pair();
  page->glossary_rename_btn->click();
  EXPECT_EQ(page->glossary_editor_input->text(), "Medical");
  page->glossary_editor_input->setText("Clinic");
  page->glossary_editor_confirm->click();
  EXPECT_EQ(page->_selected_glossary_id, created);
  EXPECT_EQ(sources(*page), QStringList{"x"});
  EXPECT_TRUE(page->glossary_combo->currentText().startsWith("Clinic"));

  // Choosing general stores the empty id; a refill emits nothing.
  QSignalSpy index_changes(page->glossary_combo, &QComboBox::currentIndexChanged);
  // Looked up by id, because the shown text also holds the pair count.
  page->glossary_combo->setCurrentIndex(page->glossary_combo->findData("general"));
  EXPECT_EQ(index_changes.count(), 1);  // only the user's choice
  EXPECT_EQ(store->active_ids.back(), "");
  EXPECT_TRUE(sources(*page).isEmpty());
  // Chosen again so that the delete below applies to the created glossary; general cannot be
  // deleted.
  page->glossary_combo->setCurrentIndex(page->glossary_combo->findData(created));

  page->glossary_delete_btn->click();
  // Deleting reuses the name panel: the input is hidden, the title names the glossary, and the
  // confirm button is marked as dangerous.
  EXPECT_TRUE(page->glossary_editor_confirm->property("danger").toBool());
  EXPECT_TRUE(page->glossary_editor_input->isHidden());
  EXPECT_TRUE(page->glossary_editor_title->text().contains("Clinic"));
  page->glossary_editor_confirm->click();
  EXPECT_EQ(page->_selected_glossary_id, "general");
  // After the delete the page falls back to general, which the store knows as the empty active id.
  EXPECT_EQ(store->active_project_id(), "");
  EXPECT_FALSE(page->glossary_delete_btn->isEnabled());
  EXPECT_EQ(page->glossary_combo->count(), 1);
}

TEST_F(SetupPromptPageTest, RefusedNamesShowTheGenericErrorAndKeepThePanel) {
  auto page = make([](FakeGlossaryPageService& s) { s.create_glossary("Taken"); });
  // An empty name and one that differs from "Taken" only in case are both refused.
  for (const QString& name : {QString(), QString("tAKEN")}) {
    page->glossary_new_btn->click();
    page->glossary_editor_input->setText(name);
    page->glossary_editor_confirm->click();
    EXPECT_FALSE(page->glossary_editor_error->isHidden()) << name.toStdString();
    EXPECT_EQ(page->glossary_editor_error->text(), text("generic_error"));
    EXPECT_FALSE(page->glossary_editor_panel->isHidden());
    EXPECT_EQ(page->glossary_editor_input->text(), name);
  }
  // Closes the editor left open by the loop, so that the commit after it has none to act on.
  page->_cancel_glossary_editor();
  page->_commit_glossary_editor();  // no editor open: nothing
  // Still general and "Taken": no refused name was stored.
  EXPECT_EQ(page->glossary_combo->count(), 2);
}

TEST_F(SetupPromptPageTest, AddingNormalisesReplacesDuplicatesAndCapsTheList) {
  auto page = make([](FakeGlossaryPageService& s) { s.replace_entries("general", numbered(6)); });
  struct Case {
    const char* heard;
    const char* written;
    QStringList first_three;
    int count;
  };
  // The cases build on each other. The first trims the text, joins inner spaces and grows the list
  // from 6 to 7. The other two match an existing pair regardless of case, so the count stays at 7
  // while the new spelling replaces the old one.
  const Case cases[] = {
      {"  two   words ", "  a   b ", {"two words", "h0", "h1"}, 7},
      {"TWO WORDS", "changed", {"TWO WORDS", "h0", "h1"}, 7},  // same key as row 0: replaced in place
      {"H4", "moved", {"H4", "TWO WORDS", "h0"}, 7},           // row 5 moves to the top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heard);
    type_pair(*page, c.heard, c.written);
    QTest::keyClick(page->rewrite_target_input, Qt::Key_Return);
    EXPECT_EQ(sources(*page).mid(0, 3), c.first_three);
    EXPECT_EQ(page->_rewrite_pairs->size(), static_cast<size_t>(c.count));
    EXPECT_TRUE(page->rewrite_source_input->text().isEmpty());
  }
  EXPECT_EQ((*page->_rewrite_pairs)[0].target, "moved");
  // The page and the store must agree after every add, and each of the three adds syncs once.
  EXPECT_EQ(store->get_entries("general"), *page->_rewrite_pairs);
  EXPECT_EQ(syncs, 3);

  // Rejected forms change nothing and keep the texts.
  for (auto [heard, written] : {std::pair{QString(81, u'x'), QString("w")}, std::pair{QString("h"), QString("  ")}}) {
    // 81 characters are too many for a heard text although the field itself takes 160, and a
    // written text of spaces counts as empty. The texts stay in place so the user can correct
    // them.
    type_pair(*page, heard, written);
    page->rewrite_primary_btn->click();
    EXPECT_EQ(page->rewrite_source_input->text(), heard);
  }
  EXPECT_EQ(syncs, 3);

  // From here on store belongs to this second page.
  auto full = make([](FakeGlossaryPageService& s) { s.replace_entries("general", numbered(1000)); });
  type_pair(*full, "brand new", "pair");
  full->_add_rewrite_pair();
  EXPECT_EQ(full->_rewrite_pairs->size(), 1000u);
  EXPECT_EQ(sources(*full).front(), "brand new");
  // At the cap of 1000 a new pair on top pushes out the last one, h999, so h998 is now at the end.
  EXPECT_EQ(sources(*full).back(), "h998");
  // The old h500 leaves before the new one enters, so the list goes from 1000 to 999 and back.
  type_pair(*full, "h500", "again");
  full->_add_rewrite_pair();
  EXPECT_EQ(sources(*full).back(), "h998");  // a duplicate drops nothing
}

TEST_F(SetupPromptPageTest, EditIndexFollowsDeletesAndTheListShowsWhatWasStored) {
  auto page = make([](FakeGlossaryPageService& s) { s.replace_entries("general", numbered(6)); });
  page->_edit_rewrite_pair(3);
  EXPECT_EQ(page->rewrite_source_input->text(), "h3");
  EXPECT_EQ(page->rewrite_primary_btn->action_kind(), "edit");
  page->_delete_rewrite_pair(1);
  // h3 moved up from row 3 to row 2 when row 1 went; an index left at 3 would save the edit over
  // h4.
  EXPECT_EQ(page->_editing_rewrite_index, 2);
  EXPECT_EQ(page->rewrite_source_input->text(), "h3");
  // A row below the edited one goes, so the index stays.
  page->_delete_rewrite_pair(4);
  EXPECT_EQ(page->_editing_rewrite_index, 2);
  page->rewrite_target_input->setText("edited");
  page->_on_rewrite_primary_action();
  EXPECT_EQ((*page->_rewrite_pairs)[2].target, "edited");
  EXPECT_EQ(page->_editing_rewrite_index, -1);

  page->_edit_rewrite_pair(2);
  // Deleting the very pair being edited ends the edit and clears the fields; otherwise a save
  // would hit whichever pair moved into row 2.
  page->_delete_rewrite_pair(2);
  EXPECT_EQ(page->_editing_rewrite_index, -1);
  EXPECT_TRUE(page->rewrite_source_input->text().isEmpty());
  // Rows just outside either end are ignored and start no edit.
  page->_edit_rewrite_pair(-1);
  page->_edit_rewrite_pair(static_cast<int>(page->_rewrite_pairs->size()));
  EXPECT_EQ(page->_editing_rewrite_index, -1);

  // An edit that repeats another heard text: the store keeps one pair, and
  // so do the list and the selector count.
  page->_edit_rewrite_pair(0);
  // The rows left are h0, h2 and h4, so renaming h0 to "H2" repeats h2 apart from case.
  page->rewrite_source_input->setText("H2");
  page->_on_rewrite_primary_action();
  // Compared with the store, not with a fixed list: the page has to show what was kept, not what
  // it sent.
  EXPECT_EQ(*page->_rewrite_pairs, store->get_entries("general"));
  EXPECT_EQ(page->rewrite_list_model->rowCount(), static_cast<int>(page->_rewrite_pairs->size()));
  EXPECT_TRUE(page->glossary_combo->currentText().endsWith(QString::number(page->_rewrite_pairs->size())));
}

TEST_F(SetupPromptPageTest, StoreFailureReloadsTheStoredPairsAndShowsTheError) {
  auto page = make([](FakeGlossaryPageService& s) { s.replace_entries("general", numbered(2)); });
  // Only this call fails; reads still work, which the page needs to load the stored pairs again.
  store->fail_on = {"replace_entries"};
  type_pair(*page, "unsaved", "pair");
  page->rewrite_primary_btn->click();  // must not throw out of the slot
  EXPECT_EQ(sources(*page), (QStringList{"h0", "h1"}));
  EXPECT_FALSE(page->rewrite_error->isHidden());
  EXPECT_EQ(page->rewrite_error->text(), text("generic_error"));
  page->_delete_rewrite_pair(0);
  // A failed delete puts the row back as well.
  EXPECT_EQ(sources(*page), (QStringList{"h0", "h1"}));
  EXPECT_EQ(syncs, 0);

  store->fail_on.clear();
  type_pair(*page, "saved", "pair");
  page->_on_rewrite_primary_action();
  // The next successful store hides the old error.
  EXPECT_TRUE(page->rewrite_error->isHidden());
  EXPECT_EQ(syncs, 1);
}

TEST_F(SetupPromptPageTest, AStaleSelectionFollowsTheShownGlossary) {
  QString gone;
  // The seed runs inside make, so gone is set by the time it is compared below.
  auto page = make([&](FakeGlossaryPageService& s) {
    gone = s.create_glossary("Gone");
    s.set_active_project(gone);
    s.replace_entries("general", numbered(2));
  });
  EXPECT_EQ(page->_selected_glossary_id, gone);
  // Deletes through the inner service, behind the page's back, so the page still holds the id of a
  // glossary that no longer exists.
  store->service->delete_glossary(gone);
  page->_refresh_prompt_metadata();
  EXPECT_EQ(page->_selected_glossary_id, "general");
  EXPECT_EQ(sources(*page), (QStringList{"h0", "h1"}));
  type_pair(*page, "new", "pair");
  page->_add_rewrite_pair();
  // Two seeded pairs and the new one: the add went to the glossary shown, not to the stale id.
  EXPECT_EQ(store->get_entries("general").size(), 3u);
}

TEST_F(SetupPromptPageTest, ConstructionFailureLeavesTheConstructor) {
  auto service = std::make_unique<FakeGlossaryPageService>();
  service->fail_on = {"active_project_id"};
  // The constructor lets the store's error through, so whoever builds the page has to handle it.
  EXPECT_THROW(SetupPromptPage(
                   std::move(service), [](const QString& k) { return k; }, [] {}),
               Error);
}

}  // namespace
}  // namespace pv
