// The audio-file page inside the setup window: the page table builds it
// with the window's texts, the window reaches it as its audio-file page,
// and the window's application-wide filter follows the page's format menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include "fakes/fake_audio_file_job_commands.h"
#include "support/widget_test.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/audio_file/audio_file_page_factory.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/setup/setup_test_support.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

// Builds a complete setup window around a scripted job controller. The factory lambda keeps a
// pointer to the fixture, and the windows are locals of the tests, so they are gone before the
// members they use.
class AudioFilePageWindowTest : public testing::WidgetTest {
 protected:
  std::unique_ptr<SetupWindowWidget> make() {
    // Starts from the default page table and replaces only the audio-file entry, so the window's
    // other pages are built as usual.
    SetupPageFactories table = default_setup_page_factories();
    table.pages[QStringLiteral("audio_file")] = [this](const SetupPageContext& context) {
      return build_setup_audio_file_page(context, commands);
    };
    return std::make_unique<SetupWindowWidget>(settings, std::nullopt, std::move(table));
  }
  SetupAudioFilePageWidget* page_of(SetupWindowWidget& window) {
    // The cast gives null if the window built some other widget under this name, which is why a
    // test asserts on the result before relying on it.
    return dynamic_cast<SetupAudioFilePageWidget*>(window.page_widget("audio_file"));
  }

  testing::MemorySettings settings;
  std::shared_ptr<testing::FakeAudioFileJobCommands> commands = std::make_shared<testing::FakeAudioFileJobCommands>();
};

TEST_F(AudioFilePageWindowTest, TheWindowBuildsThePageAndItsFilterFollowsTheMenu) {
  commands->jobs = Json::array({{{"id", "a"}, {"status", "ready"}}});
  // Jobs and language are set before make(), so that they are in place when the page and its texts
  // are built.
  settings.record.ui_lang = "de";
  auto window = make();
  SetupAudioFilePageWidget* page = page_of(*window);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(window->page_widget(QStringLiteral("audio_file")), page);
  EXPECT_EQ(page->audio_file_jobs_panel_widget->title_label->text(), texts().text("de", "audio_file_drop_title"));
  window->show_page(QStringLiteral("audio_file"));
  EXPECT_EQ(window->content_stack()->currentWidget(), page);

  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(200, 200));
  ASSERT_TRUE(page->_audio_file_job_option_menu);
  EXPECT_TRUE(window->global_event_filter_installed());
  // A press outside the menu reaches the window's filter first.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(window.get(), &press);
  // The press closes the menu, yet the filter has to stay installed: the matching release is still
  // to come and must be swallowed too. Only after that release does the page stop asking for the
  // filter and the window remove it.
  EXPECT_TRUE(page->_audio_file_job_option_menu.isNull());
  EXPECT_TRUE(page->needs_global_event_filter());
  EXPECT_TRUE(window->global_event_filter_installed());
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(window.get(), &release);
  EXPECT_FALSE(page->needs_global_event_filter());
  EXPECT_FALSE(window->global_event_filter_installed());

  // Hiding the window dismisses an open menu and removes the filter.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(200, 200));
  EXPECT_TRUE(window->global_event_filter_installed());
  // Calls the window's dismissal step directly, which closes the menu without leaving the guard
  // that an outside press would.
  window->_dismiss_global_event_filter_sources();
  EXPECT_FALSE(page->needs_global_event_filter());
  EXPECT_FALSE(window->global_event_filter_installed());
}

// Under the window's rules the supported-formats heading starts at the
// page's left edge, under the page's title.
TEST_F(AudioFilePageWindowTest, TheFormatsHeadingStartsAtItsLeftEdge) {
  auto window = make();
  window->show();
  window->show_page(QStringLiteral("audio_file"));
  QCoreApplication::processEvents();
  QLabel* heading = page_of(*window)->supported_formats_label;
  const QImage image = render(heading);
  const int words_left = testing::ink_columns(image, image.rect()).first;
  // A negative column would satisfy the upper bound by itself, so a heading rendered without any
  // ink has to be ruled out first.
  ASSERT_GE(words_left, 0);
  EXPECT_LE(words_left, 1) << heading->text().toStdString();
}

TEST_F(AudioFilePageWindowTest, WithoutAControllerThePageShowsNoJobs) {
  // The default page table supplies no controller here. The page must still be built, with its job
  // panel hidden.
  auto window = std::make_unique<SetupWindowWidget>(settings, std::nullopt, default_setup_page_factories());
  auto* page = dynamic_cast<SetupAudioFilePageWidget*>(window->page_widget("audio_file"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->audio_file_controller, nullptr);
  EXPECT_TRUE(page->audio_file_jobs_panel_widget->isHidden());
}

}  // namespace
}  // namespace pv
