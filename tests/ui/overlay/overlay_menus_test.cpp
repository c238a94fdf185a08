// The quick menu, the application menu, their placement and auto-close, and
// the pointer and keyboard handling of the bubble and panel.
#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "core/config/interface_texts.h"
#include "overlay_test_support.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/overlay/overlay_geometry.h"

namespace pv::testing {
namespace {

// Stands in for the application that the overlay asks for its recording state and settings. The
// callbacks read this very object, so a test changes a field and the next refresh sees it. The
// object must therefore stay where it is after install().
struct Providers {
  OverlayWindow::RecordingState state{QString(), true};
  OverlayWindow::SettingsView settings;
  // Lets a test tell that the overlay has asked again, even when the answer was the same.
  int state_calls = 0;
  void install(OverlayWindow& overlay) {
    overlay.configure(
        [this] {
          ++state_calls;
          return state;
        },
        [this] { return settings; });
  }
};

// One mode of each kind: "mail" is linked to no application and can be picked in the quick menu.
// "code" is linked to one, so it is left out of the list and makes the priority hint appear
// instead.
Json modes() {
  return Json::parse(R"([{"id": "mail", "name": "Mail", "prompt": "p", "applications": []},
                         {"id": "code", "name": "Code", "prompt": "p",
                          "applications": [{"id": "editor", "name": "Editor", "executable": "editor"}]}])");
}

TEST_F(OverlayTest, QuickMenuFollowsTheRecordingState) {
  Providers providers;
  providers.install(*overlay);
  struct Case {
    QString origin;
    bool can_start;
    bool loading;
    bool dictation_enabled, system_enabled, meeting_enabled, combos_enabled;
    QString dictation_text, system_text, meeting_text;
  };
  const QString start_d = access->label("dictation"), stop_d = access->label("stop_dictation");
  const QString start_s = access->t("start_recording"), stop_s = access->label("stop_system");
  const QString start_m = access->t("meeting_menu_start"), stop_m = access->t("meeting_menu_stop");
  // A running capture enables its own row alone, with the stop text. "record" counts as dictation
  // like "ptt", even while can_start is true. The last row separates two rules: an idle recorder
  // that cannot start locks the capture rows but leaves both combos usable.
  const Case cases[] = {
      {"", true, false, true, true, false, true, start_d, start_s, start_m},
      {"ptt", false, false, true, false, false, false, stop_d, start_s, start_m},
      {"record", true, false, true, false, false, false, stop_d, start_s, start_m},
      {"system_audio", false, false, false, true, false, false, start_d, stop_s, start_m},
      {"meeting", false, false, false, false, true, false, start_d, start_s, stop_m},
      {"", true, true, false, false, false, false, start_d, start_s, start_m},
      {"", false, false, false, false, false, true, start_d, start_s, start_m},
  };
  for (const auto& c : cases) {
    providers.state = {c.origin, c.can_start};
    // Clears what the case before has left. Without it the loading state of the sixth case would
    // also lock the combos in the seventh.
    overlay->dismiss_immediately();
    if (c.loading) overlay->set_loading(true);
    access->refresh_menu();
    const std::string where = c.origin.toStdString() + (c.loading ? " loading" : "");
    EXPECT_EQ(access->dictation_action()->isEnabled(), c.dictation_enabled) << where;
    EXPECT_EQ(access->system_action()->isEnabled(), c.system_enabled) << where;
    EXPECT_EQ(access->meeting_action()->isEnabled(), c.meeting_enabled) << where;
    EXPECT_EQ(access->translation_combo()->isEnabled(), c.combos_enabled) << where;
    EXPECT_EQ(access->mode_combo()->isEnabled(), c.combos_enabled) << where;
    EXPECT_EQ(access->dictation_action()->text(), c.dictation_text) << where;
    EXPECT_EQ(access->system_action()->text(), c.system_text) << where;
    EXPECT_EQ(access->meeting_action()->text(), c.meeting_text) << where;
    // The meeting row carries this hint in every case, enabled or not.
    EXPECT_EQ(access->meeting_action()->toolTip(), access->t("meeting_requires_cloud"));
  }

  // A locking panel hides the capture section and disables every row.
  providers.state = {QStringLiteral("meeting"), false};
  // With a meeting running and no notice, the table above has the meeting row enabled as the way
  // to stop it. The notice has to win over that.
  overlay->show_notice(QStringLiteral("Busy"));
  access->refresh_menu();
  EXPECT_FALSE(access->capture_menu_action()->isVisible());
  EXPECT_FALSE(access->meeting_action()->isEnabled());
  EXPECT_FALSE(access->translation_combo()->isEnabled());
}

// A row that stops a capture shows one stop mark, never the mark it was
// started by.
TEST_F(OverlayTest, StopRowsShowTheStopMark) {
  Providers providers;
  providers.install(*overlay);
  // QIcon has no comparison of its own, so the icons are drawn at 16 px and compared as pixels.
  const auto image = [](QPushButton* button) { return button->icon().pixmap(16, 16).toImage(); };
  access->refresh_menu();
  // The marks of both rows while nothing is recorded, kept for the comparisons below.
  const QImage record_system = image(access->system_action());
  const QImage record_dictation = image(access->dictation_action());
  providers.state = {QStringLiteral("system_audio"), false};
  access->refresh_menu();
  const QImage stop_system = image(access->system_action());
  EXPECT_NE(stop_system, record_system);
  // Only the row of the running capture changes its mark.
  EXPECT_EQ(image(access->dictation_action()), record_dictation);
  providers.state = {QStringLiteral("ptt"), false};
  access->refresh_menu();
  EXPECT_EQ(image(access->dictation_action()), stop_system) << "one stop mark for every capture";
  EXPECT_EQ(image(access->system_action()), record_system);
}

TEST_F(OverlayTest, QuickMenuSettingsAndChoices) {
  // Nothing has been installed yet, so the combos show their first entry, the one mode entry is
  // the default, and dictation cannot be started.
  access->refresh_menu();  // no provider: the defaults
  EXPECT_EQ(access->translation_combo()->currentIndex(), 0);
  EXPECT_EQ(access->mode_combo()->count(), 1);
  EXPECT_FALSE(access->priority_menu_action()->isVisible());
  EXPECT_FALSE(access->dictation_action()->isEnabled());

  Providers providers;
  // Translation is on with a regional code. The combo has no entry for "pt-br" itself and must
  // settle on "pt".
  providers.settings = {true, QStringLiteral("pt-br"), modes(), QString()};
  providers.install(*overlay);
  access->refresh_menu();
  EXPECT_EQ(access->translation_combo()->count(), 15);
  EXPECT_EQ(access->translation_combo()->currentData().toString(), QStringLiteral("pt"));
  // The default entry comes first, then "mail".
  ASSERT_EQ(access->mode_combo()->count(), 2);  // the application-linked mode is not listed
  EXPECT_EQ(access->mode_combo()->itemData(1).toString(), QStringLiteral("mail"));
  EXPECT_TRUE(access->priority_menu_action()->isVisible());  // a linked mode exists
  // While a capture runs both rows are locked: the hint has nothing to explain.
  providers.state = {QStringLiteral("system_audio"), false};
  access->refresh_menu();
  EXPECT_FALSE(access->translation_combo()->isEnabled());
  EXPECT_FALSE(access->priority_menu_action()->isVisible());
  providers.state = {QString(), true};
  access->refresh_menu();
  EXPECT_TRUE(access->priority_menu_action()->isVisible());

  // Each value falls back on its own: "fr" is ignored because translation is off, and the mode
  // "gone" is not in the list, so the default is shown. With no linked mode left the hint goes
  // too.
  providers.settings = {false, QStringLiteral("fr"), Json::array(), QStringLiteral("gone")};
  access->refresh_menu();
  EXPECT_EQ(access->translation_combo()->currentIndex(), 0);
  EXPECT_EQ(access->mode_combo()->currentIndex(), 0);
  EXPECT_FALSE(access->priority_menu_action()->isVisible());

  // A pick: the signal first, then a refresh that shows what the settings say.
  QSignalSpy translation(overlay.get(), &OverlayWindow::translation_requested);
  QSignalSpy mode(overlay.get(), &OverlayWindow::mode_requested);
  // Setting the index does not emit activated(), which Qt keeps for a pick by the user, so the
  // test emits it by hand as a click would.
  access->translation_combo()->setCurrentIndex(2);
  emit access->translation_combo()->activated(2);
  access->mode_combo()->setCurrentIndex(0);
  emit access->mode_combo()->activated(0);
  ASSERT_EQ(translation.count(), 1);
  EXPECT_EQ(translation.at(0).at(0).toString(), QStringLiteral("fr"));
  // The first entry stands for no mode and is reported as an empty id.
  EXPECT_EQ(mode.at(0).at(0).toString(), QString());
  QApplication::processEvents();
  // The settings still say that translation is off, so the combo goes back from the picked entry
  // to the first. The overlay only asks for a change and does not keep one itself.
  EXPECT_EQ(access->translation_combo()->currentIndex(), 0);
}

// The menus are made at their first open, styled by the theme of then.
TEST_F(OverlayTest, MenusAreMadeAtTheirFirstOpen) {
  Providers providers;
  providers.install(*overlay);
  overlay->show_idle();
  settle();
  // A theme change before the first open must not make the menus either.
  overlay->apply_theme();
  EXPECT_EQ(overlay->findChild<QMenu*>(QStringLiteral("QuickMenu")), nullptr);
  EXPECT_EQ(overlay->findChild<QMenu*>(QStringLiteral("ApplicationMenu")), nullptr);
  overlay->toggle_menu();
  QMenu* menu = overlay->findChild<QMenu*>(QStringLiteral("QuickMenu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  // The theme was applied while the menu did not exist, so the menu has to fetch its style when it
  // is made.
  EXPECT_TRUE(menu->styleSheet().contains(QStringLiteral("QMenu#QuickMenu")));
  // The first open of one menu makes both.
  EXPECT_NE(overlay->findChild<QMenu*>(QStringLiteral("ApplicationMenu")), nullptr);
}

TEST_F(OverlayTest, ThrowingProviderLeavesTheMenuAsItWas) {
  Providers providers;
  providers.install(*overlay);
  // A refresh that works comes first, so there are enabled entries which a failed one could spoil.
  access->refresh_menu();
  overlay->configure([]() -> OverlayWindow::RecordingState { throw std::runtime_error("provider"); }, nullptr);
  overlay->show_idle();
  settle();
  overlay->toggle_menu();  // refresh fails, traced; the menu opens with its entries
  EXPECT_TRUE(access->quick_menu()->isVisible());
  // Still enabled from the refresh before the provider was replaced. Had the failure been treated
  // as an empty state, the row would be off.
  EXPECT_TRUE(access->dictation_action()->isEnabled());
  // The timer's timeout is a private signal that other code cannot emit, so it is invoked by name.
  // The poll must survive the throwing provider just as the opening did.
  QMetaObject::invokeMethod(access->availability_timer(), "timeout");
  EXPECT_TRUE(access->dictation_action()->isEnabled());
}

TEST_F(OverlayTest, MenusOpenOneAtATimeAndPollWhileOpen) {
  Providers providers;
  providers.install(*overlay);
  overlay->show_idle();
  settle();
  overlay->toggle_menu();
  EXPECT_TRUE(access->quick_menu()->isVisible());
  EXPECT_TRUE(access->availability_timer()->isActive());
  const QRect bubble = overlay->frameGeometry();
  const QRect menu = access->quick_menu()->geometry();
  // bottom() is the menu's last row, so the rows from top - 8 to top - 1 stay free.
  EXPECT_EQ(menu.bottom(), bubble.top() - 9);  // 8 px above the bubble

  // The count is compared after both polls, since the texts alone would not show that the provider
  // was asked again.
  const int calls = providers.state_calls;
  access->refresh_availability();  // unchanged: nothing rebuilt
  EXPECT_EQ(access->dictation_action()->text(), access->label("dictation"));
  // The capture starts while the menu is open, as with a hotkey, and the open menu must turn its
  // row into a stop row.
  providers.state = {QStringLiteral("ptt"), false};
  access->refresh_availability();
  EXPECT_EQ(access->dictation_action()->text(), access->label("stop_dictation"));
  EXPECT_GT(providers.state_calls, calls);

  access->toggle_application_menu();
  EXPECT_FALSE(access->quick_menu()->isVisible());
  EXPECT_TRUE(access->application_menu()->isVisible());
  // The poll serves the quick menu only and ends with it.
  EXPECT_FALSE(access->availability_timer()->isActive());
  // The third button is "HideBubble". Without a notification area there would be no way back to a
  // hidden bubble, so the expected value is taken from the desktop the test runs on.
  EXPECT_EQ(access->application_buttons()[2]->isEnabled(), QSystemTrayIcon::isSystemTrayAvailable());
  // Fixes the order too, because the tests reach these buttons by index.
  QStringList names;
  for (QPushButton* button : access->application_buttons()) names << button->objectName();
  EXPECT_EQ(names, (QStringList{"RestartApplication", "QuitApplication", "HideBubble", "OpenApplication"}));

  bool menus_hidden_at_signal = false;
  // Read inside the handler: a look after click() could not tell whether the menu was hidden
  // before the signal or after it.
  QObject::connect(overlay.get(), &OverlayWindow::quit_requested,
                   [&] { menus_hidden_at_signal = !access->application_menu()->isVisible(); });
  access->application_buttons()[1]->click();
  EXPECT_TRUE(menus_hidden_at_signal);

  overlay->toggle_menu();
  QSignalSpy recording(overlay.get(), &OverlayWindow::recording_requested);
  // "ptt" was still running and kept the system row disabled, and click() does nothing on a
  // disabled button.
  providers.state = {QString(), true};
  access->refresh_menu();
  access->system_action()->click();
  ASSERT_EQ(recording.count(), 1);
  EXPECT_EQ(recording.at(0).at(0).toString(), QStringLiteral("system_audio"));
  EXPECT_FALSE(access->quick_menu()->isVisible());
}

// An entry that cannot be used now ("hide bubble" without a notification
// area, a capture the recorder cannot start) reads as unavailable: its text
// takes the disabled colour, while its neighbours keep their own.
TEST_F(OverlayTest, DisabledMenuEntriesLookDisabled) {
  for (const char* theme_name : {"light", "dark"}) {
    theme::apply_ui_theme(QString::fromLatin1(theme_name));
    overlay->apply_theme();
    // Read again for each theme, since the colour belongs to the theme applied just before.
    const QColor disabled_text = theme::theme_qcolor(QStringLiteral("text_disabled"));
    overlay->show_idle();
    settle();
    overlay->toggle_menu();
    // The two menus place their icons at different insets, so each button is kept with its own.
    std::vector<std::pair<QPushButton*, int>> entries;  // with the inset before their icon
    for (QPushButton* button : {access->dictation_action(), access->meeting_action(), access->system_action()})
      entries.emplace_back(button, QUICK_MENU_ROW_INSET);
    for (QPushButton* button : access->application_buttons()) entries.emplace_back(button, 6);
    for (const auto& [button, inset] : entries) {
      const std::string name = std::string(theme_name) + " " + button->objectName().toStdString();
      // Starts right of the icon, with a gap of 4 px, so the icon's colours do not count as the
      // text's.
      const QRect text_area = button->rect().adjusted(inset + QUICK_MENU_ICON_SIZE + 4, 0, 0, 0);
      // Both looks are forced on the same button, so the test does not depend on which entries
      // this desktop or the recorder state has enabled.
      const bool was_enabled = button->isEnabled();
      button->setEnabled(true);
      // The enabled text has to be far from the disabled colour, or the closeness checked below
      // would prove nothing.
      EXPECT_GT(colour_distance(ink(button->grab().toImage(), text_area), disabled_text), 40) << name;
      button->setEnabled(false);
      EXPECT_LE(colour_distance(ink(button->grab().toImage(), text_area), disabled_text), 8) << name;
      button->setEnabled(was_enabled);
    }
    // Closes the menu, so that the next theme opens it anew and does not toggle it shut.
    overlay->toggle_menu();
  }
  // The theme is shared by the whole program, so later tests would otherwise run in the dark one.
  theme::apply_ui_theme(QStringLiteral("light"));
}

// Without a compositing manager the translucent corners would show black, so
// each menu and list is cut to its rounded outline; the quick menu keeps its
// width when the menu re-fits itself into the screen and opens again.
TEST_F(OverlayTest, MenusKeepTheirWidthAndRoundedOutlineWithoutACompositor) {
  // Every language is tried because longer words could push the menu wider.
  for (const char* lang : interface_texts::SUPPORTED_LOCALES) {
    // The language is given at construction, so each one needs a window of its own beside the
    // fixture's.
    OverlayWindow window(QLatin1String(lang), &clock);
    OverlayTestAccess inner(window);
    Providers providers;
    providers.settings.translation_enabled = true;
    providers.settings.dictation_modes = modes();
    providers.settings.active_dictation_mode_id = QStringLiteral("mail");
    providers.install(window);
    // Set before the first show, so that the menus below are already made for a desktop without
    // compositing.
    window.set_compositing_probe([] { return false; });
    window.show_idle();
    settle();
    // The second opening finds a width that the first could have left changed by its fit into the
    // screen.
    for (int opening = 0; opening < 2; ++opening) {
      window.toggle_menu();
      settle();
      QMenu* menu = inner.quick_menu();
      ASSERT_TRUE(menu->isVisible()) << lang;
      EXPECT_EQ(menu->width(), 264) << lang << " opening " << opening;
      // The mask must reach all four sides and still lack the corner pixel. An unset mask fails
      // the first check, a plain rectangle the second, and a cut that goes too deep the third.
      EXPECT_EQ(menu->mask().boundingRect(), menu->rect()) << lang;
      EXPECT_FALSE(menu->mask().contains(QPoint(0, 0))) << lang;
      EXPECT_TRUE(menu->mask().contains(QPoint(8, 8))) << lang;
      inner.translation_combo()->showPopup();
      settle();
      QMenu* list = inner.translation_combo()->popup_menu();
      ASSERT_NE(list, nullptr) << lang;
      // At least the list's own width, wider where an entry needs it.
      EXPECT_EQ(list->width(), std::max(QUICK_SUBMENU_WIDTH, list->sizeHint().width())) << lang;
      EXPECT_EQ(list->mask().boundingRect(), list->rect()) << lang;
      // The top right corner is tested here, the top left one on the menu.
      EXPECT_FALSE(list->mask().contains(QPoint(list->width() - 1, 0))) << lang;
      window.toggle_menu();
      settle();
      EXPECT_FALSE(menu->isVisible()) << lang;
    }
  }
}

TEST_F(OverlayTest, MenusCloseWhenThePointerStaysOutside) {
  overlay->show_idle();
  settle();
  overlay->toggle_menu();
  // Far from the overlay, because the check that follows a Leave looks at the real pointer
  // position and not at the event.
  QCursor::setPos(0, 0);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(overlay.get(), &leave);
  // Leaving only starts a delay, which gives the pointer time to cross the gap between bubble and
  // menu.
  EXPECT_TRUE(access->menu_close_timer()->isActive());
  QEvent enter_menu(QEvent::Enter);
  QApplication::sendEvent(access->quick_menu(), &enter_menu);  // onto the menu: stays open
  EXPECT_FALSE(access->menu_close_timer()->isActive());
  QCursor::setPos(access->quick_menu()->geometry().center());
  // Called directly in place of the timer: with the pointer on the menu it must keep the menu, and
  // with the pointer in the corner it must close it.
  access->close_menu_if_outside();
  EXPECT_TRUE(access->quick_menu()->isVisible());
  QCursor::setPos(0, 0);
  access->close_menu_if_outside();
  EXPECT_FALSE(access->quick_menu()->isVisible());

  // Stopped first, so that an active timer afterwards could only come from the Leave event below.
  access->menu_close_timer()->stop();
  QApplication::sendEvent(overlay.get(), &leave);  // no menu open: no timer
  EXPECT_FALSE(access->menu_close_timer()->isActive());
}

TEST_F(OverlayTest, ComboListOpensBesideTheQuickMenu) {
  Providers providers;
  providers.install(*overlay);
  overlay->show_idle();
  settle();
  overlay->toggle_menu();
  OverlayComboBox* translation = access->translation_combo();
  translation->showPopup();
  QMenu* list = translation->popup_menu();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->width(), std::max(132, list->sizeHint().width()));
  EXPECT_TRUE(list->property("overlayDropdown").toBool());
  // The current entry carries the mark, and only it.
  for (QAction* action : list->actions())
    EXPECT_EQ(action->isChecked(), action->text() == translation->currentText()) << action->text().toStdString();
  // The list must not take the focus from the window the user is working in.
  EXPECT_TRUE(list->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  const QRect menu = access->quick_menu()->frameGeometry();
  // Which side is used depends on the room on this screen, so three places are accepted: 4 px
  // right of the menu, 4 px left of it, or 8 px from the area's left edge where neither side has
  // room.
  const bool beside = list->x() == menu.right() + 5 || list->geometry().right() == menu.left() - 5 ||
                      list->x() == QGuiApplication::primaryScreen()->availableGeometry().left() + 8;
  EXPECT_TRUE(beside) << list->x() << " menu " << menu.left() << ".." << menu.right();

  access->mode_combo()->showPopup();  // only one list at a time
  // The first list is checked after pending events have run, when popup_menu() must give null for
  // it.
  QApplication::processEvents();
  EXPECT_EQ(translation->popup_menu(), nullptr);
  QMenu* modes = access->mode_combo()->popup_menu();
  ASSERT_NE(modes, nullptr);
  access->mode_combo()->showPopup();  // a second click closes it
  EXPECT_FALSE(modes->isVisible());

  const int before = translation->currentIndex();
  // One notch down. A plain QComboBox would move to the next entry, and a stray scroll over the
  // menu would change the setting unseen.
  QWheelEvent wheel(QPointF(5, 5), translation->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(translation, &wheel);
  EXPECT_EQ(translation->currentIndex(), before);

  // A long entry is shown whole: the list widens to hold it.
  const QString long_name = QStringLiteral("A translation target with a very long name");
  translation->addItem(long_name, QStringLiteral("xx"));
  translation->showPopup();
  QMenu* widened = translation->popup_menu();
  QAction* last = widened->actions().last();
  EXPECT_EQ(last->text(), long_name);
  // The row itself must hold the text, since a wide list could still cut an entry short.
  EXPECT_GE(widened->actionGeometry(last).width(), widened->fontMetrics().horizontalAdvance(long_name));
  EXPECT_GT(widened->width(), 132);
  QSignalSpy picked(translation, &QComboBox::activated);
  // Picking in the list has to act like a pick in the combo: one activated() signal, and the entry
  // becomes current.
  last->trigger();
  EXPECT_EQ(picked.count(), 1);
  EXPECT_EQ(translation->currentData().toString(), QStringLiteral("xx"));
}

// ---- pointer and keyboard ----

void send_mouse(QWidget* widget, QEvent::Type type, Qt::MouseButton button, const QPoint& local,
                Qt::MouseButtons held = Qt::NoButton) {
  // The screen position is worked out from where the widget is at this moment, so the same local
  // point means another place on the screen once a drag has moved it. held is the set of buttons
  // down after the event, so a press includes its own button and a release does not.
  const QPointF global = widget->mapToGlobal(QPointF(local));
  QMouseEvent event(type, QPointF(local), global, button, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

TEST_F(OverlayTest, ClickOpensTheMenuOrTheHeldResult) {
  overlay->show_idle();
  settle();
  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::LeftButton, {20, 20}, Qt::LeftButton);
  // One pixel of movement is still a click and not a drag.
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {21, 20});
  EXPECT_TRUE(access->quick_menu()->isVisible());

  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::RightButton, {20, 20}, Qt::RightButton);
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::RightButton, {20, 20});
  EXPECT_TRUE(access->application_menu()->isVisible());
  // The bubble is 42 px wide, so x 60 lies beside it.
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::RightButton, {60, 20});  // outside: nothing
  EXPECT_TRUE(access->application_menu()->isVisible());

  overlay->show_result(QStringLiteral("held"));
  settle();
  // Minimizing keeps the result behind the bubble. The next click must bring that result back and
  // not open the menu.
  access->minimize_btn()->click();
  settle();
  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::LeftButton, {20, 20}, Qt::LeftButton);
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {20, 20});
  EXPECT_TRUE(access->expanded());
  EXPECT_FALSE(access->quick_menu()->isVisible());
}

TEST_F(OverlayTest, DragStaysInsideAndIsNeverAClick) {
  overlay->show_idle();
  settle();
  overlay->toggle_menu();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::LeftButton, {20, 20}, Qt::LeftButton);
  // Far past the screen, so the bubble must stop with its right edge on the area's.
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {20 + 5000, 20}, Qt::LeftButton);
  EXPECT_EQ(overlay->geometry().right(), area.right());
  // The remembered bubble position follows the drag itself, or the next placement would bring the
  // bubble back to the old spot.
  EXPECT_EQ(*access->compact_pos(), overlay->pos());
  const QRect menu = access->quick_menu()->geometry();
  EXPECT_LE(menu.right(), area.right() - 8);  // the open menu followed
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {20, 20}, Qt::LeftButton);
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {20, 20});
  // The menu was open before the press, so a release taken for a click would have toggled it shut.
  EXPECT_TRUE(access->quick_menu()->isVisible());  // back at the press point: still no click
}

TEST_F(OverlayTest, EdgeResizeKeepsTheMinimumAndTheAnchor) {
  overlay->show_result(QStringLiteral("resize me"));
  settle();
  const QRect start = overlay->geometry();
  // No button is held: the cursor has to announce the edge before a press. x 3 is inside the 7 px
  // band at the left.
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {3, 80});
  EXPECT_EQ(overlay->cursor().shape(), Qt::SizeHorCursor);
  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::LeftButton, {3, 80}, Qt::LeftButton);
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {3 + 100, 80}, Qt::LeftButton);
  // The panel already has its minimum width, so moving the left edge inwards by 100 must change
  // neither its width nor its place.
  EXPECT_EQ(overlay->geometry(), start);  // cannot shrink below 470
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {3 - 40, 80}, Qt::LeftButton);
  // The left edge has moved 40 px by now, so local x 3 is the same screen point as the last move
  // and the release adds nothing.
  send_mouse(overlay.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {3, 80});
  const QRect resized = overlay->geometry();
  EXPECT_EQ(resized.width(), start.width() + 40);
  // Only the dragged edge moves. The right one is the anchor, so the width grows by exactly the 40
  // px.
  EXPECT_EQ(resized.right(), start.right());
  // The new size has to be stored and not just applied, as the next expansion is built from it.
  EXPECT_EQ(access->result_size(), resized.size());

  overlay->retract_result();
  settle();
  overlay->show_result(QStringLiteral("again"));
  settle();
  EXPECT_EQ(overlay->geometry(), resized);  // the next expansion reproduces it

  // A press below the header band starts nothing.
  send_mouse(overlay.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100}, Qt::LeftButton);
  send_mouse(overlay.get(), QEvent::MouseMove, Qt::NoButton, {260, 100}, Qt::LeftButton);
  // The point is also far from every edge, so neither a move nor a resize may begin.
  EXPECT_EQ(overlay->geometry(), resized);
}

TEST_F(OverlayTest, EscapeClosesMenusFirstThenThePanel) {
  QSignalSpy closed(overlay.get(), &OverlayWindow::result_closed);
  overlay->show_result(QStringLiteral("text"));
  settle();
  overlay->toggle_menu();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(overlay.get(), &escape);
  EXPECT_FALSE(access->quick_menu()->isVisible());
  // The first Escape is used up by the menu, and the result stays until the second.
  EXPECT_TRUE(overlay->result_mode());
  QApplication::sendEvent(overlay.get(), &escape);
  EXPECT_FALSE(overlay->result_mode());
  EXPECT_EQ(closed.count(), 1);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(overlay.get(), &again);
  // With nothing left to close the key is still accepted, so it is not passed on.
  EXPECT_TRUE(again.isAccepted());
}

TEST_F(OverlayTest, HoverTurnsAroundWithoutAJump) {
  overlay->show_idle();
  settle();
  QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), overlay->mapToGlobal(QPointF(20, 20)));
  QApplication::sendEvent(overlay.get(), &enter);
  // The test's driver moves the animations by hand, so the hover is caught part of the way up.
  driver->step(0);
  driver->step(60);
  const double risen = access->circle_hover()->currentValue().toDouble();
  EXPECT_GT(risen, 0.0);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(overlay.get(), &leave);
  // The way back starts from the value reached. Starting from the full value would make the bubble
  // jump at the turn.
  EXPECT_DOUBLE_EQ(access->circle_hover()->currentValue().toDouble(), risen);
  settle();
  EXPECT_DOUBLE_EQ(access->circle_hover()->currentValue().toDouble(), 0.0);
}

}  // namespace
}  // namespace pv::testing
