// The dictation modes page and its rows: rows from the settings, built-in
// descriptions, saving through the callable, new ids, unavailable keys, one
// dialog at a time, deletes while emitting or while a dialog is open, and
// what a row does with clicks and keys.
#include "ui/modes/setup_assistant_page.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "core/catalog/dictation_modes.h"
#include "fakes/fake_application_source.h"
#include "support/widget_test.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_icon_strip.h"
#include "ui/app_picker/application_picker.h"
#include "ui/foundations/page_workers.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/media_action_button.h"
#include "ui/modes/dictation_mode_dialog.h"
#include "support/fake_settings.h"

namespace pv {
namespace {

using namespace pv::testing;

Json app(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"executable", ""}}; }
Json mode(const char* id, const char* name, const char* prompt, Json apps = Json::array()) {
  return {{"id", id}, {"name", name}, {"prompt", prompt}, {"applications", std::move(apps)}};
}

// Fixture whose save callable records its arguments and answers save_result, so a test can refuse
// a save by clearing that flag.
class SetupAssistantPageTest : public WidgetTest {
 protected:
  FakeSettings settings;
  std::shared_ptr<FixedApplicationSource> source = std::make_shared<FixedApplicationSource>();
  bool save_result = true;
  std::vector<std::pair<Json, QString>> saves;

  std::unique_ptr<SetupAssistantPageWidget> make() {
    SetupAssistantPageArgs args;
    args.settings = &settings;
    // Does not write the settings itself. A change seen in settings.value after a save is
    // therefore the page's own doing, and it must happen only when this returns true.
    args.save_modes = [this](const Json& modes, const QString& active) {
      saves.emplace_back(modes, active);
      return save_result;
    };
    args.translate = [this](const QString& key) { return text(key); };
    args.application_source = source;
    return std::make_unique<SetupAssistantPageWidget>(std::move(args));
  }
  // Walks the layout and not the page's children, because a replaced row stays a child until its
  // deferred delete runs. Layout items that hold no row cast to null and are skipped.
  static std::vector<DictationModeRow*> rows(SetupAssistantPageWidget& page) {
    std::vector<DictationModeRow*> out;
    for (int i = 0; i < page.modes_layout->count(); ++i)
      if (auto* row = qobject_cast<DictationModeRow*>(page.modes_layout->itemAt(i)->widget())) out.push_back(row);
    return out;
  }
  static QStringList ids(const Json& modes) {
    QStringList out;
    for (const Json& m : modes) out << json::string_or(m, "id");
    return out;
  }
  // Saves through the dialog's own button, so its checks apply. It leaves the applications alone:
  // for a new mode the caller must check one first, or the save is refused.
  void accept_dialog(SetupAssistantPageWidget& page, const QString& name, const QString& prompt) {
    ASSERT_TRUE(page._mode_dialog);
    page._mode_dialog->name_input->setText(name);
    page._mode_dialog->prompt_input->setPlainText(prompt);
    page._mode_dialog->save->click();
  }
};

TEST_F(SetupAssistantPageTest, BuiltInRowsShowTheirDescriptionUntilThePromptChanges) {
  Json modes = dictation_modes::builtin_dictation_modes("en");
  // Only this prompt stops matching its built-in, so row 0 keeps the translated description and
  // row 1 shows the stored text.
  modes[1]["prompt"] = "My own message prompt";
  settings.value.dictation_modes = modes;
  auto page = make();
  auto shown = rows(*page);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]->prompt_label->full_text(), text("assistant_mode_builtin_mail_description"));
  EXPECT_EQ(shown[1]->prompt_label->full_text(), "My own message prompt");

  // A French interface localises unchanged built-ins, names and descriptions.
  settings.value.ui_lang = "fr";
  language = "fr";
  page->refresh();
  // Runs the deferred deletes of the replaced rows. The pointers in shown may dangle after this,
  // hence the new call to rows.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  shown = rows(*page);
  EXPECT_EQ(shown[0]->name_label->full_text(), text("assistant_mode_builtin_mail_name"));
}

TEST_F(SetupAssistantPageTest, EmptyListShowsTheEmptyTextAndTheFirstAddShowsTheList) {
  settings.value.dictation_modes = Json::array();
  source->apps = Json::array({app("a", "Alpha")});
  auto page = make();
  // The page is never shown, so isVisible would be false for both widgets; isHidden tells which
  // one was hidden explicitly.
  EXPECT_TRUE(page->scroll_area->isHidden());
  EXPECT_FALSE(page->modes_empty->isHidden());
  page->add_mode_button->click();
  // The load ends asynchronously, and the picker has no item 0 to check before the application
  // arrives.
  ASSERT_TRUE(wait_until([&] { return !page->catalog->loading && page->catalog->apps.size() == 1; }));
  page->_mode_dialog->app_picker->list->item(0)->setCheckState(Qt::Checked);
  accept_dialog(*page, "  New   mode ", "Prompt");
  ASSERT_EQ(saves.size(), 1u);
  const Json& saved = saves[0].first;
  ASSERT_EQ(saved.size(), 1u);
  // A new id is generated, so only its form can be checked: "mode-" and 16 lowercase hexadecimal
  // digits.
  EXPECT_TRUE(QRegularExpression("^mode-[0-9a-f]{16}$").match(json::string_or(saved[0], "id")).hasMatch());
  EXPECT_EQ(json::string_or(saved[0], "name"), "New mode");
  EXPECT_EQ(settings.value.dictation_modes, saved);
  EXPECT_FALSE(page->scroll_area->isHidden());
  EXPECT_TRUE(page->modes_empty->isHidden());
  EXPECT_EQ(rows(*page).size(), 1u);
}

TEST_F(SetupAssistantPageTest, FailedSaveKeepsTheSettingsAndShowsTheErrorUntilTheNextSuccess) {
  settings.value.dictation_modes = Json::array({mode("one", "One", "P1"), mode("two", "Two", "P2")});
  settings.value.active_dictation_mode_id = "two";
  const Json before = settings.value.dictation_modes;
  auto page = make();
  save_result = false;
  page->_delete_mode("one");
  EXPECT_EQ(settings.value.dictation_modes, before);
  EXPECT_FALSE(page->modes_error->isHidden());
  EXPECT_EQ(page->modes_error->text(), text("association_save_error"));
  EXPECT_EQ(rows(*page).size(), 2u);  // the stored list again

  save_result = true;
  page->_delete_mode("two");  // the active mode: no mode stays active
  EXPECT_EQ(saves.back().second, "");
  // "one" is still present, so the refused delete above was dropped and not carried into this
  // save.
  EXPECT_EQ(ids(settings.value.dictation_modes), QStringList{"one"});
  EXPECT_EQ(settings.value.active_dictation_mode_id, "");
  EXPECT_TRUE(page->modes_error->isHidden());
}

TEST_F(SetupAssistantPageTest, DialogKeysOneDialogAndDeletesWhileOpen) {
  settings.value.dictation_modes = Json::array(
      {mode("one", "One", "P1", Json::array({app("a", "A")})), mode("two", "Two", "P2", Json::array({app("b", "B")}))});
  auto page = make();
  page->_edit_mode("one");
  QPointer<DictationModeDialog> dialog = page->_mode_dialog.data();
  ASSERT_TRUE(dialog);
  // An edited mode does not block its own applications: "one" owns app:a, so only app:b from "two"
  // is unavailable.
  EXPECT_EQ(dialog->app_picker->unavailable_keys, std::set<QString>{"app:b"});
  EXPECT_EQ(dialog->windowTitle(), text("assistant_mode_edit"));
  page->_add_mode();  // brings the open one forward
  EXPECT_EQ(page->_mode_dialog.data(), dialog.data());
  // Counts the children as well, since a second dialog could exist without being the one in
  // _mode_dialog.
  EXPECT_EQ(page->findChildren<DictationModeDialog*>().size(), 1);

  // Deleted from its own row while its dialog is open: the row goes later,
  // the accepted dialog saves nothing.
  DictationModeRow* row = rows(*page)[0];
  // Becomes null when the row is deleted, which lets the test see the moment it goes.
  QPointer<DictationModeRow> watched = row;
  row->delete_button->click();
  // The click is delivered from inside the row, so deleting it at once would destroy an object
  // whose signal is still being emitted. It is hidden now and deleted with the posted events
  // below.
  EXPECT_TRUE(watched);
  EXPECT_TRUE(watched->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(watched);
  const size_t saves_before = saves.size();
  accept_dialog(*page, "Renamed", "P");
  // Mode "one" is no longer in the list, so accepting its dialog has nothing to update, yet the
  // dialog still closes.
  EXPECT_EQ(saves.size(), saves_before);
  EXPECT_FALSE(page->_mode_dialog);

  page->_add_mode();
  // Deleting "one" also freed app:a; a new mode is kept only from what the remaining mode holds.
  EXPECT_EQ(page->_mode_dialog->app_picker->unavailable_keys, std::set<QString>{"app:b"});
}

TEST_F(SetupAssistantPageTest, EveryCatalogueChangeRebuildsTheRows) {
  settings.value.dictation_modes = Json::array({mode("one", "One", "P1")});
  auto page = make();
  QPointer<DictationModeRow> first = rows(*page)[0];
  // Waits for the row to be gone as well as for the load to end, since the old row is deleted
  // later than it is replaced.
  ASSERT_TRUE(wait_until([&] { return !page->catalog->loading && !first; }));
  QPointer<DictationModeRow> second = rows(*page)[0];
  // Emitted by hand with the same applications: the rebuild follows the signal, not a difference
  // in the data.
  emit page->catalog->changed();
  // No events have run since the signal, so the replaced row is hidden but still alive and may be
  // read.
  EXPECT_TRUE(second->isHidden());
  EXPECT_NE(rows(*page)[0], second.data());
}

TEST_F(SetupAssistantPageTest, ALoadOnTheWorkersNeverReachesAPageThatIsGone) {
  // Holds the worker inside the listing until release is called, which fixes the order of the
  // steps below.
  auto blocking = std::make_shared<BlockingApplicationSource>(Json::array({app("a", "A")}));
  auto workers = std::make_unique<PageWorkers>();
  auto build = [&] {
    SetupAssistantPageArgs args;
    args.settings = &settings;
    args.translate = [this](const QString& key) { return text(key); };
    args.application_source = blocking;
    args.workers = workers.get();
    return std::make_unique<SetupAssistantPageWidget>(std::move(args));
  };
  // Deleted while its load is held on a worker: the result is dropped.
  auto page = build();
  QCoreApplication::processEvents();
  ASSERT_TRUE(blocking->wait_entered());
  // The page must go while the worker is still held. Only then is the source released and the
  // worker joined, so the result arrives with no page to take it.
  page.reset();
  blocking->release();
  workers->join_all();
  // Delivers whatever the worker posted back; a result still aimed at the deleted page would show
  // up here.
  QCoreApplication::processEvents();
  EXPECT_EQ(workers->running(), 0);

  // The window destroys its workers before its pages: a load asked for
  // after that ends at once, and one asked for while they are closed too.
  workers = std::make_unique<PageWorkers>();
  page = build();
  // The load starts from the event loop and not in the constructor, so closing the workers first
  // makes it meet a closed pool.
  workers->join_all();
  QCoreApplication::processEvents();
  EXPECT_FALSE(page->catalog->loading);
  // The page was given a plain pointer to the workers, so it has to notice that they are gone
  // before it asks for another load.
  workers.reset();
  page->_load_catalog();
  EXPECT_FALSE(page->catalog->loading);
  // The single call is the first page's. Neither later load reached the source, though both left
  // loading false.
  EXPECT_EQ(blocking->list_calls, 1);
}

TEST_F(SetupAssistantPageTest, RowAsksToEditOnLeftReleaseInsideAndOnActivationKeys) {
  ApplicationCatalog catalog(source, nullptr);
  auto tr = [this](const QString& key) { return text(key); };
  DictationModeRow row("m1", "Name", "Prompt", "Edit", "Delete", Json::array(), &catalog, tr);
  // Sets the bounds for the points below: (40, 30) lies inside the 62 pixel height, (40, 90) under
  // it.
  row.resize(400, 62);
  QSignalSpy edit(&row, &DictationModeRow::editRequested);
  QSignalSpy remove(&row, &DictationModeRow::deleteRequested);
  struct Case {
    const char* what;
    std::function<void()> act;
    int edits;
  };
  const Case cases[] = {
      {"left inside", [&] { QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(40, 30)); }, 1},
      {"left released outside", [&] { release(&row, QPoint(40, 90)); }, 0},
      {"right", [&] { QTest::mouseClick(&row, Qt::RightButton, {}, QPoint(40, 30)); }, 0},
      {"middle", [&] { QTest::mouseClick(&row, Qt::MiddleButton, {}, QPoint(40, 30)); }, 0},
      {"Return", [&] { QTest::keyClick(&row, Qt::Key_Return); }, 1},
      {"Enter", [&] { QTest::keyClick(&row, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
      {"Space", [&] { QTest::keyClick(&row, Qt::Key_Space); }, 1},
      {"Escape", [&] { QTest::keyClick(&row, Qt::Key_Escape); }, 0},
      {"Down", [&] { QTest::keyClick(&row, Qt::Key_Down); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from zero, so a count is that case's alone.
    edit.clear();
    c.act();
    EXPECT_EQ(edit.count(), c.edits);
    // The spy is empty when no edit is expected, and at(0) needs an entry.
    if (c.edits) {
      EXPECT_EQ(edit.at(0).at(0).toString(), "m1");
    }
  }
  row.delete_button->click();
  EXPECT_EQ(remove.count(), 1);
  // The last case cleared the spy and added nothing, so 0 here means the delete click did not also
  // ask to edit.
  EXPECT_EQ(edit.count(), 0);
  // Reached with Tab but not focused by a click.
  EXPECT_EQ(row.focusPolicy(), Qt::TabFocus);
  auto* placeholder = row.findChild<QLabel*>("ModeNoApplications");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->text(), text("association_no_apps"));
  EXPECT_EQ(placeholder->height(), 34);

  // Three applications but two visible icons: the row's strip limits how many it shows. With
  // applications present the placeholder label is not created.
  DictationModeRow with_apps("", "N", "P", "E", "D", Json::array({app("a", "A"), app("b", "B"), app("c", "C")}),
                             &catalog, tr);
  auto* strip = with_apps.findChild<ApplicationIconStrip*>();
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->visible_count(), 2);
  EXPECT_FALSE(with_apps.findChild<QLabel*>("ModeNoApplications"));
  QSignalSpy empty_id(&with_apps, &DictationModeRow::deleteRequested);
  with_apps.delete_button->click();
  // An empty id is passed on as it is; the row does not hold back the signal.
  EXPECT_EQ(empty_id.at(0).at(0).toString(), "");
}

}  // namespace
}  // namespace pv
