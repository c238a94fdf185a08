#include "main/interface_text_map.h"

#include "core/common/error.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class InterfaceTextMapTest : public testing::TempEnvTest {};

TEST_F(InterfaceTextMapTest, EachLocaleIsEnglishUpdatedWithItsOwnTable) {
  write_file("texts/en.json", R"({"a": "A", "b": "B"})");
  for (const char* locale : {"fr", "es", "it"}) write_file(QString("texts/%1.json").arg(locale), "{}");
  write_file("texts/de.json", R"({"b": "Be"})");
  const auto map = entry::build_setup_i18n_map(path("texts"));
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("de").at("a"), "A");
  EXPECT_EQ(map.at("de").at("b"), "Be");
  EXPECT_EQ(map.at("fr").at("b"), "B");
  write_file("texts/it.json", "[]");
  EXPECT_THROW(entry::build_setup_i18n_map(path("texts")), Error);
  QFile::remove(path("texts/es.json"));
  EXPECT_THROW(entry::build_setup_i18n_map(path("texts")), Error);
}

TEST_F(InterfaceTextMapTest, TheEmbeddedTablesBuildAndFallBackToEnglishThenTheKey) {
  entry::settle_i18n();
  EXPECT_EQ(entry::I18N().size(), 5u);
  EXPECT_FALSE(entry::I18N().at("en").empty());
  EXPECT_EQ(entry::interface_text("xx", "no_such_key"), "no_such_key");
  const auto& [key, text] = *entry::I18N().at("en").begin();
  EXPECT_EQ(entry::interface_text("xx", key), text);
}

}  // namespace
}  // namespace pv
