#include "ui/onboarding/model_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "onboarding_test_support.h"
#include "ui/onboarding/onboarding_drawing.h"

namespace pv {
namespace {

// A download the test drives by hand: it keeps the page's callbacks.
struct ScriptedDownload {
  int started = 0;
  std::function<void(std::int64_t, std::int64_t)> progress;
  std::function<void(const QString&)> finished;

  OnboardingModelStep step() {
    OnboardingModelStep s;
    s.model_id = "base-q8";
    s.title = "Base q8";
    s.size_bytes = 81768585;
    s.download = [this](auto on_progress, auto on_finished) {
      ++started;
      progress = std::move(on_progress);
      finished = std::move(on_finished);
    };
    return s;
  }
};

class ModelPageTest : public testing::OnboardingTest {};

TEST_F(ModelPageTest, TheStepComesBeforeTheLanguageOnlyWhenAModelIsOffered) {
  QtOnboardingWindow* plain = make_window();
  plain->add_model_step(OnboardingModelStep{});
  EXPECT_EQ(plain->pages.size(), 4u);
  EXPECT_EQ(plain->model_page, nullptr);
  delete plain;

  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->add_model_step(download.step());  // a second offer adds nothing
  ASSERT_EQ(window->pages.size(), 5u);
  EXPECT_EQ(window->pages[3], window->model_page);
  EXPECT_EQ(window->progress->count, 4);
  EXPECT_TRUE(window->model_page->description->text().contains("Base q8"));
  EXPECT_TRUE(window->model_page->description->text().contains("78")) << "the size in MiB";
  delete window;
}

TEST_F(ModelPageTest, AFailureNamesItsCauseOffersARetryAndASkipThenSuccessGoesOn) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  ModelPage* page = window->model_page;

  page->action->click();
  page->action->click();  // disabled while it runs: one download
  EXPECT_EQ(download.started, 1);
  EXPECT_FALSE(page->action->isEnabled());
  download.progress(0, 81'768'584);  // a fresh start
  download.progress(40'884'292, 81'768'584);
  EXPECT_EQ(page->bar->value(), 500);
  EXPECT_EQ(page->status->text(), text("onboarding_model_progress").replace("{done}", "39").replace("{total}", "78"));

  download.finished("model_download_connection_refused");
  EXPECT_EQ(page->problem_note->text(), text("model_download_connection_refused"));
  EXPECT_FALSE(page->problem_note->isHidden());
  EXPECT_FALSE(page->skip->isHidden());
  EXPECT_EQ(page->bar->value(), 0);
  EXPECT_EQ(page->action->text(), text("onboarding_model_retry"));
  EXPECT_EQ(window->step, 3) << "a failure keeps the page";
  EXPECT_FALSE(window->answers.contains("local_model_downloaded"));

  page->action->click();
  EXPECT_EQ(download.started, 2);
  EXPECT_TRUE(page->problem_note->isHidden());
  EXPECT_TRUE(page->skip->isHidden());
  download.finished("");
  EXPECT_EQ(page->bar->value(), 1000);
  EXPECT_EQ(window->answers.value("local_model_downloaded", ""), "base-q8");
  EXPECT_EQ(page->action->text(), text("onboarding_continue"));
  page->action->click();
  EXPECT_EQ(download.started, 2) << "a finished download is not fetched again";
  EXPECT_EQ(window->step, 4);
  delete window;
}

// The first report is where the download starts: bytes an earlier attempt
// kept read as a resume from the first moment, until the host sends the file
// from its start after all.
TEST_F(ModelPageTest, ADownloadThatStartsFromKeptBytesSaysItResumes) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  ModelPage* page = window->model_page;
  auto progress_text = [&](const char* key, const char* done) {
    return text(key).replace("{done}", done).replace("{total}", "78");
  };
  struct Report {
    std::int64_t done;
    const char* key;
    const char* shown;
  };
  const Report first_attempt[] = {
      {32'505'856, "onboarding_model_resuming", "31"},
      {40'884'292, "onboarding_model_resuming", "39"},
      {0, "onboarding_model_progress", "0"},  // the host ignored the range
      {4'194'304, "onboarding_model_progress", "4"},
  };
  page->action->click();
  for (const Report& r : first_attempt) {
    download.progress(r.done, 81'768'584);
    EXPECT_EQ(page->status->text(), progress_text(r.key, r.shown)) << r.done;
  }
  EXPECT_EQ(page->bar->value(), 51);
  download.finished("model_download_timed_out");

  page->action->click();
  download.progress(4'194'304, 81'768'584);
  EXPECT_EQ(page->status->text(), progress_text("onboarding_model_resuming", "4")) << "the retry goes on from the cut";
  delete window;
}

TEST_F(ModelPageTest, SkipGoesOnWithoutAModel) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  window->model_page->action->click();
  download.finished("model_download_host_not_found");
  window->model_page->skip->click();
  EXPECT_EQ(window->step, 4);
  EXPECT_FALSE(window->answers.contains("local_model_downloaded"));
  delete window;
}

TEST_F(ModelPageTest, ReportsAfterTheWindowIsGoneAreDropped) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  window->model_page->action->click();
  delete window;
  download.progress(1, 2);
  download.finished("");
}

}  // namespace
}  // namespace pv
