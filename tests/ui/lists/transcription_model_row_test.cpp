// The model row: what it derives from its roles, when it refreshes, and
// what it hands to its buttons and dots.
#include "ui/lists/transcription_model_row.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>

#include "support/widget_test.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/list_painting.h"
#include "ui/lists/list_test_support.h"
#include "ui/lists/model_buttons.h"
#include "ui/lists/model_rating_indicator.h"

namespace pv {
namespace {

using namespace pv::testing;

// Feeds role values to a single _TranscriptionModelRow and reads back its labels, buttons and
// rating dots. Values enter through set_data or set_data_batch, which refresh the row only if
// something changed; selection_allowed is a plain field and takes effect at the next refresh.
// Clicks merely raise request signals, and the lasting state comes from the roles again. Many
// tests never show the row, so they ask isVisibleTo, which ignores that the row itself is hidden.
// The texts checked below come from these labels, and a row with other wording or units needs its
// own copy.
const ModelRowLabels LABELS = {{"speed", "Speed"},   {"accuracy", "Accuracy"}, {"use", "Use"},
                               {"in_use", "In use"}, {"download", "Download"}, {"delete", "Delete"},
                               {"not_downloadable", "No download: unverified."}};

class TranscriptionModelRowTest : public WidgetTest {
 protected:
  std::unique_ptr<_TranscriptionModelRow> make_row(bool show_actions = true, bool show_meta = true,
                                                   const QString& brand = {}) {
    // A null brand selects the bundled picture, so only a test about the brand mark itself has to
    // pass a path.
    const QString icon = brand.isNull() ? list_painting::list_assets_dir() + "/models/openai.png" : brand;
    return std::make_unique<_TranscriptionModelRow>(LABELS, nullptr, icon, show_actions, show_meta);
  }
};

// A button's state in words: "checked enabled spinning" for the selection
// button, "enabled" or "busy 0.4" for an action button, "-" for none.
QString selection_state(const _TranscriptionModelRow& row) {
  // The words come in a fixed order and are compared as one string, so an unexpected extra state
  // fails just as an absent one does.
  QStringList words;
  if (row.selection_button->isChecked()) words << "checked";
  if (row.selection_button->isEnabled()) words << "enabled";
  if (row.selection_button->activating()) words << "spinning";
  return words.isEmpty() ? "-" : words.join(' ');
}

QString action_state(const IconActionButton& button) {
  QStringList words;
  if (button.isEnabled()) words << "enabled";
  // The progress is written only while the button is busy, so a stale value on an idle button
  // would not show here.
  if (button.busy()) words << QStringLiteral("busy %1").arg(button.progress());
  return words.isEmpty() ? "-" : words.join(' ');
}

TEST_F(TranscriptionModelRowTest, ButtonsFollowTheRolesInEveryRowState) {
  struct Case {
    const char* name;
    ModelRoleValues roles;
    bool allowed;
    const char* selection;
    const char* download;
    const char* remove;
  };
  const ModelRoleValues installed = {{MODEL_INSTALLED_ROLE, true}};
  // The roles are taken by value, so adding the installed flag leaves the shared installed map as
  // it is.
  const auto with = [&](ModelRoleValues roles) {
    roles.insert(MODEL_INSTALLED_ROLE, true);
    return roles;
  };
  // Only an installed model that is neither active nor activating can be selected. An active one
  // is checked but disabled, and blocking the selection removes even the spinner. Deleting does
  // not depend on that: the delete button stays enabled for a deletable model that is active or
  // activating, and turns busy once deletion runs.
  const Case cases[] = {
      {"fresh", {}, true, "-", "enabled", "-"},
      {"downloading", {{MODEL_DOWNLOADING_ROLE, true}, {MODEL_PROGRESS_ROLE, 0.4}}, true, "-", "busy 0.4", "-"},
      {"installed", installed, true, "enabled", "-", "-"},
      {"installed deletable", with({{MODEL_DELETABLE_ROLE, true}}), true, "enabled", "-", "enabled"},
      {"activating", with({{MODEL_ACTIVATING_ROLE, true}}), true, "spinning", "-", "-"},
      {"activating deletable", with({{MODEL_ACTIVATING_ROLE, true}, {MODEL_DELETABLE_ROLE, true}}), true, "spinning",
       "-", "enabled"},
      {"activating, selection blocked", with({{MODEL_ACTIVATING_ROLE, true}}), false, "-", "-", "-"},
      {"active deletable", with({{MODEL_ACTIVE_ROLE, true}, {MODEL_DELETABLE_ROLE, true}}), true, "checked", "-",
       "enabled"},
      {"active deleting",
       with({{MODEL_ACTIVE_ROLE, true},
             {MODEL_DELETABLE_ROLE, true},
             {MODEL_DELETING_ROLE, true},
             {MODEL_DELETE_PROGRESS_ROLE, 0.3}}),
       true, "checked", "-", "busy 0.3"},
      {"failed download", {{MODEL_DOWNLOAD_ERROR_ROLE, "Something went wrong"}}, true, "-", "enabled", "-"},
      {"installed, selection blocked", installed, false, "-", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make_row();
    row->selection_allowed = c.allowed;
    row->set_data_batch(c.roles);
    // Setting the field triggers nothing, and the empty batch of "fresh" changes no value, so
    // without this call a row could be judged by its earlier state.
    row->refresh();
    EXPECT_EQ(selection_state(*row), c.selection);
    EXPECT_EQ(action_state(*row->download_button), c.download);
    EXPECT_EQ(action_state(*row->delete_button), c.remove);
    const bool checked = row->selection_button->isChecked();
    // The wording follows the check mark and not the enabled state, so an installed model that is
    // blocked still reads "Use".
    EXPECT_EQ(row->selection_button->accessibleName(), checked ? "In use" : "Use");
    EXPECT_EQ(row->selection_button->toolTip(), checked ? "In use" : "Use");
    // The casts give the list one element type, since the buttons are of different classes.
    for (QPushButton* button :
         {static_cast<QPushButton*>(row->selection_button), static_cast<QPushButton*>(row->download_button),
          static_cast<QPushButton*>(row->delete_button)})
      EXPECT_EQ(button->cursor().shape(), button->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    EXPECT_EQ(row->download_button->action_kind(), "download");
    EXPECT_EQ(row->delete_button->action_kind(), "delete");
  }
}

TEST_F(TranscriptionModelRowTest, TextsSizesAndRatingsWithTheirFallbacks) {
  auto row = make_row();
  EXPECT_EQ(row->title_label->full_text(), "");
  EXPECT_EQ(row->meta_label->text(), "0 MB");
  // Without a rating role the dots show the middle value 50.
  EXPECT_EQ(row->speed_value->rating(), 50);
  EXPECT_EQ(row->accuracy_value->rating(), 50);
  row->set_data(Qt::DisplayRole, "Base q8");
  EXPECT_EQ(row->title_label->full_text(), "Base q8");

  // Worked through with 1.048576: 1.5 gives 1.57 and shows as 1.6, 10.5 gives 11.01 and shows
  // without a decimal, and 1536.4 gives 1611 MB, which switches to 1.6 GB. A negative size counts
  // as 0.
  struct Size {
    QVariant text, mib;
    const char* shown;
  };
  // The role is in binary megabytes; the row says decimal ones, as its unit.
  for (const Size& s :
       {Size{QVariant(), 0.5, "0.5 MB"}, Size{QVariant(), 1.5, "1.6 MB"}, Size{QVariant(), 10.5, "11 MB"},
        Size{QVariant(), 11.5, "12 MB"}, Size{QVariant(), -3, "0 MB"}, Size{QVariant(), 1536.4, "1.6 GB"},
        Size{"   ", 809.0, "848 MB"}, Size{" 4.2 GB ", 809.0, "4.2 GB"}}) {
    // Both roles are written each time, so a text from one case cannot linger into the next. A
    // blank text falls back to the computed size, while " 4.2 GB " is trimmed and beats the 809.0
    // beside it.
    row->set_data_batch({{MODEL_SIZE_TEXT_ROLE, s.text}, {MODEL_SIZE_MIB_ROLE, s.mib}});
    EXPECT_EQ(row->meta_label->text(), s.shown);
  }
  // The list's units and locale: a French list writes "Go" and a comma.
  ModelRowLabels french = LABELS;
  // The {size} placeholder is replaced by the formatted number, so a translation may place the
  // unit where it likes.
  french.insert("size_megabytes", "{size} Mo");
  french.insert("size_gigabytes", "{size} Go");
  _TranscriptionModelRow french_row(french, nullptr, list_painting::list_assets_dir() + "/models/openai.png", true, true);
  // The locale must be set before the sizes arrive, because the number is formatted when the row
  // refreshes. It supplies the comma in "1,6".
  french_row.setLocale(QLocale(QStringLiteral("fr")));
  for (const Size& s : {Size{QVariant(), 1536.4, "1,6 Go"}, Size{QVariant(), 142.0, "149 Mo"}}) {
    french_row.set_data_batch({{MODEL_SIZE_MIB_ROLE, s.mib}});
    EXPECT_EQ(french_row.meta_label->text(), s.shown);
  }
  struct Rating {
    QVariant in;
    int shown;
  };
  // Zero is treated as no rating and becomes 50, but -4 is clamped to 0. Values above 100 are cut
  // to 100, and fractions are dropped: 72.9 gives 72.
  for (const Rating& r : {Rating{0, 50}, Rating{120, 100}, Rating{72.9, 72}, Rating{-4, 0}, Rating{QVariant(), 50}}) {
    row->set_data_batch({{MODEL_SPEED_RATING_ROLE, r.in}, {MODEL_ACCURACY_RATING_ROLE, r.in}});
    EXPECT_EQ(row->speed_value->rating(), r.shown);
    EXPECT_EQ(row->accuracy_value->rating(), r.shown);
  }
}

TEST_F(TranscriptionModelRowTest, RefreshesOnlyForChangedValues) {
  auto row = make_row();
  row->set_data(Qt::DisplayRole, "tiny");
  // A title written behind the row's back shows whether refresh ran.
  const auto tamper = [&] { row->title_label->set_full_text("X"); };
  tamper();
  row->set_data(Qt::DisplayRole, "tiny");
  EXPECT_EQ(row->title_label->full_text(), "X");
  EXPECT_FALSE(row->set_data_batch({{Qt::DisplayRole, "tiny"}}));
  EXPECT_FALSE(row->set_data_batch({}));
  EXPECT_EQ(row->title_label->full_text(), "X");
  // One changed value among unchanged ones is enough for true and for a full refresh.
  EXPECT_TRUE(row->set_data_batch({{Qt::DisplayRole, "tiny"}, {MODEL_INSTALLED_ROLE, true}, {Qt::ToolTipRole, ""}}));
  EXPECT_EQ(row->title_label->full_text(), "tiny");
  // A role that the row does not display is stored all the same, while an unset one yields the
  // caller's default.
  EXPECT_EQ(row->data(Qt::ToolTipRole), QVariant(""));
  EXPECT_EQ(row->data(MODEL_ID_ROLE, "none"), QVariant("none"));

  // The row corrects an enabled state set from outside only when its own
  // computed state changes.
  row->download_button->setEnabled(true);
  row->refresh();
  EXPECT_TRUE(row->download_button->isEnabled());
  // The computed state now turns to enabled, which matches what was forced from outside.
  row->set_data(MODEL_INSTALLED_ROLE, false);
  EXPECT_TRUE(row->download_button->isEnabled());
  // Here the computed state goes from enabled to disabled, and only such a change writes to the
  // button.
  row->set_data(MODEL_DOWNLOADING_ROLE, true);
  EXPECT_FALSE(row->download_button->isEnabled());
}

TEST_F(TranscriptionModelRowTest, ClicksRaiseRequestsAndTheCheckMarkWaitsForTheRoles) {
  auto row = make_row();
  row->set_data_batch({{MODEL_INSTALLED_ROLE, true}, {MODEL_DELETABLE_ROLE, true}});
  // The row is shown first so that the clicks reach visible buttons.
  row->show();
  QSignalSpy selections(row.get(), &_TranscriptionModelRow::selectionRequested);
  QSignalSpy deletes(row.get(), &_TranscriptionModelRow::deleteRequested);
  QSignalSpy downloads(row.get(), &_TranscriptionModelRow::downloadRequested);
  click(row->selection_button);
  click(row->delete_button);
  EXPECT_EQ(selections.count(), 1);
  EXPECT_EQ(deletes.count(), 1);
  EXPECT_EQ(downloads.count(), 0);  // disabled for an installed model
  // The click toggles the checkable button by itself, before the roles say that the model is
  // active.
  EXPECT_TRUE(row->selection_button->isChecked());
  // Unlike the enabled state, the check mark is written back at a refresh even though no role has
  // changed.
  row->refresh();
  EXPECT_FALSE(row->selection_button->isChecked());
  row->set_data(MODEL_ACTIVE_ROLE, true);
  EXPECT_TRUE(row->selection_button->isChecked());
}

TEST_F(TranscriptionModelRowTest, HiddenPartsStillFollowTheRoles) {
  // The two flags hide the actions and the size, but the widgets still exist, so the pointers used
  // below stay valid.
  auto row = make_row(false, false);
  row->show();
  EXPECT_FALSE(row->meta_label->isVisible());
  EXPECT_FALSE(row->findChild<QWidget*>("ModelActionsGroup")->isVisible());
  row->set_data_batch({{MODEL_SIZE_MIB_ROLE, 75.0}, {MODEL_DOWNLOADING_ROLE, true}, {MODEL_PROGRESS_ROLE, 0.25}});
  EXPECT_EQ(row->meta_label->text(), "79 MB");
  EXPECT_TRUE(row->download_button->busy());
  // The accessible name carries the progress as a percentage, 0.25 becoming 25%, so it has to be
  // renewed with the progress.
  EXPECT_EQ(row->download_button->accessibleName(), "Download (25%)");
}

TEST_F(TranscriptionModelRowTest, AFailedDownloadShowsItsErrorWhileNothingElseIsUnderWay) {
  struct Case {
    const char* name;
    ModelRoleValues roles;
    const char* shown;  // "" when hidden
  };
  // The error needs a text that is more than blanks and a model that is neither downloading nor
  // installed. The surrounding blanks are trimmed.
  const Case cases[] = {
      {"failed", {{MODEL_DOWNLOAD_ERROR_ROLE, " Something went wrong. "}}, "Something went wrong."},
      {"no error", {}, ""},
      {"blank error", {{MODEL_DOWNLOAD_ERROR_ROLE, "  "}}, ""},
      {"next attempt running",
       {{MODEL_DOWNLOAD_ERROR_ROLE, "Something went wrong."}, {MODEL_DOWNLOADING_ROLE, true}},
       ""},
      {"installed since", {{MODEL_DOWNLOAD_ERROR_ROLE, "Something went wrong."}, {MODEL_INSTALLED_ROLE, true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make_row();
    row->set_data_batch(c.roles);
    // The row is never shown here, so isVisible() would be false in every case.
    EXPECT_EQ(row->error_label->isVisibleTo(row.get()), *c.shown != 0);
    if (*c.shown) {
      EXPECT_EQ(row->error_label->full_text(), c.shown);
      EXPECT_EQ(row->error_label->toolTip(), c.shown);
    }
  }
  // Cleared by the list when the next attempt starts.
  auto row = make_row();
  row->set_data(MODEL_DOWNLOAD_ERROR_ROLE, "Something went wrong.");
  // A null string clears the error, so the role does not have to be removed.
  row->set_data(MODEL_DOWNLOAD_ERROR_ROLE, QString());
  EXPECT_FALSE(row->error_label->isVisibleTo(row.get()));
}

// A model the build cannot fetch has no download button, and says why in
// its place rather than leaving the row without a control; an installed
// model shows no download button at all.
TEST_F(TranscriptionModelRowTest, AnAvailableModelWithoutADownloadSaysWhy) {
  struct Case {
    const char* name;
    ModelRoleValues roles;
    bool button, note;
  };
  // An unset downloadable role counts as downloadable; only an explicit false takes the button
  // away. The note then appears unless the model is installed or a failed download has its own
  // message to show.
  const Case cases[] = {
      {"not said", {}, true, false},
      {"downloadable", {{MODEL_DOWNLOADABLE_ROLE, true}}, true, false},
      {"not downloadable", {{MODEL_DOWNLOADABLE_ROLE, false}}, false, true},
      {"installed", {{MODEL_DOWNLOADABLE_ROLE, false}, {MODEL_INSTALLED_ROLE, true}}, false, false},
      {"installed, downloadable", {{MODEL_DOWNLOADABLE_ROLE, true}, {MODEL_INSTALLED_ROLE, true}}, false, false},
      {"installed, download not said", {{MODEL_INSTALLED_ROLE, true}}, false, false},
      {"download failed",
       {{MODEL_DOWNLOADABLE_ROLE, false}, {MODEL_DOWNLOAD_ERROR_ROLE, "Something went wrong."}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make_row();
    row->set_data_batch(c.roles);
    EXPECT_EQ(row->download_button->isVisibleTo(row.get()), c.button);
    EXPECT_EQ(row->note_label->isVisibleTo(row.get()), c.note);
    if (c.note) {
      EXPECT_EQ(row->note_label->full_text(), "No download: unverified.");
    }
  }
}

// The size, the ratings, the buttons and the selection mark share the row's
// middle, whether the row is one line high or grown by a wrapped name and a
// failure of several lines.
TEST_F(TranscriptionModelRowTest, TheSizeSitsInTheMiddleOfTheRowLikeTheRatings) {
  struct Case {
    const char* name;
    const char* title;
    const char* error;
  };
  const Case cases[] = {
      {"one line", "Whisper Base", ""},
      {"failed", "Whisper Large V3 Turbo",
       "Das Modell konnte nicht heruntergeladen werden. Bitte versuchen Sie es erneut."},
      {"failed with a short name", "Base", "Failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make_row();
    row->set_data_batch({{Qt::DisplayRole, QString::fromUtf8(c.title)},
                         {MODEL_SIZE_MIB_ROLE, 1549.0},
                         {MODEL_DOWNLOAD_ERROR_ROLE, QString::fromUtf8(c.error)}});
    // Only the width is fixed by the test. It is narrow enough to make long texts wrap, and the
    // row finds its height itself.
    row->resize(560, row->height());
    row->show();
    // The row grows to its text after the first layout; the second places it.
    for (int round = 0; round < 4; ++round) {
      QApplication::processEvents();
      row->layout()->activate();
    }
    // Widgets sit in different nested groups, so their positions are mapped to the row before they
    // are compared.
    const auto middle = [&row](const QWidget* widget) {
      return widget->mapTo(row.get(), QPoint(0, 0)).y() + widget->height() / 2.0;
    };
    const double ratings = middle(row->findChild<QWidget*>("ModelMetricsGroup"));
    // The tolerance of one pixel absorbs the half pixels that arise when odd and even heights are
    // centred on each other.
    EXPECT_NEAR(middle(row->meta_label), ratings, 1.0);
    EXPECT_NEAR(middle(row->selection_button), ratings, 1.0);
    EXPECT_NEAR(ratings, row->height() / 2.0, 1.0);
    if (*c.error) {
      // The label gets the full height its wrapped text needs at this width, so no line of the
      // error is cut off.
      EXPECT_EQ(row->error_label->height(), row->error_label->heightForWidth(row->error_label->width()));
      // The failure stays beside the size, never under it.
      EXPECT_LE(row->error_label->mapTo(row.get(), QPoint(row->error_label->width(), 0)).x(),
                row->meta_label->mapTo(row.get(), QPoint(0, 0)).x());
    }
  }
}

TEST_F(TranscriptionModelRowTest, LayoutNamesAndTheTintedBrandMark) {
  auto row = make_row();
  EXPECT_EQ(row->objectName(), "ModelTableRow");
  EXPECT_EQ(row->height(), MODEL_ROW_HEIGHT);
  for (const char* name : {"ModelRowInfo", "ModelMetricsGroup", "ModelActionsGroup", "ModelSpecCell"})
    EXPECT_NE(row->findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(row->title_label->objectName(), "ModelTableTitle");
  EXPECT_EQ(row->meta_label->objectName(), "ModelTableMeta");
  QStringList captions;
  for (QLabel* label : row->findChildren<QLabel*>("ModelSpecLabel")) captions << label->text();
  // The order matters as well: speed comes before accuracy.
  EXPECT_EQ(captions, QStringList({"Speed", "Accuracy"}));

  // The brand mark is the accent colour wherever the picture has ink.
  QLabel* brand = nullptr;
  // The brand label is recognised by its size of 24 by 24 alone, so another label of that size in
  // the row would confuse this search.
  for (QLabel* label : row->findChildren<QLabel*>())
    if (label->size() == QSize(24, 24)) brand = label;
  ASSERT_NE(brand, nullptr);
  const QImage mark = brand->pixmap().toImage();
  ASSERT_FALSE(mark.isNull());
  int inked = 0;
  for (int y = 0; y < mark.height(); ++y)
    for (int x = 0; x < mark.width(); ++x)
      // Also where the picture is translucent: no channel runs past alpha.
      if (mark.pixelColor(x, y).alpha() > 128) {
        // rgb() and the QColor made from it drop the pixel's alpha, so a translucent edge is
        // compared by its colour alone. Nearly transparent pixels are left out above, since their
        // colour is too coarse once the alpha is divided out.
        EXPECT_TRUE(near(QColor(mark.pixelColor(x, y).rgb()), token("accent"), 3)) << x << "," << y;
        ++inked;
      }
  // Without this an empty picture would pass, because the loop would have compared nothing.
  EXPECT_GT(inked, 10);
  auto bare = make_row(true, true, "/no/such/brand.png");
  for (QLabel* label : bare->findChildren<QLabel*>()) {
    if (label->size() == QSize(24, 24)) {
      // A picture that cannot be loaded leaves the label without a pixmap, and the row is still
      // built.
      EXPECT_TRUE(label->pixmap().isNull());
    }
  }
}

}  // namespace
}  // namespace pv
