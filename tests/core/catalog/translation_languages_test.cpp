/*
 * Checks that a language given as a code, a name or a regional form comes down to one target code,
 * and that the rows for display keep the table's order.
 */
#include "core/catalog/translation_languages.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace translation_languages;

TEST(TranslationLanguages, NamesCodesAndRegionalFormsNormalise) {
  struct Case {
    Json value;
    QString fallback;
    const char* expected;
  };
  // The part before the first separator decides: "zh-Hant-TW" gives zh, while "x-en" falls back. A
  // fallback must itself be an exact code: "fr" is used, but "FR" and "french" end in en.
  const Case cases[] = {
      {"EN", "en", "en"},    {"  French ", "en", "fr"}, {"FRANÇAIS", "en", "fr"},   {"cmn", "en", "zh"},
      {"ZH_tw", "en", "zh"}, {"pt_BR", "en", "pt"},     {"zh-Hant-TW", "en", "zh"}, {"english-us", "en", "en"},
      {"en-", "en", "en"},   {"-en", "fr", "fr"},       {"x-en", "en", "en"},       {"auto", "fr", "fr"},
      {"", "en", "en"},      {nullptr, "fr", "fr"},     {"deutsch", "en", "en"},    {"español", "fr", "fr"},
      {"xx", "FR", "en"},    {"xx", "french", "en"},    {"CORÉEN", "en", "ko"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_translation_target(c.value, c.fallback), c.expected) << c.value.dump();
  }
}

TEST(TranslationLanguages, LocalizedRowsFollowTableOrder) {
  // The lookup returns its key unchanged, so the labels show which text key a row asks for.
  const auto rows = localized_translation_targets([](const QString& key) { return key; });
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows.front().code, "en");
  EXPECT_EQ(rows.front().label, "translation_language_english");
  EXPECT_EQ(rows.front().flag_asset, "gb.svg");
  EXPECT_EQ(rows.back().code, "hi");
  EXPECT_EQ(rows.back().flag_asset, "in.svg");
  EXPECT_EQ(TRANSLATION_TARGET_LABEL_KEYS().size(), 14);
  EXPECT_FALSE(TRANSLATION_TARGET_CODES().contains("auto"));
}

}  // namespace
}  // namespace pv
