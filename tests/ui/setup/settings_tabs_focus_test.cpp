// Keyboard focus on the settings and model tabs: the Tab key walks every
// control a user can operate, once, in reading order, and never lands on
// a control the tab does not show.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QScrollArea>
#include <QTest>

#include "fakes/settings_page_doubles.h"
#include "setup_test_support.h"
#include "support/widget_test.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

using namespace testing;

QString describe(const QWidget* w) {
  QString text;
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  return QStringLiteral("%1(%2%3)")
      .arg(w->metaObject()->className(), w->objectName(),
           text.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(text));
}

QStringList describe(const QList<QWidget*>& widgets) {
  QStringList out;
  for (const QWidget* w : widgets) out << describe(w);
  return out;
}

// Where a control stands in its scrolling content, unmoved by scrolling.
QRect place_in(const QWidget* content, const QWidget* w) { return {w->mapTo(content, QPoint(0, 0)), w->size()}; }

// Reading order: b lies below a, or beside it to the right.
bool reads_after(const QRect& a, const QRect& b) {
  const bool beside = b.top() <= a.bottom() && a.top() <= b.bottom();
  return beside ? b.left() > a.left() : b.top() > a.top();
}

class SettingsTabsFocusTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    host.has_controller = true;
    host.transcription_models = [this] { return &api; };
    host.settings_commands = controller.commands();
    host.apply_settings = controller.apply();
    window = std::make_unique<SetupWindowWidget>(settings, host);
  }

  // The widgets the Tab key reaches from the first one inside tab, in the
  // order it reaches them, until it leaves the tab or comes back.
  QList<QWidget*> tab_chain(QWidget* tab) {
    QList<QWidget*> chain;
    QWidget* first = nullptr;
    for (QWidget* w = tab->nextInFocusChain(); w != tab; w = w->nextInFocusChain()) {
      if (tab->isAncestorOf(w) && w->isVisibleTo(window.get()) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        first = w;
        break;
      }
    }
    if (!first) return chain;
    first->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 200; ++i) {
      QWidget* focused = QApplication::focusWidget();
      if (!focused || !tab->isAncestorOf(focused) || chain.contains(focused)) break;
      chain << focused;
      QTest::keyClick(focused, Qt::Key_Tab);
    }
    return chain;
  }

  MemorySettings settings;
  FakeModelApi api;
  ControllerDouble controller;
  SetupWindowHost host;
  std::unique_ptr<SetupWindowWidget> window;
};

TEST_F(SettingsTabsFocusTest, TabWalksEveryControlOnceInReadingOrder) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  SetupSettingsPageWidget* page = window->settings_page_widget();
  struct Case {
    const char* view;
    QWidget* tab;
    std::function<void()> show;
  };
  const Case cases[] = {
      {"settings", page->tab_app_settings, [&] { window->show_page("settings"); }},
      {"model, local", page->tab_model, [&] { window->show_page("model"); }},
      {"model, own key", page->tab_model,
       [&] {
         window->show_page("model");
         page->model_tab_view()->_browse_model_source(QStringLiteral("byok_openai"));
       }},
      {"model, cloud", page->tab_model,
       [&] {
         window->show_page("model");
         page->model_tab_view()->_browse_model_source(QStringLiteral("cloud"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    c.show();
    auto* scroll = c.tab->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QWidget* content = scroll->widget();

    // Every control the tab shows and the keyboard may reach; a group of
    // exclusive choices is one stop, at its checked choice.
    QList<QWidget*> reachable;
    for (QWidget* w : content->findChildren<QWidget*>()) {
      const auto* choice = qobject_cast<QAbstractButton*>(w);
      if (choice && choice->group() && choice->group()->exclusive() && !choice->isChecked()) continue;
      if (w->isVisibleTo(window.get()) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) reachable << w;
    }
    ASSERT_FALSE(reachable.isEmpty());

    const QList<QWidget*> chain = tab_chain(c.tab);
    QList<QWidget*> controls = chain;
    controls.removeAll(scroll);
    QList<QWidget*> missed;
    for (QWidget* w : reachable)
      if (controls.count(w) != 1) missed << w;
    EXPECT_TRUE(missed.isEmpty()) << "not reached once: " << describe(missed).join(", ").toStdString()
                                  << "\nwalked: " << describe(chain).join(" > ").toStdString();
    EXPECT_EQ(controls.size(), reachable.size()) << describe(chain).join(" > ").toStdString();
    for (qsizetype i = 1; i < controls.size(); ++i)
      EXPECT_TRUE(reads_after(place_in(content, controls[i - 1]), place_in(content, controls[i])))
          << describe(controls[i - 1]).toStdString() << " before " << describe(controls[i]).toStdString();

    // Shift+Tab walks the same stops back.
    controls.last()->setFocus(Qt::TabFocusReason);
    QList<QWidget*> back;
    for (int i = 0; i < controls.size(); ++i) {
      QWidget* focused = QApplication::focusWidget();
      if (!focused || !content->isAncestorOf(focused)) break;
      back.prepend(focused);
      QTest::keyClick(focused, Qt::Key_Backtab, Qt::ShiftModifier);
    }
    EXPECT_EQ(back, controls) << describe(back).join(" < ").toStdString();
  }
}

}  // namespace
}  // namespace pv
