// File sizes read alike on every screen: whole megabytes under a gigabyte,
// one decimal from there, in each language's units and decimal mark.
#include <gtest/gtest.h>

#include "core/config/interface_texts.h"
#include "ui/foundations/size_text.h"

namespace pv {
namespace {

const QString I18N_FOLDER = QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n");
constexpr std::int64_t MIB = 1048576;
constexpr std::int64_t GIB = 1073741824;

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
      {"en", MIB * 3 / 2, "2 MB"},
      {"en", MIB * 5 / 2, "2 MB"},
      {"en", MIB * 7 / 2, "4 MB"},
      // An assistant model of 45 MB is not "0.0 GB".
      {"en", 45 * MIB + 12345, "45 MB"},
      {"en", 1023 * MIB + MIB / 4, "1023 MB"},
      // Rounding up to 1024 MB reads as the gigabyte it is.
      {"en", 1023 * MIB + MIB * 3 / 4, "1.0 GB"},
      {"en", 1549 * MIB, "1.5 GB"},
      {"en", GIB * 5 / 2, "2.5 GB"},
      {"fr", 78 * MIB, "78 Mo"},
      {"fr", GIB * 5 / 2, "2,5 Go"},
      {"de", GIB * 5 / 2, "2,5 GB"},
      {"it", 142 * MIB, "142 MB"},
      {"es", GIB * 5 / 2, "2,5 GB"},
  };
  for (const Case& c : cases) {
    const QString lang = QString::fromLatin1(c.lang);
    EXPECT_EQ(size_text::format_bytes(c.bytes, table_of(lang), size_text::locale_of(lang)), QString::fromUtf8(c.text))
        << c.lang << " " << c.bytes;
  }
}

TEST(SizeTextTest, PartOfATotalIsWrittenInTheTotalsUnit) {
  const QLocale en = size_text::locale_of(QStringLiteral("en"));
  EXPECT_EQ(size_text::number_in_unit_of(31 * MIB, 78 * MIB, en), "31");
  EXPECT_EQ(size_text::number_in_unit_of(GIB * 2 / 5, GIB * 3 / 2, en), "0.4");
  EXPECT_EQ(size_text::number_in_unit_of(GIB * 2 / 5, GIB * 3 / 2, size_text::locale_of(QStringLiteral("fr"))), "0,4");
}

}  // namespace
}  // namespace pv
