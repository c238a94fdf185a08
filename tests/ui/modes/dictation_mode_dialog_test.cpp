// The dictation mode dialog: cleaned values, the prompt limit and counter,
// invalid marks and focus on a refused save, applications of other modes,
// removal through the icon strip, first-show sizing and the header drag.
#include "ui/modes/dictation_mode_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "fakes/fake_application_source.h"
#include "support/widget_test.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_icon_strip.h"
#include "ui/app_picker/application_picker.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

using namespace pv::testing;

Json app(const char* id, const char* name) { return {{"id", id}, {"name", name}, {"executable", ""}}; }

class DictationModeDialogTest : public WidgetTest {
 protected:
  std::shared_ptr<FixedApplicationSource> source = std::make_shared<FixedApplicationSource>();
  ApplicationCatalog catalog{source, nullptr};

  std::unique_ptr<DictationModeDialog> make(DictationModeDialogArgs args = {}) {
    args.translate = [this](const QString& key) { return text(key); };
    args.catalog = &catalog;
    return std::make_unique<DictationModeDialog>(args);
  }
  static bool invalid(QWidget* field) { return field->property("invalid").toBool(); }
  // The words shown under the fields, in form order.
  static QStringList field_errors(QWidget* dialog) {
    QStringList shown;
    for (QLabel* label : dialog->findChildren<QLabel*>("AssistantDialogFieldError"))
      if (label->isVisibleTo(dialog)) shown << label->text();
    return shown;
  }
};

TEST_F(DictationModeDialogTest, ValuesAreCleanedAndLimitsCountCodePoints) {
  DictationModeDialogArgs args;
  args.name = "  Two   words ";
  args.prompt = QString(2500, u'p');
  auto dialog = make(args);
  EXPECT_EQ(dialog->name_value(), "Two words");
  EXPECT_EQ(dialog->prompt_input->toPlainText().size(), 2000);
  EXPECT_EQ(dialog->counter->text(), "2000 / 2000");
  EXPECT_EQ(dialog->windowTitle(), text("association_add"));
  EXPECT_EQ(dialog->title->text(), text("association_add"));

  dialog->name_input->setText(QString(60, u'n'));
  EXPECT_EQ(dialog->name_input->text().size(), 48);
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
  dialog->name_input->setText(emoji.repeated(50));
  EXPECT_EQ(dialog->name_input->text(), emoji.repeated(48));

  dialog->prompt_input->setPlainText(" \n  Line one\n\n line two \n");
  EXPECT_EQ(dialog->prompt_value(), "Line one\n\n line two");
  dialog->prompt_input->setPlainText("   ");
  EXPECT_EQ(dialog->counter->text(), "3 / 2000");
  EXPECT_EQ(dialog->prompt_value(), "");
}

TEST_F(DictationModeDialogTest, PastePastTheLimitKeepsTheFirstCharactersAndTheCursor) {
  auto dialog = make();
  LimitedPromptEdit* edit = dialog->prompt_input;
  edit->setPlainText(QString(1500, u'a'));
  QTextCursor cursor = edit->textCursor();
  cursor.setPosition(100);
  edit->setTextCursor(cursor);
  QSignalSpy changed(edit, &QPlainTextEdit::textChanged);
  edit->insertPlainText(QString(600, u'b'));  // 2100 after the paste, cursor at 700
  EXPECT_EQ(edit->toPlainText(), QString(100, u'a') + QString(600, u'b') + QString(1300, u'a'));
  EXPECT_EQ(edit->textCursor().position(), 700);
  EXPECT_EQ(changed.count(), 2);  // the paste, then the cut
  EXPECT_EQ(dialog->counter->text(), "2000 / 2000");

  // One letter typed in the middle of a full prompt drops the last one.
  edit->setPlainText(QString(2000, u'x'));
  cursor = edit->textCursor();
  cursor.setPosition(10);
  edit->setTextCursor(cursor);
  edit->insertPlainText("Y");
  EXPECT_EQ(edit->toPlainText(), QString(10, u'x') + "Y" + QString(1989, u'x'));
  EXPECT_EQ(edit->textCursor().position(), 11);

  // A paste that would end past the limit leaves the cursor at the limit.
  edit->setPlainText(QString(1990, u'x'));
  edit->moveCursor(QTextCursor::End);
  edit->insertPlainText(QString(50, u'z'));
  EXPECT_EQ(edit->textCursor().position(), 2000);
}

TEST_F(DictationModeDialogTest, RefusedSaveMarksAndFocusesTheFirstMissingField) {
  struct Case {
    const char* name;
    const char* prompt;
    bool name_invalid;
    bool prompt_invalid;
    bool focus_name;
  };
  for (const Case& c : {Case{"", "", true, true, true}, Case{"Name", " \n ", false, true, false},
                        Case{"  ", "Prompt", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto dialog = make();
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->name_input->setText(c.name);
    dialog->prompt_input->setPlainText(c.prompt);
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->save->click();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(invalid(dialog->name_input), c.name_invalid);
    EXPECT_EQ(invalid(dialog->prompt_input), c.prompt_invalid);
    EXPECT_EQ(dialog->focusWidget(), c.focus_name ? static_cast<QWidget*>(dialog->name_input) : dialog->prompt_input);
    // A red field says why.
    QStringList expected;
    if (c.name_invalid) expected << text("assistant_mode_name_required");
    if (c.prompt_invalid) expected << text("assistant_mode_prompt_required");
    EXPECT_EQ(field_errors(dialog.get()), expected);
  }
  // Blanks keep the mark; a letter clears it at once.
  auto dialog = make();
  dialog->save->click();
  dialog->name_input->setText("   ");
  EXPECT_TRUE(invalid(dialog->name_input));
  dialog->name_input->setText("  a");
  EXPECT_FALSE(invalid(dialog->name_input));
  EXPECT_EQ(field_errors(dialog.get()), QStringList{text("assistant_mode_prompt_required")});
}

TEST_F(DictationModeDialogTest, ApplicationsAreRequiredForANewModeAndMayNotBelongToAnother) {
  source->apps = Json::array({app("a", "Alpha"), app("b", "Beta")});
  catalog.load();
  ASSERT_TRUE(wait_until([&] { return !catalog.loading; }));

  DictationModeDialogArgs args;
  args.name = "Mode";
  args.prompt = "Prompt";
  auto fresh = make(args);
  QSignalSpy refused(fresh.get(), &QDialog::finished);
  fresh->save->click();
  EXPECT_TRUE(invalid(fresh->app_picker->list));
  EXPECT_EQ(refused.count(), 0);
  fresh->app_picker->list->item(0)->setCheckState(Qt::Checked);
  EXPECT_FALSE(invalid(fresh->app_picker->list));  // any selection change clears it
  fresh->save->click();
  ASSERT_EQ(refused.count(), 1);
  EXPECT_EQ(refused.at(0).at(0).toInt(), QDialog::Accepted);

  args.allow_empty = true;
  auto empty_ok = make(args);
  QSignalSpy accepted(empty_ok.get(), &QDialog::accepted);
  empty_ok->save->click();
  EXPECT_EQ(accepted.count(), 1);

  // A checked application of another mode refuses even with allow_empty.
  args.applications = Json::array({app("a", "Alpha"), app("b", "Beta")});
  args.unavailable_keys = {"app:a"};
  auto claimed = make(args);
  QSignalSpy claimed_finished(claimed.get(), &QDialog::finished);
  claimed->save->click();
  EXPECT_TRUE(invalid(claimed->app_picker->list));
  EXPECT_EQ(claimed_finished.count(), 0);
  // Removing it through the strip unchecks it in the picker.
  ASSERT_EQ(claimed->selected_applications->applications().size(), 2u);
  claimed->app_picker->remove_application("a");
  EXPECT_FALSE(invalid(claimed->app_picker->list));
  EXPECT_EQ(claimed->selected_applications->applications().size(), 1u);
  claimed->save->click();
  EXPECT_EQ(claimed_finished.count(), 1);
}

// Opened from a window smaller than the form, the dialog stays inside that
// window (its form scrolls) and dims it until the dialog is closed.
TEST_F(DictationModeDialogTest, OpensInsideItsWindowAndDimsIt) {
  QWidget host;
  host.setGeometry(120, 90, 700, 480);
  host.show();
  DictationModeDialogArgs args;
  args.parent = &host;
  auto dialog = make(args);
  dialog->show();
  EXPECT_TRUE(host.frameGeometry().adjusted(8, 8, -8, -8).contains(dialog->geometry()))
      << dialog->geometry().y() << "+" << dialog->height();
  auto* scrim = host.findChild<QWidget*>("DialogScrim");
  ASSERT_TRUE(scrim);
  EXPECT_TRUE(scrim->isVisible());
  EXPECT_EQ(scrim->geometry(), host.rect());
  host.resize(760, 520);
  EXPECT_EQ(scrim->geometry(), host.rect());
  dialog->close_button->click();
  EXPECT_FALSE(scrim->isVisible());
  QPointer<QWidget> gone = scrim;
  dialog.reset();
  EXPECT_FALSE(gone);
}

TEST_F(DictationModeDialogTest, FirstShowFitsTheScreenOnceAndCloseRejects) {
  auto dialog = make();
  dialog->move(-500, 5000);
  dialog->show();
  const QRect available = dialog->screen()->availableGeometry().adjusted(8, 8, -8, -8);
  EXPECT_EQ(dialog->width(), std::min(540, available.width()));
  EXPECT_LE(dialog->height(), available.height());
  EXPECT_TRUE(available.contains(dialog->geometry()));
  dialog->resize(300, 300);
  dialog->hide();
  dialog->show();
  EXPECT_EQ(dialog->size(), QSize(300, 300));  // sized once

  // Offscreen there is no system move: the press falls to the frame.
  QTest::mousePress(dialog->header, Qt::LeftButton, {}, QPoint(5, 5));
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  dialog->close_button->click();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

}  // namespace
}  // namespace pv
