/*
 * Checks that settling the interface texts twice keeps the same map object, and that a lookup in
 * an unknown locale falls back to the English text and then to the key itself.
 */
#include "main/interface_text_map.h"

#include "support/temp_env.h"
#include "support/text_lookup_check.h"

namespace pv {
namespace {

class InterfaceTextMapTest : public testing::TempEnvTest {};

TEST_F(InterfaceTextMapTest, TheEmbeddedTablesBuildOnceAndFallBackToEnglishThenTheKey) {
  entry::settle_i18n();
  const interface_texts::TranslationMap* built = &entry::I18N();
  EXPECT_EQ(built->locales(), QStringList({"en", "fr", "es", "it", "de"}));
  const interface_texts::LocaleTable* english = built->table("en");
  ASSERT_NE(english, nullptr);
  // Stops here on an empty table, because front() below needs at least one key.
  ASSERT_GT(english->size(), 0);
  entry::settle_i18n();
  EXPECT_EQ(&entry::I18N(), built);
  EXPECT_EQ(entry::I18N().locales().size(), 5);
  {
    const testing::AllowKeysWithoutText fallback;
    EXPECT_EQ(entry::interface_text("xx", "no_such_key"), "no_such_key");
  }
  const QString key = english->keys().front();
  EXPECT_EQ(entry::interface_text("xx", key), english->value(key, {}));
}

}  // namespace
}  // namespace pv
