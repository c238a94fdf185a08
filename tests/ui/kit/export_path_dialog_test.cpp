// Export file names: cleaning, the proposal, completion of the chosen path
// and the dialog flow through a scripted provider.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "fakes/scripted_file_dialogs.h"
#include "support/widget_test.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

using namespace setup_widgets;

using testing::ScriptedFileDialogs;

class ExportPathDialogTest : public testing::WidgetTest {
 protected:
  // The fixture keeps its own reference to the scripted provider, so a test can set answers and
  // read what was asked after the dialog code has been given it.
  void SetUp() override {
    WidgetTest::SetUp();
    dialogs = std::make_shared<ScriptedFileDialogs>();
    set_file_dialog_provider(dialogs);
  }
  // The provider is set through a free function and is not tied to the fixture's lifetime, so it
  // has to be taken out here; otherwise a later test could still reach this script.
  void TearDown() override {
    set_file_dialog_provider(nullptr);
    WidgetTest::TearDown();
  }
  // Runs the whole flow without a parent window and returns the completed path, or an empty string
  // when the dialog is cancelled or the overwrite question is declined.
  QString ask(const QString& stem, const QString& extension) {
    return ask_export_path(nullptr, {.title = QStringLiteral("Download"),
                                     .stem = stem,
                                     .extension = extension,
                                     .name_filter = QStringLiteral("Text (*.txt)"),
                                     .fallback_stem = QStringLiteral("transcription"),
                                     .overwrite_question = QStringLiteral("Replace {name}?")});
  }
  std::shared_ptr<ScriptedFileDialogs> dialogs;
};

TEST(CleanFileStemTest, MakesTitlesSafeFileNameStems) {
  struct Case {
    QString title;
    QString expected;
  };
  const Case cases[] = {
      {QStringLiteral("Team sync: Q3/Q4 plan?"), QStringLiteral("Team sync_ Q3_Q4 plan_")},
      {QStringLiteral("..Notes. ."), QStringLiteral("Notes")},
      {QStringLiteral("a<>b"), QStringLiteral("a_b")},
      {QStringLiteral("Report\t2024"), QStringLiteral("Report_2024")},
      {QStringLiteral("line\r\nbreak"), QStringLiteral("line_break")},
      {QStringLiteral("???"), QStringLiteral("_")},
      {QStringLiteral("..."), QStringLiteral("transcription")},
      {QString(), QStringLiteral("transcription")},
      {QStringLiteral("Réunion 東京\u00a0"), QStringLiteral("Réunion 東京\u00a0")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clean_file_stem(c.title, QStringLiteral("transcription")), c.expected) << c.title.toStdString();
  // The fallback is used as given.
  EXPECT_EQ(clean_file_stem(QStringLiteral(" . "), QStringLiteral("a:b")), "a:b");
}

TEST(CompleteExportPathTest, KeepsReplacesOrAppendsTheExtension) {
  struct Case {
    QString chosen;
    QString extension;
    QString expected;
  };
  // The wanted extension is matched without regard to case and then kept as typed. A different one
  // is replaced if it is a known export extension, so .mp3 gives way to .wav; an unknown one such
  // as .notes stays and gets .docx appended. A file named just ".txt" has no extension, dots in
  // folder names are ignored with either separator, and an empty wanted extension changes nothing.
  const Case cases[] = {
      {QStringLiteral("C:/Data/Notes.TXT"), QStringLiteral(".txt"), QStringLiteral("C:/Data/Notes.TXT")},
      {QStringLiteral("C:/Data/Notes.mp3"), QStringLiteral(".wav"), QStringLiteral("C:/Data/Notes.wav")},
      {QStringLiteral("C:/Data/Notes.srt"), QStringLiteral(".txt"), QStringLiteral("C:/Data/Notes.txt")},
      {QStringLiteral("C:/Data/my.notes"), QStringLiteral(".docx"), QStringLiteral("C:/Data/my.notes.docx")},
      {QStringLiteral("C:/Data/.txt"), QStringLiteral(".srt"), QStringLiteral("C:/Data/.txt.srt")},
      {QStringLiteral("C:/dir.old/Notes"), QStringLiteral(".txt"), QStringLiteral("C:/dir.old/Notes.txt")},
      {QStringLiteral("C:\\dir.old\\Notes"), QStringLiteral(".txt"), QStringLiteral("C:\\dir.old\\Notes.txt")},
      {QStringLiteral("/home/u/Notes"), QStringLiteral(".txt"), QStringLiteral("/home/u/Notes.txt")},
      {QStringLiteral("/home/u/Notes.OPUS"), QStringLiteral(".pdf"), QStringLiteral("/home/u/Notes.pdf")},
      {QStringLiteral("/home/u/Notes.final"), QStringLiteral(""), QStringLiteral("/home/u/Notes.final")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_complete_export_path(c.chosen, c.extension), c.expected) << c.chosen.toStdString();
  // Changing this set changes which typed endings are replaced and which are kept as part of the
  // name.
  EXPECT_EQ(EXPORT_EXTENSIONS().size(), 13);
}

TEST_F(ExportPathDialogTest, ProposesTheCleanStemAndCompletesTheAnswer) {
  // An empty answer stands for a cancelled dialog; the proposal made before it can still be
  // inspected.
  dialogs->save_answer = QString();
  EXPECT_EQ(ask(QStringLiteral("Team: plan"), QStringLiteral(".txt")), "");
  EXPECT_EQ(dialogs->proposed, "Team_ plan.txt");
  EXPECT_EQ(dialogs->save_caption, "Download");
  EXPECT_EQ(dialogs->save_filter, "Text (*.txt)");
  ask(QStringLiteral("..."), QStringLiteral(".txt"));
  EXPECT_EQ(dialogs->proposed, "transcription.txt");
  // The stem is a title, not a file name, so its own ".txt" is kept and the extension is added
  // after it.
  ask(QStringLiteral("notes.txt"), QStringLiteral(".txt"));
  EXPECT_EQ(dialogs->proposed, "notes.txt.txt");

  // The .mp3 ending is swapped for .wav, and since no Notes.wav exists the changed name raises no
  // question.
  dialogs->save_answer = root() + QStringLiteral("/Notes.mp3");
  EXPECT_EQ(ask(QStringLiteral("Notes"), QStringLiteral(".wav")), root() + QStringLiteral("/Notes.wav"));
  EXPECT_TRUE(dialogs->questions.isEmpty());
}

TEST_F(ExportPathDialogTest, LongTitlesAreCutToTheFileNameLimit) {
  dialogs->save_answer = QString();
  // Three-byte characters: the cut must not split one.
  ask(QString(300, QChar(0x6771)), QStringLiteral(".docx"));
  EXPECT_LE(dialogs->proposed.toUtf8().size(), MAX_FILE_NAME_BYTES);
  // The limit counts UTF-8 bytes and includes the extension: 83 characters of 3 bytes plus 5 for
  // .docx make 254, while an 84th character would make 257.
  EXPECT_EQ(dialogs->proposed, QString(83, QChar(0x6771)) + QStringLiteral(".docx"));
  // An emoji is a surrogate pair in the text: kept whole or dropped whole.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\x99");
  // The letters and .txt already take 254 bytes, and one emoji adds 4 more, so both are dropped
  // whole.
  ask(QString(250, u'a') + emoji + emoji, QStringLiteral(".txt"));
  EXPECT_EQ(dialogs->proposed, QString(250, u'a') + QStringLiteral(".txt"));
  // Uncut, this name would take 256 bytes. Cutting it leaves a stem that ends in a space or a dot,
  // so the end has to be stripped again after the cut.
  ask(QString(249, u'a') + QStringLiteral(" .x"), QStringLiteral(".txt"));
  EXPECT_EQ(dialogs->proposed, QString(249, u'a') + QStringLiteral(".txt"));
}

TEST_F(ExportPathDialogTest, AsksAgainBeforeACompletedNameOverwritesAFile) {
  QFile existing(root() + QStringLiteral("/Notes.txt"));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  // The dialog saw "Notes", which does not exist, so it had no reason to warn. Completion turns
  // the name into the existing Notes.txt, and the overwrite question has to come from
  // ask_export_path itself.
  dialogs->save_answer = root() + QStringLiteral("/Notes");
  dialogs->yes = false;
  EXPECT_EQ(ask(QStringLiteral("Notes"), QStringLiteral(".txt")), "");
  ASSERT_EQ(dialogs->questions.size(), 1);
  EXPECT_EQ(dialogs->questions.front(), "Replace Notes.txt?");
  dialogs->yes = true;
  EXPECT_EQ(ask(QStringLiteral("Notes"), QStringLiteral(".txt")), root() + QStringLiteral("/Notes.txt"));
  // The dialog itself confirmed an unchanged name: no second question.
  dialogs->save_answer = root() + QStringLiteral("/Notes.txt");
  EXPECT_EQ(ask(QStringLiteral("Notes"), QStringLiteral(".txt")), root() + QStringLiteral("/Notes.txt"));
  // The first two calls asked once each; the third added nothing.
  EXPECT_EQ(dialogs->questions.size(), 2);
}

}  // namespace
}  // namespace pv
