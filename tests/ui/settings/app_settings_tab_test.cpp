// The application settings tab: rows, layout and initial values, the
// translation combo, hotkey capture against the real input manager on its
// keyboard double, the grouped save and the setters, the first-run answers,
// the log-on entry and the software card with its cache clearing worker.
#include "ui/settings/app_settings_tab.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <thread>

#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_rig.h"
#include "core/input/session_roads.h"
#include "fakes/settings_page_doubles.h"
#include "platform/process.h"
#include "support/shortcuts_portal.h"
#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/settings/settings_rows.h"

namespace pv {
namespace {

using namespace testing;

// A hotkey is stored as an array with one entry per key. This pair gives the two fields different
// combinations in SetUp, and pressing Ctrl+Space for the system audio field is what produces a
// clash in the capture tests.
Json ctrl_space() { return Json::array({mod_entry("ctrl"), key_entry(SPACE)}); }
Json ctrl_w() { return Json::array({mod_entry("ctrl"), key_entry(W)}); }

// Runs the event loop in slices of up to 20 ms until the condition holds or the time is up. It
// does not report a timeout, so callers check the condition again afterwards. The condition is
// tested before the first slice, and passing one that is always false simply lets events run for
// the given time.
void process_until(const std::function<bool()>& done, int deadline_ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < deadline_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The tab is built on demand, not in SetUp, so a test can first arrange the store, the autostart
// flags or the language and then call build(). The callbacks in args() read the fixture's members
// when they are called, so a flag changed after build() still takes effect.
class AppSettingsTabTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    store.value.press_to_talk_hotkey = ctrl_space();
    store.value.system_audio_hotkey = ctrl_w();
    controller.cache_dir = path("models");
    QDir().mkpath(controller.cache_dir);
  }
  // The order matters. Deleting the host deletes the tab while the store, the controller and the
  // hotkey rig still exist. The join then waits for workers that may still be running, and the
  // last event pass drains what they posted, which by then has no tab to reach.
  void TearDown() override {
    host.reset();
    runner.join();
    QCoreApplication::processEvents();
    WidgetTest::TearDown();
  }

  // Returns a new value on each call, so a test can replace one callback in its copy, such as an
  // empty `apply_settings`, without touching the other builds.
  AppSettingsTabArgs args() {
    AppSettingsTabArgs a;
    a.settings = &store;
    a.hotkey_controller = &hotkeys;
    a.commands = controller.commands();
    a.apply_settings = controller.apply();
    // Stands in for the engine. The map keeps the last value per field name, so a missing key
    // means the setter did not mirror that field.
    a.mirror_engine_field = [this](const QString& field, const Json& value) { engine_fields[field] = value; };
    // Three callbacks in order: whether the entry can be managed, whether it exists, and the
    // write. A refused write is recorded as a request but leaves `autostart_on` as it was, so a
    // read that follows shows the old state.
    a.autostart = {[this] { return autostart_available; }, [this] { return autostart_on; },
                   [this](bool enable) {
                     autostart_requests.push_back(enable);
                     if (!autostart_writable) return false;
                     autostart_on = enable;
                     return true;
                   }};
    a.run_worker = runner.runner();
    a.translate = [this](const QString& key) { return text(key); };
    a.localized_values = [this](const QString& key) { return setup_i18n::localized_values(texts(), key); };
    // The counter makes the text differ from call to call, so a test can tell a newly produced
    // set-up from the one already shown in the field.
    a.client_setup = [this] { return QStringLiteral("{\"mcpServers\": %1}").arg(++client_setup_calls); };
    a.refresh_model_lists = [this] { ++model_list_refreshes; };
    a.theme_changed = [this] { ++theme_changes; };
    return a;
  }
  AppSettingsTab& build() { return build(args()); }
  AppSettingsTab& build(AppSettingsTabArgs a) {
    // Assigning the new host deletes the previous one together with its tab. A reference returned
    // by an earlier build() is dead from here on, and the old tab is gone before the new one is
    // constructed on the same store.
    host = std::make_unique<QWidget>();
    host->resize(760, 640);
    tab = new AppSettingsTab(host.get(), std::move(a));
    return *tab;
  }
  // What the window does with a device catalogue.
  static void fill_devices(QComboBox* combo, const QStringList& names) {
    // clear() and the first addItem() change the current index, and a changed device saves the
    // settings. Blocking the signals keeps the filling itself from counting as a choice. The
    // previous blocked state is put back at the end, not simply switched off.
    const bool blocked = combo->blockSignals(true);
    combo->clear();
    // The item data is the device id that a save sends: the second name gets "id-1", which the
    // grouped save test expects as `dev_id`.
    for (int i = 0; i < names.size(); ++i) combo->addItem(names[i], QStringLiteral("id-%1").arg(i));
    // Marks the items as real devices. Until a catalogue has arrived, a save has to send the
    // stored devices and not the loading text that the combo shows.
    combo->setProperty("catalogApplied", true);
    combo->blockSignals(blocked);
  }

  FakeSettings store;
  ControllerDouble controller;
  ThreadRunner runner;
  // Must stay above `hotkeys`, whose initializer takes the address of the rig's input manager.
  // Members are built in the order of declaration and destroyed in reverse, so the manager also
  // outlives the controller.
  HotkeyRig rig;
  // Read by the controller through a callback each time it asks, so a test can start or end a
  // recording in the middle of a capture.
  bool recording = false;
  HotkeyController hotkeys{&rig.im, [this] { return store.settings(); },
                           HotkeyController::Callables{{}, {}, [this] { return recording; }, {}}};
  std::map<QString, Json> engine_fields;
  bool autostart_available = true, autostart_on = false, autostart_writable = true;
  std::vector<bool> autostart_requests;
  int client_setup_calls = 0, model_list_refreshes = 0, theme_changes = 0;
  // Owns the tab through Qt's parent link. The plain `tab` pointer owns nothing and dangles once
  // the host is reset.
  std::unique_ptr<QWidget> host;
  AppSettingsTab* tab = nullptr;
};

// ---- rows ------------------------------------------------------------------

TEST_F(AppSettingsTabTest, RowHeightsFollowTheControlAndTheTallestSubtitle) {
  using namespace settings_rows;
  struct Case {
    int control_min_height;
    int min_height;
  };
  // A 24 px control leaves the row at 40 px, while a 44 px control raises it to 52 px. The first
  // case shows the row does not shrink to fit a small control, the second that a tall one is not
  // squeezed.
  for (const Case c : {Case{24, 40}, Case{44, 52}}) {
    auto* control = new QWidget;
    control->setMinimumHeight(c.control_min_height);
    std::unique_ptr<QWidget> row(create_setting_row("Title", {}, {}, control, true));
    EXPECT_EQ(row->minimumHeight(), c.min_height) << c.control_min_height;
    EXPECT_TRUE(row->property("settingsRow").toBool());
  }
  // A full row: fixed height, 240 px text block, a subtitle as tall as its
  // longest translation while it shows the short one.
  const QString long_text = QString("word ").repeated(40);
  auto* control = new QWidget;
  // The callback supplies the subtitle in both translations. The row shows "short" but takes its
  // height from the 200 characters of `long_text`, so the page does not change height with the
  // language.
  std::unique_ptr<QWidget> row(create_setting_row("Title", "short", "key", control, false, [&](const QString&) {
    return QStringList{"short", long_text};
  }));
  auto* subtitle = row->findChild<QLabel*>("MenuItemSubtitle");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(subtitle->text(), "short");
  EXPECT_GT(subtitle->height(), 3 * subtitle->fontMetrics().height());
  EXPECT_EQ(row->minimumHeight(), row->maximumHeight());
  // The last argument of create_setting_row is false here and true in the loop above, and the
  // `settingsRow` property follows it.
  EXPECT_FALSE(row->property("settingsRow").toBool());
  EXPECT_EQ(subtitle->parentWidget()->maximumWidth(), 240);

  // A toggle row around a disabled box: disabled, tooltip, arrow cursor.
  auto* box = new QCheckBox;
  // The box is disabled and given its tooltip before the row is built, because the row is expected
  // to take over both from it.
  box->setEnabled(false);
  box->setToolTip("why");
  std::unique_ptr<QWidget> toggle(create_settings_toggle_row({}, "label", box, 200));
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_EQ(toggle->toolTip(), "why");
  EXPECT_EQ(box->cursor().shape(), Qt::ArrowCursor);
  box->setEnabled(true);
  // Enabling the box later leaves the row's tooltip in place.
  EXPECT_EQ(toggle->toolTip(), "why");
}

// ---- layout ----------------------------------------------------------------

TEST_F(AppSettingsTabTest, BuildShowsTheStoredValuesAndSavesNothing) {
  // Several of these stored values match none of the tab's choices. Each has its own fallback:
  // "xx" shows as "auto", "odt" as PDF, "pt_br" as its base language "pt", and the trigger mode
  // "sometimes" checks no button at all.
  store.value.spoken_language = "xx";
  store.value.meeting_export_format = "odt";
  store.value.dictation_trigger_mode = "sometimes";
  store.value.meeting_summary_detail = "detailed";
  store.value.translation_enabled = true;
  store.value.translation_target_lang = "pt_br";
  store.value.vad_enabled = false;
  autostart_on = true;
  AppSettingsTab& t = build();
  EXPECT_EQ(t.spoken_language_combo->currentData().toString(), "auto");
  EXPECT_EQ(t.meeting_export_combo->currentText(), "PDF (.pdf)");
  for (QAbstractButton* b : t.dictation_trigger_group->buttons()) EXPECT_FALSE(b->isChecked());
  EXPECT_TRUE(t.meeting_summary_group->buttons().at(1)->isChecked());
  EXPECT_EQ(t.translation_language_combo->currentData().toString(), "pt");
  EXPECT_FALSE(t.vad_cb->isChecked());
  EXPECT_TRUE(t.autostart_cb->isChecked());
  EXPECT_EQ(t.device_combo->currentText(), text("input_device_loading"));
  EXPECT_TRUE(t.update_status_pill->isHidden());
  // The fallbacks exist only on screen. If building the tab wrote them back, merely opening the
  // settings would replace a stored "xx" with "auto", so saves, applied settings and the stored
  // value are all checked.
  EXPECT_EQ(store.saves, 0);
  EXPECT_TRUE(controller.applied_settings.empty());
  EXPECT_EQ(store.value.spoken_language, "xx");
  // The general switches sit under the spoken language, inside its card.
  auto* card_layout = t.spoken_language_settings_card->layout();
  ASSERT_EQ(card_layout->count(), 2);
  EXPECT_TRUE(card_layout->itemAt(1)->widget()->property("settingsRow").toBool());
  EXPECT_EQ(card_layout->itemAt(1)->widget()->findChildren<QCheckBox*>().size(), 3);
}

TEST_F(AppSettingsTabTest, ValueWidthIsTheSameInEveryLanguageAndOnlyExportWidens) {
  std::map<QString, int> widths;
  for (const QString lang : {"en", "fr", "es", "it", "de"}) {
    // Set before build(), so that the tab is measured and laid out with this language's texts.
    language = lang;
    AppSettingsTab& t = build();
    widths[lang] = t.uniform_setting_control_width;
    EXPECT_EQ(t.hotkey_selector->width(), t.uniform_setting_control_width) << lang.toStdString();
    EXPECT_EQ(t.translation_language_combo->width(), t.uniform_setting_control_width);
    EXPECT_GE(t.meeting_export_combo->maximumWidth(), t.uniform_setting_control_width);
    const int translation = t._translation_language_combo_uniform_width(t.translation_language_combo);
    EXPECT_EQ(translation % 2, 0);
    EXPECT_GE(translation, 96);
  }
  // Compared after the loop, when every language has its entry. Indexing the map with "en" inserts
  // nothing here, because that language was among those measured.
  for (const auto& [lang, width] : widths) EXPECT_EQ(width, widths["en"]) << lang.toStdString();

  // Narrow texts everywhere: the export combo's item text decides its width.
  auto a = args();
  // With every translated text reduced to one letter, the fixed file type names in the export
  // combo become the longest content and can exceed the uniform width.
  a.translate = [](const QString&) { return QStringLiteral("x"); };
  a.localized_values = [](const QString&) { return QStringList{"x"}; };
  AppSettingsTab& narrow = build(a);
  const int export_text = QFontMetrics(narrow.meeting_export_combo->font()).horizontalAdvance("Word (.docx)");
  // The export combo may grow to its longest text plus 30 px but does not drop below the uniform
  // width. With a uniform width of 96 and a text of 90, the maximum would be max(96, 120) = 120.
  EXPECT_EQ(narrow.meeting_export_combo->maximumWidth(),
            std::max(narrow.uniform_setting_control_width, export_text + 30));
}

TEST_F(AppSettingsTabTest, ANarrowColumnNarrowsTheValueControlsBeforeItCutsATitle) {
  language = "de";
  AppSettingsTab& t = build();
  const int W = t.uniform_setting_control_width;
  // With 400 px beyond the control there is room for the titles, so the full width stays. With
  // only 60 px left the German titles no longer fit, and the control has to give way.
  t._fit_value_controls(W + 400);
  EXPECT_EQ(t.translation_language_combo->width(), W);
  t._fit_value_controls(W + 60);
  const int fitted = t.translation_language_combo->maximumWidth();
  EXPECT_LT(fitted, W);
  QLabel* summary = nullptr;
  for (QLabel* label : t.meeting_summary_switch->parentWidget()->findChildren<QLabel*>("MenuItemTitle"))
    summary = label;
  ASSERT_NE(summary, nullptr);
  // What the row leaves for the title: its width, less the fitted control, less 10 px. With W =
  // 200 and a control fitted to 150, that is 260 - 150 - 10 = 100 px, and the title's text must
  // fit into it on one line.
  EXPECT_GE(W + 60 - fitted - 10, QFontMetrics(summary->font()).horizontalAdvance(summary->text()));
  // The fit yields one width for the value column, so a different control in it has the same limit
  // and the column stays aligned.
  EXPECT_EQ(t.meeting_summary_switch->maximumWidth(), fitted);
}

TEST_F(AppSettingsTabTest, ANarrowColumnNeverNarrowsTheShortcutFieldBelowItsChips) {
  language = "de";
  AppSettingsTab& t = build();
  // Two tokens, Ctrl and Space. An empty field would have no chips to measure and the comparison
  // below would prove little.
  ASSERT_EQ(t.hotkey_selector->tokens().size(), 2);
  // Applies the style before the layout is measured. Without it the size hint could describe
  // unstyled chips and differ from what the field later needs.
  t.hotkey_selector->ensurePolished();
  const int chips = t.hotkey_selector->layout()->sizeHint().width();
  // The row widths go from slightly tight down to 0, where no space is left for the control. Even
  // then the chips set the lower limit, because a cut chip would hide part of the shortcut.
  for (const int row_width : {t.uniform_setting_control_width + 60, 200, 0}) {
    t._fit_value_controls(row_width);
    EXPECT_GE(t.hotkey_selector->maximumWidth(), chips) << row_width;
  }
}

TEST_F(AppSettingsTabTest, RowTitlesStayOnOneLineWhenTheirRowHasRoomForThem) {
  // The value column is as wide as the longest option of any language needs
  // ("Press to start and stop" in French): short titles beside it wrapped.
  for (const QString lang : {"en", "fr", "es", "it", "de"}) {
    for (const int width : {700, 760}) {
      language = lang;
      AppSettingsTab& t = build();
      host->resize(width, 640);
      host->show();
      // Showing the host leaves layout work in the event queue. The widths read below are final
      // only after it has run.
      QCoreApplication::processEvents();
      int titles = 0;
      for (QLabel* title : host->findChildren<QLabel*>("MenuItemTitle")) {
        // A title sits in a text block and the block sits in the row, so the row is two parents
        // up. Titles that do not wrap, or whose row lacks the `settingsRow` mark, are left out.
        QWidget* row = title->parentWidget() ? title->parentWidget()->parentWidget() : nullptr;
        if (!title->wordWrap() || !row || !row->property("settingsRow").toBool()) continue;
        ++titles;
        // A label narrower than its text on one line has to wrap, so comparing the two widths
        // finds the wrapped titles without looking at the drawn lines.
        EXPECT_GE(title->width(), QFontMetrics(title->font()).horizontalAdvance(title->text()))
            << lang.toStdString() << " " << width << ": \"" << title->text().toStdString() << "\" wraps";
      }
      // Keeps the test from passing on nothing: if the filter above stopped matching rows, no
      // title would be checked and the loop would be silently empty.
      EXPECT_GE(titles, 10);
      EXPECT_EQ(t.translation_language_combo->width(), t.translation_value->width());
    }
  }
}

TEST_F(AppSettingsTabTest, TheValueColumnFollowsADeviceListFilledAfterItWasFitted) {
  // The list holds only "Loading…" when the tab is first laid out, in a
  // window too narrow for every title on one line.
  AppSettingsTab& t = build();
  host->resize(560, 640);
  host->show();
  QCoreApplication::processEvents();
  // The width while the combo still holds its loading text, kept to show that the later growth
  // comes from the device list. The host has the same size at both measurements.
  const int loading = t.device_combo->width();
  fill_devices(t.device_combo, {"Built-in", "USB Conference Headset Microphone (Analog Stereo)"});
  QCoreApplication::processEvents();
  const int filled = t.device_combo->width();
  EXPECT_GT(filled, loading);
  // The same width a fresh fit gives.
  host->resize(561, 640);
  QCoreApplication::processEvents();
  // Qt sends no resize event when the size does not change. The detour over 561 px makes the tab
  // fit its controls again at 560, and that fresh result must equal the width reached when the
  // list was filled.
  host->resize(560, 640);
  QCoreApplication::processEvents();
  EXPECT_EQ(t.device_combo->width(), filled);
}

TEST_F(AppSettingsTabTest, ADeviceNameLongerThanTheValueColumnWidensItInsteadOfBeingCut) {
  AppSettingsTab& t = build();
  // Wide enough that the titles do not force the controls narrower, so the width found below is
  // decided by the device name.
  host->resize(1100, 640);
  host->show();
  QCoreApplication::processEvents();
  const QString long_name = QStringLiteral("Eingebautes Mikrofon (Realtek High Definition Audio) Analog Stereo");
  fill_devices(t.device_combo, {"Built-in", long_name});
  // The long name has to be the current item, since the content width below is calculated for the
  // current index.
  t.device_combo->setCurrentIndex(t.device_combo->findText(long_name));
  QCoreApplication::processEvents();
  const int whole = setup_widgets::_flat_combo_content_width(*t.device_combo, QFontMetrics(t.device_combo->font()),
                                                             t.device_combo->currentIndex());
  // A precondition of the test: a name that fitted into the uniform width would let the next check
  // pass without any widening.
  ASSERT_GT(whole, t.uniform_setting_control_width);
  EXPECT_GE(t.device_combo->width(), whole);
  // The other value controls keep the uniform width.
  EXPECT_EQ(t.translation_language_combo->width(), t.uniform_setting_control_width);
}

TEST_F(AppSettingsTabTest, WithoutAPackagedProgramTheLogOnSwitchIsDisabledButShowsTheEntry) {
  autostart_available = false;
  autostart_on = true;
  AppSettingsTab& t = build();
  EXPECT_FALSE(t.autostart_cb->isEnabled());
  // The box shows the entry that really exists even though it cannot be changed here. Showing it
  // unchecked would hide a program that starts at log-on.
  EXPECT_TRUE(t.autostart_cb->isChecked());
  EXPECT_EQ(t.autostart_cb->toolTip(), text("autostart_installed_only"));
  EXPECT_EQ(t.autostart_cb->cursor().shape(), Qt::ArrowCursor);
  // The reason is on the page, not only on hover; a working switch has none.
  ASSERT_NE(t.autostart_note, nullptr);
  EXPECT_EQ(t.autostart_note->text(), text("autostart_unavailable_note"));
  EXPECT_FALSE(t.autostart_note->isHidden());
  autostart_available = true;
  // This builds a new tab and deletes the one `t` refers to, so it has to come last.
  EXPECT_EQ(build().autostart_note, nullptr);
}

TEST_F(AppSettingsTabTest, CopyPutsAFreshSetUpOnTheClipboard) {
  AppSettingsTab& t = build();
  const QString shown = t.mcp_setup_input->text();
  // Building the tab asked for the set-up once, so the field shows number 1. The click asks again
  // and puts number 2 on the clipboard, while the field keeps the text it had.
  t.copy_mcp_setup_button->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "{\"mcpServers\": 2}");
  EXPECT_EQ(t.mcp_setup_input->text(), shown);
}

// A desktop binding's commands are whole lines of code, each under the words
// for when it runs, with their own copy buttons, shown only where the
// desktop needs a binding; the note above them is a short plain paragraph.
TEST_F(AppSettingsTabTest, TheBindingsCommandsAreShownWholeAndEachCopiesItself) {
  AppSettingsTab& t = build();
  session_roads::Roads binding;
  // A Wayland session that can paste and type but offers no shortcut interface. This is the
  // combination in which the desktop has to run the program's commands through a binding.
  binding.wayland = binding.data_control = binding.virtual_keyboard = true;
  t.show_session_roads(binding);
  EXPECT_FALSE(t.session_commands->isHidden());
  EXPECT_FALSE(t.session_note->text().contains("parlovance dictate"));
  EXPECT_LE(t.session_note->text().size(), 160) << t.session_note->text().toStdString();
  EXPECT_NE(t.session_note->objectName(), "MenuItemTitle");  // not the bold row title
  struct Case {
    const char* command;
    const char* when_key;
  };
  const Case cases[] = {{"parlovance dictate --press", "session_wayland_command_press"},
                        {"parlovance dictate --release", "session_wayland_command_release"},
                        {"parlovance dictate", "session_wayland_command_toggle"}};
  // ASSERT, not EXPECT, because the loop below indexes these lists by the number of cases and
  // would read past a shorter one.
  ASSERT_EQ(t.session_command_fields.size(), std::size(cases));
  ASSERT_EQ(t.session_command_labels.size(), std::size(cases));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command);
    QLineEdit* field = t.session_command_fields[i];
    QLabel* label = t.session_command_labels[i];
    EXPECT_EQ(field->text(), c.command);
    EXPECT_EQ(label->text(), text(c.when_key));
    EXPECT_EQ(label->buddy(), field);
    EXPECT_EQ(field->accessibleName(), text(c.when_key));
    EXPECT_TRUE(QFontInfo(field->font()).fixedPitch()) << QFontInfo(field->font()).family().toStdString();
    // Each label sits right above its own field.
    const QPoint label_at = label->mapTo(t.session_commands, QPoint(0, 0));
    // Both positions are mapped to the same ancestor. Their own coordinates could be relative to
    // different parents and would not be comparable.
    const QPoint field_at = field->mapTo(t.session_commands, QPoint(0, 0));
    EXPECT_LT(label_at.y(), field_at.y());
    if (i > 0) {
      const QWidget* previous = t.session_command_fields[i - 1];
      // The label must also come below the previous field. Together with the check above, this
      // gives the order label, field, label, field down the card.
      EXPECT_GT(label_at.y(), previous->mapTo(t.session_commands, QPoint(0, 0)).y());
    }
    // The clipboard is read right after each click, because the next copy button overwrites it.
    t.session_command_copies[i]->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.command);
  }
  EXPECT_EQ(t.session_typing_note->text(), text("session_wayland_typing"));

  session_roads::Roads portal = binding;
  // The one difference from `binding`. As soon as the portal offers shortcuts the commands are
  // hidden again, on a tab that was already showing them.
  portal.global_shortcuts = 1;
  t.show_session_roads(portal);
  EXPECT_TRUE(t.session_commands->isHidden());
  // Roads with nothing set describe no Wayland session, so the whole block disappears, including
  // the note about typing.
  t.show_session_roads({});
  EXPECT_TRUE(t.session_commands->isHidden());
  EXPECT_TRUE(t.session_note->isHidden());
  EXPECT_TRUE(t.session_typing_note->isHidden());
}

// Where the desktop's own shortcut failed, its one sentence says so and
// points at the commands: no second paragraph saying the desktop runs
// shortcuts itself (it does not; it failed).
TEST_F(AppSettingsTabTest, AFailedDesktopShortcutIsToldOnceAboveTheCommands) {
  AppSettingsTab& t = build();
  struct Case {
    const char* name;
    // A pointer to the flag that the case sets, so one loop body can cover both kinds of failure.
    bool session_roads::Roads::*state;
    const char* key;
  };
  const Case cases[] = {{"refused", &session_roads::Roads::shortcuts_refused, "session_wayland_hotkeys_portal_refused"},
                        {"lost", &session_roads::Roads::shortcuts_lost, "session_wayland_hotkeys_portal_lost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New roads in each turn, so the "refused" flag is not still set when "lost" is tested.
    session_roads::Roads roads;
    roads.wayland = roads.data_control = roads.virtual_keyboard = true;
    roads.global_shortcuts = 1;
    roads.*c.state = true;
    t.show_session_roads(roads);
    // Compared for equality, not with contains(): a second paragraph after the sentence would fail
    // here.
    EXPECT_EQ(t.session_note->text().toStdString(), text(c.key).toStdString());
    EXPECT_FALSE(t.session_commands->isHidden());
  }
}

// The tab over the real input manager on the bus of the real portal
// frontend, which runs over the backend stand-in.
class PortalSettingsTabTest : public AppSettingsTabTest {
 protected:
  // Each part is built on the one before it: the portal provides the bus, the input manager
  // listens on it, the controller drives the manager and the tab receives that controller instead
  // of the fixture's own. Call it once per test, before using `im` or `portal`.
  AppSettingsTab& build_on_portal(ShortcutsPortal::Backend backend = ShortcutsPortal::Backend::running) {
    // EXPECT is used throughout because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a reference.
    EXPECT_TRUE(QDir().mkpath(path("portal")));
    portal = std::make_unique<ShortcutsPortal>(path("portal"));
    EXPECT_TRUE(portal->start(backend)) << portal->why().toStdString();
    portal->register_app();
    // The variable marks the session as Wayland while its name leads to no compositor, so the test
    // does not depend on the desktop it runs on.
    session.set("WAYLAND_DISPLAY", "pv-no-such-compositor");
    InputManager::Parts parts;
    parts.keyboard = std::make_shared<FakeKeyboardHook>();
    parts.mouse_buttons = std::make_shared<FakeMouseButtons>();
    parts.timers = timers.factory();
    parts.focused_editable = [] { return true; };
    parts.bus = portal->bus();
    // No token is found and a new one is dropped, so no binding is carried over from one test to
    // another.
    parts.load_portal_token = [] { return QString(); };
    parts.store_portal_token = [](const QString&) {};
    im = std::make_unique<InputManager>(std::move(parts));
    on_portal = std::make_unique<HotkeyController>(im.get(), [this] { return store.settings(); },
                                                   HotkeyController::Callables{{}, {}, [] { return false; }, {}});
    AppSettingsTabArgs a = args();
    a.hotkey_controller = on_portal.get();
    return build(std::move(a));
  }
  // Taken down from the user to the used: the tab points at the controller, the controller at the
  // manager, and the manager is on the portal's bus. The base TearDown then resets the host a
  // second time, which does nothing, and waits for the workers.
  void TearDown() override {
    host.reset();
    on_portal.reset();
    // The manager does not exist when a test was skipped for want of a portal, because the skip
    // comes before build_on_portal().
    if (im) im->shutdown();
    im.reset();
    portal.reset();
    AppSettingsTabTest::TearDown();
  }
  // The answer reached the program, not only the desktop.
  bool bound(int times) const {
    // Counts the bind traces since the test began, so after a restart of the portal the second
    // bind is asked for with 2. The manager's road must also be "portal", since an old trace alone
    // would still be there after the shortcut was lost.
    return traces.named("hotkeys.portal_bound").size() >= static_cast<std::size_t>(times) &&
           session_roads::hotkey_road(im->roads()) == QLatin1String("portal");
  }

  ScopedEnv session;
  TraceCapture traces;
  ManualTimers timers;
  std::unique_ptr<ShortcutsPortal> portal;
  std::unique_ptr<InputManager> im;
  std::unique_ptr<HotkeyController> on_portal;
};

// The desktop's shortcut service restarting: while it is away Settings
// says the shortcut is lost and shows the binding's commands; once the
// shortcut is bound again, the words go.
TEST_F(PortalSettingsTabTest, ALostShortcutIsToldUntilThePortalBindsItAgain) {
  // Skips before anything is built. TearDown still runs afterwards and has to cope with the empty
  // pointers.
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  AppSettingsTab& t = build_on_portal();
  im->set_hotkeys(ctrl_space());
  process_until([&] { return bound(1); });
  ASSERT_TRUE(bound(1)) << portal->backend_output().toStdString();
  const QString lost = text("session_wayland_hotkeys_portal_lost");
  // Puts the working state on the page by hand, as the starting point for the loss below.
  t.show_session_roads(im->roads());
  EXPECT_FALSE(t.session_note->text().contains(lost));

  // From here on the test does not call show_session_roads(). The page has to change because the
  // manager's news of the portal reaches the tab.
  portal->stop_frontend();
  process_until([&] { return t.session_note->text().contains(lost); });
  EXPECT_TRUE(t.session_note->text().contains(lost)) << t.session_note->text().toStdString();
  EXPECT_FALSE(t.session_commands->isHidden());

  ASSERT_TRUE(portal->start_frontend()) << portal->why().toStdString();
  // Waits for both the second bind and the changed text, because the trace and the page need not
  // change in the same event pass.
  process_until([&] { return bound(2) && !t.session_note->text().contains(lost); });
  EXPECT_TRUE(bound(2)) << portal->backend_output().toStdString();
  EXPECT_EQ(t.session_note->text(),
            text("session_wayland_hotkeys_portal_ready") + "\n\n" + text("session_wayland_hotkeys_portal"));
  EXPECT_TRUE(t.session_commands->isHidden());
}

// A desktop whose shortcut service is not there: the portal offers no
// shortcut interface, or offers one whose service is not running. Settings
// says the service is missing and what to do, with the commands, not that
// the desktop refused; once the service is there (it starts, or the portal
// starts again and finds it) the shortcut is bound without a restart of the
// program and the words go.
class MissingServiceTabTest : public PortalSettingsTabTest,
                              public ::testing::WithParamInterface<ShortcutsPortal::Backend> {};

TEST_P(MissingServiceTabTest, AMissingShortcutServiceIsToldUntilItIsThere) {
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  const QString missing = text("session_wayland_hotkeys_portal_missing");
  const QString ready = text("session_wayland_hotkeys_portal_ready");
  AppSettingsTab& t = build_on_portal(GetParam());
  im->set_hotkeys(ctrl_space());
  // Waits for the exact sentence, so a note that adds the refusal text to it does not count.
  process_until([&] { return t.session_note->text() == missing; });
  EXPECT_EQ(t.session_note->text().toStdString(), missing.toStdString());
  EXPECT_FALSE(t.session_commands->isHidden());
  // Without the service the commands are the way in use, so the road must name the desktop's
  // binding and not the portal.
  EXPECT_EQ(session_roads::hotkey_road(im->roads()), "desktop_binding");

  // An undescribed backend needs three steps: describe it, start it, and restart the frontend so
  // that it finds the description. For a described backend that merely was not running, the start
  // is enough and the frontend stays up.
  if (GetParam() == ShortcutsPortal::Backend::not_described) {
    ASSERT_TRUE(portal->describe_backend()) << portal->why().toStdString();
    ASSERT_TRUE(portal->start_backend()) << portal->why().toStdString();
    portal->stop_frontend();
    ASSERT_TRUE(portal->start_frontend()) << portal->why().toStdString();
  } else {
    ASSERT_TRUE(portal->start_backend()) << portal->why().toStdString();
  }
  process_until([&] { return bound(1) && t.session_note->text().startsWith(ready); });
  EXPECT_TRUE(bound(1)) << portal->backend_output().toStdString();
  EXPECT_EQ(t.session_note->text(), ready + "\n\n" + text("session_wayland_hotkeys_portal"));
  EXPECT_TRUE(t.session_commands->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Backends, MissingServiceTabTest,
                         ::testing::Values(ShortcutsPortal::Backend::not_running,
                                           ShortcutsPortal::Backend::not_described),
                         [](const ::testing::TestParamInfo<ShortcutsPortal::Backend>& info) {
                           // gtest accepts only letters, digits and underscores in these names.
                           // Without the function the cases would carry bare numbers in the test
                           // output.
                           return std::string(info.param == ShortcutsPortal::Backend::not_running ? "not_running"
                                                                                                   : "not_described");
                         });

// The desktop sends no key before it has answered the bind, however long it
// takes: until then the shortcut's row says it is getting ready, then that
// it is ready.
TEST_F(PortalSettingsTabTest, TheShortcutIsToldGettingReadyUntilThePortalHasBoundIt) {
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  AppSettingsTab& t = build_on_portal();
  // Held before the hotkeys are set, so that the bind request is sent but stays unanswered.
  portal->hold_backend(true);
  // Lets the backend go if the test is left before the regular release. Further down the guard is
  // dismissed first, so the release does not happen twice.
  auto release = qScopeGuard([&] { portal->hold_backend(false); });
  im->set_hotkeys(ctrl_space());
  const QString getting_ready = text("session_wayland_hotkeys_portal_binding");
  const QString ready = text("session_wayland_hotkeys_portal_ready");
  process_until([&] { return t.session_note->text().contains(getting_ready); });
  EXPECT_TRUE(t.session_note->text().startsWith(getting_ready)) << t.session_note->text().toStdString();
  // The condition is never true, so this runs events for a full second. It shows that the passing
  // of time alone does not turn "getting ready" into "ready".
  process_until([] { return false; }, 1000);
  EXPECT_TRUE(t.session_note->text().startsWith(getting_ready)) << t.session_note->text().toStdString();
  EXPECT_FALSE(t.session_note->text().contains(ready));
  EXPECT_TRUE(t.session_commands->isHidden());

  release.dismiss();
  portal->hold_backend(false);
  process_until([&] { return bound(1) && t.session_note->text().startsWith(ready); });
  EXPECT_TRUE(bound(1)) << portal->backend_output().toStdString();
  EXPECT_EQ(t.session_note->text(), ready + "\n\n" + text("session_wayland_hotkeys_portal"));
}

// A service that stops before it answered the bind is as lost as one that
// had bound it: Settings must not go on describing the shortcut as working.
TEST_F(PortalSettingsTabTest, AShortcutWhosePortalLeftBeforeAnsweringIsToldLost) {
  if (!ShortcutsPortal::available()) GTEST_SKIP() << "needs xdg-desktop-portal";
  AppSettingsTab& t = build_on_portal();
  portal->hold_backend(true);
  im->set_hotkeys(ctrl_space());
  // Gives the bind request 300 ms to go out while the backend is held.
  process_until([] { return false; }, 300);
  // The frontend goes away before the hold is lifted. In the other order the answer could still
  // arrive, and the test would only repeat the loss of a shortcut that had been bound.
  portal->stop_frontend();
  portal->hold_backend(false);
  const QString lost = text("session_wayland_hotkeys_portal_lost");
  process_until([&] { return t.session_note->text().contains(lost); });
  EXPECT_TRUE(t.session_note->text().contains(lost)) << t.session_note->text().toStdString();
  // Confirms that the bind was never answered, which is the condition this test is about.
  EXPECT_TRUE(traces.named("hotkeys.portal_bound").empty());
}

// ---- translation -----------------------------------------------------------

TEST_F(AppSettingsTabTest, TranslationComboFollowsTheSettingsWithoutSaving) {
  AppSettingsTab& t = build();
  int changes = 0;
  // Counts every change the setter lets through. The combo saves when its index changes, so a
  // single signal would store a setting that was only being displayed.
  QObject::connect(t.translation_language_combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
  struct Case {
    bool enabled;
    const char* target;
    const char* shown;
  };
  // Case and separator do not matter and the region is dropped: "PT" and "pt_br" show "pt", and
  // both "zh-TW" and "zh-hans" show "zh". An unknown target shows English. With translation off
  // the first item, whose data is empty, is shown although a target is given.
  for (const Case c :
       {Case{false, "de", ""}, Case{true, "pt-BR", "pt"}, Case{true, "pt_br", "pt"}, Case{true, "PT", "pt"},
        Case{true, "zh-TW", "zh"}, Case{true, "zh-hans", "zh"}, Case{true, "xx", "en"}}) {
    t._set_translation_controls_state(c.enabled, c.target);
    EXPECT_EQ(t.translation_language_combo->currentData().toString(), c.shown) << c.target;
  }
  // The setter blocks the combo's signals while it works. When a caller had already blocked them
  // it must leave them blocked, and not unblock them on its way out.
  t.translation_language_combo->blockSignals(true);
  t._set_translation_controls_state(true, "fr");
  EXPECT_TRUE(t.translation_language_combo->signalsBlocked());
  t.translation_language_combo->blockSignals(false);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(controller.applied_settings.empty());
  t._set_translation_controls_state(false);
  // With translation off the combo holds no target, yet a save still sends one, so English fills
  // the place.
  EXPECT_EQ(t._selected_translation_target_language(), "en");
}

// ---- hotkey capture ----------------------------------------------------------

TEST_F(AppSettingsTabTest, EscapeGivesTheFieldItsHotkeyBackAndTheHotkeysWorkAgain) {
  AppSettingsTab& t = build();
  // Taken before the click, because the capture empties the field at once.
  const QStringList before = t.hotkey_selector->tokens();
  t.hotkey_selector->clicked();
  EXPECT_EQ(t._hotkey_capture_target, "press_to_talk");
  EXPECT_TRUE(t.hotkey_selector->tokens().isEmpty());
  EXPECT_EQ(t.hotkey_selector->placeholder_text(), "...");
  t.hotkey_selector->clicked();  // a second click does not restart
  rig.keys->press(A);
  // The captured key reaches the field through the event loop, so the tokens are not there right
  // after the press.
  process_until([&] { return !t.hotkey_selector->tokens().isEmpty(); });
  EXPECT_EQ(t.hotkey_selector->tokens().size(), 1);
  rig.keys->press(ESC);
  process_until([&] { return t._hotkey_capture_target.isEmpty(); });
  EXPECT_EQ(t.hotkey_selector->tokens(), before);
  // A capture takes the keyboard away from the hotkeys. Looking at the field alone would not show
  // whether the manager has its combination back.
  EXPECT_EQ(rig.im.hotkey_entries(), ctrl_space());
  EXPECT_TRUE(controller.applied_settings.empty());
}

// The row of a hotkey another program holds is marked and says so, except
// while its field captures a new one; a grab that finds it free clears it.
TEST_F(AppSettingsTabTest, ATakenHotkeyMarksItsRowUntilAGrabFindsItFree) {
  AppSettingsTab& t = build();
  host->show();
  // Puts the stored hotkeys in force first, so that the keyboard double can report one of them as
  // held by another program.
  hotkeys.apply_fixed_hotkeys();
  // The mark and the note belong together, so both are checked. `isVisibleTo` asks about the note
  // within the host and does not depend on whether the window is on screen.
  const auto shown = [&](QWidget* field, QLabel* note) {
    return field->property("invalid").toBool() && note->isVisibleTo(host.get());
  };
  EXPECT_FALSE(shown(t.hotkey_selector, t.hotkey_taken_note));
  // Space with Ctrl is the push-to-talk hotkey. The system audio row uses Ctrl+W and must stay
  // unmarked although it shares the modifier.
  rig.keys->held_elsewhere({{SPACE, {held_modifiers::CTRL}}});
  EXPECT_TRUE(shown(t.hotkey_selector, t.hotkey_taken_note));
  EXPECT_FALSE(t.system_audio_key_selector->property("invalid").toBool());
  EXPECT_FALSE(t.system_audio_taken_note->isVisibleTo(host.get()));
  EXPECT_EQ(t.hotkey_taken_note->text(), text("hotkey_taken_row"));

  t.hotkey_selector->clicked();
  EXPECT_FALSE(t.hotkey_selector->property("invalid").toBool());
  EXPECT_FALSE(t.hotkey_taken_note->isVisibleTo(host.get()));
  rig.keys->press(ESC);
  process_until([&] { return t._hotkey_capture_target.isEmpty(); });
  // Cancelling the capture brings the mark back without a new report, so hiding it during the
  // capture did not forget that the hotkey is taken.
  EXPECT_TRUE(shown(t.hotkey_selector, t.hotkey_taken_note));

  // The same key with no modifiers listed means that no combination with Space is held elsewhere
  // any longer.
  rig.keys->held_elsewhere({{SPACE, {}}});
  EXPECT_FALSE(t.hotkey_selector->property("invalid").toBool());
  EXPECT_FALSE(t.hotkey_taken_note->isVisibleTo(host.get()));
}

TEST_F(AppSettingsTabTest, AClashMarksTheOtherFieldAndIsNeverSaved) {
  TraceCapture trace;
  AppSettingsTab& t = build();
  t.system_audio_key_selector->clicked();
  rig.keys->press(CTRL);
  rig.keys->press(SPACE);  // the push-to-talk combination
  // The trace is the sign that the combination was judged. The field itself stays empty and would
  // give nothing to wait for.
  process_until([&] { return !trace.named("hotkey_capture.rejected_conflict").empty(); });
  EXPECT_EQ(t._hotkey_capture_target, "system_audio");
  // The mark goes to the field that already owns the combination, here push-to-talk, and not to
  // the one being captured.
  EXPECT_EQ(t._invalid_hotkey_fields, QSet<QString>{"press_to_talk"});
  EXPECT_TRUE(t.system_audio_key_selector->tokens().isEmpty());
  EXPECT_TRUE(t.hotkey_selector->property("invalid").toBool());
  EXPECT_FALSE(t.system_audio_key_selector->property("invalid").toBool());
  EXPECT_EQ(trace.named("hotkey_capture.rejected_conflict").at(0).payload["conflicting_targets"],
            Json::array({"press_to_talk"}));
  // Release: the final combination clashes too; the capture starts again.
  rig.keys->release(SPACE);
  rig.keys->release(CTRL);
  process_until([&] { return !trace.named("hotkey_capture.ui_finished").empty(); });
  // The trace is written while the end of the capture is still being handled. This extra pass lets
  // the rest run, including the restart, before the state is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(t._hotkey_capture_target, "system_audio");
  EXPECT_TRUE(controller.applied_settings.empty());
  // A different combination clears the mark and saves both hotkeys.
  rig.keys->press(F9);
  rig.keys->release(F9);
  process_until([&] { return !controller.applied_settings.empty(); });
  ASSERT_EQ(controller.applied_settings.size(), 1u);
  EXPECT_EQ(controller.applied_settings[0]["system_audio_hotkey"], Json::array({key_entry(F9)}));
  // The unchanged push-to-talk hotkey is sent along, because the two are validated and saved as a
  // group.
  EXPECT_EQ(controller.applied_settings[0]["press_to_talk_hotkey"], ctrl_space());
  EXPECT_TRUE(t._invalid_hotkey_fields.isEmpty());
  EXPECT_TRUE(t._hotkey_capture_target.isEmpty());
}

TEST_F(AppSettingsTabTest, AClashAtTheEndWithTheRestartRefusedGivesThePreviousHotkeyBack) {
  AppSettingsTab& t = build();
  t.system_audio_key_selector->clicked();
  recording = true;  // a recording started meanwhile: no second capture
  // Called directly with the clashing combination. The field cannot start over while a recording
  // runs, so the capture ends and the Ctrl+W it had before becomes its draft again.
  t._on_hotkey_capture_finished(ctrl_space());
  EXPECT_TRUE(t._hotkey_capture_target.isEmpty());
  EXPECT_EQ(t._hotkey_draft("system_audio"), ctrl_w());
  EXPECT_EQ(t._invalid_hotkey_fields, QSet<QString>{"press_to_talk"});
  recording = false;
  // Clicking a field while recording does nothing.
  recording = true;
  t.hotkey_selector->clicked();
  EXPECT_TRUE(t._hotkey_capture_target.isEmpty());
}

TEST_F(AppSettingsTabTest, CaptureSignalsOutsideACaptureAndTheStartingEmptyUpdateChangeNothing) {
  AppSettingsTab& t = build();
  t._invalid_hotkey_fields = {"press_to_talk"};
  // The signals are emitted from a second thread, as a keyboard hook would do it. Qt then queues
  // them for the tab's thread, where they arrive only when events are processed.
  std::thread hook([&] {
    rig.im.hotkey_capture_updated(Json::array({key_entry(A)}));
    rig.im.hotkey_capture_finished(Json::array({key_entry(A)}));
    rig.im.hotkey_capture_canceled();
  });
  // The join comes before the event pass. Otherwise the pass could run before the thread had
  // emitted anything, and the checks below would prove nothing.
  hook.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(t._hotkey_draft("press_to_talk"), ctrl_space());
  EXPECT_TRUE(controller.applied_settings.empty());
  // During a capture an empty update keeps the marks; a real one clears them.
  t.system_audio_key_selector->clicked();
  t._invalid_hotkey_fields = {"press_to_talk"};
  // A capture begins with an empty update. If that cleared the marks, a clash would vanish the
  // moment the capture restarted.
  t._on_hotkey_capture_updated(Json::array());
  EXPECT_EQ(t._invalid_hotkey_fields, QSet<QString>{"press_to_talk"});
  t._on_hotkey_capture_updated(Json::array({key_entry(B)}));
  EXPECT_TRUE(t._invalid_hotkey_fields.isEmpty());
  // The field under capture never shows the invalid look.
  t._invalid_hotkey_fields = {"system_audio"};
  t._refresh_hotkey_fields();
  EXPECT_FALSE(t.system_audio_key_selector->property("invalid").toBool());
  // A click on the other field moves the capture there.
  t.hotkey_selector->clicked();
  EXPECT_EQ(t._hotkey_capture_target, "press_to_talk");
  // The capture that was left behind is treated as cancelled: its field has Ctrl+W again and not
  // an empty draft.
  EXPECT_EQ(t._hotkey_draft("system_audio"), ctrl_w());
}

// ---- saving ------------------------------------------------------------------

TEST_F(AppSettingsTabTest, GroupedSaveValidatesBothHotkeys) {
  struct Case {
    const char* name;
    Json press_to_talk;
    Json system_audio;
    Json invalid;  // null: saved
  };
  // Push-to-talk must have a combination, while system audio may be empty. In the second case
  // Space+Ctrl equals Ctrl+Space, so the order of the entries does not make two hotkeys different,
  // and both fields are reported.
  const Case cases[] = {
      {"empty push-to-talk", Json::array(), ctrl_w(), Json::array({"press_to_talk"})},
      {"the same combination", ctrl_space(), Json::array({key_entry(SPACE), mod_entry("ctrl")}),
       Json::array({"press_to_talk", "system_audio"})},
      {"empty system audio", ctrl_space(), Json::array(), nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the counts of one are not added to the next.
    TraceCapture trace;
    controller.applied_settings.clear();
    AppSettingsTab& t = build();
    t._set_hotkey_draft("press_to_talk", c.press_to_talk);
    t._set_hotkey_draft("system_audio", c.system_audio);
    const bool saved = t.save_settings();
    EXPECT_EQ(saved, c.invalid.is_null()) << c.name;
    if (c.invalid.is_null()) {
      ASSERT_EQ(controller.applied_settings.size(), 1u) << c.name;
      // Only the case with an empty system audio hotkey is saved, so the expected value can be
      // written out here.
      EXPECT_EQ(controller.applied_settings[0]["system_audio_hotkey"], Json::array());
      EXPECT_EQ(trace.named("settings.save_requested").size(), 1u);
    } else {
      EXPECT_TRUE(controller.applied_settings.empty()) << c.name;
      ASSERT_EQ(trace.named("settings.save_blocked.invalid_hotkeys").size(), 1u) << c.name;
      EXPECT_EQ(trace.named("settings.save_blocked.invalid_hotkeys")[0].payload["invalid_fields"], c.invalid);
      EXPECT_TRUE(t.hotkey_selector->property("invalid").toBool()) << c.name;
    }
  }
}

TEST_F(AppSettingsTabTest, GroupedSaveSendsTheNineValuesInOrder) {
  store.value.audio_device = "stored-mic";
  store.value.audio_device_name = "Stored mic";
  store.value.system_audio_device = 7;
  store.value.system_audio_device_name = "Stored out";
  AppSettingsTab& t = build();
  // Before the catalogue: the stored devices, never the loading item.
  t.recording_sound_cb->toggle();
  ASSERT_EQ(controller.applied_settings.size(), 1u);
  const Json first = controller.applied_settings[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The list is not alphabetical, so it checks that the object keeps the order in which the values
  // were put in.
  EXPECT_EQ(keys, (std::vector<std::string>{"dev_id", "dev_name", "system_audio_dev_id", "system_audio_dev_name",
                                            "translation_enabled", "translation_target_lang", "recording_sound_enabled",
                                            "press_to_talk_hotkey", "system_audio_hotkey"}));
  EXPECT_EQ(first["dev_id"], "stored-mic");
  EXPECT_EQ(first["dev_name"], "Stored mic");
  // The stored id is a number and has to be sent as one, not as the text "7".
  EXPECT_EQ(first["system_audio_dev_id"], 7);
  EXPECT_EQ(first["system_audio_dev_name"], "Stored out");
  EXPECT_EQ(first["translation_enabled"], false);
  EXPECT_EQ(first["translation_target_lang"], "en");

  // With the catalogue: the chosen device; translation from item data.
  fill_devices(t.device_combo, {"Built-in", "Headset"});
  // The signals are no longer blocked here, so choosing the item saves by itself and the newest
  // entry holds the result.
  t.device_combo->setCurrentIndex(1);
  const Json second = controller.applied_settings.back();
  EXPECT_EQ(second["dev_id"], "id-1");
  EXPECT_EQ(second["dev_name"], "Headset");
  // The catalogue filled the microphone combo alone. The output device still comes from the store.
  EXPECT_EQ(second["system_audio_dev_name"], "Stored out");
  t.translation_language_combo->setCurrentIndex(t.translation_language_combo->findData("fr"));
  EXPECT_EQ(controller.applied_settings.back()["translation_enabled"], true);
  EXPECT_EQ(controller.applied_settings.back()["translation_target_lang"], "fr");
  // Data made up of blanks counts as no target. Moving from French back to this item therefore
  // switches translation off instead of saving "   " as a language.
  t.translation_language_combo->setItemData(0, QStringLiteral("   "));
  t.translation_language_combo->setCurrentIndex(0);
  EXPECT_EQ(controller.applied_settings.back()["translation_enabled"], false);

  // A save during a capture first gives the field its hotkey back.
  t.hotkey_selector->clicked();
  ASSERT_FALSE(t._hotkey_capture_target.isEmpty());
  EXPECT_TRUE(t.save_settings());
  EXPECT_TRUE(t._hotkey_capture_target.isEmpty());
  EXPECT_EQ(controller.applied_settings.back()["press_to_talk_hotkey"], ctrl_space());

  // Without the controller's command the save is traced and refused.
  auto a = args();
  a.apply_settings = {};
  // The tab that `t` refers to is deleted by this build, so nothing after this point may use it.
  EXPECT_FALSE(build(a).save_settings());
}

TEST_F(AppSettingsTabTest, SettersWriteTheirFieldMirrorTheEngineAndSave) {
  AppSettingsTab& t = build();
  t.vad_cb->toggle();
  EXPECT_FALSE(store.value.vad_enabled);
  EXPECT_EQ(engine_fields["vad_enabled"], false);
  t.capture_microphone_cb->toggle();
  EXPECT_FALSE(store.value.system_audio_include_microphone);
  EXPECT_EQ(engine_fields["system_audio_include_microphone"], false);
  t.spoken_language_combo->setCurrentIndex(t.spoken_language_combo->findData("de"));
  EXPECT_EQ(store.value.spoken_language, "de");
  EXPECT_EQ(engine_fields["spoken_language"], "de");
  t.meeting_export_combo->setCurrentIndex(1);
  EXPECT_EQ(store.value.meeting_export_format, "docx");
  t.meeting_summary_group->buttons().at(1)->click();
  EXPECT_EQ(store.value.meeting_summary_detail, "detailed");
  // Five changes, five saves: voice detection, microphone, spoken language, export format and
  // summary detail. Each setter saves once.
  EXPECT_EQ(store.saves, 5);
  // Item data missing: the defaults.
  t.spoken_language_combo->setItemData(0, QVariant());
  // The combo stands on German, so going to index 0 is a real change and reaches the setter.
  // Selecting the index it already had would emit nothing.
  t.spoken_language_combo->setCurrentIndex(0);
  EXPECT_EQ(store.value.spoken_language, "auto");
  t.meeting_export_combo->setItemData(0, QVariant());
  t.meeting_export_combo->setCurrentIndex(0);
  EXPECT_EQ(store.value.meeting_export_format, "pdf");

  // Without an engine the fields are still written and saved.
  auto a = args();
  a.mirror_engine_field = {};
  AppSettingsTab& bare = build(a);
  // The store is kept from one build to the next, so the count is taken relative to what the first
  // tab has already saved.
  const int saves = store.saves;
  bare.vad_cb->toggle();
  // The first tab left the value at false. The new tab starts from there, and its toggle gives
  // true.
  EXPECT_TRUE(store.value.vad_enabled);
  EXPECT_EQ(store.saves, saves + 1);
}

TEST_F(AppSettingsTabTest, TriggerModeChangeEndsACaptureAndReappliesTheHotkeys) {
  AppSettingsTab& t = build();
  t.hotkey_selector->clicked();
  t._set_dictation_trigger_mode("hold");  // already stored: nothing at all
  EXPECT_EQ(t._hotkey_capture_target, "press_to_talk");
  EXPECT_EQ(store.saves, 0);
  // The second button is the toggle mode. Its click first ends the running capture and only then
  // hands the hotkey back to the manager under the new mode.
  t.dictation_trigger_group->buttons().at(1)->click();
  EXPECT_TRUE(t._hotkey_capture_target.isEmpty());
  EXPECT_EQ(store.value.dictation_trigger_mode, "toggle");
  EXPECT_EQ(store.saves, 1);
  // The combination has moved to the manager's toggle entries, so the new mode is in force without
  // a restart.
  EXPECT_EQ(rig.im.toggle_entries(), ctrl_space());
  EXPECT_FALSE(rig.im.capture_active());
}

TEST_F(AppSettingsTabTest, OnboardingAnswers) {
  struct Case {
    const char* name;
    Json answers;
    bool saved;
    const char* mode;
    const char* language;
  };
  // The mode and the language are stored even when the missing push-to-talk hotkey blocks the
  // grouped save. An unknown mode or language leaves "hold" and "auto". Ctrl+W is also the stored
  // system audio hotkey, and the first and third cases expect a save all the same.
  const Case cases[] = {
      {"complete",
       Json{{"press_to_talk_hotkey", ctrl_w()}, {"dictation_trigger_mode", "toggle"}, {"spoken_language", "fr"}}, true,
       "toggle", "fr"},
      {"no push-to-talk", Json{{"dictation_trigger_mode", "toggle"}, {"spoken_language", "it"}}, false, "toggle", "it"},
      {"unknown mode and language",
       Json{{"press_to_talk_hotkey", ctrl_w()}, {"dictation_trigger_mode", "maybe"}, {"spoken_language", "tlh"}}, true,
       "hold", "auto"},
  };
  for (const Case& c : cases) {
    TraceCapture trace;
    // All cases share one store, so the values written by the case before have to be set back
    // first.
    store.value.dictation_trigger_mode = "hold";
    store.value.spoken_language = "auto";
    controller.applied_settings.clear();
    AppSettingsTab& t = build();
    t.apply_onboarding_choices(c.answers);
    EXPECT_EQ(controller.applied_settings.size(), c.saved ? 1u : 0u) << c.name;
    EXPECT_EQ(trace.named("settings.save_blocked.invalid_hotkeys").size(), c.saved ? 0u : 1u) << c.name;
    EXPECT_EQ(store.value.dictation_trigger_mode, c.mode) << c.name;
    EXPECT_EQ(store.value.spoken_language, c.language) << c.name;
  }
}

// ---- log-on entry --------------------------------------------------------------

TEST_F(AppSettingsTabTest, TheLogOnSwitchShowsTheEntryAsItIsAfterEachChange) {
  TraceCapture trace;
  autostart_writable = false;
  AppSettingsTab& t = build();
  // The box turns on, the write is refused, and the tab reads the entry, which is still off.
  // Setting the box back must not emit its signal, or a second request with false would follow.
  t.autostart_cb->setChecked(true);
  EXPECT_EQ(autostart_requests, std::vector<bool>{true});
  EXPECT_FALSE(t.autostart_cb->isChecked());  // read back: nothing was written
  EXPECT_EQ(trace.named("autostart.change_failed").size(), 1u);
  EXPECT_EQ(autostart_requests.size(), 1u);  // the read-back emitted nothing
}

TEST_F(AppSettingsTabTest, TheLogOnSwitchWritesAValidXdgAutostartEntry) {
  runtime_settings::RuntimeOverrides overrides;
  // The real autostart access offers the switch only to a packaged program, so the test declares
  // itself one. The override applies to the whole process and is cleared at the end.
  overrides.packaged_marker = true;
  runtime_settings::set_overrides_for_testing(overrides);
  const QString program = path("opt/parlovance/parlovance");
  auto a = args();
  a.autostart = xdg_autostart_access(program);
  AppSettingsTab& t = build(a);
  ASSERT_TRUE(t.autostart_cb->isEnabled());
  t.autostart_cb->setChecked(true);
  // The XDG standard keeps a user's log-on entries in the `autostart` folder below this directory.
  const QString entry = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("autostart/parlovance.desktop");
  ASSERT_TRUE(QFile::exists(entry));
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The program's path is quoted, so a path with blanks remains one word in the command, and the
  // argument stays outside the quotes.
  EXPECT_TRUE(file.readAll().contains("Exec=\"" + program.toUtf8() + "\" --background"));
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  // The validator is an optional tool. Where it is not installed the test goes on without this
  // check.
  if (!validator.isEmpty()) {
    ChildProcess check;
    check.start({validator, entry});
    EXPECT_EQ(check.wait_for(30.0), 0) << check.stdout_data().constData();
  }
  EXPECT_TRUE(t.autostart_cb->isChecked());
  t.autostart_cb->setChecked(false);
  EXPECT_FALSE(QFile::exists(entry));
  runtime_settings::set_overrides_for_testing({});
}

// ---- theme -----------------------------------------------------------------------

TEST_F(AppSettingsTabTest, ThemeCardsSaveOnlyAChange) {
  store.value.ui_theme = "dark";
  AppSettingsTab& t = build();
  const auto cards = t.theme_choice_group->buttons();
  ASSERT_EQ(cards.size(), 3);
  EXPECT_TRUE(cards[2]->isChecked());
  EXPECT_FALSE(cards[0]->isChecked() || cards[1]->isChecked());
  // A click on the card that is already chosen must not save or repaint the program with the theme
  // it has.
  cards[2]->click();
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(theme_changes, 0);
  cards[1]->click();
  EXPECT_TRUE(cards[1]->isChecked());
  EXPECT_FALSE(cards[2]->isChecked());
  EXPECT_EQ(store.value.ui_theme, "light");
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(theme_changes, 1);
}

// ---- software card ---------------------------------------------------------------

TEST_F(AppSettingsTabTest, VersionText) {
  struct VersionCase {
    const char* app_version;
    QString expected;
  };
  // The version belongs to the whole application, so it is kept here and put back after the loop.
  const QString saved = QCoreApplication::applicationVersion();
  // Blanks are trimmed, leading letters "v" of either case are removed and one "v" is put in
  // front: " V1.21 " gives "v1.21" and "vv2" gives "v2". An empty version falls back to the one
  // compiled in.
  for (const VersionCase& c :
       {VersionCase{" V1.21 ", "v1.21"}, VersionCase{"vv2", "v2"},
        VersionCase{"", "v" + QString(PARLOVANCE_VERSION).remove(QRegularExpression("^[vV]+"))}}) {
    QCoreApplication::setApplicationVersion(c.app_version);
    EXPECT_EQ(AppSettingsTab::_format_app_version(), c.expected) << c.app_version;
  }
  QCoreApplication::setApplicationVersion(saved);
}

TEST_F(AppSettingsTabTest, CacheClearingOutcomes) {
  struct Case {
    const char* name;
    Json result;
    std::exception_ptr error;
    QString message_key;
    QString size;
  };
  Error busy("model_delete_failed", "Models cannot be changed during a running operation.");
  // The message is chosen by this inner code and not by the outer "model_delete_failed", which
  // alone would not tell a busy model from a failed deletion.
  busy.attributes()["parlovance_diagnostics"] = Json{{"code", "local_model_operation_busy"}};
  // Sizes count in millions of bytes: 1572864 becomes "1.6 MB", and 81788928 is rounded to "82 MB"
  // without a decimal. A missing size reads as "0 MB". When nothing was deleted the message has no
  // size at all.
  const Case cases[] = {
      {"two deleted", Json{{"deleted", {"a", "b"}}, {"freed_bytes", 1572864}}, nullptr, "settings_clear_cache_done",
       "1.6 MB"},
      {"two large deleted", Json{{"deleted", {"a", "b"}}, {"freed_bytes", 81788928}}, nullptr,
       "settings_clear_cache_done", "82 MB"},
      {"nothing", Json{{"deleted", Json::array()}}, nullptr, "settings_clear_cache_empty", ""},
      {"no size", Json{{"deleted", {"a"}}}, nullptr, "settings_clear_cache_done", "0 MB"},
      {"busy", Json(), std::make_exception_ptr(busy), "settings_data_busy", ""},
      {"disk failure", Json(), std::make_exception_ptr(std::runtime_error("EIO")), "settings_clear_cache_failed", ""},
  };
  for (const Case& c : cases) {
    controller.clear_result = c.result;
    controller.clear_error = c.error;
    model_list_refreshes = 0;
    AppSettingsTab& t = build();
    t.clear_cache_button->click();
    // The result is delivered through the event loop, so the button is still disabled here no
    // matter how quickly the worker finished.
    EXPECT_FALSE(t.clear_cache_button->isEnabled()) << c.name;
    EXPECT_TRUE(t.has_running_operation()) << c.name;
    process_until([&] { return t.clear_cache_button->isEnabled(); });
    QString expected = text(c.message_key);
    // Does nothing to the messages without the placeholder, so the same line serves all cases.
    expected.replace("{size}", c.size);
    EXPECT_EQ(t.model_cache_path_label->full_text(), expected) << c.name;
    EXPECT_EQ(model_list_refreshes, 1) << c.name;  // failures included
    EXPECT_FALSE(t.has_running_operation()) << c.name;
  }
  EXPECT_EQ(runner.names.front(), "ParlovanceModelCacheClear");
  // Another operation's result changes nothing.
  AppSettingsTab& t = build();
  // Disabled by hand to look like a running clearing. If the tab did not check the operation's
  // name, the foreign result would enable the button.
  t.clear_cache_button->setEnabled(false);
  t._on_data_operation_finished("other", Json{{"ok", true}});
  EXPECT_FALSE(t.clear_cache_button->isEnabled());
}

TEST_F(AppSettingsTabTest, ATabDeletedWhileTheClearingWaitsGetsNothing) {
  controller.clear_gate = std::make_shared<Gate>();
  AppSettingsTab& t = build();
  t.clear_cache_button->click();
  // Makes sure the worker is already inside the clearing when the page goes. Otherwise the tab
  // could be deleted before the worker had begun, which is a different case.
  ASSERT_TRUE(controller.clear_gate->wait_for_waiter());
  host.reset();  // the page is rebuilt
  controller.clear_gate->open();
  // After the join the worker has posted whatever it was going to post, so the event pass that
  // follows does meet the late delivery.
  runner.join();
  QCoreApplication::processEvents();  // the delivery finds no tab
  EXPECT_EQ(model_list_refreshes, 0);
}

TEST_F(AppSettingsTabTest, OpenFolderResetAndAutoUpdate) {
  // The file manager double: a text browser's setSource records the address.
  QTextBrowser browser;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "setSource");
  AppSettingsTab& t = build();
  t.open_cache_button->click();
  EXPECT_EQ(browser.source().toLocalFile(), controller.cache_dir);
  QTextBrowser second;
  // A second browser with an empty source. The first still holds the address from the click above
  // and could not show that nothing was opened.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &second, "setSource");
  QDir(controller.cache_dir).removeRecursively();
  t.open_cache_button->click();  // a folder that is gone: nothing
  // The handler is registered for the whole process and points at a local object, so it has to be
  // removed before the browsers go out of scope.
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  EXPECT_TRUE(second.source().isEmpty());

  t.set_update_status(true);
  EXPECT_FALSE(t.update_status_pill->isHidden());
  t.set_update_status(false);
  EXPECT_TRUE(t.update_status_pill->isHidden());
  t.auto_update_cb->toggle();
  // Automatic updates start switched on, so one toggle asks the controller for false, once.
  EXPECT_EQ(controller.auto_update_calls, std::vector<bool>{false});
  t.reset_data_button->click();
  EXPECT_EQ(controller.reset_requests, 1);
  // The button stays disabled after the request, so a second click cannot ask for another reset.
  EXPECT_FALSE(t.reset_data_button->isEnabled());
}

}  // namespace
}  // namespace pv
