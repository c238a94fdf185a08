// The format menu on a real X server: a press outside the open menu closes
// it and neither that press nor its release reaches the job card beneath.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "fakes/fake_audio_file_job_commands.h"
#include "support/temp_env.h"
#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Stands in for the setup window's application-wide filter.
class PageFilterHost : public QObject {
 public:
  explicit PageFilterHost(SetupAudioFilePageWidget* page) : _page(page) { qApp->installEventFilter(this); }
  ~PageFilterHost() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    return _page->_filter_audio_file_job_option_menu_event(watched, event) || QObject::eventFilter(watched, event);
  }

 private:
  SetupAudioFilePageWidget* _page;
};

TEST(AudioFilePageX11Test, PressOutsideTheMenuNeverReachesTheCardBeneath) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  auto commands = std::make_shared<testing::FakeAudioFileJobCommands>();
  commands->jobs = Json::array({{{"id", "a"}, {"status", "ready"}}, {{"id", "b"}, {"status", "ready"}}});
  SetupAudioFilePageWidget page(commands, [](const QString& key) { return key; });
  page.resize(760, 560);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  PageFilterHost host(&page);
  AudioFileJobsList* list = page.audio_file_jobs_panel_widget->list_widget;
  QSignalSpy actions(page.audio_file_jobs_panel_widget, &AudioFileJobsPanelWidget::jobActionRequested);

  page._show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"),
                                        list->viewport()->mapToGlobal(QPoint(300, 60)));
  QPointer<RoundedMenu> menu = page._audio_file_job_option_menu;
  ASSERT_TRUE(menu);
  ASSERT_TRUE(testing::wait_until([&] { return menu && menu->isVisible(); }, 10000));
  ASSERT_EQ(list->currentRow(), 0);

  // The play button of job "b", well away from the menu.
  const QRect row_b = list->visualItemRect(list->item(1));
  const QPoint play = list->delegate()->action_rect(QRectF(row_b)).center().toPoint();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, play);
  ASSERT_TRUE(testing::wait_until([&] { return !menu || !menu->isVisible(); }, 10000));
  QTest::qWait(50);
  EXPECT_TRUE(actions.isEmpty());
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_FALSE(page.needs_global_event_filter());

  // With the menu closed the same click plays the job.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, play);
  ASSERT_TRUE(testing::wait_until([&] { return actions.size() == 1; }, 10000));
  EXPECT_EQ(actions[0], QVariantList({QStringLiteral("b"), QStringLiteral("play")}));
}

}  // namespace
}  // namespace pv
