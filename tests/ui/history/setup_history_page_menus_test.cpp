// The card's format and speed menus, the save dialog's proposal, and what a
// row allows while it exports, on the page the window builds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QStandardPaths>
#include <chrono>
#include <thread>

#include "support/painted_text_recorder.h"
#include "window_built_history_page.h"

namespace pv {
namespace {

using namespace history_list;
using HistoryPageMenusTest = testing::WindowBuiltHistoryPageTest;

// Gives the format codes of the entries whose enabled state matches, in menu order, so a
// comparison also checks the order. Separators are left out: they are enabled by default and carry
// no data, so they would add empty strings.
QStringList entries(QMenu* menu, bool enabled) {
  QStringList out;
  for (QAction* action : menu->actions())
    if (!action->isSeparator() && action->isEnabled() == enabled) out << action->data().toString();
  return out;
}

TEST_F(HistoryPageMenusTest, FormatMenuChoosesAndTheSaveDialogProposesTheName) {
  const QString recorded = add_item("Interview.m4a");
  const QString silent = add_item("Notes", false);
  build();
  // The codes stand in the order the menu shows them, text formats before audio ones; the joined
  // list below is compared as a whole.
  const QStringList text_formats = {"txt", "txt_timed", "srt", "vtt", "json", "docx"};
  const QStringList audio_formats = {"wav", "mp3", "m4a", "flac", "ogg", "opus", "mp4"};

  // Audio entries only for a row with a recording; a second request closes the menu.
  ASSERT_NE(format_entry(silent, "srt"), nullptr);
  EXPECT_EQ(entries(page->_history_export_format_menu, true), text_formats);
  EXPECT_EQ(entries(page->_history_export_format_menu, false), audio_formats);
  // The menu opened through format_entry() is still up here, so this request takes the closing
  // path.
  page->_show_history_export_format_menu(silent, QPoint(10, 10));
  EXPECT_FALSE(page->_history_export_format_menu);
  ASSERT_NE(format_entry(recorded, "srt"), nullptr);
  EXPECT_EQ(entries(page->_history_export_format_menu, true), text_formats + audio_formats);

  // Choosing exports nothing; the download then uses the choice.
  QAction* opus = format_entry(recorded, "opus");
  ASSERT_NE(opus, nullptr);
  opus->trigger();
  // trigger() runs the action but does not close the popup as a click would. A menu left open
  // would turn the next request into a close, as checked above.
  page->_history_export_format_menu->hide();
  EXPECT_EQ(page->_history_model->export_format_for_id(recorded), "opus");
  EXPECT_FALSE(page->has_running_operation());
  EXPECT_EQ(dialogs->save_calls, 0);

  // The proposed name is the row's title with its extension replaced by that of the format:
  // "Interview.m4a" with opus gives "Interview.opus". Format and extension may differ, as
  // txt_timed gives ".txt". Text formats take a translated filter, opus the fixed "OPUS (*.opus)".
  struct Case {
    QString id;
    const char* format;
    const char* proposed;
    QString filter;
  } cases[] = {{recorded, "opus", "Interview.opus", "OPUS (*.opus)"},
               {recorded, "txt_timed", "Interview.txt", text("audio_file_export_filter_txt")},
               {silent, "vtt", "Notes.vtt", text("audio_file_export_filter_vtt")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    page->_set_history_row_export_format(c.id, c.format);
    dialogs->save_answer.clear();  // cancelled: the row stays idle, nothing shows
    page->_download_history_row(c.id);
    EXPECT_EQ(page->_history_selected_id, c.id);
    EXPECT_FALSE(page->history_empty_panel->isVisible());
    EXPECT_EQ(QFileInfo(dialogs->proposed).fileName(), c.proposed);
    EXPECT_EQ(dialogs->save_filter, c.filter);
    EXPECT_FALSE(page->has_running_operation());
    EXPECT_FALSE(page->history_editor_panel->isVisible());
  }

  // An entry chosen after its row went changes nothing.
  QAction* stale = format_entry(silent, "docx");
  // The entry has to be fetched while the row still exists; the deletion and the refresh then fall
  // between opening the menu and choosing.
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(service->delete_item(silent));
  page->_refresh_history();
  stale->trigger();
  EXPECT_FALSE(page->_history_model->index_for_id(silent).isValid());
  EXPECT_FALSE(page->has_running_operation());
}

TEST_F(HistoryPageMenusTest, AnExportingRowCopiesButNeitherDownloadsNorDeletes) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  plant_slow_converter();
  const QString id = add_item();
  build();
  const QString destination = path("out/busy.mp3");
  start_export(id, "mp3", destination);
  // Counted after start_export(), so that a dialog opened by the second download is all that could
  // raise it.
  const int dialogs_asked = dialogs->save_calls;
  page->_download_history_row(id);
  page->_delete_history_row(id);
  EXPECT_EQ(dialogs->save_calls, dialogs_asked);
  EXPECT_EQ(service->count(), 1);
  // Emptied first, so that text found afterwards must come from the copy.
  QApplication::clipboard()->clear();
  page->_copy_history_row(id);
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("Le budget est constaté. Rendez-vous à midi."));

  // The worker's end counts only once the page has handled it.
  for (int waited = 0; waited < 300 && !QFileInfo::exists(destination); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(QFileInfo::exists(destination));
  // The loop above sleeps for up to 15 s (300 times 50 ms) without running the event loop. The
  // worker's result therefore still waits in the queue: the file is there, yet the row must count
  // as busy until the wait below lets the result in.
  EXPECT_TRUE(page->has_running_operation());
  EXPECT_TRUE(page->_history_model->index_for_id(id).data(HISTORY_EXPORT_BUSY_ROLE).toBool());
  ASSERT_TRUE(testing::wait_until([&] { return !page->has_running_operation(); }));
  EXPECT_FALSE(page->history_editor_panel->isVisible());
  // The same call that was refused during the export now removes the row.
  page->_delete_history_row(id);
  EXPECT_EQ(service->count(), 0);
}

TEST_F(HistoryPageMenusTest, SpeedMenuListsSixSpeedsAndEveryChoiceIsSaved) {
  const QString id = add_item();
  build();
  const QPoint anchor(300, 200);
  page->_show_history_playback_rate_menu(id, anchor);
  QMenu* menu = page->_history_playback_rate_menu;
  ASSERT_NE(menu, nullptr);
  QList<double> offered;
  for (QAction* action : menu->actions()) offered << action->data().toDouble();
  // These speeds have exact binary values, so comparing doubles with == is sound here and in the
  // loop below.
  EXPECT_EQ(offered, (QList<double>{0.5, 0.75, 1.0, 1.25, 1.5, 2.0}));
  EXPECT_GE(menu->width(), 72);
  EXPECT_EQ(menu->pos(), anchor);
  page->_show_history_playback_rate_menu(id, anchor);  // a second request only closes it
  EXPECT_FALSE(page->_history_playback_rate_menu);
  EXPECT_TRUE(rates.empty());

  // Not loaded in the player: the row and the setting change, the player does not.
  const double player_rate = page->history_media_player->playback_rate();
  // The same speed is chosen twice on purpose: the second choice changes nothing in the row, yet
  // must be saved again, which is why rates ends with two entries.
  for (double chosen : {1.5, 1.5}) {
    page->_show_history_playback_rate_menu(id, anchor);
    for (QAction* action : page->_history_playback_rate_menu->actions())
      if (action->data().toDouble() == chosen) action->trigger();
    page->_history_playback_rate_menu->hide();
  }
  EXPECT_EQ(rates, (std::vector<double>{1.5, 1.5}));
  EXPECT_DOUBLE_EQ(page->_history_model->playback_rate_for_id(id), 1.5);
  EXPECT_DOUBLE_EQ(page->_history_model->default_playback_rate(), 1.5);
  EXPECT_DOUBLE_EQ(page->history_media_player->playback_rate(), player_rate);
}

TEST_F(HistoryPageMenusTest, TextWidthsAndTheEmptySubtitle) {
  build();
  QLabel probe;
  QFont mono(QStringLiteral("DejaVu Sans Mono"));
  mono.setPixelSize(13);
  // The widest text decides. At 13 px this font takes 8 px a character, so ten letters give 80 and
  // five give 40, an empty neighbour adding nothing. No texts, or empty ones, give 0. The first
  // two rows need the font to be installed.
  struct Case {
    QStringList texts;
    std::optional<QFont> font;
    int width;
  } cases[] = {
      {{"abcdefghij"}, mono, 80}, {{"", "abcde"}, mono, 40}, {{}, std::nullopt, 0}, {{"", ""}, std::nullopt, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(SetupHistoryPageWidget::_localized_text_width(&probe, c.texts, c.font), c.width)
        << c.texts.join('|').toStdString();
  // Wide enough for the text in every language, at one height.
  EXPECT_EQ(page->history_empty_subtitle->width(), 501);
  EXPECT_EQ(page->history_empty_subtitle->minimumHeight(), page->history_empty_subtitle->maximumHeight());
}

TEST_F(HistoryPageMenusTest, FormatChipReadsLikeItsMenuEntryInEveryLanguage) {
  for (const char* lang : {"en", "de", "fr"}) {
    language = QString::fromLatin1(lang);
    // The old page goes before the next one is built, and the language is set before both, so that
    // the new page takes its texts in that language.
    page.reset();
    const QString id = add_item();
    build();
    for (const char* format : {"txt_timed", "opus"}) {
      page->_history_model->set_export_format(id, QString::fromLatin1(format));
      QAction* entry = format_entry(id, QString::fromLatin1(format));
      ASSERT_NE(entry, nullptr) << lang << format;
      page->_history_export_format_menu->hide();
      // Made after the menu is hidden and just before the grab, so that it hears the list's
      // painting and not the menu's.
      testing::PaintedTextRecorder recorder;
      page->history_list->viewport()->grab();
      // The chip shows its label upper-cased, whole, clear of the chevron.
      EXPECT_TRUE(recorder.texts().contains(entry->text().toUpper())) << lang << format;
      EXPECT_EQ(recorder.cut(), QStringList()) << lang << format;
    }
    // Chip and entry could agree on a wrong text; this ties the entry to its translation.
    EXPECT_EQ(format_entry(id, "txt_timed")->text(), text("audio_file_export_txt_timed")) << lang;
    page->_history_export_format_menu->hide();
  }
}

}  // namespace
}  // namespace pv
