// The overlay object, its texts and the result, notice and question panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextCursor>
#include <QToolTip>
#include <QWindow>

#include "core/recording/recording_doubles.h"
#include "overlay_test_support.h"
#include "support/text_lookup_check.h"
#include "support/trace_capture.h"

namespace pv::testing {
namespace {

TEST_F(OverlayTest, LanguageFallsBackToEnglish) {
  struct Case {
    QString given;
    QString lang;
  };
  for (const auto& c : {Case{"FR ", "fr"}, Case{"", "en"}, Case{"pt", "en"}, Case{"de", "de"}})
    EXPECT_EQ(OverlayWindow(c.given, &clock).lang(), c.lang) << c.given.toStdString();
}

TEST_F(OverlayTest, ConstructionLeavesEverythingAtRest) {
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_FALSE(overlay->result_mode());
  EXPECT_FALSE(overlay->is_active());
  EXPECT_FALSE(overlay->is_loading());
  EXPECT_FALSE(overlay->user_hidden());
  EXPECT_EQ(access->result_size(), QSize(470, 158));
  for (QTimer* timer : {access->anim_timer(), access->availability_timer(), access->notification_timer(),
                        access->copy_timer(), access->menu_close_timer()})
    EXPECT_FALSE(timer->isActive());
  const Qt::WindowFlags flags = overlay->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(overlay->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(access->minimize_btn()->accessibleName(), QStringLiteral("Minimize"));
  EXPECT_EQ(access->copy_btn()->accessibleName(), access->t("overlay_copy"));
  EXPECT_EQ(access->close_btn()->accessibleName(), access->t("overlay_close"));
  EXPECT_FALSE(access->copy_btn()->icon().isNull());
  EXPECT_FALSE(access->dictation_action()->icon().isNull());
}

// The idle bubble goes up without its header and panel; the first result
// makes them, and so does the controller's call ahead of that.
TEST_F(OverlayTest, TheIdleBubbleMakesItsPanelOnlyWhenFirstNeeded) {
  const auto panels = [](const OverlayWindow& o) { return o.findChildren<QPlainTextEdit*>().size(); };
  overlay->show_idle();
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(panels(*overlay), 0);
  overlay->show_result(QStringLiteral("Hello there"), false, true);
  ASSERT_EQ(panels(*overlay), 1);
  EXPECT_EQ(overlay->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("Hello there"));
  EXPECT_TRUE(overlay->result_mode());

  OverlayWindow prepared(QStringLiteral("en"), &clock);
  prepared.show_idle();
  prepared.prepare_panel();
  ASSERT_EQ(panels(prepared), 1);
  // Made ahead, it stays out of the compact bubble.
  EXPECT_FALSE(prepared.findChild<QPlainTextEdit*>()->isVisible());
  EXPECT_FALSE(prepared.findChild<QLabel*>()->isVisible());
}

// A card that closed leaves nothing behind a few seconds later: its widgets
// go, and the next press makes them again before its card needs them.
TEST_F(OverlayTest, AClosedCardIsLetGoAndMadeAgainAtTheNextPress) {
  const auto panels = [this] { return overlay->findChildren<QPlainTextEdit*>().size(); };
  const auto release_due = [this] {
    QTimer* timer = access->panel_release_timer();
    if (!timer->isActive()) return false;
    EXPECT_EQ(timer->interval(), OverlayWindow::PANEL_RELEASE_AFTER_MS);
    QMetaObject::invokeMethod(timer, "timeout");
    return true;
  };
  overlay->show_idle();
  overlay->show_untyped_text(QStringLiteral("Hello there"), QStringLiteral("Not typed"));
  settle();
  ASSERT_EQ(panels(), 1);
  EXPECT_FALSE(release_due());  // not while it shows
  overlay->close_result();
  settle();
  ASSERT_FALSE(access->expanded());
  ASSERT_TRUE(release_due());
  EXPECT_EQ(panels(), 0);
  EXPECT_TRUE(overlay->findChildren<QLabel*>(QStringLiteral("UntypedNote")).isEmpty());
  // The let-go card's note went with it: the bubble brought back from the
  // tray takes its size without the label that held it.
  overlay->hide();
  overlay->show_with_entrance();
  settle();
  EXPECT_EQ(panels(), 0);

  // Pressed again: made while the user speaks, and a release due then is
  // not carried out meanwhile.
  overlay->set_active(true);
  ASSERT_TRUE(access->panel_prepare_timer()->isActive());
  QMetaObject::invokeMethod(access->panel_prepare_timer(), "timeout");
  EXPECT_EQ(panels(), 1);
  overlay->set_active(false);
  overlay->show_result(QStringLiteral("Second words"), false, true);
  settle();
  EXPECT_EQ(overlay->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("Second words"));
  EXPECT_FALSE(access->copy_btn()->icon().isNull());
  overlay->close_result();
  settle();
  overlay->set_active(true);
  EXPECT_FALSE(access->panel_release_timer()->isActive());
  EXPECT_EQ(panels(), 1);

  // Typed, with no card: the panel made while it was spoken goes too, but
  // not while the words are still being recognised.
  overlay->set_active(false);
  overlay->set_loading(true);
  EXPECT_FALSE(access->panel_release_timer()->isActive());
  overlay->set_loading(false);
  settle();
  ASSERT_TRUE(release_due());
  EXPECT_EQ(panels(), 0);
}

TEST_F(OverlayTest, TextLookups) {
  OverlayWindow german(QStringLiteral("de"), &clock);
  OverlayTestAccess de(german);
  EXPECT_EQ(de.label("collapse"), QStringLiteral("Minimieren"));
  EXPECT_EQ(de.label("mode"), QStringLiteral("Modus"));
  EXPECT_EQ(de.t("overlay_copy"), QStringLiteral("Kopieren"));
  {
    const testing::AllowKeysWithoutText fallback;
    EXPECT_EQ(de.t("no_such_key_anywhere"), QStringLiteral("no_such_key_anywhere"));
  }
  OverlayWindow italian(QStringLiteral("it"), &clock);
  EXPECT_EQ(OverlayTestAccess(italian).priority_hint()->text(),
            QStringLiteral("Una modalità attiva ha priorità sulla traduzione."));
}

// The compact bubble tells its status when pointed at, though it never is
// the active window; a panel says only what it shows.
TEST_F(OverlayTest, TheCompactBubbleTellsItsStatusAndAPanelDoesNot) {
  const QString status = QStringLiteral("Getting your shortcut ready");
  const auto tip_shown = [&] {
    const QPoint at(OverlayWindow::CIRCLE_SIZE / 2, OverlayWindow::CIRCLE_SIZE / 2);
    QHelpEvent event(QEvent::ToolTip, at, overlay->mapToGlobal(at));
    QApplication::sendEvent(overlay.get(), &event);
    // A tip that is not shown leaves the event unaccepted.
    return event.isAccepted() ? QToolTip::text() : QString();
  };
  overlay->show_idle();
  settle();
  EXPECT_TRUE(tip_shown().isEmpty());
  overlay->set_status(status);
  EXPECT_TRUE(overlay->testAttribute(Qt::WA_AlwaysShowToolTips));
  EXPECT_EQ(overlay->accessibleDescription(), status);
  EXPECT_EQ(tip_shown(), status);

  overlay->show_result(QStringLiteral("hello"));
  settle();
  EXPECT_TRUE(tip_shown().isEmpty());
  overlay->close_result();
  settle();
  EXPECT_EQ(tip_shown(), status);
  overlay->set_status({});
  EXPECT_TRUE(tip_shown().isEmpty());
  EXPECT_TRUE(overlay->accessibleDescription().isEmpty());
}

TEST_F(OverlayTest, AutoCloseLocksThenClosesWithTheSignal) {
  QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
  overlay->show_result(QStringLiteral("hello"), true);
  EXPECT_TRUE(overlay->is_result_locked());
  EXPECT_EQ(overlay->locked_text(), QString());   // a typed result holds no start back
  EXPECT_TRUE(access->anim_timer()->isActive());  // the countdown line is drawn
  clock.advance(2.75);
  ASSERT_TRUE(access->countdown());
  EXPECT_NEAR(*access->countdown(), 0.5, 0.001);
  QMetaObject::invokeMethod(access->notification_timer(), "timeout");
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(overlay->result_mode());

  overlay->show_result(QStringLiteral("plain"));
  EXPECT_TRUE(overlay->result_mode());
  EXPECT_FALSE(overlay->is_result_locked());
  EXPECT_EQ(overlay->locked_text(), QString());
}

// A notice of the program's own closes by itself but holds no start back,
// and offers nothing to copy; the next auto-closing panel holds them back
// as ever.
TEST_F(OverlayTest, AProgramsOwnNoticeHoldsNoStartBack) {
  overlay->show_passing_notice(QStringLiteral("Your history file was damaged."));
  EXPECT_TRUE(overlay->result_mode());
  EXPECT_FALSE(access->copy_btn()->isVisible()) << "a copy button over the program's own words";
  EXPECT_TRUE(access->notification_timer()->isActive());
  EXPECT_FALSE(overlay->is_result_locked());
  EXPECT_EQ(overlay->locked_text(), QString());
  overlay->show_result(QStringLiteral("hello"), true);
  EXPECT_TRUE(overlay->is_result_locked());
}

// A press while a card shows never goes unanswered: a card whose words are
// kept elsewhere gives way (closed as its close button would, an offer
// answered no), and a question the user must answer first keeps the start
// back and says so on its card at once, unanswered.
TEST_F(OverlayTest, APressWhileACardShowsClosesItOrIsToldOnIt) {
  enum class Kind { typed_result, error_notice, question, offer_a_press_may_leave };
  struct Case {
    const char* name;
    Kind kind;
    bool gives_way;
    QStringList answers;
  };
  const Case cases[] = {
      {"an auto-closing typed result", Kind::typed_result, true, {}},
      {"an error notice", Kind::error_notice, true, {}},
      {"a question", Kind::question, false, {}},
      {"an offer of what is kept elsewhere", Kind::offer_a_press_may_leave, true, {"no"}},
  };
  const QString question = QStringLiteral("The model is missing.\nInstall it now?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList answers;
    const auto answer = [&answers](bool yes) { answers << (yes ? "yes" : "no"); };
    if (c.kind == Kind::typed_result) overlay->show_result(QStringLiteral("hello"), true);
    if (c.kind == Kind::error_notice) overlay->show_error_notice(QStringLiteral("The microphone is not available."));
    if (c.kind == Kind::question || c.kind == Kind::offer_a_press_may_leave)
      overlay->show_choice(question, answer, QStringLiteral("Install"), QString(), {});
    if (c.kind == Kind::offer_a_press_may_leave) overlay->let_press_close_choice();
    ASSERT_TRUE(overlay->is_result_locked());
    // What a refused start is told: the question (and the words of its
    // choices), or nothing for a card that gives way.
    if (c.gives_way) {
      EXPECT_EQ(overlay->locked_text(), QString());
    } else {
      EXPECT_TRUE(overlay->locked_text().startsWith(question)) << overlay->locked_text().toStdString();
    }
    QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
    EXPECT_EQ(overlay->give_way_to_press(), c.gives_way);
    EXPECT_EQ(answers, c.answers);
    if (c.gives_way) {
      EXPECT_FALSE(overlay->result_mode());
      EXPECT_EQ(closed.count(), 1);
    } else {
      EXPECT_TRUE(overlay->is_asking());
      EXPECT_EQ(access->untyped_note()->text(), access->t("overlay_answer_first_note"));
      settle();
      EXPECT_TRUE(access->untyped_note()->isVisible());
      // Told once, however often the key is pressed.
      EXPECT_FALSE(overlay->give_way_to_press());
      EXPECT_EQ(closed.count(), 0);
    }
    overlay->dismiss_immediately();
  }
}

TEST_F(OverlayTest, QuestionAnswersOnceInTheRightOrder) {
  QStringList log;
  QObject::connect(overlay.get(), &OverlayWindow::result_closed, [&] { log << "closed"; });
  const auto ask = [&](const QString& tag) {
    overlay->show_choice(QStringLiteral("Download?"), [&log, tag](bool yes) { log << tag + (yes ? "=yes" : "=no"); },
                         QStringLiteral("Download"), QString(), {});
  };

  ask("a");
  EXPECT_TRUE(overlay->is_asking());
  EXPECT_TRUE(overlay->is_result_locked());
  EXPECT_TRUE(access->editor()->isReadOnly());
  EXPECT_EQ(access->copy_btn()->accessibleName(), QStringLiteral("Download"));
  EXPECT_EQ(access->close_btn()->accessibleName(), access->t("local_choice_refuse"));
  // The buttons are icons: the question says its choices in words.
  const QString asked = QString::fromUtf8("Download?\n✓ Download   ✗ ") + access->t("local_choice_refuse");
  EXPECT_EQ(access->editor()->toPlainText(), asked);
  EXPECT_EQ(overlay->question_text(), asked);
  EXPECT_TRUE(access->copy_btn()->property("confirmation").toBool());
  access->copy_btn()->click();  // accept: the signal, then true
  overlay->close_result();      // nothing left to close
  EXPECT_EQ(log, (QStringList{"closed", "a=yes"}));

  log.clear();
  ask("b");
  overlay->show_result(QStringLiteral("replaced"));  // the open question is answered false once
  EXPECT_EQ(log, QStringList{"b=no"});
  EXPECT_EQ(overlay->question_text(), QString());
  EXPECT_FALSE(access->copy_btn()->property("confirmation").toBool());
  EXPECT_EQ(access->copy_btn()->accessibleName(), access->t("overlay_copy"));

  log.clear();
  ask("c");
  bool mode_during_answer = false;
  overlay->show_choice(QStringLiteral("Again?"),
                       [&](bool yes) { mode_during_answer = overlay->result_mode(), log << (yes ? "d=yes" : "d=no"); },
                       QStringLiteral("Yes"), QString(), {});
  log.clear();
  access->close_btn()->click();  // reject: false while the panel is still up, then the signal
  EXPECT_TRUE(mode_during_answer);
  EXPECT_EQ(log, (QStringList{"d=no", "closed"}));

  log.clear();
  ask("e");
  overlay->dismiss_immediately();
  EXPECT_EQ(log, QStringList{"e=no"});
}

TEST_F(OverlayTest, EmptyTextChangesNoOpenPanel) {
  QStringList log;
  overlay->show_choice(QStringLiteral("Keep?"), [&](bool yes) { log << (yes ? "yes" : "no"); }, QStringLiteral("Keep"),
                       QString(), {});
  overlay->set_active(true);
  overlay->show_result(QStringLiteral("   "));
  EXPECT_TRUE(overlay->is_asking());
  EXPECT_TRUE(log.isEmpty());
  EXPECT_FALSE(overlay->is_active());
  EXPECT_EQ(access->editor()->toPlainText(),
            QString::fromUtf8("Keep?\n✓ Keep   ✗ ") + access->t("local_choice_refuse"));

  bool answer = true;
  overlay->show_choice(QString(), [&](bool yes) { answer = yes; }, QStringLiteral("Go"), QString(), {});
  EXPECT_FALSE(answer);               // answered at once
  EXPECT_TRUE(overlay->is_asking());  // the first question still waits

  overlay->dismiss_immediately();
  overlay->show_notice(QString(), false, {}, true);
  EXPECT_FALSE(overlay->set_download_progress(1, 2));
  EXPECT_FALSE(overlay->result_mode());
}

TEST_F(OverlayTest, PanelOpenedByAnAnswerSurvives) {
  bool second_answered = false;
  overlay->show_choice(QStringLiteral("First?"),
                       [&](bool) {
                         overlay->show_choice(QStringLiteral("Second?"), [&](bool) { second_answered = true; },
                                              QStringLiteral("Ok"), QString(), {});
                       },
                       QStringLiteral("Ok"), QString(), {});
  QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
  EXPECT_FALSE(overlay->retract_result());
  EXPECT_TRUE(overlay->is_asking());
  EXPECT_EQ(access->editor()->toPlainText(),
            QString::fromUtf8("Second?\n✓ Ok   ✗ ") + access->t("local_choice_refuse"));
  EXPECT_EQ(closed.count(), 0);
  EXPECT_FALSE(second_answered);

  overlay->show_choice(QStringLiteral("Third?"), [&](bool) { overlay->show_notice(QStringLiteral("Working")); },
                       QStringLiteral("Ok"), QString(), {});
  EXPECT_TRUE(second_answered);  // replaced by the third question
  overlay->dismiss_immediately();
  EXPECT_TRUE(overlay->result_mode());
  EXPECT_TRUE(access->notice_only());
}

TEST_F(OverlayTest, ThrowingCallbackIsTracedAtTheButton) {
  TraceCapture traces;
  overlay->show_choice(QStringLiteral("Sure?"), [](bool) { throw std::runtime_error("boom"); }, QStringLiteral("Yes"),
                       QString(), {});
  access->copy_btn()->click();
  EXPECT_FALSE(overlay->is_asking());
  EXPECT_FALSE(traces.named("copy").empty());
}

TEST_F(OverlayTest, DownloadLineAndNotices) {
  overlay->show_notice(QStringLiteral("Downloading model"), false, {}, true);
  EXPECT_TRUE(overlay->is_result_locked());
  EXPECT_TRUE(access->notice_only());
  EXPECT_FALSE(access->copy_btn()->isVisible());
  EXPECT_EQ(access->close_btn()->geometry().top(), access->copy_btn()->geometry().top());
  EXPECT_TRUE(overlay->set_download_progress(40, 100));
  EXPECT_TRUE(overlay->set_download_progress(30, 100));
  EXPECT_DOUBLE_EQ(*access->download_progress(), 0.4);
  EXPECT_TRUE(overlay->set_download_progress(170, 100));
  EXPECT_DOUBLE_EQ(*access->download_progress(), 1.0);
  overlay->show_notice(QStringLiteral("Done"));
  EXPECT_FALSE(overlay->set_download_progress(50, 100));
  EXPECT_FALSE(access->download_progress());
}

// The bubble tells a download's numbers under its notice as the wizard and
// Models do: starting, done of total with the speed, no speed once the bytes
// stop, and a stall once they have not moved for the bound; its line grows no
// second notice.
TEST_F(OverlayTest, DownloadNoticeSaysItsNumbersAndAStall) {
  constexpr std::int64_t MB = 1'000'000;
  overlay->show_notice(QStringLiteral("Installing Base q8…"), false, {QStringLiteral("Base q8")}, true);
  const auto lines = [&] { return access->editor()->toPlainText().split('\n'); };
  EXPECT_EQ(lines(), QStringList({"Installing Base q8…", access->t("onboarding_model_starting")}));
  overlay->set_download_progress(0, 82 * MB);
  EXPECT_EQ(lines().last(), "0 of 82 MB");
  clock.advance(5);
  overlay->set_download_progress(19 * MB, 82 * MB);
  EXPECT_EQ(lines(), QStringList({"Installing Base q8…", "19 of 82 MB at 3.8 MB/s"}));
  clock.advance(59);
  access->show_download_numbers();
  EXPECT_EQ(lines().last(), "19 of 82 MB") << "no bytes: the speed is gone, not yet a stall";
  clock.advance(1);
  access->show_download_numbers();
  EXPECT_EQ(lines(), QStringList({"Installing Base q8…", "19 of 82 MB, no progress for a minute"}));
  overlay->set_download_progress(20 * MB, 82 * MB);
  EXPECT_EQ(lines().last(), "20 of 82 MB") << "moving again, its speed measured afresh";
  EXPECT_TRUE(access->download_numbers_timer()->isActive());
  overlay->show_notice(QStringLiteral("Done"));
  EXPECT_FALSE(access->download_numbers_timer()->isActive());
}

TEST_F(OverlayTest, CloseWaysWithoutAnOpenPanel) {
  QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
  EXPECT_FALSE(overlay->retract_result());
  overlay->close_result();
  EXPECT_EQ(closed.count(), 0);
  overlay->show_result(QStringLiteral("text"));
  EXPECT_TRUE(overlay->retract_result());
  EXPECT_EQ(closed.count(), 0);
}

TEST_F(OverlayTest, CopyAndItsFeedback) {
  QApplication::clipboard()->setText(QStringLiteral("before"));
  overlay->show_result(QStringLiteral("dictated text"));
  access->editor()->setPlainText(QStringLiteral("  \n "));
  overlay->copy_result_text();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_EQ(access->copy_btn()->accessibleName(), access->t("overlay_copy"));

  access->editor()->setPlainText(QStringLiteral(" edited text \n"));
  overlay->copy_result_text();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("edited text"));
  EXPECT_EQ(access->copy_btn()->accessibleName(), QStringLiteral("Copied"));
  EXPECT_TRUE(access->copy_timer()->isActive());
  QMetaObject::invokeMethod(access->copy_timer(), "timeout");
  EXPECT_EQ(access->copy_btn()->accessibleName(), access->t("overlay_copy"));
}

// Why a text was not typed stands on a line of its own above the text, in
// another style, and stays in view however long the text; the copy button
// copies the text alone, as the user edited it.
TEST_F(OverlayTest, AnUntypedTextKeepsItsReasonInViewAndCopiesWithoutIt) {
  const QString note = QStringLiteral("Der Desktop hat die Tastatur verweigert.\n\nSo erlauben Sie es wieder: …");
  QString long_text;
  for (int i = 0; i < 40; ++i) long_text += QStringLiteral("Sentence number %1 of a long dictation. ").arg(i);
  struct Case {
    const char* name;
    QString text;
  };
  for (const Case& c : {Case{"short", QStringLiteral("Dictated words")}, Case{"long", long_text}}) {
    SCOPED_TRACE(c.name);
    overlay->show_untyped_text(c.text, note);
    settle();
    QLabel* label = access->untyped_note();
    QPlainTextEdit* editor = access->editor();
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), note);
    EXPECT_FALSE(editor->toPlainText().contains(QStringLiteral("Tastatur"))) << editor->toPlainText().toStdString();
    EXPECT_LE(label->geometry().bottom(), editor->geometry().top());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_NE(label->styleSheet(), QString());
    editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum());
    EXPECT_TRUE(label->isVisible());
    overlay->copy_result_text();
    EXPECT_EQ(QApplication::clipboard()->text(), editor->toPlainText().trimmed());
  }

  QTextCursor start(access->editor()->document());
  start.insertText(QStringLiteral("Edited "));
  overlay->copy_result_text();
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith(QStringLiteral("Edited Sentence number 0")));
  EXPECT_FALSE(QApplication::clipboard()->text().contains(QStringLiteral("Tastatur")));

  // A later plain result has no note and copies whole.
  overlay->show_result(QStringLiteral("plain\n\n") + note, false, true);
  settle();
  EXPECT_FALSE(access->untyped_note()->isVisible());
  overlay->copy_result_text();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("plain\n\n") + note);
}

// However long the reason, in any language, the card grows tall enough to
// show all of it and still three lines of the text, also over an open card;
// a later plain result takes the usual height again.
TEST_F(OverlayTest, AnUntypedCardOpensTallEnoughForItsWholeReason) {
  QString long_text;
  for (int i = 0; i < 40; ++i) long_text += QStringLiteral("Sentence number %1 of a long dictation. ").arg(i);
  const char* notes[] = {"dictation_not_typed", "dictation_not_typed_portal_refused",
                         "dictation_not_typed_portal_unanswered", "dictation_not_typed_not_read",
                         "dictation_not_typed_window_closed"};
  for (const char* language : {"en", "fr", "es", "it", "de"}) {
    OverlayWindow speaker{QString::fromLatin1(language), &clock};
    OverlayTestAccess words(speaker);
    for (const char* key : notes) {
      // The longest the controller shows: a dictation's own failure above the reason.
      for (const QString& note :
           {words.t(QString::fromLatin1(key)), words.t(QStringLiteral("assistant_reason_not_installed")) + QLatin1Char(' ') +
                                                   words.t(QStringLiteral("assistant_fallback_as_dictated")) +
                                                   QStringLiteral("\n\n") + words.t(QString::fromLatin1(key))}) {
        SCOPED_TRACE(std::string(language) + " " + key + ": " + note.toStdString());
        overlay->show_untyped_text(long_text, note);
        settle();
        QLabel* label = access->untyped_note();
        QPlainTextEdit* editor = access->editor();
        ASSERT_TRUE(label->isVisible());
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_LE(label->geometry().bottom(), editor->geometry().top());
        EXPECT_LE(editor->geometry().bottom(), overlay->height());
        EXPECT_GE(editor->viewport()->height(), 3 * editor->fontMetrics().lineSpacing());
      }
    }
  }
  overlay->show_result(long_text);
  settle();
  EXPECT_EQ(overlay->size(), QSize(OverlayWindow::EXPANDED_WIDTH, OverlayWindow::RESULT_HEIGHT));
}

// A dictation that met no focused field opens its card with the reason
// above the text, in every language, painted where the card shows it.
TEST_F(OverlayTest, ADictationIntoNoFieldSaysWhyOnItsCard) {
  const std::pair<const char*, const char*> reasons[] = {
      {"en", "No text field had the focus, so your text is shown instead."},
      {"fr", "Aucun champ de texte n’avait le focus : votre texte est affiché à la place."},
      {"es", "Ningún campo de texto tenía el foco, así que tu texto se muestra en su lugar."},
      {"it", "Nessun campo di testo era attivo: il testo viene mostrato al suo posto."},
      {"de", "Kein Textfeld hatte den Fokus, daher wird Ihr Text stattdessen angezeigt."},
  };
  for (const auto& [language, reason] : reasons) {
    SCOPED_TRACE(language);
    OverlayWindow card{QString::fromLatin1(language), &clock};
    OverlayTestAccess in(card);
    ControllerRig rig(&card);
    rig.translate = [&in](const QString& key) { return in.t(key); };
    rig.input.editable = false;
    rig.c().on_text_recognized(rig.pending_ptt(), QStringLiteral("Dictated words"));
    settle();
    QLabel* label = in.untyped_note();
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QString::fromUtf8(reason));
    EXPECT_EQ(in.editor()->toPlainText().trimmed(), QStringLiteral("Dictated words"));
    EXPECT_LE(label->geometry().bottom(), in.editor()->geometry().top());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    const QRect where(label->mapTo(&card, QPoint()), label->size());
    EXPECT_TRUE(card.rect().contains(where));
    // The card's picture holds the reason's letters: the label's place is
    // not one flat colour.
    const QImage picture = card.grab().toImage();
    const QImage place = picture.copy(where);
    const QRgb ground = place.pixel(0, 0);
    int ink = 0;
    for (int y = 0; y < place.height(); ++y)
      for (int x = 0; x < place.width(); ++x)
        if (std::abs(qGray(place.pixel(x, y)) - qGray(ground)) > 60) ++ink;
    EXPECT_GT(ink, 200) << "in " << place.width() << "x" << place.height();
    if (qEnvironmentVariableIsSet("PV_CARD_PICTURES"))
      picture.save(qEnvironmentVariable("PV_CARD_PICTURES") + QStringLiteral("/no-field-%1.png").arg(language));
  }
}

TEST_F(OverlayTest, ResultIsReflowedAndMarkedBold) {
  QString text;
  for (int i = 0; i < 60; ++i) text += QStringLiteral("word ");
  text += QStringLiteral("Parlovance end.");
  overlay->show_result(text, false, false, false, {QStringLiteral("parlovance")});
  EXPECT_EQ(access->editor()->toPlainText(), text.simplified());
  QTextCursor cursor(access->editor()->document());
  cursor.setPosition(access->editor()->toPlainText().indexOf(QStringLiteral("Parlovance")) + 2);
  EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);

  overlay->show_result(QStringLiteral("line one\nline two"), false, true);
  EXPECT_EQ(access->editor()->toPlainText(), QStringLiteral("line one\nline two"));
}

TEST_F(OverlayTest, LoadingAndListeningStates) {
  overlay->set_loading(true);
  EXPECT_EQ(access->indicator_reveal()->state(), QAbstractAnimation::Running);
  driver->step(100);
  const int reached = access->indicator_reveal()->currentTime();
  access->target_volume() = 0.5;
  overlay->set_loading(true);  // again: volumes zeroed, no restart
  EXPECT_EQ(access->target_volume(), 0.0);
  EXPECT_EQ(access->indicator_reveal()->currentTime(), reached);
  overlay->set_active(true);  // listening changes while processing restart nothing
  EXPECT_EQ(access->indicator_reveal()->currentTime(), reached);
  EXPECT_TRUE(overlay->isVisible());  // set_active shows the bubble
  EXPECT_TRUE(access->anim_timer()->isActive());
  overlay->hide();
  overlay->set_loading(false);
  EXPECT_FALSE(access->anim_timer()->isActive());  // hidden: no tick even while listening
}

TEST_F(OverlayTest, FocusOnlyWhileAPanelIsOpen) {
  overlay->show_result(QStringLiteral("focusable"));
  ASSERT_NE(overlay->windowHandle(), nullptr);
  EXPECT_FALSE(overlay->windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus);
  settle();
  overlay->dismiss_immediately();
  EXPECT_TRUE(overlay->windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus);
}

TEST_F(OverlayTest, MinimizeFoldsOrClosesByUserHidden) {
  QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
  overlay->show_result(QStringLiteral("text"));
  settle();
  access->minimize_btn()->click();
  settle();
  EXPECT_TRUE(overlay->result_mode());
  EXPECT_FALSE(access->expanded());
  EXPECT_EQ(closed.count(), 0);
  EXPECT_EQ(overlay->size(), QSize(42, 42));

  overlay->show_result(QStringLiteral("again"));
  settle();
  overlay->set_user_hidden(true);
  EXPECT_TRUE(overlay->isVisible());  // a panel stays while it is up
  access->minimize_btn()->click();
  EXPECT_EQ(closed.count(), 1);
  settle();
  EXPECT_FALSE(overlay->isVisible());  // slid out instead of shrinking
}

}  // namespace
}  // namespace pv::testing
