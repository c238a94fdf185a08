#include "ui/onboarding/model_page.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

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

class ModelPageTest : public testing::OnboardingTest {
 protected:
  // "82 MB" in the tables' unit.
  QString megabytes(const QString& number) const { return text("size_megabytes").replace("{size}", number); }
};

TEST_F(ModelPageTest, TheStepComesBeforeTheLanguageOnlyWhenAModelIsOffered) {
  QtOnboardingWindow* plain = make_window();
  plain->add_model_step(OnboardingModelStep{});
  EXPECT_EQ(plain->page_count(), 4);
  EXPECT_EQ(plain->model_page(), nullptr);
  delete plain;

  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->add_model_step(download.step());  // a second offer adds nothing
  ASSERT_EQ(window->page_count(), 5);
  EXPECT_EQ(window->page(3), window->model_page());
  EXPECT_EQ(window->progress->count, 4);
  EXPECT_TRUE(window->model_page()->description->text().contains("Base q8"));
  delete window;
}

TEST_F(ModelPageTest, ADownloadShowsItsTrackOnlyOnceItRunsThenSuccessGoesOn) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  ModelPage* page = window->model_page();
  EXPECT_TRUE(page->bar->isHidden()) << "no empty track before a download";
  EXPECT_FALSE(page->skip->isHidden()) << "the step can be left without a download";
  EXPECT_TRUE(page->description->text().contains(megabytes("82")));

  page->action->click();
  page->action->click();  // disabled while it runs: one download
  EXPECT_EQ(download.started, 1);
  EXPECT_FALSE(page->action->isEnabled());
  EXPECT_FALSE(page->skip->isHidden());
  download.progress(0, 81'768'584);  // a fresh start
  download.progress(40'884'292, 81'768'584);
  EXPECT_FALSE(page->bar->isHidden());
  EXPECT_EQ(page->bar->value(), 500);
  EXPECT_EQ(page->status->text(),
            text("model_download_numbers").replace("{done}", "41").replace("{total}", megabytes("82")));

  download.finished("");
  EXPECT_EQ(page->bar->value(), 1000);
  EXPECT_EQ(window->answers.value("local_model_downloaded", ""), "base-q8");
  EXPECT_EQ(page->action->text(), text("onboarding_continue"));
  page->action->click();
  EXPECT_EQ(download.started, 1) << "a finished download is not fetched again";
  EXPECT_EQ(window->step, 4);
  delete window;
}

// A failure before any byte names its cause; a cut after some names it too,
// with where it stopped and that the retry goes on from there, unless the
// file failed its check and was deleted. A refusal as the download went on
// from kept bytes is told as one at that start, not in mid-transfer.
TEST_F(ModelPageTest, AFailureSaysWhatWasKeptAndOffersARetry) {
  struct Case {
    std::int64_t done;
    const char* error_key;
    QString note;
    std::int64_t from = -1;  // a report before done: the attempt's start
  };
  const Case cases[] = {
      {-1, "model_download_connection_refused", text("model_download_connection_refused")},
      {31'000'000, "model_download_failed",
       text("onboarding_model_interrupted").replace("{done}", "31").replace("{total}", megabytes("82")) + " " +
           text("model_download_resume_retry")},
      {31'000'000, "model_download_timed_out",
       "The download server stopped answering at 31 of 82 MB. Try again continues from there."},
      {31'000'000, "model_download_connection_refused",
       "The download server refused the connection when the download went on from 31 of 82 MB. Try again "
       "continues from there."},
      {31'000'000, "model_download_connection_refused",
       "The download server refused the connection at 31 of 82 MB. Try again continues from there.", 0},
      {31'000'000, "model_download_connection_refused",
       "The download server refused the connection at 31 of 82 MB. Try again continues from there.", 20'971'520},
      {31'000'000, "model_download_host_not_found",
       "The download server could no longer be found at 31 of 82 MB. Check the internet connection. Try again "
       "continues from there."},
      {81'768'584, "model_download_not_verified", text("model_download_not_verified")},
  };
  for (const Case& c : cases) {
    ScriptedDownload download;
    QtOnboardingWindow* window = make_window();
    window->add_model_step(download.step());
    window->go(3, 1);
    ModelPage* page = window->model_page();
    page->action->click();
    if (c.from >= 0) download.progress(c.from, 81'768'584);
    if (c.done >= 0) download.progress(c.done, 81'768'584);
    download.finished(c.error_key);
    EXPECT_EQ(page->problem_note->text(), c.note) << c.error_key << " from " << c.from;
    EXPECT_FALSE(page->problem_note->isHidden());
    EXPECT_TRUE(page->bar->isHidden());
    EXPECT_FALSE(page->skip->isHidden());
    EXPECT_EQ(page->action->text(), text("onboarding_model_retry"));
    EXPECT_EQ(window->step, 3) << "a failure keeps the page";
    EXPECT_FALSE(window->answers.contains("local_model_downloaded"));
    page->action->click();
    EXPECT_EQ(download.started, 2);
    EXPECT_TRUE(page->problem_note->isHidden());
    delete window;
  }
}

// The first report is where the download starts: bytes an earlier attempt
// kept read as a resume from the first moment, until the host sends the file
// from its start after all.
TEST_F(ModelPageTest, ADownloadThatStartsFromKeptBytesSaysItResumes) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  ModelPage* page = window->model_page();
  auto progress_text = [&](const char* key, const char* done) {
    return text(key).replace("{done}", done).replace("{total}", megabytes("82"));
  };
  struct Report {
    std::int64_t done;
    const char* key;
    const char* shown;
  };
  const Report first_attempt[] = {
      {31'000'000, "onboarding_model_resuming", "31"},
      {40'884'292, "onboarding_model_resuming", "41"},
      {0, "model_download_numbers", "0"},  // the host ignored the range
      {4'200'000, "model_download_numbers", "4"},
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

// Bytes that stop moving are told as a stall after the bound Models uses,
// on the page's clock; bytes that move again take it back, and the end of
// the download stops the telling.
TEST_F(ModelPageTest, BytesThatStopMovingAreToldAsAStall) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  ModelPage* page = window->model_page();
  double seconds = 100;
  page->now = [&seconds] { return seconds; };
  page->action->click();
  download.progress(0, 81'768'584);
  seconds += 5;
  download.progress(19'000'000, 81'768'584);
  EXPECT_EQ(page->status->text(), "19 of 82 MB at 3.8 MB/s");
  EXPECT_TRUE(page->numbers_timer->isActive()) << "told again without a report";
  seconds += 60;
  page->show_numbers();
  EXPECT_EQ(page->status->text(), "19 of 82 MB, no progress for a minute");
  download.progress(19'000'000, 81'768'584);
  EXPECT_EQ(page->status->text(), "19 of 82 MB, no progress for a minute") << "the same bytes again";
  download.progress(20'000'000, 81'768'584);
  EXPECT_EQ(page->status->text(), "20 of 82 MB");
  download.finished("");
  EXPECT_FALSE(page->numbers_timer->isActive());
  EXPECT_EQ(page->status->text(), text("onboarding_model_ready"));
  delete window;
}

// Offline, the wizard is finished without pressing Download.
TEST_F(ModelPageTest, SkipGoesOnWithoutAModel) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  Json completed;
  window->on_completed = [&completed](const Json& answers) { completed = answers; };
  window->go(3, 1);
  window->model_page()->skip->click();
  EXPECT_EQ(window->step, 4);
  window->finish();
  EXPECT_EQ(download.started, 0);
  EXPECT_TRUE(completed.is_object());
  EXPECT_FALSE(completed.contains("local_model_downloaded"));
  delete window;
}

TEST_F(ModelPageTest, ReportsAfterTheWindowIsGoneAreDropped) {
  ScriptedDownload download;
  QtOnboardingWindow* window = make_window();
  window->add_model_step(download.step());
  window->go(3, 1);
  window->model_page()->action->click();
  delete window;
  download.progress(1, 2);
  download.finished("");
}

}  // namespace
}  // namespace pv
