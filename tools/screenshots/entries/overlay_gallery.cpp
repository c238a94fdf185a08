// Gallery entries of the dictation overlay: the bubble in each state, the
// result, error, notice and question panels, the quick menu with each of
// its lists, and the application menu.
#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTimer>

#include "core/catalog/model_catalog.h"
#include "core/config/interface_texts.h"
#include "core/input/clipboard_loss.h"
#include "core/recording/recording_controller.h"
#include "core/shell/installation_watch.h"
#include "gallery.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/foundations/download_numbers.h"
#include "ui/foundations/size_text.h"
#include "ui/overlay/overlay_combo_box.h"
#include "ui/overlay/overlay_window.h"

namespace pv::screenshots {
namespace {

// Lets the overlay's slides and morphs run to their ends.
void run_animations(int ms = 700) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

Json sample_modes(const GalleryContext& context) {
  return Json::array(
      {{{"id", "builtin_mail"}, {"name", context.text("assistant_mode_builtin_mail_name").toStdString()}, {"prompt", "p"}},
       {{"id", "builtin_message"},
        {"name", context.text("assistant_mode_builtin_message_name").toStdString()},
        {"prompt", "p"}}});
}

// A clock that moves only when told: a download's speed reads the same on
// every run.
class SetClock : public Clock {
 public:
  double monotonic_seconds() const override { return seconds; }
  double seconds = 100;
};

SetClock& download_clock() {
  static SetClock clock;
  return clock;
}

std::unique_ptr<QWidget> make_overlay(const GalleryContext& context, const QString& origin = {},
                                      Clock* clock = nullptr) {
  auto overlay = std::make_unique<OverlayWindow>(context.language, clock);
  const Json modes = sample_modes(context);
  overlay->configure(
      [origin] {
        return OverlayWindow::RecordingState{origin, origin.isEmpty()};
      },
      [modes] {
        return OverlayWindow::SettingsView{true, QStringLiteral("fr"), modes, QStringLiteral("builtin_mail")};
      });
  // The gallery shows the widget itself; the overlay places itself from here on.
  overlay->resize(OverlayWindow::CIRCLE_SIZE, OverlayWindow::CIRCLE_SIZE);
  return overlay;
}

OverlayWindow* as_overlay(QWidget* widget) { return static_cast<OverlayWindow*>(widget); }

void restart(QWidget* widget) {
  widget->hide();
  as_overlay(widget)->show_idle();
  run_animations();
}

void feed_level(OverlayWindow* overlay) {
  auto* feeder = new QTimer(overlay);
  QObject::connect(feeder, &QTimer::timeout, overlay, [overlay] { overlay->update_volume(0.003); });
  feeder->start(30);
}

void listen(QWidget* widget) {
  restart(widget);
  as_overlay(widget)->set_active(true);
  feed_level(as_overlay(widget));
  run_animations(400);
}

void click(QWidget* widget, Qt::MouseButton button) {
  const QPointF at(20, 20);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

QString long_result() {
  return QStringLiteral(
      "Thanks for the notes from this morning. I went through the budget figures again and the totals for the third "
      "quarter now match the invoices, including the 3.5 percent adjustment we discussed. Could you send the final "
      "version to the team before Friday? I would also like to move our review to Monday afternoon, if that works "
      "for everyone.");
}

// Asks the question its build stored on the overlay; without a reject
// label the overlay's own refusal is shown.
void ask_stored_choice(QWidget* widget) {
  restart(widget);
  as_overlay(widget)->show_choice(widget->property("text").toString(), [](bool) {},
                                  widget->property("accept").toString(), widget->property("reject").toString(), {});
  run_animations();
}

// The stored text as a notice the program tells at the end of its start:
// a card that closes by itself, told as an error.
void show_stored_notice(QWidget* widget) {
  restart(widget);
  as_overlay(widget)->show_result(widget->property("text").toString(), true, false, true);
  run_animations();
}

// A question of the overlay whose text names a model in bold: the texts come
// from the gallery's language, the model's name is put in them.
void register_model_question(const char* name, const char* title, QStringList text_keys, const char* accept_key,
                             const QString& model, const QString& megabytes = {}) {
  register_entry({name, title,
                  [text_keys, accept_key, model, megabytes](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    // An install offer names each model with its size, as the controller does.
                    const QString offered =
                        megabytes.isEmpty()
                            ? model
                            : QStringLiteral("%1 (%2)").arg(
                                  model, c.text(QStringLiteral("size_megabytes")).replace(QStringLiteral("{size}"), megabytes));
                    QStringList lines;
                    for (const QString& key : text_keys)
                      lines << c.text(key)
                                   .replace(QStringLiteral("{models}"), offered)
                                   .replace(QStringLiteral("{model}"), model);
                    overlay->setProperty("model", model);
                    overlay->setProperty("question", lines.join(QLatin1Char('\n')));
                    overlay->setProperty("accept", c.text(QString::fromLatin1(accept_key)));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_choice(w->property("question").toString(), [](bool) {},
                                               w->property("accept").toString(), QString(),
                                               {w->property("model").toString()});
                    run_animations();
                  }});
}

const bool registered = [] {
  register_entry(
      {"overlay-idle", "Overlay: idle bubble", [](const GalleryContext& c) { return make_overlay(c); }, restart});
  register_entry({"overlay-hover", "Overlay: bubble under the pointer",
                  [](const GalleryContext& c) { return make_overlay(c); },
                  [](QWidget* w) {
                    restart(w);
                    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), w->mapToGlobal(QPointF(20, 20)));
                    QApplication::sendEvent(w, &enter);
                    run_animations(300);
                  }});
  register_entry({"overlay-listening", "Overlay: listening",
                  [](const GalleryContext& c) { return make_overlay(c, QStringLiteral("ptt")); }, listen});
  register_entry({"overlay-meeting", "Overlay: listening during a meeting",
                  [](const GalleryContext& c) { return make_overlay(c, QStringLiteral("meeting")); }, listen});
  register_entry({"overlay-processing", "Overlay: processing", [](const GalleryContext& c) { return make_overlay(c); },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->set_loading(true);
                    run_animations(400);
                  }});
  // A recognition a busy machine holds past its time-out, still at work, as
  // the recording controller tells it over the processing bubble.
  register_entry({"overlay-processing-still-working", "Overlay: processing past its time-out, the server still at work",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty("text", c.text(QStringLiteral("local_recognition_still_working")));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->set_loading(true);
                    as_overlay(w)->show_passing_notice(w->property("text").toString());
                    run_animations(400);
                  }});
  register_entry({"overlay-result", "Overlay: result panel", [](const GalleryContext& c) { return make_overlay(c); },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_result(long_result(), false, false, false, {QStringLiteral("Friday")});
                    run_animations();
                  }});
  // The error, notice and question as the controller words them, in the
  // gallery's language.
  struct ErrorEntry {
    const char* name;
    const char* title;
    const char* key;
  };
  for (const ErrorEntry& e :
       {ErrorEntry{"overlay-error", "Overlay: error result closing by itself", "live_capture_failed"},
        ErrorEntry{"overlay-error-no-server", "Overlay: a dictation without the recognition server",
                   "local_engine_unavailable"},
        ErrorEntry{"overlay-error-server-unresponsive", "Overlay: a recognition server that stopped answering",
                   "local_server_unresponsive"}}) {
    const QString key = QString::fromLatin1(e.key);
    register_entry({e.name, e.title,
                    [key](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      overlay->setProperty("text", c.text(key));
                      return overlay;
                    },
                    [](QWidget* w) {
                      restart(w);
                      as_overlay(w)->show_result(w->property("text").toString(), true, true, true);
                      run_animations();
                    }});
  }
  // A recognition server that could not run here, on the card the program
  // shows after a dictation whose audio was kept to open.
  for (const ErrorEntry& e :
       {ErrorEntry{"overlay-error-processor-unsupported", "Overlay: the recognition server cannot run on this processor",
                   "local_server_processor_unsupported"},
        ErrorEntry{"overlay-error-library-missing", "Overlay: the recognition server misses a library",
                   "local_server_library_missing"}}) {
    const QString code = QString::fromLatin1(e.key);
    register_entry({e.name, e.title,
                    [code](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      const recording_controller::RecoveryCard card = recording_controller::recovery_card(
                          code, true, true, [&c](const QString& key) { return c.text(key); });
                      overlay->setProperty("text", card.text);
                      overlay->setProperty("accept", card.open_audio);
                      return overlay;
                    },
                    ask_stored_choice});
  }
  // A press on a full disk: the card of a dictation that could not start.
  register_entry({"overlay-error-disk-full-at-press", "Overlay: a press on a full disk, no dictation started",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    const recording_controller::RecoveryCard card = recording_controller::recovery_card(
                        QStringLiteral("disk_full_at_press"), false, false,
                        [&c](const QString& key) { return c.text(key); });
                    overlay->setProperty("text", card.text);
                    overlay->setProperty("error", card.error);
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_result(w->property("text").toString(), true, true,
                                               w->property("error").toBool());
                    run_animations();
                  }});
  // A change of the installation told on a desktop without a tray: an
  // upgrade asks to restart, a removal passes by before the program quits.
  register_entry({"overlay-installation-replaced", "Overlay: the program was upgraded, restart offered",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    const InstallationNotice notice = installation_notice(
                        InstallationWatch::Change::replaced, [&c](const QString& key) { return c.text(key); });
                    overlay->setProperty("text", notice.text);
                    overlay->setProperty("accept", notice.restart);
                    overlay->setProperty("reject", notice.keep);
                    return overlay;
                  },
                  ask_stored_choice});
  register_entry({"overlay-installation-removed", "Overlay: the program was removed and closes",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    const InstallationNotice notice = installation_notice(
                        InstallationWatch::Change::removed, [&c](const QString& key) { return c.text(key); });
                    overlay->setProperty("text", notice.text);
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_passing_notice(w->property("text").toString());
                    run_animations();
                  }});
  // The model the bubble offers, named as the catalogue names it, ten
  // seconds into its download.
  GalleryEntry download_notice{
      "overlay-notice", "Overlay: notice with a download line and its numbers",
      [](const GalleryContext& c) {
        auto overlay = make_overlay(c, {}, &download_clock());
        const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec("base-q8");
        overlay->setProperty("model", spec->title);
        overlay->setProperty("bytes", static_cast<qlonglong>(spec->size_bytes));
        overlay->setProperty(
            "text", c.text(QStringLiteral("local_models_installing")).replace(QStringLiteral("{models}"), spec->title));
        return overlay;
      },
      [](QWidget* w) {
        restart(w);
        OverlayWindow* overlay = as_overlay(w);
        overlay->show_notice(w->property("text").toString(), false, {w->property("model").toString()}, true);
        const std::int64_t bytes = w->property("bytes").toLongLong();
        overlay->set_download_progress(0, bytes);
        download_clock().seconds += 10;
        overlay->set_download_progress(33'000'000, bytes);
        if (w->property("stalled").toBool()) {
          // A minute on, no report came: the line's own tick tells it.
          download_clock().seconds += download_numbers::STALL_AFTER_SECONDS;
          overlay->show_download_numbers();
        }
        run_animations();
      }};
  register_entry(download_notice);
  download_notice.name = QStringLiteral("overlay-notice-stalled");
  download_notice.title = QStringLiteral("Overlay: a download whose bytes stopped moving");
  const auto build_notice = download_notice.build;
  download_notice.build = [build_notice](const GalleryContext& c) {
    auto overlay = build_notice(c);
    overlay->setProperty("stalled", true);
    return overlay;
  };
  register_entry(download_notice);
  // A download the bubble offered, cut short: what it kept and that the
  // next try goes on from there, in the size units of the gallery's language.
  register_entry({"overlay-model-download-kept", "Overlay: a model download cut short says what it kept",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec("base-q8");
                    overlay->setProperty("model", spec->title);
                    overlay->setProperty("text", download_failure_text::install_failure(
                                                     QStringLiteral("local_models_download_failed"), {spec->title},
                                                     spec->id, QString(), spec->size_bytes * 2 / 5, spec->size_bytes,
                                                     spec->size_bytes, [&c](const QString& key) { return c.text(key); },
                                                     size_text::locale_of(c.language)));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_result(w->property("text").toString(), true, false, true,
                                               {w->property("model").toString()});
                    run_animations();
                  }});
  // Something planted at one of our file names, moved aside, as the
  // controller words it at the end of the start: one name, then several.
  for (const long long count : {1LL, 3LL}) {
    register_entry({count == 1 ? "overlay-own-file-set-aside" : "overlay-own-files-set-aside",
                    count == 1 ? "Overlay: a link planted at one of our file names was moved aside"
                               : "Overlay: things planted at three of our file names were moved aside",
                    [count](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      overlay->setProperty(
                          "text", c.text(interface_texts::count_key(QStringLiteral("own_files_set_aside_notice"), count))
                                      .replace(QStringLiteral("{count}"), QString::number(count))
                                      .replace(QStringLiteral("{folder}"),
                                               QStringLiteral("/home/user/.local/share/Parlovance/models/installed")));
                      return overlay;
                    },
                    show_stored_notice});
  }
  // A damaged history salvaged at the start, its copy named as the
  // controller names it.
  register_entry({"overlay-history-damaged", "Overlay: a damaged history salvaged, its copy kept",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty(
                        "text",
                        c.text(interface_texts::count_key(QStringLiteral("history_damaged_notice"), 212))
                            .replace(QStringLiteral("{count}"), QStringLiteral("212"))
                            .replace(QStringLiteral("{file}"), QStringLiteral("history.db.corrupt-20260302-091500")));
                    return overlay;
                  },
                  show_stored_notice});
  // What the start set aside because it could not read it, as the
  // controller words it at the end of the start.
  struct Unreadable {
    const char* id;
    const char* title;
    const char* key;
    const char* folder;
  };
  for (const Unreadable& u : {
           Unreadable{"overlay-settings-reset-unreadable", "Overlay: damaged protected state, default settings",
                      "settings_reset_unreadable_notice", "/home/user/.config/Parlovance"},
           Unreadable{"overlay-settings-reset-other-key", "Overlay: settings locked with another computer's key",
                      "settings_reset_other_key_notice", "/home/user/.config/Parlovance"},
           Unreadable{"overlay-settings-from-backup", "Overlay: damaged settings read from their backup",
                      "settings_read_from_backup_notice", "/home/user/.config/Parlovance"},
           Unreadable{"overlay-glossary-reset", "Overlay: damaged glossaries and backup, empty glossaries",
                      "glossary_reset_unreadable_notice", "/home/user/.local/share/Parlovance"},
           Unreadable{"overlay-glossary-from-backup", "Overlay: damaged glossaries read from their backup",
                      "glossary_read_from_backup_notice", "/home/user/.local/share/Parlovance"},
       }) {
    register_entry({u.id, u.title,
                    [u](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      overlay->setProperty(
                          "text", c.text(QLatin1String(u.key))
                                      .replace(QStringLiteral("{folder}"), QLatin1String(u.folder))
                                      .replace(QStringLiteral("{key_folder}"),
                                               QStringLiteral("/home/user/.local/state/parlovance-keyring")));
                      return overlay;
                    },
                    show_stored_notice});
  }
  register_model_question("overlay-question", "Overlay: question",
                          {QStringLiteral("local_transcription_model_missing"),
                           QStringLiteral("local_models_install_prompt")},
                          "local_models_install_action", QStringLiteral("Base q8"), QStringLiteral("78"));
  // The first question on a machine without a graphics processor, in the
  // gallery's language.
  register_entry({"overlay-question-cpu", "Overlay: local transcription asks to use the processor",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty("question", c.text(QStringLiteral("local_choice_cpu")));
                    overlay->setProperty("accept", c.text(QStringLiteral("local_choice_accept_cpu")));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_choice(w->property("question").toString(), [](bool) {},
                                               w->property("accept").toString(), QString(), {});
                    run_animations();
                  }});
  // A local request that ran out of time, with the smaller model suggested.
  register_model_question("overlay-question-timeout", "Overlay: a timed-out local request asks for another model",
                          {QStringLiteral("local_choice_model_timeout"), QStringLiteral("local_choice_model_suggestion")},
                          "local_choice_accept_model", QStringLiteral("Base q8"));
  // The sound system lost mid-dictation: its words beside the pasted text,
  // with nothing to copy.
  register_entry({"overlay-source-lost", "Overlay: the sound system stopped during a dictation",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty("text", c.text(QStringLiteral("capture_source_lost")));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_error_notice(w->property("text").toString());
                    run_animations();
                  }});
  // A shortcut pressed while an open menu held the keyboard, as the
  // controller tells it.
  register_entry({"overlay-keyboard-held", "Overlay: a shortcut pressed while a menu held the keyboard",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty("text", c.text(QStringLiteral("hotkey_keyboard_held_notice")));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_passing_notice(w->property("text").toString());
                    run_animations();
                  }});
  // A rewrite that kept the spoken text, with the longest reason the
  // controller gives, as it words it.
  register_entry({"overlay-assistant-kept-text", "Overlay: the local assistant failed, the text pasted as spoken",
                  [](const GalleryContext& c) {
                    auto overlay = make_overlay(c);
                    overlay->setProperty("text", c.text(QStringLiteral("assistant_reason_not_installed")) +
                                                     QLatin1Char(' ') +
                                                     c.text(QStringLiteral("assistant_fallback_as_dictated")));
                    return overlay;
                  },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->show_error_notice(w->property("text").toString());
                    run_animations();
                  }});
  // Dictations the desktop did not let us type, with the reason as the
  // controller words it: a few lines refused, then several paragraphs with
  // the longest reason, which stays whole above the scrolling text, and a
  // dictation that met no text field.
  const QString several_paragraphs =
      long_result() +
      QStringLiteral("\n\nAbout the workshop: the room on the second floor is booked from nine to twelve, and lunch "
                     "is ordered for fourteen people. Please bring the printed agenda and the list of open questions "
                     "from last time.\n\n") +
      long_result();
  const struct {
    const char* name;
    const char* title;
    const char* note_key;
    QString text;
  } not_typed[] = {
      {"overlay-not-typed-refused", "Overlay: the desktop refused the keyboard, the text kept to copy",
       "dictation_not_typed_portal_refused", long_result()},
      {"overlay-not-typed-long", "Overlay: a long dictation not typed, the desktop's question unanswered",
       "dictation_not_typed_portal_unanswered", several_paragraphs},
      {"overlay-not-typed-no-field", "Overlay: a dictation with no text field focused, the text kept to copy",
       "dictation_not_typed_no_field", long_result()},
      {"overlay-not-typed-not-read", "Overlay: the window had the paste but never asked for the text, the text kept to copy",
       "dictation_not_typed_not_read", long_result()},
      {"overlay-not-typed-window-closed", "Overlay: the window dictated into closed before the text came, the text kept to copy",
       "dictation_not_typed_window_closed", long_result()},
  };
  for (const auto& entry : not_typed) {
    const QString note_key = QLatin1String(entry.note_key);
    const QString text = entry.text;
    register_entry({entry.name, entry.title,
                    [note_key](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      overlay->setProperty("note", c.text(note_key));
                      return overlay;
                    },
                    [text](QWidget* w) {
                      restart(w);
                      as_overlay(w)->show_untyped_text(text, w->property("note").toString());
                      run_animations();
                    }});
  }
  // A typed dictation whose paste could not keep the user's clipboard, told
  // as the controller words it: neither selection readable, and one put
  // back without some of its formats.
  const struct {
    const char* name;
    const char* title;
    ClipboardLoss loss;
  } not_kept[] = {
      {"overlay-clipboard-unseen", "Overlay: typed, but the clipboard and the selection could not be read first",
       {true, true, {}}},
      {"overlay-clipboard-formats-left", "Overlay: typed, the clipboard back without some of its formats",
       {false, false, {"image/x-portable-pixmap", "application/x-qt-image", "image/x-xpixmap", "PIXMAP"}}},
  };
  for (const auto& entry : not_kept) {
    const ClipboardLoss loss = entry.loss;
    register_entry({entry.name, entry.title,
                    [loss](const GalleryContext& c) {
                      auto overlay = make_overlay(c);
                      overlay->setProperty("text", clipboard_loss_text(loss, [&c](const QString& key) { return c.text(key); }));
                      return overlay;
                    },
                    [](QWidget* w) {
                      restart(w);
                      as_overlay(w)->show_error_notice(w->property("text").toString());
                      run_animations();
                    }});
  }
  register_entry({"overlay-quick-menu", "Overlay: quick menu", [](const GalleryContext& c) { return make_overlay(c); },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->toggle_menu();
                    run_animations(300);
                  }});
  register_entry({"overlay-quick-menu-system-audio", "Overlay: quick menu while system audio is captured",
                  [](const GalleryContext& c) { return make_overlay(c, QStringLiteral("system_audio")); },
                  [](QWidget* w) {
                    restart(w);
                    as_overlay(w)->toggle_menu();
                    run_animations(300);
                  }});
  for (const char* list : {"mode", "translation"}) {
    const QString which = QLatin1String(list);
    register_entry({QStringLiteral("overlay-quick-menu-%1").arg(which),
                    QStringLiteral("Overlay: quick menu with the %1 list").arg(which),
                    [](const GalleryContext& c) { return make_overlay(c); },
                    [which](QWidget* w) {
                      restart(w);
                      as_overlay(w)->toggle_menu();
                      run_animations(300);
                      const auto combos = w->findChildren<OverlayComboBox*>();
                      for (OverlayComboBox* combo : combos)
                        if (combo->property("languageIcons").toBool() == (which == QLatin1String("translation")))
                          combo->showPopup();
                      run_animations(300);
                    }});
  }
  register_entry({"overlay-application-menu", "Overlay: application menu",
                  [](const GalleryContext& c) { return make_overlay(c); },
                  [](QWidget* w) {
                    restart(w);
                    click(w, Qt::RightButton);
                    run_animations(300);
                  }});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
