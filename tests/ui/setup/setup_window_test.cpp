/*
 * Checks the setup window's shell: its page stack and sidebar, navigation, size, update button and
 * lock, theme rebuilds, and what a close releases. Pages come from a factory table whose plain
 * widgets count the calls the window makes on them, so a test can tell a page that was built,
 * visited, filled while hidden or left. Building and releasing pages runs partly in later turns of
 * the event loop, so many tests poll for a state and deliver deferred deletes themselves.
 * QPointers show whether the old widgets are really gone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QTest>

#include "setup_test_support.h"
#include "support/text_lookup_check.h"
#include "support/widget_test.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/modes/setup_assistant_page.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

// Closes the window by its button and waits until it let its pages go and
// the given page was deleted with them.
bool close_until_pages_released(SetupWindowWidget& window, const QPointer<QWidget>& page) {
  // Clicks the button instead of calling close(), so the path a user takes is the one tested.
  window.close_button()->click();
  return QTest::qWaitFor(
      [&] {
        // Widgets retired with deleteLater go when this event is delivered; delivering it at each
        // poll lets the QPointer turn null within the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.pages_released() && page.isNull();
      },
      5000);
}

// A page of the factory table that counts what the window asks of it.
struct PageCalls {
  // A visit counts as a refresh, a page built ahead while hidden as a fill, so the two ways of
  // loading a page can be told apart.
  int refreshes = 0;
  int releases = 0;
  int fills = 0;
};

class SetupWindowTest : public WidgetTest {
 protected:
  // The settings and model tabs get no builder here; tests that need one add it to the returned
  // table. The lambdas keep the fixture's address and their own copy of the key, since the loop's
  // variable is gone when the window calls them.
  SetupPageFactories factories() {
    SetupPageFactories table;
    for (const char* key : {"assistant", "audio_file", "meetings", "history", "prompt"}) {
      const QString name = QString::fromLatin1(key);
      table.pages[name] = [this, name](const SetupPageContext& context) {
        SetupPage page;
        page.widget = new QWidget(context.parent);
        page.widget->setObjectName(name);
        page.refresh = [this, name] { ++calls[name].refreshes; };
        page.release_audio_source = [this, name] { ++calls[name].releases; };
        page.fill_ahead = [this, name] { ++calls[name].fills; };
        // One entry per key, so the map's size is the number of different pages built, while built
        // below records repeats and order.
        contexts[name] = context;
        built << name;
        return page;
      };
    }
    return table;
  }
  // Without a host the window runs as if there were no controller.
  std::unique_ptr<SetupWindowWidget> make(std::optional<SetupWindowHost> host = std::nullopt) {
    auto window = std::make_unique<SetupWindowWidget>(settings, std::move(host), factories());
    return window;
  }
  // Closes the window by its button; whether its pages were let go.
  static bool close_until_released(SetupWindowWidget& window) {
    window.close_button()->click();
    return QTest::qWaitFor(
        [&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return window.pages_released();
        },
        5000);
  }
  static QStringList nav_keys(const SetupWindowWidget& window) {
    QStringList keys;
    for (const auto& [key, button] : window.nav_buttons()) keys << key;
    return keys;
  }
  static QStringList active_keys(const SetupWindowWidget& window) {
    QStringList keys;
    for (const auto& [key, button] : window.nav_buttons())
      if (button && button->property("active").toBool()) keys << key;
    return keys;
  }

  // Windows are locals of the tests and are destroyed before these members, which they and their
  // pages refer to.
  MemorySettings settings;
  std::map<QString, PageCalls> calls;
  std::map<QString, SetupPageContext> contexts;
  QStringList built;  // the factory's pages in the order they were made
};

TEST_F(SetupWindowTest, BuildsAFramelessShellWithEightPagesInOrder) {
  auto window = make();
  EXPECT_EQ(window->size(), QSize(873, 689));
  EXPECT_EQ(window->windowTitle(), "Parlovance");
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(nav_keys(*window),
            QStringList({"menu", "assistant", "prompt", "audio_file", "meetings", "model", "history", "settings"}));
  QStackedWidget* stack = window->content_stack();
  ASSERT_EQ(stack->count(), 8);
  SetupSettingsPageWidget* page = window->settings_page_widget();
  // The stack's order is not the sidebar's. The menu key shows tab_settings in slot 0 and model
  // shows tab_model in slot 1, while the settings key shows the page widget itself in slot 3.
  // Later tests count on audio_file being 4, meetings 5, history 6 and prompt 7. Asking for the
  // pages builds them, so the list has to be complete before the stack is compared.
  const QList<QWidget*> expected = {page->tab_settings,
                                    page->tab_model,
                                    window->page_widget("assistant"),
                                    page,
                                    window->page_widget("audio_file"),
                                    window->page_widget("meetings"),
                                    window->page_widget("history"),
                                    window->page_widget("prompt")};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(stack->widget(i), expected[i]) << i;
  EXPECT_EQ(stack->currentWidget(), page->tab_settings);
  EXPECT_EQ(active_keys(*window), QStringList({"menu"}));
  EXPECT_EQ(SetupWindowWidget::_asset_path({"navigation", "menu.png"}), theme::assets_dir() + "/navigation/menu.png");
  EXPECT_EQ(SetupWindowWidget::_asset_path(), theme::assets_dir());
}

// The window opens at the cost of its home page: every other page is built
// in its own slot of the stack when first shown or asked for, once, and a
// theme rebuild brings back just the pages that were there.
TEST_F(SetupWindowTest, PagesAreBuiltInTheirSlotsAtTheirFirstVisit) {
  SetupPageFactories table = factories();
  int settings_builds = 0, model_builds = 0;
  // The named child is a marker: finding it under the settings page proves that the tab's content
  // was built and not just its empty page.
  table.settings_tab.build = [&](SetupSettingsPageWidget& page) {
    ++settings_builds;
    (new QWidget(&page))->setObjectName("SettingsContent");
  };
  table.model_tab.build = [&](SetupSettingsPageWidget&) { ++model_builds; };
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  QStackedWidget* stack = window->content_stack();
  // Creating the window calls none of the factories, yet the stack already has its eight slots.
  EXPECT_TRUE(contexts.empty());
  EXPECT_EQ(settings_builds + model_builds, 0);
  EXPECT_EQ(stack->count(), 8);

  window->show_page("history");
  EXPECT_EQ(contexts.size(), 1u);
  EXPECT_EQ(stack->currentIndex(), 6);
  EXPECT_EQ(stack->currentWidget()->objectName(), "history");
  EXPECT_EQ(calls["history"].refreshes, 1);
  window->show_page("assistant");
  window->show_page("history");
  // Two pages were built, although history was visited twice; its second visit only refreshes it.
  EXPECT_EQ(contexts.size(), 2u);
  EXPECT_EQ(calls["history"].refreshes, 2);

  // Asked for without being shown: built where the sidebar order puts it.
  QWidget* prompt = window->page_widget("prompt");
  EXPECT_EQ(prompt->objectName(), "prompt");
  EXPECT_EQ(stack->indexOf(prompt), 7);
  // Asking for a page builds it but does not navigate.
  EXPECT_EQ(window->current_page(), "history");

  SetupSettingsPageWidget* page = window->settings_page_widget();
  // The settings page object exists from the start, since the home page is part of it; its own
  // content waits for the first visit.
  EXPECT_EQ(page->findChild<QWidget*>("SettingsContent"), nullptr);
  window->show_page("settings");
  window->show_page("settings");
  EXPECT_EQ(settings_builds, 1);
  EXPECT_EQ(stack->currentWidget(), page);
  EXPECT_NE(page->findChild<QWidget*>("SettingsContent"), nullptr);
  EXPECT_EQ(model_builds, 0);

  // Emptied so that the next count covers the rebuild alone. Meetings, audio file and the Models
  // page were not there before and must not appear now.
  contexts.clear();
  window->rebuild_for_theme(QPixmap());
  EXPECT_EQ(contexts.size(), 3u);  // history, assistant, prompt
  EXPECT_FALSE(contexts.contains("meetings"));
  EXPECT_EQ(settings_builds, 2);
  EXPECT_EQ(model_builds, 0);
  EXPECT_EQ(window->content_stack()->currentWidget(), window->settings_page_widget());
}

// The pages a first click waits for are built once the window has painted,
// while the user reads the home page: the settings tab, then the Models page
// in a later turn of its own, then History, Meetings and Audio file, each
// filled once while hidden; a page visited before its turn is not filled
// again, and the assistant and spellings pages wait for their visit.
TEST_F(SetupWindowTest, ThePagesAClickWaitsForAreBuiltInTurnOnceTheWindowHasPainted) {
  SetupPageFactories table = factories();
  // Starting at -1 separates a builder that never ran from one that ran before the Models page,
  // which leaves 0.
  int settings_builds = 0, model_builds = 0, models_when_settings_built = -1;
  table.settings_tab.build = [&](SetupSettingsPageWidget&) {
    ++settings_builds;
    models_when_settings_built = model_builds;
  };
  table.model_tab.build = [&](SetupSettingsPageWidget&) { ++model_builds; };
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  window->show();
  // The event loop has not turned since show(), so nothing may have been built ahead yet.
  EXPECT_EQ(settings_builds + model_builds, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings_builds == 1; }, 5000));
  EXPECT_EQ(models_when_settings_built, 0);
  EXPECT_EQ(model_builds, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model_builds == 1; }, 5000));
  EXPECT_EQ(window->current_page(), "menu");
  EXPECT_TRUE(contexts.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.size() == 1; }, 5000));
  EXPECT_EQ(built, QStringList{"history"});
  // Visited before its turn: the visit reads it.
  window->show_page("meetings");
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.contains("audio_file") && calls["audio_file"].fills == 1; }, 5000));
  // The exact list also shows that the assistant and prompt pages were not built ahead.
  EXPECT_EQ(built, (QStringList{"history", "meetings", "audio_file"}));
  EXPECT_EQ(calls["history"].fills, 1);
  EXPECT_EQ(calls["meetings"].fills, 0);
  EXPECT_EQ(calls["meetings"].refreshes, 1);
  EXPECT_EQ(calls["audio_file"].fills, 1);
  // Both tabs were built ahead, so visiting them now must not run their builders again.
  window->show_page("settings");
  window->show_page("model");
  EXPECT_EQ(settings_builds, 1);
  EXPECT_EQ(model_builds, 1);
}

// The Models page is made in two parts while the user reads, its controls
// and then their contents; a visit or a question between the two finds it
// whole, and it is made once.
TEST_F(SetupWindowTest, TheModelsPageMadeInPartsIsWholeWhenVisitedBetweenThem) {
  SetupPageFactories table = factories();
  int model_builds = 0;
  table.model_tab.build = [&](SetupSettingsPageWidget& page) {
    ++model_builds;
    ModelTabArgs a;
    // The page decides whether the tab is built whole or leaves its contents for a second step,
    // and the builder has to pass that on.
    a.fill_later = page.model_tab_fill_later();
    page.adopt_model_tab(new ModelTab(page.tab_model, std::move(a)));
  };
  for (const bool visit : {true, false}) {
    model_builds = 0;
    // The window takes the table by move, so each round needs its own copy.
    SetupPageFactories copy = table;
    auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(copy));
    SetupSettingsPageWidget* page = window->settings_page_widget();
    ASSERT_NE(page, nullptr);
    // False means that work is left: the controls exist but their contents do not.
    EXPECT_FALSE(page->build_model_tab_part());
    // Looking through the widget tree finds the half-made tab, which the window and the page both
    // still report as not built.
    auto* made = window->findChild<ModelTab*>();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->filled());
    EXPECT_FALSE(window->page_built("model"));
    EXPECT_EQ(page->model_tab_if_built(), nullptr);
    if (visit)
      window->show_page("model");
    else
      EXPECT_EQ(page->model_tab_view(), made);
    EXPECT_TRUE(made->filled()) << visit;
    EXPECT_EQ(page->model_tab_if_built(), made) << visit;
    EXPECT_TRUE(window->page_built("model")) << visit;
    // With nothing left to do the call returns true, and the build count below stays at 1.
    EXPECT_TRUE(page->build_model_tab_part()) << visit;
    EXPECT_EQ(model_builds, 1) << visit;
  }

  // Shown, the window makes both parts by itself.
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->page_built("model"); }, 5000));
  EXPECT_TRUE(window->settings_page_widget()->model_tab_if_built()->filled());
  EXPECT_EQ(window->current_page(), "menu");
}

TEST_F(SetupWindowTest, AKeyWithoutFactoryStillHoldsItsSlot) {
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, SetupPageFactories{});
  // A key without a factory still takes its place, so the indexes of the other pages do not shift:
  // meetings remains 5 with an empty table.
  EXPECT_EQ(window->content_stack()->count(), 8);
  window->show_page("meetings");
  EXPECT_EQ(window->content_stack()->currentIndex(), 5);
  EXPECT_EQ(window->history_page(), nullptr);
  EXPECT_EQ(window->audio_file_page(), nullptr);
}

TEST_F(SetupWindowTest, LanguageAndTextLookup) {
  settings.record.ui_lang = "de";
  auto german = make();
  EXPECT_EQ(german->lang(), "de");
  // Entry 7 is the last in the sidebar, the settings button.
  EXPECT_EQ(german->nav_buttons()[7].second->text(), texts().text("de", "nav_settings"));
  {
    const testing::AllowKeysWithoutText fallback;
    EXPECT_EQ(german->t("no_such_key"), "no_such_key");
  }
  // There is no Portuguese text set, so the window falls back to English instead of keeping the
  // code.
  settings.record.ui_lang = "pt";
  EXPECT_EQ(make()->lang(), "en");
}

TEST_F(SetupWindowTest, ShowPageNormalisesKeysAndRefreshesThePageShown) {
  auto window = make();
  struct Case {
    QString key;
    QString stored;
  };
  // Keys are trimmed and lowered, so the first case finds settings; an empty or unknown key goes
  // to the home page instead of being ignored.
  const Case cases[] = {
      {"  SeTTings ", "settings"}, {"", "menu"}, {"nowhere", "menu"}, {"meetings", "meetings"}, {"prompt", "prompt"}};
  for (const Case& c : cases) {
    window->show_page(c.key);
    EXPECT_EQ(window->current_page(), c.stored) << c.key.toStdString();
    EXPECT_EQ(active_keys(*window), QStringList({c.stored}));
    EXPECT_EQ(window->content_stack()->currentWidget(), window->page_widget(c.stored));
  }
  // One refresh each, although the loop also asked for the widget: page_widget() is not a visit.
  EXPECT_EQ(calls["meetings"].refreshes, 1);
  EXPECT_EQ(calls["prompt"].refreshes, 1);
}

TEST_F(SetupWindowTest, LeavingHistoryReleasesItsAudioOnceAndTheLockFreezesEverything) {
  auto window = make();
  window->show_page("history");
  window->show_page("history");
  // Showing the page that is already shown refreshes it again but does not count as leaving it, so
  // its audio keeps its source.
  EXPECT_EQ(calls["history"].releases, 0);
  EXPECT_EQ(calls["history"].refreshes, 2);
  window->show_page("assistant");
  EXPECT_EQ(calls["history"].releases, 1);
  window->show_page("history");
  // The lock goes to the home page first, and that step leaves history and releases its audio a
  // second time.
  window->set_update_state(Json{{"is_mandatory", true}, {"url", "u"}, {"installer_sha256", "h"}});
  EXPECT_EQ(window->current_page(), "menu");  // shown before the lock
  EXPECT_EQ(calls["history"].releases, 2);
  window->show_page("history");
  EXPECT_EQ(window->current_page(), "menu");
  // The refused navigation neither moves nor releases anything.
  EXPECT_EQ(calls["history"].releases, 2);
}

TEST_F(SetupWindowTest, FirstSizeFitsTheAvailableScreenOnce) {
  struct Case {
    QRect available;
    QSize expected;
  };
  // The window stays 16 pixels below the available size in each direction and is never made larger
  // than 873 by 689. With 1280 by 680 the width fits and the height becomes 680 - 16 = 664; with
  // 800 by 600 both shrink, to 784 by 584.
  const Case cases[] = {{QRect(0, 0, 1280, 680), QSize(873, 664)},
                        {QRect(0, 0, 800, 600), QSize(784, 584)},
                        {QRect(0, 0, 1920, 1040), QSize(873, 689)}};
  for (const Case& c : cases) {
    auto window = make();
    window->set_available_geometry_provider([&] { return std::optional<QRect>(c.available); });
    window->prepare_initial_size();
    EXPECT_EQ(window->size(), c.expected);
    // A much smaller screen on the second call must change nothing, or a window the user has sized
    // would be shrunk again.
    window->set_available_geometry_provider([] { return std::optional<QRect>(QRect(0, 0, 400, 300)); });
    window->prepare_initial_size();
    EXPECT_EQ(window->size(), c.expected);
  }
}

TEST_F(SetupWindowTest, DragAreaIsTheTitleRowAndTheTopBandOfTheContent) {
  auto window = make();
  window->show();
  QWidget* content = window->content_widget();
  auto global_in_content = [&](int y) { return content->mapToGlobal(QPoint(content->width() / 3, y)); };
  // Row 52 is the last of the band and row 53 the first outside it, which pins the height at 53
  // rows counted from 0.
  EXPECT_TRUE(window->_is_window_drag_area(global_in_content(52)));
  EXPECT_FALSE(window->_is_window_drag_area(global_in_content(53)));
  EXPECT_TRUE(window->_is_window_drag_area(window->title_row()->mapToGlobal(QPoint(5, 5))));
  // A press on the window buttons has to stay a click, so their area is left out of the drag area.
  EXPECT_FALSE(window->_is_window_drag_area(window->close_button()->mapToGlobal(QPoint(15, 15))));
  EXPECT_FALSE(window->_is_window_drag_area(window->minimize_button()->mapToGlobal(QPoint(15, 15))));
}

TEST_F(SetupWindowTest, WindowControlsMinimiseAndHideWithoutFocus) {
  auto window = make();
  window->show();
  EXPECT_EQ(window->minimize_button()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(window->close_button()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(window->minimize_button()->size(), QSize(30, 30));
  EXPECT_EQ(window->minimize_button()->iconSize(), QSize(10, 10));
  // The glyph is sampled at three points of the 12 pixel image: solid in the middle of row 6,
  // clear above it, and clear at the right edge. That describes a short horizontal bar.
  const QImage glyph = SetupWindowWidget::_make_window_control_icon("minimize", "#000000").pixmap(12, 12).toImage();
  EXPECT_GT(qAlpha(glyph.pixel(5, 6)), 200);
  EXPECT_EQ(qAlpha(glyph.pixel(5, 2)), 0);
  EXPECT_EQ(qAlpha(glyph.pixel(11, 6)), 0);
  window->close_button()->click();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(SetupWindowTest, UpdateButtonStates) {
  auto window = make();
  const Json full{{"has_update", true}, {"url", "https://x"}, {"installer_sha256", "abc"}, {"version", "2.1"}};
  struct Case {
    const char* name;
    Json info;
    bool prefetching, ready, installing, site;
    bool visible, enabled, busy;
    const char* kind;
    QString tooltip;
  };
  // An installer needs both url and installer_sha256: without them the button shows but is greyed,
  // unless the site fallback enables it. Prefetching or installing makes it busy and disabled. The
  // install kind appears only when ready and not installing, so the installing case goes back to
  // download although the file is ready. Installing before the file is ready shows the download
  // text at 0 percent.
  const Case cases[] = {
      {"none", Json::object(), false, false, false, false, false, false, false, "download", ""},
      {"no metadata", Json{{"has_update", true}, {"version", "2.1"}}, false, false, false, false, true, false, false,
       "download", text("update_no_installer")},
      {"available", full, false, false, false, false, true, true, false, "download",
       text("update_tooltip_available").replace("{version}", "2.1")},
      {"downloading", full, true, false, false, false, true, false, true, "download",
       text("update_tooltip_downloading").replace("{progress}", "0")},
      {"ready", full, false, true, false, false, true, true, false, "install",
       text("update_tooltip_ready").replace("{version}", "2.1")},
      {"installing", full, false, true, true, false, true, false, true, "download", text("update_tooltip_installing")},
      {"installing unready", full, false, false, true, false, true, false, true, "download",
       text("update_tooltip_downloading").replace("{progress}", "0")},
      {"site", Json{{"has_update", true}}, false, false, false, true, true, true, false, "download",
       text("update_tooltip_site")},
  };
  for (const Case& c : cases) {
    // A new window for each case, so flags from the previous row cannot leak into this one.
    auto w = make();
    w->set_update_state(c.info);
    w->set_update_ready(c.ready);
    w->set_update_prefetching(c.prefetching);
    w->set_update_installing(c.installing);
    w->set_update_site_fallback(c.site);
    IconActionButton* button = w->update_button();
    // Reads the button's own hidden flag. The window is never shown here, so isVisible() would be
    // false in every row.
    EXPECT_EQ(!button->isHidden(), c.visible) << c.name;
    EXPECT_EQ(button->isEnabled(), c.enabled) << c.name;
    EXPECT_EQ(button->busy(), c.busy) << c.name;
    EXPECT_EQ(button->action_kind().toStdString(), c.kind) << c.name;
    EXPECT_EQ(button->cursor().shape(), c.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor) << c.name;
    if (c.visible) {
      EXPECT_EQ(button->toolTip(), c.tooltip) << c.name;
    }
    // A greyed button has its words beside it.
    const bool greyed = c.visible && !c.enabled && !c.busy;
    EXPECT_EQ(!w->update_unavailable_label()->isHidden(), greyed) << c.name;
    if (greyed) {
      EXPECT_EQ(w->update_unavailable_label()->text(), c.tooltip) << c.name;
    }
    EXPECT_EQ(w->settings_page_widget()->update_status(), c.visible) << c.name;
  }
  window->set_update_state(full);
  window->set_update_prefetching(true);
  // Progress is held to 0 to 100: 150 becomes 100, which the button shows as 1.0, and -3 becomes
  // 0.
  window->set_update_progress(150);
  EXPECT_EQ(window->update_progress(), 100);
  EXPECT_DOUBLE_EQ(window->update_button()->progress(), 1.0);
  window->set_update_progress(-3);
  EXPECT_EQ(window->update_progress(), 0);
  // With no update described the button hides, even though prefetching is still set.
  window->set_update_state(Json::object());
  EXPECT_TRUE(window->update_button()->isHidden());
  window->set_update_prefetching(false);
  EXPECT_EQ(window->update_progress(), 0);  // kept through the empty description
}

// The greyed button's words fit the sidebar whole in every language, and
// are painted there.
TEST_F(SetupWindowTest, AGreyedUpdateButtonsWordsFitBesideIt) {
  for (const char* language : {"en", "fr", "es", "it", "de"}) {
    SCOPED_TRACE(language);
    settings.record.ui_lang = QString::fromLatin1(language);
    auto window = make();
    window->resize(1100, 720);
    window->show();
    // No url or hash, which is the state that greys the button and shows the words.
    window->set_update_state(Json{{"has_update", true}, {"version", "2.1"}});
    QCoreApplication::processEvents();
    QLabel* words = window->update_unavailable_label();
    ASSERT_TRUE(words->isVisible());
    EXPECT_EQ(words->text(), window->t(QStringLiteral("update_no_installer")));
    // The label wraps, so its height is compared with what the text needs at the given width; a
    // smaller height would cut off lines in the longer languages.
    EXPECT_GE(words->height(), words->heightForWidth(words->width()));
    const QRect where(words->mapTo(window.get(), QPoint()), words->size());
    EXPECT_TRUE(window->rect().contains(where));
    // The words have to start to the right of the button's right edge, so the two cannot overlap.
    EXPECT_GE(where.left(), window->update_button()->mapTo(window.get(), QPoint()).x() +
                                window->update_button()->width());
    // Pictures are written only when this variable is set; its value is used as the folder.
    if (qEnvironmentVariableIsSet("PV_CARD_PICTURES"))
      window->grab().save(qEnvironmentVariable("PV_CARD_PICTURES") +
                          QStringLiteral("/update-no-installer-%1.png").arg(language));
  }
}

TEST_F(SetupWindowTest, MandatoryUpdateLocksAndALaterOptionalOneReleases) {
  int opened = 0;
  SetupWindowHost host;
  host.has_controller = true;
  host.open_available_update = [&] { ++opened; };
  auto window = make(host);
  window->show_page("assistant");
  // Says has_update false and is_mandatory true: the window has to treat a mandatory update as an
  // available one, and the stored description shows the corrected value.
  const Json mandatory{{"has_update", false}, {"is_mandatory", true}, {"url", "u"}, {"installer_sha256", "h"}};
  window->set_update_state(mandatory);
  EXPECT_EQ(window->update_info()["has_update"], true);
  EXPECT_TRUE(window->blocking_ui_locked());
  EXPECT_FALSE(window->navigation_area()->isEnabled());
  EXPECT_FALSE(window->content_stack()->isEnabled());
  // The minimise button stays usable under the lock, while the close button is dimmed by an
  // opacity effect.
  EXPECT_TRUE(window->minimize_button()->isEnabled());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(window->close_button()->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.42);
  EXPECT_FALSE(window->update_required_label()->isHidden());
  window->set_update_state(mandatory);  // same lock: no new effect
  // The same pointer proves that the repeated state did not replace the effect; a widget deletes
  // its old effect when it is given a new one.
  EXPECT_EQ(window->close_button()->graphicsEffect(), effect);
  // The update button sits outside the areas the lock disables, since it is the way out of it.
  window->update_button()->click();
  EXPECT_EQ(opened, 1);
  window->set_update_state(Json{{"has_update", true}, {"url", "u"}, {"installer_sha256", "h"}});
  EXPECT_FALSE(window->blocking_ui_locked());
  EXPECT_TRUE(window->navigation_area()->isEnabled());
  EXPECT_EQ(window->close_button()->graphicsEffect(), nullptr);
  EXPECT_TRUE(window->update_required_label()->isHidden());
  EXPECT_FALSE(window->update_button()->isHidden());
}

TEST_F(SetupWindowTest, StylesheetLeavesNoTokenInEitherPalette) {
  for (const char* preference : {"light", "dark"}) {
    set_theme(preference);
    auto window = make();
    const QString sheet = window->_build_stylesheet();
    // An @ left in the sheet would be a placeholder that was not replaced by a colour or size of
    // the palette.
    EXPECT_FALSE(sheet.contains('@')) << preference;
    EXPECT_TRUE(sheet.contains(theme::theme_color("surface_app"))) << preference;
    // The tooltip rules have to come before the window's own rules.
    EXPECT_LT(sheet.indexOf("QToolTip"), sheet.indexOf("QWidget#MainWrapper"));
  }
}

TEST_F(SetupWindowTest, ThemeRebuildReplacesEveryPageUnderAFadingSnapshot) {
  SetupWindowHost host;
  host.has_controller = true;
  int themes = 0;
  // A forced call adds 1 and an unforced one 100, so a single sum checks both the number of calls
  // and their argument.
  host.apply_ui_theme = [&](bool force) { themes += force ? 1 : 100; };
  auto window = make(host);
  window->show();
  window->show_page("history");
  window->set_update_state(Json{{"has_update", true}, {"url", "u"}, {"installer_sha256", "h"}});
  QPointer<QWidget> old_settings = window->settings_page_widget();
  QPointer<QWidget> old_history = window->page_widget("history");
  QPointer<QPushButton> old_nav = window->nav_buttons()[0].second.data();
  set_theme("dark");
  window->rebuild_for_theme(window->grab());
  auto* cover = window->findChild<QLabel*>("ThemeSnapshot");
  ASSERT_NE(cover, nullptr);
  // Qt paints later children above earlier ones, so being last puts the snapshot over the rebuilt
  // pages.
  EXPECT_EQ(window->children().last(), cover);
  QPointer<QLabel> cover_ptr = cover;
  // The old widgets go with this delivery, while the cover has to remain, as it is still fading.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_settings.isNull());
  EXPECT_TRUE(old_history.isNull());
  EXPECT_TRUE(old_nav.isNull());
  EXPECT_NE(window->settings_page_widget(), nullptr);
  EXPECT_EQ(window->current_page(), "history");
  EXPECT_EQ(active_keys(*window), QStringList({"history"}));
  // The update state belongs to the window and not to the replaced button, so the new one shows it
  // at once.
  EXPECT_FALSE(window->update_button()->isHidden());
  EXPECT_FALSE(cover_ptr.isNull());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return cover_ptr.isNull();
      },
      2000));
  // The new settings page asks for the theme once, 16 ms later.
  emit window->settings_page_widget()->themeChanged();
  // Still 0 right after the signal: the request to the host is delayed and does not run inside the
  // signal.
  EXPECT_EQ(themes, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return themes == 1; }, 1000));
}

TEST_F(SetupWindowTest, PagesAThemeRebuildRetiredGoWithTheWindowBeforeTheirQueuedWorkRuns) {
  // Owned by the test, so it can be destroyed before the remaining events run.
  auto own_settings = std::make_unique<MemorySettings>();
  auto window = std::make_unique<SetupWindowWidget>(*own_settings);  // the real pages
  QPointer<QWidget> old_assistant = window->page_widget("assistant");
  ASSERT_NE(qobject_cast<SetupAssistantPageWidget*>(old_assistant.data()), nullptr);
  // The retired page's first catalogue load is still queued.
  window->rebuild_for_theme(QPixmap());
  QPointer<QWidget> new_assistant = window->page_widget("assistant");
  // A second rebuild before any event is processed leaves two retired assistant pages waiting for
  // deletion.
  window->rebuild_for_theme(QPixmap());
  // No deferred delete has been delivered yet, so both pages have to be destroyed by the window
  // itself.
  window.reset();
  EXPECT_TRUE(old_assistant.isNull());
  EXPECT_TRUE(new_assistant.isNull());
  // Nothing left may run against the window's settings or workers.
  own_settings.reset();
  // Work of a retired page that was still queued would now run against destroyed settings.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A close lets every page go, and what they freed with them; the next
// opening builds the shell and its home page again, and other pages at
// their next visit, as at the first opening.
TEST_F(SetupWindowTest, ACloseLetsThePagesGoAndTheNextOpeningBuildsThemAgain) {
  auto window = make();
  window->show();
  for (const char* key : {"history", "assistant", "settings", "model"}) window->show_page(key);
  // Set before the close to check that the state outlives the widgets that showed it.
  window->set_update_state(Json{{"has_update", true}, {"url", "u"}, {"installer_sha256", "h"}});
  // These look at the old widgets without owning them; the window's accessors return null or new
  // widgets after the close.
  QPointer<QWidget> old_home = window->settings_page_widget();
  QPointer<QWidget> old_history = window->page_widget("history");
  QPointer<QPushButton> old_nav = window->nav_buttons()[0].second.data();
  ASSERT_TRUE(close_until_pages_released(*window, old_home));
  EXPECT_TRUE(old_history.isNull());
  EXPECT_TRUE(old_nav.isNull());
  EXPECT_EQ(window->settings_page(), nullptr);
  EXPECT_EQ(window->history_page(), nullptr);
  // Not even an empty shell is left, so a closed window holds no child widgets.
  EXPECT_EQ(window->findChildren<QWidget*>().size(), 0);
  // The native window and the style sheet went with them.
  EXPECT_EQ(window->windowHandle(), nullptr);
  EXPECT_TRUE(window->styleSheet().isEmpty());
  // A theme changed while closed is the one the next opening shows.
  theme::apply_ui_theme(QStringLiteral("dark"));
  // A rebuild request on a closed window must not bring the pages or the style sheet back.
  window->rebuild_for_theme(QPixmap());
  EXPECT_TRUE(window->styleSheet().isEmpty());

  contexts.clear();
  window->show_page("menu");
  window->show();
  // Compared while the dark theme is still applied, since the expected sheet is built from the
  // current theme; the light theme is restored just afterwards.
  EXPECT_EQ(window->styleSheet(), SetupWindowWidget::_build_stylesheet());
  theme::apply_ui_theme(QStringLiteral("light"));
  ASSERT_NE(window->windowHandle(), nullptr);
  EXPECT_TRUE(window->windowHandle()->isVisible());
  EXPECT_FALSE(window->pages_released());
  ASSERT_NE(window->settings_page_widget(), nullptr);
  EXPECT_EQ(window->content_stack()->count(), 8);
  EXPECT_EQ(window->content_stack()->currentWidget(), window->settings_page_widget()->tab_settings);
  EXPECT_EQ(active_keys(*window), QStringList({"menu"}));
  // The reopened shell shows the update it was told about before the close.
  EXPECT_FALSE(window->update_button()->isHidden());
  // Opening again builds the home page and none of the factory's pages, although history was built
  // before the close.
  EXPECT_TRUE(contexts.empty());
  EXPECT_FALSE(window->page_built("history"));
  window->show_page("history");
  EXPECT_EQ(contexts.size(), 1u);
  EXPECT_EQ(window->content_stack()->currentWidget()->objectName(), "history");
  EXPECT_EQ(active_keys(*window), QStringList({"history"}));
}

// The pages size their captions for all five languages; once the window
// has closed only English and the language shown stay read, and a text of
// another language asked for later is read again.
TEST_F(SetupWindowTest, AClosedWindowKeepsTheTextsOfItsOwnLanguageOnly) {
  for (const char* shown : {"en", "it"}) {
    settings.record.ui_lang = shown;
    auto window = make();
    window->show();
    const auto map = setup_i18n::build_setup_i18n_map();
    // As the pages' sizing does.
    for (const QString& locale : map.locales()) ASSERT_FALSE(map.text(locale, "nav_settings").isEmpty());
    ASSERT_TRUE(close_until_released(*window));
    // With en shown only en stays; with it shown both en and it stay, English being kept in either
    // case.
    for (const QString& locale : map.locales())
      EXPECT_EQ(map.holds(locale), locale == "en" || locale == shown) << shown << " " << locale.toStdString();
    // German was dropped, so this lookup has to read its file again and return the same text.
    EXPECT_EQ(map.text("de", "nav_settings"), setup_i18n::_load_locale_file("de").value("nav_settings", {}));
  }
}

// A page that puts a pixmap in Qt's cache whenever it is restyled, as a
// style sizing an icon does, and counts the ones the cache kept.
class RestyledPage : public QWidget {
 public:
  // The counter belongs to the test, so it can still be read after the page is deleted.
  RestyledPage(QWidget* parent, int& kept) : QWidget(parent), _kept(kept) {}

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::StyleChange) {
      QPixmap pixmap(4, 4);
      pixmap.fill(Qt::red);
      // A new key at each restyle, so an insert never replaces an earlier entry. The insert
      // returns false when the cache does not keep the pixmap, and such a try is not counted.
      if (QPixmapCache::insert(QStringLiteral("restyled-page-%1").arg(++_restyles), pixmap)) ++_kept;
    }
    QWidget::changeEvent(event);
  }

 private:
  int& _kept;
  int _restyles = 0;
};

// Qt's pixmap cache keeps the text key of everything put in it past its
// clearing: the pages restyled as a close retires them put nothing in it,
// and the cache takes pixmaps again afterwards.
TEST_F(SetupWindowTest, PagesRetiredByACloseLeaveNothingInThePixmapCache) {
  SetupPageFactories table = factories();
  QPointer<QWidget> page;
  int kept = 0;
  table.pages["history"] = [&](const SetupPageContext& context) {
    SetupPage built;
    built.widget = page = new RestyledPage(context.parent, kept);
    return built;
  };
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  window->show();
  window->show_page("history");
  ASSERT_TRUE(page);
  // Read before the close so that a limit changed during the release and not put back is noticed.
  const int cache_limit = QPixmapCache::cacheLimit();
  // Showing the page may already have put pixmaps in the cache; just those added during the close
  // matter.
  const int kept_open = kept;
  ASSERT_TRUE(close_until_pages_released(*window, page));
  EXPECT_EQ(kept, kept_open);
  EXPECT_EQ(QPixmapCache::cacheLimit(), cache_limit);
  QPixmap pixmap(4, 4);
  pixmap.fill(Qt::blue);
  // A working insert shows that the cache is in use again and not only that its limit reads the
  // same.
  EXPECT_TRUE(QPixmapCache::insert(QStringLiteral("after-the-close"), pixmap));
  // Removes the test's own entry, so later tests start with an empty cache.
  QPixmapCache::clear();
}

// A page that draws its words in a face nothing else here uses.
class SerifPage : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QFont serif(QStringLiteral("DejaVu Serif"));
    serif.setPixelSize(19);
    painter.setFont(serif);
    painter.drawText(rect(), QStringLiteral("Words drawn in serif"));
  }
};

// Mappings of a font file whose name holds name: a face Qt's font engines
// hold open.
int font_file_mappings(const QByteArray& name) {
  // Linux lists the files mapped into the process here. If the list cannot be read the result is
  // -1, which satisfies neither the check for more than 0 nor the one for exactly 0.
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) ? static_cast<int>(maps.readAll().count(name)) : -1;
}

// The font engines the pages drew with go some time after a close: the
// faces only they used are no longer held.
TEST_F(SetupWindowTest, ACloseLetsGoOfTheFacesOnlyThePagesDrewWith) {
  SetupPageFactories table = factories();
  QPointer<QWidget> page;
  table.pages["history"] = [&](const SetupPageContext& context) {
    SetupPage built;
    built.widget = page = new SerifPage(context.parent);
    return built;
  };
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  window->show();
  window->show_page("history");
  ASSERT_TRUE(page);
  page->resize(240, 40);
  // Grabbing forces a paint, so the face is loaded even if the window has not been drawn yet.
  page->grab();
  // Without this check a machine that lacks the font would pass the last one, having never mapped
  // the file.
  ASSERT_GT(font_file_mappings("DejaVuSerif"), 0) << "the page drew in another face";
  ASSERT_TRUE(close_until_pages_released(*window, page));
  // Polled separately, because the engines are let go some time after the pages are.
  EXPECT_TRUE(QTest::qWaitFor([] { return font_file_mappings("DejaVuSerif") == 0; }, 5000))
      << "the serif face is still held";
}

// The release after a close lets go of Qt's font engines too: text drawn
// afterwards, in the windows that stay and in the window opened again,
// loads its fonts anew and looks as before.
TEST_F(SetupWindowTest, TextDrawsTheSameAfterACloseLetTheFontEnginesGo) {
  // Stands for a window that stays open during the close; it has no part in the setup window.
  QLabel bubble(QStringLiteral("Hold F8 to talk \u00e9\u00e8"));
  QFont font = bubble.font();
  font.setPixelSize(23);
  font.setBold(true);
  bubble.setFont(font);
  bubble.resize(260, 48);
  const QImage before = bubble.grab().toImage();
  // True if any pixel differs from the top left one. It guards the comparison below, where two
  // blank images would also be equal.
  const auto drawn = [](const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) != image.pixel(0, 0)) return true;
    return false;
  };
  ASSERT_TRUE(drawn(before));

  auto window = make();
  window->show();
  // Ends on menu, so its button is grabbed in the active state, the same state it has after
  // reopening on menu.
  for (const char* key : {"history", "settings", "model", "menu"}) window->show_page(key);
  const QImage nav_before = window->nav_buttons()[0].second->grab().toImage();
  ASSERT_TRUE(close_until_released(*window));
  QTest::qWait(800);  // past the heap's release, which lets the engines go
  // An exact comparison of the images: a font replaced by another or laid out differently would
  // change pixels.
  EXPECT_EQ(bubble.grab().toImage(), before);

  window->show_page("menu");
  window->show();
  EXPECT_EQ(window->nav_buttons()[0].second->grab().toImage(), nav_before);
}

// What the user would lose, or would find changed, keeps the pages over a
// close: an open dialog, typed text not saved yet, a window the mandatory
// update locks. A search field's text, text the program set and a hidden
// input's text are no one's to keep.
TEST_F(SetupWindowTest, ACloseKeepsThePagesWhileSomethingWouldBeLost) {
  // Types through key events, so the field counts as edited by the user; text given to a
  // constructor or set by the program does not. The field is shown and focused first, as for real
  // typing.
  const auto typed = [](QLineEdit* input, const char* text) {
    input->show();
    input->setFocus();
    QTest::keyClicks(input, QString::fromLatin1(text));
  };
  // The last column says whether the pages must survive the hide.
  const struct Case {
    const char* name;
    std::function<void(SetupWindowWidget&, QWidget& page)> before_close;
    bool kept;
  } cases[] = {
      {"nothing open", [](SetupWindowWidget&, QWidget&) {}, false},
      {"an open dialog",
       [](SetupWindowWidget& window, QWidget&) {
         auto* dialog = new QDialog(&window);
         dialog->show();
       },
       true},
      {"typed text not saved", [&](SetupWindowWidget&, QWidget& page) { typed(new QLineEdit(&page), "sk-typed"); },
       true},
      {"typed into a plain text field",
       [](SetupWindowWidget&, QWidget& page) {
         auto* input = new QPlainTextEdit(&page);
         input->show();
         input->setFocus();
         QTest::keyClicks(input, QStringLiteral("a prompt"));
       },
       true},
      {"the mandatory update's lock",
       [](SetupWindowWidget& window, QWidget&) {
         window.set_update_state(Json{{"is_mandatory", true}, {"url", "u"}, {"installer_sha256", "h"}});
       },
       true},
      {"typed into a search field",
       [&](SetupWindowWidget&, QWidget& page) {
         auto* search = new QLineEdit(&page);
         // Marks the field as one whose text is not worth keeping, which is how a search field
         // differs from other inputs.
         search->setProperty(setup_constants::TRANSIENT_INPUT, true);
         typed(search, "query");
       },
       false},
      {"text the program set",
       [](SetupWindowWidget&, QWidget& page) { (new QLineEdit(QStringLiteral("saved"), &page))->show(); }, false},
      {"typed into an input hidden since",
       [&](SetupWindowWidget&, QWidget& page) {
         auto* input = new QLineEdit(&page);
         typed(input, "committed");
         // The text was typed, but hiding the field counts as being done with it.
         input->hide();
       },
       false},
  };
  for (const Case& c : cases) {
    auto window = make();
    window->show();
    QWidget* page = window->page_widget("prompt");
    window->show_page("prompt");
    c.before_close(*window, *page);
    window->hide();
    // A fixed wait, since in the kept cases there is no event to wait for; it gives a release time
    // to happen wrongly.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(!window->pages_released(), c.kept) << c.name;
    // Checks the page itself as well as the window's flag, so keeping the shell but losing the
    // page would fail.
    EXPECT_EQ(window->page_built("prompt"), c.kept) << c.name;
  }
}

TEST_F(SetupWindowTest, FallbacksWithoutAController) {
  settings.record.meeting_export_format = "pdf";
  auto window = make();
  // Building the page makes the factory store the context that the following checks call.
  window->page_widget("meetings");
  const SetupPageContext& context = contexts["meetings"];
  // Without a controller the actions answer with a refusal instead of doing nothing silently.
  EXPECT_EQ(context.start_meeting(), Json(false));
  EXPECT_FALSE(context.save_modes(Json::array(), "x"));
  EXPECT_EQ(context.export_format(), "pdf");
  settings.record.meeting_export_format = "docx";
  // The format is read from the settings at each call, so a context handed out earlier sees the
  // change.
  EXPECT_EQ(context.export_format(), "docx");
  window->_apply_history_settings_locally(true, std::nullopt);
  EXPECT_TRUE(settings.record.history_enabled);
  // A missing retention period is stored as 0.
  EXPECT_EQ(settings.record.history_retention_days, 0);
  // 1.3 is not an accepted rate: the stored one stays at 1.0 and nothing is saved, while 1.5 is
  // stored.
  context.apply_history_playback_rate(1.3);
  EXPECT_EQ(settings.record.history_playback_rate, 1.0);
  context.apply_history_playback_rate(1.5);
  EXPECT_EQ(settings.record.history_playback_rate, 1.5);
  // Two saves for the history settings, none for the rejected rate and one for the accepted rate.
  EXPECT_EQ(settings.saves, 2 + 0 + 1);
  EXPECT_NE(window->glossary_service(), nullptr);
}

TEST_F(SetupWindowTest, GlobalFilterOnlyWhileACaptureRunsAndOffAfterClose) {
  auto window = make();
  window->show();
  SetupSettingsPageWidget* page = window->settings_page_widget();
  auto* field = new HotkeyCaptureField("press", page);
  field->setGeometry(0, 0, 120, 30);
  field->show();
  int cancels = 0;
  // Knows one target only; for other names it returns null, which the last part of the test uses.
  page->hotkey_field_provider = [field](const QString& target) { return target == "press_to_talk" ? field : nullptr; };
  page->cancel_hotkey_capture_handler = [&] { ++cancels; };
  EXPECT_FALSE(window->global_event_filter_installed());
  page->_hotkey_capture_target = "press_to_talk";
  window->_sync_global_event_filter();
  // Called twice so that a second sync is shown not to install the filter again.
  window->_sync_global_event_filter();
  EXPECT_TRUE(window->global_event_filter_installed());
  // A press inside the field being captured belongs to the capture and must not cancel it.
  press(field, QPoint(5, 5));
  EXPECT_EQ(cancels, 0);
  bool reached = false;
  QPushButton other("other");
  QObject::connect(&other, &QPushButton::pressed, [&] { reached = true; });
  other.show();
  // Aimed at a button in another top-level window, which the application-wide filter can see but a
  // filter on the window alone could not.
  QMouseEvent outside(QEvent::MouseButtonPress, QPointF(3, 3), other.mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&other, &outside);
  EXPECT_EQ(cancels, 1);
  // The filter watches the press without swallowing it, so the button still gets it.
  EXPECT_TRUE(reached);
  // The handler here only counts, so taking the filter off is the window's own work.
  EXPECT_FALSE(window->global_event_filter_installed());

  page->_hotkey_capture_target = "press_to_talk";
  window->_sync_global_event_filter();
  window->hide();  // cancels the capture
  EXPECT_EQ(cancels, 2);
  EXPECT_FALSE(window->global_event_filter_installed());
  window->show();
  window->close();
  page->_hotkey_capture_target = "system_audio";  // no field: presses do not cancel
  window->_sync_global_event_filter();
  // A capture target alone is not enough: the filter stays off while the window is closed, and the
  // same call installs it once the window is shown.
  EXPECT_FALSE(window->global_event_filter_installed());
  window->show();
  window->_sync_global_event_filter();
  EXPECT_TRUE(window->global_event_filter_installed());
  QApplication::sendEvent(&other, &outside);
  // The filter is on, but with no field for the target there is no inside or outside, so the press
  // leaves the count at 2.
  EXPECT_EQ(cancels, 2);
}

}  // namespace
}  // namespace pv::testing
