// The application picker: merged and sorted rows, rows of other modes,
// status texts, folded search, order of the chosen applications, and what
// clicks and keys do to a row.
#include "ui/app_picker/application_picker.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "fakes/fake_application_source.h"
#include "support/painted_text_recorder.h"
#include "support/widget_test.h"
#include "ui/app_picker/application_catalog.h"

namespace pv {
namespace {

using namespace pv::testing;

Json app(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"executable", ""}}; }

// The catalogue is built from the source, so the source has to be declared first: members are
// initialised in declaration order.
class ApplicationPickerTest : public WidgetTest {
 protected:
  std::shared_ptr<FixedApplicationSource> source = std::make_shared<FixedApplicationSource>();
  ApplicationCatalog catalog{source, nullptr};
  // Hands each key back unchanged, so the tests compare status texts and tool tips with
  // translation keys.
  std::function<QString(const QString&)> tr = [](const QString& key) { return key; };

  // Swaps the installed applications and waits until the catalogue has signalled twice, so callers
  // see the settled state. The spy is attached before load() because a signal sent during that
  // call would otherwise be missed. A failed ASSERT here ends this helper but not the calling
  // test.
  void load(Json installed) {
    source->apps = std::move(installed);
    QSignalSpy changed(&catalog, &ApplicationCatalog::changed);
    catalog.load();
    ASSERT_TRUE(wait_until([&] { return changed.count() == 2; }));
  }
  static QStringList names(const ApplicationPicker& picker, bool visible_only = false) {
    QStringList out;
    for (int i = 0; i < picker.list->count(); ++i)
      if (!visible_only || !picker.list->item(i)->isHidden()) out << picker.list->item(i)->text();
    return out;
  }
  static QStringList ids(const Json& apps) {
    QStringList out;
    for (const Json& a : apps) out << json::string_or(a, "id");
    return out;
  }
  // Matching is exact, so "Same" and "same" are different rows. With no match the result is null,
  // and the callers dereference it unchecked, so ask for names that are listed.
  static QListWidgetItem* row(const ApplicationPicker& picker, const QString& name) {
    return picker.list->findItems(name, Qt::MatchExactly).value(0);
  }
};

TEST_F(ApplicationPickerTest, StatusAndTooltipsFollowTheCatalogueState) {
  // Loading with nothing to list.
  catalog.loading = true;
  // The loading flag was set by hand and no load is running, which holds the picker in the loading
  // state for as long as the checks need.
  ApplicationPicker empty(Json::array(), {}, &catalog, tr);
  EXPECT_EQ(empty.status->text(), "association_loading");
  EXPECT_FALSE(empty.status->isHidden());
  // Loading with saved applications: listed, checked, no tool tip.
  ApplicationPicker saved(Json::array({app("gone", "Gone")}), {}, &catalog, tr);
  EXPECT_TRUE(saved.status->isHidden());
  EXPECT_EQ(row(saved, "Gone")->checkState(), Qt::Checked);
  EXPECT_EQ(row(saved, "Gone")->toolTip(), "");
  catalog.loading = false;

  // The saved picker lives through this load and the next one, so the checks below cover an
  // existing picker being updated, not a new one being built.
  load(Json::array({app("w", "Word")}));
  EXPECT_EQ(row(saved, "Gone")->toolTip(), "association_unavailable");
  // The row stays enabled although the catalogue does not know the application, so the user can
  // still uncheck it.
  EXPECT_TRUE(row(saved, "Gone")->flags() & Qt::ItemIsEnabled);
  source->fail = true;
  // A failing load must also signal twice, or the wait in load() would time out. The saved row
  // survives the error.
  load(Json::array());
  EXPECT_EQ(saved.status->text(), "association_apps_error");
  EXPECT_EQ(names(saved), QStringList{"Gone"});
}

TEST_F(ApplicationPickerTest, RowsReportTheirNamesAndTheRoomBesideTheIndicator) {
  const QString wide = QStringLiteral("A desktop application with a name far too long for a narrow picker row");
  load(Json::array({app("w", "Word"), app("l", wide.toUtf8().constData())}));
  ApplicationPicker picker(Json::array(), {}, &catalog, tr);
  picker.resize(320, 400);
  // Showing the picker and running the event loop lays out the rows at the 320 px width before
  // they are painted.
  picker.show();
  QCoreApplication::processEvents();
  PaintedTextRecorder recorder;
  render(picker.list->viewport());
  EXPECT_TRUE(recorder.texts().contains(QStringLiteral("Word")));
  // Both names are painted, but the long one alone lacks room. "Word" in this list would mean that
  // the row reserves too much space beside the indicator.
  EXPECT_EQ(recorder.cut(), QStringList{wide});
}

TEST_F(ApplicationPickerTest, RowsAreMergedSortedByFoldedNameSavedFirstOnTies) {
  // Id "a" is both saved and installed and gives one row under the catalogue's name. "dup1" and
  // "dup2" differ in id, so both stay although their names fold to the same text.
  load(Json::array({app("b", "beta"), app("dup2", "Same"), app("a", "Alpha")}));
  ApplicationPicker picker(Json::array({app("dup1", "same"), app("a", "Old alpha")}), {}, &catalog, tr);
  // A plain comparison would put "Same" before "beta", since capitals sort first. On the tie the
  // saved "same" precedes the installed "Same".
  EXPECT_EQ(names(picker), (QStringList{"Alpha", "beta", "same", "Same"}));
  EXPECT_EQ(row(picker, "Alpha")->checkState(), Qt::Checked);  // the catalogue record replaced the saved one
}

TEST_F(ApplicationPickerTest, ApplicationsOfOtherModesAreDisabledUnlessThisModeHasThem) {
  load(Json::array({app("mine", "Mine"), app("theirs", "Theirs")}));
  // Entries are the id behind an "app:" prefix. This mode's own application is in the set too, and
  // must stay enabled while it is chosen here.
  const std::set<QString> used{"app:mine", "app:theirs"};
  ApplicationPicker picker(Json::array({app("mine", "Mine")}), used, &catalog, tr);
  QListWidgetItem* theirs = row(picker, "Theirs");
  EXPECT_FALSE(theirs->flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(theirs->toolTip(), "association_already_used");
  QListWidgetItem* mine = row(picker, "Mine");
  ASSERT_TRUE(mine->flags() & Qt::ItemIsEnabled);
  QSignalSpy changed(&picker, &ApplicationPicker::selectionChanged);
  mine->setCheckState(Qt::Unchecked);
  EXPECT_EQ(changed.count(), 2);  // the uncheck, then the row being disabled
  EXPECT_TRUE(picker.applications().empty());
  EXPECT_FALSE(mine->flags() & Qt::ItemIsEnabled);  // cannot be checked again
}

TEST_F(ApplicationPickerTest, SearchTrimsAndFoldsAndKeepsTheFilterOverAReload) {
  load(Json::array({app("s", "Straße"), app("w", "Word"), app("x", "Excel")}));
  ApplicationPicker picker(Json::array(), {}, &catalog, tr);
  struct Case {
    const char* query;
    QStringList shown;
  };
  // Folding turns ß into ss, so "STRASSE" finds "Straße" once the blanks are trimmed. "ord"
  // matches inside a word, and a query of blanks counts as empty and shows every row.
  for (const Case& c : {Case{"  STRASSE ", {"Straße"}}, Case{"ord", {"Word"}}, Case{"   ", {"Excel", "Straße", "Word"}},
                        Case{"zzz", {}}}) {
    picker.search->setText(QString::fromUtf8(c.query));
    EXPECT_EQ(names(picker, true), c.shown) << c.query;
  }
  picker.search->setText("ord");
  // "Notes" arrives while the query is still "ord". It would be visible if the filter ran on edits
  // of the search field alone.
  load(Json::array({app("w", "Word"), app("n", "Notes")}));
  EXPECT_EQ(names(picker, true), QStringList{"Word"});
}

TEST_F(ApplicationPickerTest, ChosenOrderRemoveAndClicks) {
  load(Json::array({app("a", "A"), app("b", "B"), app("c", "C")}));
  ApplicationPicker picker(Json::array({app("a", "A"), app("b", "B")}), {}, &catalog, tr);
  picker.resize(300, 200);
  picker.show();
  QSignalSpy changed(&picker, &ApplicationPicker::selectionChanged);
  // Takes the height from the row's own rectangle, while x chooses the part of the row that is
  // hit.
  auto click_row = [&](const QString& name, Qt::MouseButton button = Qt::LeftButton, int x = 200) {
    const QRect rect = picker.list->visualItemRect(row(picker, name));
    QTest::mouseClick(picker.list->viewport(), button, {}, QPoint(x, rect.center().y()));
  };
  click_row("C");
  click_row("A", Qt::LeftButton, 20);  // on the indicator
  click_row("A");                      // on the empty right part
  // Starting from a, b: checking C gives a, b, c; unchecking A gives b, c; checking A again
  // appends it, giving b, c, a. A click on the indicator must toggle once, as a second toggle
  // would cancel the first.
  EXPECT_EQ(ids(picker.applications()), (QStringList{"b", "c", "a"}));
  click_row("B", Qt::RightButton);
  EXPECT_EQ(row(picker, "B")->checkState(), Qt::Checked);
  EXPECT_EQ(changed.count(), 3);

  // Removing an id that is not chosen changes nothing and must stay silent.
  picker.remove_application("nope");
  EXPECT_EQ(changed.count(), 3);
  picker.remove_application("c");
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(ids(picker.applications()), (QStringList{"b", "a"}));
}

}  // namespace
}  // namespace pv
