// A running download says its numbers alike wherever it shows: done of total,
// its speed over the last seconds, and a stall once the bytes stopped moving.
#include "ui/foundations/download_numbers.h"

#include <gtest/gtest.h>

#include "core/config/interface_texts.h"
#include "core/models/model_manager.h"

namespace pv {
namespace {

const QString I18N_FOLDER = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n");
constexpr std::int64_t MB = 1'000'000;
constexpr std::int64_t TOTAL = 82 * MB;

size_text::Translate table_of(const QString& lang) {
  const auto table = interface_texts::_load_locale_file(lang, I18N_FOLDER);
  return [table](const QString& key) { return table.value(key, key); };
}

// Each case: reports (seconds, bytes) then the line read at `at`.
TEST(DownloadNumbersTest, TheLineSaysTheSpeedOfTheLastSecondsAndAStall) {
  struct Report {
    double when;
    std::int64_t done;
  };
  struct Case {
    const char* what;
    std::vector<Report> reports;
    double at;
    bool resuming;
    const char* line;
  };
  const Case cases[] = {
      {"no report yet", {}, 0, false, ""},
      {"one report has no speed", {{0, 19 * MB}}, 1, false, "19 of 82 MB"},
      {"too short a while for a speed", {{0, 0}, {1, 5 * MB}}, 1.5, false, "5 of 82 MB"},
      {"a speed over the reports", {{0, 0}, {5, 19 * MB}}, 5, false, "19 of 82 MB at 3.8 MB/s"},
      {"the speed of the last ten seconds", {{0, 0}, {10, MB}, {20, 21 * MB}}, 20, false, "21 of 82 MB at 2.0 MB/s"},
      {"a speed over a short quiet", {{0, 0}, {5, 20 * MB}}, 8, false, "20 of 82 MB at 2.5 MB/s"},
      {"the speed goes while nothing comes", {{0, 0}, {5, 20 * MB}}, 12, false, "20 of 82 MB"},
      {"the window starts at the last report before it",
       {{0, 0}, {5, 2 * MB}, {10, 17 * MB}, {15, 22 * MB}},
       15,
       false,
       "22 of 82 MB at 2.0 MB/s"},
      {"the window moves on between reports",
       {{0, 0}, {5, 2 * MB}, {10, 17 * MB}, {14, 22 * MB}},
       16,
       false,
       "22 of 82 MB at 1.8 MB/s"},
      {"a crawling line is never 0.00", {{0, 0}, {10, 10'000}}, 10, false, "0.01 of 82 MB at 0.01 MB/s"},
      {"a slow line still moves", {{0, 0}, {10, 400'000}}, 10, false, "0.4 of 82 MB at 0.04 MB/s"},
      {"a fast one in whole megabytes", {{0, 0}, {2, 40 * MB}}, 2, false, "40 of 82 MB at 20 MB/s"},
      {"a minute without a move is a stall",
       {{0, 0}, {5, 19 * MB}},
       65,
       false,
       "19 of 82 MB, no progress for a minute"},
      {"the same bytes again are still a stall",
       {{0, 0}, {5, 19 * MB}, {64, 19 * MB}},
       65,
       false,
       "19 of 82 MB, no progress for a minute"},
      {"after a stall the speed is measured afresh", {{0, 0}, {5, 19 * MB}, {70, 20 * MB}}, 70, false, "20 of 82 MB"},
      {"bytes that go back measure afresh",
       {{0, 0}, {5, 19 * MB}, {6, 0}, {10, 8 * MB}},
       10,
       false,
       "8 of 82 MB at 2.0 MB/s"},
      {"a resume says so", {{0, 31 * MB}, {4, 39 * MB}}, 4, true, "Resuming: 39 of 82 MB at 2.0 MB/s"},
      {"the whole has no speed", {{0, 0}, {5, TOTAL}}, 5, false, "82 of 82 MB"},
  };
  const auto t = table_of(QStringLiteral("en"));
  const QLocale en = size_text::locale_of(QStringLiteral("en"));
  for (const Case& c : cases) {
    download_numbers::Pace pace;
    for (const Report& r : c.reports) pace.report(r.done, TOTAL, r.when);
    EXPECT_EQ(download_numbers::line(pace, c.at, t, en, c.resuming).toStdString(), c.line) << c.what;
  }
}

// The stall words come while the download still waits for bytes, not as it
// gives up.
TEST(DownloadNumbersTest, AStallIsToldWellBeforeTheDownloadGivesUp) {
  const double read_timeout = std::chrono::duration<double>(ModelManagerOptions{}.read_timeout).count();
  EXPECT_GE(read_timeout, 2 * download_numbers::STALL_AFTER_SECONDS);
}

TEST(DownloadNumbersTest, TheSpeedIsInTheUnitsOfEachLanguage) {
  for (const auto& [lang, text] :
       {std::pair{"en", "2.5 MB/s"}, std::pair{"fr", "2,5 Mo/s"}, std::pair{"de", "2,5 MB/s"},
        std::pair{"es", "2,5 MB/s"}, std::pair{"it", "2,5 MB/s"}}) {
    const QString language = QString::fromLatin1(lang);
    EXPECT_EQ(download_numbers::speed(2.5 * MB, table_of(language), size_text::locale_of(language)).toStdString(), text)
        << lang;
  }
}

}  // namespace
}  // namespace pv
