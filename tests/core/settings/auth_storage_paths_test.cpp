/*
 * Checks which files a store looks for, and in what order, for the prod and dev environments,
 * without a roaming folder, and with nothing but a legacy file present. Each test prepares
 * environment variables or files before it opens the store, because opening it is what settles the
 * paths and writes the first files.
 */
#include <gtest/gtest.h>

#include "core/common/cache_registry.h"
#include "store_fixture.h"

namespace pv {
namespace {

class LocationsTest : public testing::StoreTest {};

TEST_F(LocationsTest, FilesAndCandidatesInReadingOrder) {
  struct Case {
    const char* app_env;
    QStringList settings_names;  // primary, backup, program copy, legacy
    QStringList state_names;     // primary, legacy, program copy
  } cases[] = {
      {"prod",
       {"roaming/Parlovance/config.json", "roaming/Parlovance/config.backup.json", "program/config.json",
        "roaming/ParlovanceLegacy/sysconf.enc"},
       {"roaming/Parlovance/secure_state.bin", "roaming/ParlovanceLegacy/secure_state.bin",
        "program/secure_state.bin"}},
      {"dev",
       {"roaming/Parlovance/config.dev.json", "roaming/Parlovance/config.dev.backup.json", "program/config.dev.json",
        "roaming/ParlovanceLegacy/sysconf.dev.enc"},
       {"roaming/Parlovance/secure_state.dev.bin", "roaming/ParlovanceLegacy/secure_state.dev.bin",
        "program/secure_state.dev.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_env);
    env.set("PARLOVANCE_APP_ENV", c.app_env);
    // The order counts: first the environment name, then the reset, then the program folder
    // override, and the store last. Nothing remembered from the prod round may reach the dev
    // round.
    cache_registry::reset_all();
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = program_dir();
    runtime_settings::set_overrides_for_testing(overrides);
    auto store = open_store();
    QStringList expected_settings;
    for (const QString& n : c.settings_names) expected_settings << path(n);
    QStringList expected_state;
    for (const QString& n : c.state_names) expected_state << path(n);
    EXPECT_EQ(store->app_env(), c.app_env);
    EXPECT_EQ(store->_config_candidate_paths(), expected_settings);
    EXPECT_EQ(store->get_backup_path(), expected_settings[1]);
    EXPECT_EQ(store->_secure_state_candidate_paths(), expected_state);
    EXPECT_EQ(store->get_ui_preferences_path(), path("roaming/Parlovance/ui-preferences.json"));
    EXPECT_EQ(store->_install_preferences_path(), path("program/install-preferences.json"));
    // No test code has saved anything: opening the store is enough to create both primary files.
    EXPECT_TRUE(QFileInfo::exists(expected_settings[0]));
    EXPECT_TRUE(QFileInfo::exists(expected_state[0]));
    EXPECT_EQ(store->_build_scoped_filename(store->config_file()), QFileInfo(expected_settings[0]).fileName())
        << "an already scoped name is not scoped twice";
  }
}

TEST_F(LocationsTest, WithoutAppdataThereIsNoLegacyFolder) {
  // Both lists lose their ParlovanceLegacy entry, so four settings paths become three and three
  // state paths become two. The remaining ones must still be absolute and not depend on the
  // working directory.
  env.unset("APPDATA");
  auto store = open_store();
  EXPECT_EQ(store->_config_candidate_paths().size(), 3);
  EXPECT_EQ(store->_secure_state_candidate_paths().size(), 2);
  for (const QString& p : store->_config_candidate_paths() + store->_secure_state_candidate_paths())
    EXPECT_TRUE(QFileInfo(p).isAbsolute()) << p.toStdString();
}

TEST_F(LocationsTest, OnlyALegacySettingsFileMeansNotAFirstLaunch) {
  // The content cannot be decrypted, yet the file's presence alone rules out a first launch. The
  // settings then fall back to defaults, and a primary file is written.
  write_file("roaming/ParlovanceLegacy/sysconf.enc", "unreadable");
  auto store = open_store();
  EXPECT_FALSE(store->is_first_launch());
  EXPECT_EQ(store->settings().ui_lang, "en");
  EXPECT_TRUE(QFileInfo::exists(primary()));
}

}  // namespace
}  // namespace pv
