#include <gtest/gtest.h>

#include "core/settings/fernet.h"
#include "store_fixture.h"
#include "support/deep_json.h"

namespace pv {
namespace {

using testing::StoreTest;

// A settings file nested too deep to read is a damaged file like any other:
// the backup serves and the failure is traced.
TEST_F(StoreTest, SettingsNestedTooDeepReadAsDamagedAndTheBackupServes) {
  {
    auto store = open_store();
    Json document = AppSettings::defaults(16).to_dict();
    document["ui_lang"] = "fr";
    QFile backup_file(backup());
    ASSERT_TRUE(backup_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    backup_file.write(store->_encrypt_data(document));
    QFile primary_file(primary());
    ASSERT_TRUE(primary_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    primary_file.write(
        fernet::encrypt(store->_get_encryption_key(), testing::nested_arrays(testing::HOSTILE_DEPTH, "ui_lang")));
  }
  auto store = open_store();
  EXPECT_EQ(store->settings().ui_lang, "fr");
  ASSERT_EQ(events("config.load_candidate_failed").size(), 1u);
  EXPECT_EQ(store->_decrypt_data(StoreTest::read(primary()))["ui_lang"], "fr");
}

}  // namespace
}  // namespace pv
