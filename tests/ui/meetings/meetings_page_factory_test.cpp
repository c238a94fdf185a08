// The meetings page's entry in the setup window's page table.
#include <gtest/gtest.h>

#include <QAction>
#include <QStackedWidget>

#include "meetings_test_support.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_window_host.h"

namespace pv {
namespace {

class MeetingsPageFactoryTest : public testing::MeetingsPageTest {};

TEST_F(MeetingsPageFactoryTest, TheTableBuildsThePageWithTheWindowsCommands) {
  const SetupPageFactories factories = default_setup_page_factories();
  const auto entry = factories.pages.find(QStringLiteral("meetings"));
  // Stops here if the table has no such entry, because entry->second below may not be read from
  // the end iterator.
  ASSERT_NE(entry, factories.pages.end());

  // Parent of the built page, so Qt deletes the page together with this stack object and the test
  // never does it.
  QWidget window;
  SetupWindowHost host;  // a window without meeting controller
  int starts = 0;
  SetupPageContext context;
  context.parent = &window;
  context.host = &host;
  context.translate = [this](const QString& key) { return text(key); };
  context.start_meeting = [&]() -> Json {
    ++starts;
    return true;
  };
  context.export_format = [] { return QStringLiteral("docx"); };
  const SetupPage page = entry->second(context);
  ASSERT_NE(page.widget, nullptr);
  EXPECT_EQ(page.widget->parent(), &window);
  auto* meetings = dynamic_cast<SetupMeetingsPageWidget*>(page.meetings_page);
  // Both routes must lead to one object: the cast meetings_page and the plain widget. A failed
  // cast gives null and ends the test before its members are used.
  ASSERT_EQ(meetings, page.widget);
  ASSERT_TRUE(page.refresh);
  page.refresh();
  EXPECT_EQ(meetings->view_stack->currentIndex(), 0);  // no controller: nothing read
  EXPECT_EQ(meetings->_selected_id(), QString());

  meetings->_show_add_menu();
  // The first action in the add menu starts a meeting, so one trigger takes starts from 0 to 1.
  meetings->_open_menu->actions().at(0)->trigger();
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace pv
