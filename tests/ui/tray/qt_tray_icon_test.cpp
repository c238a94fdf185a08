/*
 * Drives QtTrayIcon against a scripted application and compares the menu with what that
 * application says. Calls holds the state: its providers hand the current fields to the tray, its
 * callbacks append to a log, and some of both can be made to throw. A test changes fields, causes
 * a refresh through a refresh method or by emitting aboutToShow, and then reads texts, enabled
 * flags, check marks and the log. Clicks on the icon are imitated through _on_activated, so no
 * status area is needed.
 */
#include "ui/tray/qt_tray_icon.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QImage>
#include <QScreen>
#include <stdexcept>

#include "support/temp_env.h"
#include "support/text_lookup_check.h"
#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/foundations/setup_i18n.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

using testing::TraceCapture;

// Everything a tray can be given, recording what it is called with.
struct Calls {
  QStringList log;
  QString origin;
  bool can_start = true;
  bool translation_enabled = false;
  QString target = "en";
  Json modes = Json::array();
  QString active_mode;
  bool hidden = false;
  bool throw_providers = false;
  bool throw_callbacks = false;

  // Providers call this before they return, so a failing one delivers nothing. The callbacks that
  // can fail log first, so their call is on record even when it ends in an exception.
  void maybe_throw(bool when) const {
    if (when) throw std::runtime_error("provider failed");
  }

  // The lambdas capture this and read the fields when called, so a test can change the state after
  // building the tray. Calls has to outlive the tray; declaring it first ensures that, since
  // locals are destroyed in reverse order.
  TrayIconCallbacks all() {
    TrayIconCallbacks c;
    c.quit = [this] { log << "quit"; };
    c.setup = [this] { log << "setup"; };
    c.message_action = [this](const QString& a) { log << "message " + a; };
    c.dictation_modes_provider = [this] {
      maybe_throw(throw_providers);
      return std::make_pair(modes, active_mode);
    };
    c.dictation_mode_selected = [this](const QString& id) { log << "mode " + id; };
    c.translation_settings_provider = [this] {
      maybe_throw(throw_providers);
      return std::make_pair(translation_enabled, target);
    };
    c.translation_selected = [this](const QString& code) {
      log << "translation " + code;
      maybe_throw(throw_callbacks);
    };
    c.recording_state_provider = [this] {
      maybe_throw(throw_providers);
      return std::make_pair(origin, can_start);
    };
    c.recording_selected = [this](const QString& s) {
      log << "record " + s;
      maybe_throw(throw_callbacks);
    };
    c.open_page = [this](const QString& p) { log << "page " + p; };
    c.restart = [this] { log << "restart"; };
    c.bubble_hidden_provider = [this] { return hidden; };
    c.bubble_toggle = [this](bool h) { log << QString("bubble %1").arg(h); };
    return c;
  }
  // No provider or optional callback is set. The tray must then leave out history, settings,
  // bubble and restart, and keep the recording entries disabled.
  TrayIconCallbacks minimal() {
    TrayIconCallbacks c;
    c.quit = [this] { log << "quit"; };
    c.setup = [this] { log << "setup"; };
    return c;
  }
};

class TrayIconTest : public testing::WidgetTest {
 protected:
  // Separators become "-", so that one list comparison covers order, texts and grouping.
  static QStringList rows(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("-") : a->text());
    return out;
  }
  // Joins the data of all checked rows, so two marks at once would show as "en,it". The
  // translation row for none has empty data: an empty result can mean that this row is checked or
  // that no row is.
  static QString checked(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) {
      if (a->isChecked()) out << a->data().toString();
    }
    return out.join(",");
  }
};

TEST_F(TrayIconTest, LanguageAndTextLookup) {
  Calls calls;
  // Case and surrounding blanks are dropped, so " FR " gives "fr". A code without menu texts falls
  // back to English; "pt" is one, although it is a valid translation target.
  struct Case {
    QString lang, expected;
  } cases[] = {{" FR ", "fr"}, {"pt", "en"}, {"", "en"}, {"it", "it"}, {"De", "de"}};
  for (const Case& c : cases) {
    auto cb = calls.minimal();
    cb.lang = c.lang;
    QtTrayIcon tray(cb);
    EXPECT_EQ(tray.lang, c.expected) << c.lang.toStdString();
    EXPECT_EQ(tray.toolTip(), "Parlovance");
  }
  auto cb = calls.minimal();
  cb.lang = "it";
  QtTrayIcon tray(cb);
  EXPECT_EQ(tray._t("mode"), QString::fromUtf8("Modalità"));
  const auto shared = setup_i18n::build_setup_i18n_map();
  EXPECT_EQ(tray._t("start_recording"), shared.text("it", "start_recording"));
  const testing::AllowKeysWithoutText fallback;
  EXPECT_EQ(tray._t("no_such_key"), "no_such_key");
}

TEST_F(TrayIconTest, RowOrderFollowsTheGivenCallbacks) {
  Calls calls;
  QtTrayIcon bare(calls.minimal());
  // The bare tray supplies the expected texts for all three menus, which works because none of
  // them sets a language of its own.
  auto t = [&](const char* k) { return bare._t(k); };
  EXPECT_EQ(rows(bare.menu), (QStringList{t("mode"), t("translation_enable"), "-", t("meeting_menu_start"),
                                          t("start_recording"), t("start_dictation"), "-", t("overlay_quit_app")}));
  EXPECT_FALSE(bare.bubble_a);

  QtTrayIcon full(calls.all());
  EXPECT_EQ(rows(full.menu), (QStringList{t("mode"), t("translation_enable"), t("nav_history"), t("nav_settings"), "-",
                                          t("meeting_menu_start"), t("start_recording"), t("start_dictation"), "-",
                                          t("overlay_hide_bubble"), t("overlay_restart_app"), t("overlay_quit_app")}));

  // A toggle without the provider that says what it would do gives no entry.
  auto cb = calls.all();
  cb.bubble_hidden_provider = nullptr;
  QtTrayIcon no_provider(cb);
  EXPECT_FALSE(no_provider.bubble_a);
  EXPECT_FALSE(rows(no_provider.menu).contains(t("overlay_hide_bubble")));
}

// The program's tray builds its menu at the first right click: until then
// nothing builds it, and then it shows what the state says at that moment.
TEST_F(TrayIconTest, AMenuBuiltAtFirstOpenShowsTheStateOfThatMoment) {
  Calls calls;
  QtTrayIcon tray(calls.all(), QtTrayIcon::MenuBuild::at_first_open);
  // None of these calls may build the menu or rely on its actions, which do not exist yet.
  tray.refresh_modes();
  tray.refresh_recording();
  tray.refresh_translation();
  tray.refresh_bubble();
  tray.rebuild_menu();
  EXPECT_FALSE(tray.menu);
  EXPECT_EQ(tray.toolTip(), "Parlovance");

  // The state changes after construction, so the marks and texts checked below must come from
  // providers asked when the menu opens.
  calls.modes = Json::parse(R"([{"id": "mode-a", "name": "Alpha", "prompt": "p"}])");
  calls.active_mode = "mode-a";
  calls.translation_enabled = true;
  calls.target = "it";
  calls.hidden = true;
  calls.origin = "record";
  QCursor::setPos(QPoint(100, 500));
  tray._on_activated(QSystemTrayIcon::Context);
  ASSERT_TRUE(tray.menu);
  EXPECT_TRUE(tray.menu->isVisible());
  EXPECT_EQ(tray.menu->geometry().bottom(), 500);
  EXPECT_EQ(checked(tray._mode_action_group->actions()), "mode-a");
  EXPECT_EQ(checked(tray._translation_action_group->actions()), "it");
  EXPECT_EQ(tray.bubble_a->text(), tray._t("overlay_show_bubble"));
  EXPECT_EQ(tray.dictation_a->text(), tray._t("stop_dictation"));

  QtTrayIcon eager(calls.all());
  // Emitting aboutToShow by hand refreshes this menu as opening would, without putting it on the
  // screen, so both menus can be compared in the same state.
  eager.menu->aboutToShow();
  EXPECT_EQ(rows(tray.menu), rows(eager.menu));
  EXPECT_EQ(tray.menu->width(), eager.menu->width());
  tray._on_activated(QSystemTrayIcon::Context);  // the second right click closes it
  EXPECT_FALSE(tray.menu->isVisible());
}

TEST_F(TrayIconTest, EntriesCallTheirCallbacks) {
  Calls calls;
  QtTrayIcon tray(calls.all());
  // Positions count separators: 0 mode, 1 translation, 2 history, 3 settings, 4 separator, 5 to 7
  // meeting, recording and dictation, 8 separator, 9 bubble, 10 restart, 11 quit.
  const auto actions = tray.menu->actions();
  actions[2]->trigger();  // history
  actions[3]->trigger();  // settings
  tray.bubble_a->trigger();
  // No refresh is asked for before the next click, which must still send 0: the value sent is the
  // opposite of what the provider says at the moment of the click.
  calls.hidden = true;
  tray.bubble_a->trigger();
  actions[10]->trigger();  // restart
  tray.close_a->trigger();
  EXPECT_EQ(calls.log, (QStringList{"page history", "page settings", "bubble 1", "bubble 0", "restart", "quit"}));
  tray.menu->aboutToShow();
  EXPECT_EQ(tray.bubble_a->text(), tray._t("overlay_show_bubble"));
}

TEST_F(TrayIconTest, RecordingEntriesFollowTheStateTable) {
  // can_start decides only in the two rows with an empty origin; a running recording keeps its
  // stop entry enabled even when can_start is false. An unknown origin such as "other" disables
  // all three entries. Starting a meeting is disabled throughout, and the tool tip gives the
  // reason.
  struct Case {
    QString origin;
    bool can_start;
    const char *meeting, *recording, *dictation;  // key, "+" when enabled
  } cases[] = {
      {"", true, "meeting_menu_start", "start_recording+", "start_dictation+"},
      {"", false, "meeting_menu_start", "start_recording", "start_dictation"},
      {"record", false, "meeting_menu_start", "start_recording", "stop_dictation+"},
      {"ptt", true, "meeting_menu_start", "start_recording", "stop_dictation+"},
      {"system_audio", true, "meeting_menu_start", "stop_recording+", "start_dictation"},
      {"meeting", false, "meeting_menu_stop+", "start_recording", "start_dictation"},
      {"other", true, "meeting_menu_start", "start_recording", "start_dictation"},
  };
  Calls calls;
  QtTrayIcon tray(calls.all());
  auto shown = [&](QAction* a) { return a->text() + (a->isEnabled() ? "+" : ""); };
  for (const Case& c : cases) {
    calls.origin = c.origin;
    calls.can_start = c.can_start;
    tray.refresh_recording();
    // For example, "stop_dictation+" becomes the translated text of stop_dictation with "+"
    // appended, the form shown() gives for an enabled entry. Without the suffix the entry must be
    // disabled.
    auto expect = [&](const char* entry) {
      QString key(entry);
      const bool on = key.endsWith('+');
      return tray._t(on ? key.chopped(1) : key) + (on ? "+" : "");
    };
    EXPECT_EQ(shown(tray.meeting_a), expect(c.meeting)) << c.origin.toStdString();
    EXPECT_EQ(shown(tray.recording_a), expect(c.recording)) << c.origin.toStdString();
    EXPECT_EQ(shown(tray.dictation_a), expect(c.dictation)) << c.origin.toStdString();
    EXPECT_EQ(tray.meeting_a->toolTip(), tray._t("meeting_requires_cloud"));
  }

  // No provider: idle texts, all disabled.
  QtTrayIcon bare(calls.minimal());
  bare.refresh_recording();
  EXPECT_FALSE(bare.dictation_a->isEnabled() || bare.recording_a->isEnabled() || bare.meeting_a->isEnabled());

  // Choices go to the callback, then the entries are read again.
  calls.origin = "";
  calls.can_start = true;
  // The table's last row left every entry disabled, so the idle state is read in before an entry
  // is triggered.
  tray.refresh_recording();
  tray.dictation_a->trigger();
  calls.origin = "system_audio";
  tray.refresh_recording();
  tray.recording_a->trigger();
  tray._select_recording("meeting");
  EXPECT_EQ(calls.log.mid(calls.log.size() - 3),
            (QStringList{"record dictation", "record system_audio", "record meeting"}));
  // origin is still "system_audio" here: asking for a meeting does not change the entries by
  // itself, they go on showing what the provider reports.
  EXPECT_EQ(tray.recording_a->text(), tray._t("stop_recording"));
}

TEST_F(TrayIconTest, TranslationRowsAndCheckMarks) {
  Calls calls;
  QtTrayIcon tray(calls.all());
  // This list is fetched once and used to the end, so a refresh must move the check mark on these
  // same actions instead of building new rows.
  const auto actions = tray._translation_action_group->actions();
  ASSERT_EQ(actions.size(), 15);
  EXPECT_EQ(actions[0]->text(), tray._t("translation_none"));
  EXPECT_TRUE(actions[0]->icon().isNull());
  EXPECT_EQ(actions[0]->data().toString(), "");
  EXPECT_EQ(actions[1]->data().toString(), "en");
  EXPECT_EQ(actions[14]->data().toString(), "hi");
  EXPECT_FALSE(actions[1]->icon().isNull());
  EXPECT_EQ(checked(actions), "");

  // A region is cut off ("pt_BR" gives "pt"), a language name is turned into its code, and an
  // unknown target falls back to "en". While translation is off the stored target is ignored.
  struct Case {
    bool enabled;
    QString target, expected;
  } cases[] = {{true, "pt_BR", "pt"}, {true, "klingon", "en"}, {false, "fr", ""}, {true, "German", "de"}};
  for (const Case& c : cases) {
    calls.translation_enabled = c.enabled;
    calls.target = c.target;
    tray.translation_menu->aboutToShow();
    EXPECT_EQ(checked(actions), c.expected) << c.target.toStdString();
  }
  // The check mark follows what the controller stored, not the clicked row.
  calls.translation_enabled = true;
  calls.target = "de";
  // Qt itself checks the clicked row, so the mark is back on "de" only because the tray reads the
  // provider again after the callback.
  actions[2]->trigger();  // fr
  EXPECT_EQ(calls.log.last(), "translation fr");
  EXPECT_EQ(checked(actions), "de");
}

TEST_F(TrayIconTest, ModeRowsOfferOnlyModesForEveryApplication) {
  Calls calls;
  // A missing and an empty application list both mean that the mode is for every application;
  // mode-b names one and gets no row. The blanks around "Alpha" must be gone from the menu.
  calls.modes = Json::parse(R"([
    {"id": "mode-a", "name": "  Alpha ", "prompt": "p"},
    {"id": "mode-b", "name": "Bound", "prompt": "p",
     "applications": [{"id": "code", "name": "Code", "executable": "code"}]},
    {"id": "mode-c", "name": "Gamma", "prompt": "p", "applications": []}])");
  calls.active_mode = "mode-c";
  QtTrayIcon tray(calls.all());
  EXPECT_EQ(rows(tray.mode_menu), (QStringList{tray._t("dictation_mode_none"), "Alpha", "Gamma"}));
  EXPECT_EQ(checked(tray._mode_action_group->actions()), "mode-c");

  calls.active_mode = "mode-b";  // bound to an application: shown as none
  tray.refresh_modes();
  EXPECT_EQ(checked(tray._mode_action_group->actions()), "");
  // The row for none reports an empty id, hence "mode " with nothing after the blank. Rows are
  // looked up again for each click, since a refresh can change which rows exist.
  tray.mode_menu->actions()[0]->trigger();
  tray.mode_menu->actions()[1]->trigger();
  EXPECT_EQ(calls.log, (QStringList{"mode ", "mode mode-a"}));

  TraceCapture trace;
  // When this provider fails, the submenu shrinks to the row for none, whereas recording and
  // translation entries keep their last state. That row is asked for its mark directly, because
  // checked() could not tell it from no mark at all.
  calls.throw_providers = true;
  tray.refresh_modes();
  EXPECT_EQ(rows(tray.mode_menu), QStringList{tray._t("dictation_mode_none")});
  EXPECT_TRUE(tray.mode_menu->actions()[0]->isChecked());
  EXPECT_EQ(trace.named("tray.modes_provider_failed").size(), 1u);
}

TEST_F(TrayIconTest, FailingProvidersAndCallbacksLeaveEntriesAsTheyWere) {
  Calls calls;
  calls.origin = "ptt";
  calls.translation_enabled = true;
  calls.target = "it";
  QtTrayIcon tray(calls.all());
  tray.menu->aboutToShow();
  const QString dictation_text = tray.dictation_a->text();
  TraceCapture trace;
  // origin and target change together with the failure, so a refresh that got through would be
  // seen: the dictation entry would lose its stop text and the mark would move from "it" to "fr".
  calls.throw_providers = true;
  calls.origin = "";
  calls.target = "fr";
  tray.menu->aboutToShow();
  tray.translation_menu->aboutToShow();
  EXPECT_EQ(tray.dictation_a->text(), dictation_text);
  EXPECT_TRUE(tray.dictation_a->isEnabled());
  EXPECT_EQ(checked(tray._translation_action_group->actions()), "it");
  // The providers work again and origin is now empty, so a refresh after the failing callback
  // would turn the dictation text into its start form. The unchanged text at the end shows that
  // none ran.
  calls.throw_providers = false;
  calls.throw_callbacks = true;
  tray.dictation_a->trigger();
  tray._translation_action_group->actions()[3]->trigger();
  EXPECT_EQ(trace.named("tray.refresh_recording_failed").size(), 1u);
  EXPECT_EQ(trace.named("tray.refresh_translation_failed").size(), 1u);
  EXPECT_EQ(trace.named("tray.recording_select_failed").size(), 1u);
  EXPECT_EQ(trace.named("tray.translation_select_failed").size(), 1u);
  // The failed choice ended before its refresh.
  EXPECT_EQ(tray.dictation_a->text(), dictation_text);
}

TEST_F(TrayIconTest, MenuWidthFitsTheWidestTextOfEveryLanguage) {
  Calls calls;
  auto callbacks = calls.all();
  callbacks.lang = "de";
  QtTrayIcon tray(callbacks);
  const QFontMetrics metrics(tray.menu->font());
  // The menu is built in German, yet its width must fit the texts of all languages, start and stop
  // forms alike. The expected width is therefore measured over the tray's own tables and the
  // shared ones.
  int widest = 0;
  for (const auto& table : QtTrayIcon::I18N()) {
    for (const char* key : {"mode", "start_dictation", "stop_dictation", "stop_recording"}) {
      widest = std::max(widest, metrics.horizontalAdvance(table.value(key)));
    }
  }
  // The check of what is held comes before the loop that reads text for every locale, so that it
  // sees just what building the menu left behind.
  const auto shared = setup_i18n::build_setup_i18n_map();
  // Every language was measured; the built menu keeps only its own read.
  for (const QString& locale : shared.locales())
    EXPECT_EQ(shared.holds(locale), locale == "en" || locale == "de") << locale.toStdString();
  for (const QString& locale : shared.locales()) {
    for (const char* key : {"translation_enable", "start_recording", "nav_history", "nav_settings",
                            "overlay_restart_app", "overlay_quit_app", "overlay_show_bubble", "overlay_hide_bubble",
                            "meeting_menu_start", "meeting_menu_stop"}) {
      widest = std::max(widest, metrics.horizontalAdvance(shared.text(locale, key)));
    }
  }
  // The width is the widest text plus 64, but at least 104: a widest text of 150 gives 214, one of
  // 30 gives 104. Equal minimum and maximum keep it fixed when an entry changes its text.
  EXPECT_EQ(tray.menu->width(), std::max(104, widest + 64));
  EXPECT_EQ(tray.menu->minimumWidth(), tray.menu->maximumWidth());
}

// The top is the pointer's y minus the height plus 1, so 1000 with a height of 300 gives 701 and
// the last row lies on 1000. For y 100 the result, -199, is raised to the screen's top, 0. Screens
// above the main one have negative coordinates, so the limit is the screen's own edge: -900 gives
// -1199, raised to -1080. Without a screen nothing is limited.
TEST(TrayMenuPlacement, BottomRowOnThePointerClampedLeftAndTop) {
  struct Case {
    QPoint cursor;
    std::optional<QRect> screen;
    QPoint expected;
  } cases[] = {
      {{500, 1000}, QRect(0, 0, 1920, 1080), {500, 701}},
      {{500, 100}, QRect(0, 0, 1920, 1080), {500, 0}},
      {{-50, 100}, QRect(0, 0, 1920, 1080), {0, 0}},
      {{1900, 1000}, QRect(0, 0, 1920, 1080), {1900, 701}},  // right edge left to popup
      {{300, -900}, QRect(0, -1080, 1920, 1080), {300, -1080}},
      {{300, -100}, QRect(0, -1080, 1920, 1080), {300, -399}},
      {{300, 100}, std::nullopt, {300, -199}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_menu::popup_position(c.cursor, QSize(200, 300), c.screen), c.expected) << c.cursor.y();
  }
}

TEST_F(TrayIconTest, ClicksOpenSetupOrToggleTheMenu) {
  Calls calls;
  QtTrayIcon tray(calls.all());
  QCursor::setPos(QPoint(100, 500));
  tray._on_activated(QSystemTrayIcon::Context);
  EXPECT_TRUE(tray._menu_visible);
  EXPECT_TRUE(tray.menu->isVisible());
  EXPECT_EQ(tray.menu->geometry().bottom(), 500);
  tray._on_activated(QSystemTrayIcon::Context);  // a second right click closes
  EXPECT_FALSE(tray.menu->isVisible());
  EXPECT_FALSE(tray._menu_visible);
  tray._on_activated(QSystemTrayIcon::Context);
  EXPECT_TRUE(tray.menu->isVisible());
  tray._on_activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(tray.menu->isVisible());
  // One "setup" is logged for the left, double and middle activations together, so a double click
  // after a left click does not open setup a second time.
  tray._on_activated(QSystemTrayIcon::DoubleClick);
  tray._on_activated(QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(calls.log, QStringList{"setup"});
  EXPECT_FALSE(tray.menu->isVisible());

  // A rebuild while open closes the old menu and drops it a turn later.
  tray._on_activated(QSystemTrayIcon::Context);
  // A QPointer turns null when its object is deleted, which lets the test tell a menu that is
  // merely closed from one that is gone.
  QPointer<_TrayMenu> old = tray.menu;
  tray.rebuild_menu();
  EXPECT_FALSE(old->isVisible());
  EXPECT_FALSE(tray._menu_visible);
  EXPECT_NE(tray.menu, old);
  // A deferred delete waits for the event loop, which does not run here; sending the posted events
  // by hand stands for that later turn.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
}

TEST_F(TrayIconTest, BalloonActionIsHandedBackOnce) {
  Calls calls;
  QtTrayIcon tray(calls.all());
  TraceCapture trace;
  // The action's blanks are trimmed before it is handed back. The first click uses it up, so the
  // second one reports nothing.
  tray.show_app_message("Transcribed", 8000, "  audio_file ");
  tray._on_message_clicked();
  tray._on_message_clicked();
  EXPECT_EQ(calls.log, QStringList{"message audio_file"});
  // No status area here: Qt drops the balloon, which is traced.
  EXPECT_EQ(trace.named("tray.message_unshown").size(), 1u);

  tray.show_app_message("one", 10000, "first");
  // A balloon without an action replaces the pending "first", so a click on it must not report the
  // older balloon's action.
  tray.show_app_message("two");
  tray._on_message_clicked();
  EXPECT_EQ(calls.log.size(), 1);
}

TEST_F(TrayIconTest, RowsAreDrawnInTheirTokenColours) {
  Calls calls;
  calls.origin = "";
  calls.can_start = true;
  QtTrayIcon tray(calls.all());
  tray.menu->aboutToShow();
  // The menu is never opened here, so it is given its size by hand before it is drawn into an
  // image and its rows are measured.
  tray.menu->adjustSize();
  const QImage image = tray.menu->grab().toImage();
  const qreal ratio = image.devicePixelRatio();
  // Pixels of a row's text: close to the colour and away from the panel.
  auto has_colour = [&](QAction* action, const QString& token) {
    const QColor want = theme::theme_qcolor(token);
    const QRect row = tray.menu->actionGeometry(action);
    int hits = 0;
    for (int y = row.top(); y <= row.bottom(); ++y) {
      for (int x = row.left() + 40; x <= row.right(); ++x) {
        // Row geometry is in logical pixels and the image in device pixels, hence the factor;
        // without it the wrong spots would be read on a scaled screen.
        const QColor c = image.pixelColor(QPoint(x, y) * ratio);
        // The three channel differences are added up: 10, 10 and 9 still count as a match, 10 each
        // do not. Smoothed glyph edges blend into the panel, so three close pixels are enough for
        // a row.
        if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) <
            30) {
          ++hits;
        }
      }
    }
    return hits >= 3;
  };
  QAction* restart = tray.menu->actions()[10];
  EXPECT_TRUE(has_colour(tray.dictation_a, "text_secondary"));
  EXPECT_TRUE(has_colour(restart, "restart_action"));
  EXPECT_FALSE(has_colour(restart, "text_secondary"));
  EXPECT_TRUE(has_colour(tray.close_a, "quit_action"));
  EXPECT_TRUE(has_colour(tray.meeting_a, "text_disabled"));  // disabled, whatever its colour
  EXPECT_FALSE(has_colour(tray.meeting_a, "text_secondary"));
}

}  // namespace
}  // namespace pv
