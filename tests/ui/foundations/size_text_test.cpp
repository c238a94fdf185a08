// File sizes read alike on every screen: one decimal under 10 MB, whole
// megabytes under a gigabyte, one decimal from there, in each language's
// units and decimal mark; a megabyte is a million bytes, as the unit says.
#include <gtest/gtest.h>

#include "core/config/interface_texts.h"
#include "ui/foundations/size_text.h"

namespace pv {
namespace {

const QString I18N_FOLDER = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n");
constexpr std::int64_t MB = 1'000'000;
constexpr std::int64_t GB = 1'000'000'000;
constexpr std::int64_t MIB = 1'048'576;

size_text::Translate table_of(const QString& lang) {
  const auto table = interface_texts::_load_locale_file(lang, I18N_FOLDER);
  return [table](const QString& key) { return table.value(key, {}); };
}

TEST(SizeTextTest, MegabytesUnderAGigabyteAndGigabytesFromThere) {
  struct Case {
    const char* lang;
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {"en", 0, "0 MB"},
      {"en", -5, "0 MB"},
      // Halves go to the even neighbour.
      {"en", MB * 21 / 2, "10 MB"},
      {"en", MB * 23 / 2, "12 MB"},
      {"en", MB * 25 / 2, "12 MB"},
      // Under 10 MB a whole number says too little.
      {"en", MB * 3 / 2, "1.5 MB"},
      {"en", MB * 6 / 10, "0.6 MB"},
      // The bound of the decimal is on what shows.
      {"en", MB * 994 / 100, "9.9 MB"},
      {"en", MB * 996 / 100, "10 MB"},
      {"en", 10 * MB, "10 MB"},
      {"fr", MB * 5 / 2, "2,5 Mo"},
      // An assistant model of 45 MB is not "0.0 GB".
      {"en", 45 * MB + 12345, "45 MB"},
      {"en", 999 * MB + MB / 4, "999 MB"},
      // Rounding up to 1000 MB reads as the gigabyte it is.
      {"en", 999 * MB + MB * 3 / 4, "1.0 GB"},
      {"en", 1549 * MB, "1.5 GB"},
      {"en", GB * 5 / 2, "2.5 GB"},
      // A file of 78 binary megabytes is 82 of the megabytes the unit names.
      {"en", 78 * MIB, "82 MB"},
      {"en", 1536 * MIB, "1.6 GB"},
      {"fr", 78 * MB, "78 Mo"},
      {"fr", GB * 5 / 2, "2,5 Go"},
      {"de", GB * 5 / 2, "2,5 GB"},
      {"it", 142 * MB, "142 MB"},
      {"es", GB * 5 / 2, "2,5 GB"},
  };
  for (const Case& c : cases) {
    const QString lang = QString::fromLatin1(c.lang);
    EXPECT_EQ(size_text::format_bytes(c.bytes, table_of(lang), size_text::locale_of(lang)), QString::fromUtf8(c.text))
        << c.lang << " " << c.bytes;
  }
}

TEST(SizeTextTest, PartOfATotalIsWrittenInTheTotalsUnit) {
  const QLocale en = size_text::locale_of(QStringLiteral("en"));
  EXPECT_EQ(size_text::number_in_unit_of(31 * MB, 78 * MB, en), "31");
  EXPECT_EQ(size_text::number_in_unit_of(GB * 2 / 5, GB * 3 / 2, en), "0.4");
  EXPECT_EQ(size_text::number_in_unit_of(GB * 2 / 5, GB * 3 / 2, size_text::locale_of(QStringLiteral("fr"))), "0,4");
}

// A part reads as far as the bar has gone: never "0 of 1 MB" beside a bar at
// 80 %, never the whole before the end, and a part above nothing never as
// nothing ("Connection lost at 0 of 78 MB" for the bytes a cut kept).
TEST(SizeTextTest, APartReadsAsFarAsTheBarHasGone) {
  const QLocale en = size_text::locale_of(QStringLiteral("en"));
  const auto t = [](const QString& key) { return key == "size_gigabytes" ? QString("{size} GB") : QString("{size} MB"); };
  struct Case {
    std::int64_t done, total;
    const char* part;
    const char* whole;
  };
  const Case cases[] = {
      {MB * 48 / 100, MB * 6 / 10, "0.5", "0.6 MB"},
      {MB * 59 / 100, MB * 6 / 10, "0.5", "0.6 MB"},
      {0, MB * 6 / 10, "0.0", "0.6 MB"},
      {MB * 6 / 10, MB * 6 / 10, "0.6", "0.6 MB"},
      {MB * 9 + MB / 2 - 1, MB * 9 + MB / 2, "9.4", "9.5 MB"},
      {MB * 779 / 10, 78 * MB, "77", "78 MB"},
      {78 * MB, 78 * MB, "78", "78 MB"},
      {GB * 3 / 2 - 1, GB * 3 / 2, "1.4", "1.5 GB"},
      {300 * 1024, 78 * MB, "0.3", "78 MB"},
      {20 * 1024, 78 * MB, "0.02", "78 MB"},
      {20 * 1024, MB * 6 / 10, "0.02", "0.6 MB"},
      {40 * MB, GB * 3 / 2, "0.04", "1.5 GB"},
      {1, 78 * MB, "0.001", "78 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_text::number_in_unit_of(c.done, c.total, en), c.part) << c.done << " of " << c.total;
    EXPECT_EQ(size_text::format_bytes(c.total, t, en), c.whole) << c.total;
  }
}

}  // namespace
}  // namespace pv
