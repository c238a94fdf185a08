/*
 * Pins how the manager writes, reads and judges its record of installed models, using real files
 * in a temporary profile. Tests drive the save and load calls directly, or go through install,
 * which places a licence and provisions a staged copy. Counting compares the record with what lies
 * on disk, so a test alters a file and asks again. Tests that write the registry themselves wait
 * for the migration first, because it runs beside the caller and could still be at work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <thread>

#include "assistant_test_support.h"
#include "core/common/digest.h"
#include "support/deep_json.h"
#include "support/planted_kinds.h"

namespace pv::testing {
namespace {

using RegistryTest = AssistantTest;

TEST_F(RegistryTest, TheRegistryIsWrittenByteForByte) {
  auto manager = make_manager();
  manager->wait_for_migration();
  Json verified = Json::object();
  verified[NINE_B] = Json{{"model", Json::array({1, 2, 3})}, {"sha256", "é"}};
  verified["orphan"] = Json::object();
  // The input holds what the writer must filter: the unknown id leaves installed, the orphan
  // leaves verified, and NINE_B leaves removed because it is installed. The ids come out with 0.8b
  // ahead of 9b although they are passed the other way round, and é is escaped, which keeps the
  // file plain ASCII.
  manager->_save_registry({NINE_B, TINY, "unknown-model"}, verified, std::set<QString>{"zzz", NINE_B, "aaa"});
  const QByteArray expected =
      "{\n"
      "  \"schema_version\": 2,\n"
      "  \"installed\": [\n"
      "    \"qwen3.5-0.8b-q8_0\",\n"
      "    \"qwen3.5-9b-q4_k_m\"\n"
      "  ],\n"
      "  \"removed\": [\n"
      "    \"aaa\",\n"
      "    \"zzz\"\n"
      "  ],\n"
      "  \"verified\": {\n"
      "    \"qwen3.5-9b-q4_k_m\": {\n"
      "      \"model\": [\n"
      "        1,\n"
      "        2,\n"
      "        3\n"
      "      ],\n"
      "      \"sha256\": \"\\u00e9\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(read(manager->registry_path()), expected);

  // With nothing installed the verified record of the first save must not linger, and empty lists
  // stay on one line.
  manager->_save_registry({}, std::nullopt, std::set<QString>{});
  EXPECT_EQ(
      read(manager->registry_path()),
      QByteArray("{\n  \"schema_version\": 2,\n  \"installed\": [],\n  \"removed\": [],\n  \"verified\": {}\n}\n"));
}

TEST_F(RegistryTest, DamagedRegistriesReadAsEmpty) {
  auto manager = make_manager();
  manager->wait_for_migration();
  // Wrong top-level types, broken syntax, bytes that are not UTF-8, and nesting too deep to
  // follow. The entry with a byte order mark names a real model and still must read as empty.
  const QByteArray damaged[] = {"[]",
                                "null",
                                "{not json",
                                "\xff\xfe{}",
                                "\xEF\xBB\xBF{\"installed\": [\"qwen3.5-2b-q4_k_m\"]}",
                                nested_arrays(HOSTILE_DEPTH, "installed")};
  for (const QByteArray& bytes : damaged) {
    write(manager->registry_path(), bytes.toStdString());
    const AssistantModelRegistry registry = manager->_load_registry();
    EXPECT_TRUE(registry.installed.isEmpty()) << bytes.toStdString();
    EXPECT_TRUE(registry.verified.empty());
  }
  // Reading filters entry by entry instead of rejecting the file. From installed, "elsewhere" and
  // 5 go, while the padded upper-case id is recognised and kept as spelled. From verified, the 5
  // goes because it is no object, yet "x" stays although no such model exists. The removed list is
  // passed on untouched, 7 included.
  write(manager->registry_path(),
        R"({"schema_version": 1, "installed": ["qwen3.5-2b-q4_k_m", "elsewhere", 5, " QWEN3.5-4B-Q4_K_M"],
            "verified": {"qwen3.5-2b-q4_k_m": 5, "x": {}}, "removed": ["qwen3.5-2b-q4_k_m", 7]})");
  const AssistantModelRegistry registry = manager->_load_registry();
  EXPECT_EQ(registry.installed, (QStringList{TWO_B, " QWEN3.5-4B-Q4_K_M"}));
  EXPECT_EQ(registry.verified, (Json{{"x", Json::object()}}));
  EXPECT_EQ(registry.removed, (Json::array({TWO_B, 7})));
  // The next write keeps an id both installed and removed in installed only.
  manager->_save_registry({TWO_B});
  // The 7 is gone as well: an entry that is no text survives a read but not the next write.
  EXPECT_EQ(manager->_load_registry().removed, Json::array());
}

TEST_F(RegistryTest, WhatIsPlantedAtTheRegistryIsSetAsideAndReadsAsEmpty) {
  auto manager = make_manager();
  manager->wait_for_migration();
  const QString registry = manager->registry_path();
  for (const PlantedKind& planted : PLANTED_KINDS) {
    SCOPED_TRACE(planted.label);
    // Clears what the previous round set aside, or it could satisfy this round's check. The first
    // call handles files and links, the second directories; the one that does not apply merely
    // fails.
    QFile::remove(registry + ".planted");
    QDir(registry + ".planted").removeRecursively();
    ASSERT_TRUE(plant(registry, planted.kind));
    EXPECT_TRUE(manager->_load_registry().installed.isEmpty());
    EXPECT_TRUE(set_aside_as_planted(registry, planted.kind));
    EXPECT_FALSE(lies_at(registry)) << "the name is not free for the registry";
    // The next record written takes the name again.
    manager->_save_registry({TWO_B});
    EXPECT_EQ(manager->_load_registry().installed, QStringList{TWO_B});
  }
}

TEST_F(RegistryTest, ProvisionedModelsCountOnlyWhileTheirFilesAreUnchanged) {
  auto manager = make_manager();
  install(*manager, TWO_B);
  install(*manager, NINE_B);
  install(*manager, FOUR_B);
  install(*manager, TINY);
  ASSERT_EQ(manager->installed_model_ids(), (std::set<QString>{TWO_B, NINE_B, FOUR_B, TINY}));
  const QByteArray registry_before = read(manager->registry_path());

  // Touched: same content, new modification time.
  const QString two_b = model_file(TWO_B);
  // Access and modification time both become 1000 seconds after the epoch, which differs from the
  // time recorded at installation.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, QFile::encodeName(two_b).constData(), times, 0);
  // Replaced by a byte-identical copy: another file identity.
  const QString nine_b = model_file(NINE_B);
  // The copy is made while the original still exists, so both need their own inode. Deleting first
  // could let the file system hand the old number out again.
  QFile::copy(nine_b, nine_b + ".copy");
  QFile::remove(nine_b);
  QFile::rename(nine_b + ".copy", nine_b);
  // Licence gone.
  QFile::remove(license_file(FOUR_B));

  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TINY});
  EXPECT_EQ(manager->installed_model_ids(/*verify_runtime=*/true), std::set<QString>{TINY});
  // Counting is read-only: the three models that dropped out keep their registry entries.
  EXPECT_EQ(read(manager->registry_path()), registry_before);
  EXPECT_EQ(model_error([&] { manager->ensure_model_ready(FOUR_B); }), "assistant_model_not_installed");
  EXPECT_EQ(model_error([&] { manager->ensure_model_ready("not-a-model"); }), "assistant_model_not_installed");
  // The id is trimmed and lower-cased before the lookup.
  EXPECT_EQ(manager->ensure_model_ready(" QWEN3.5-0.8B-Q8_0 ").id, TINY);

  // A catalogue that now expects another digest no longer counts the model.
  // The next start's migration, which runs beside the caller, hashes the
  // uncounted files again: the touched and the copied model count once more.
  manager.reset();
  AssistantModelManagerOptions changed = options();
  // A well-formed digest of 64 digits that the file cannot match, so TINY fails on its content
  // while its file is untouched.
  changed.catalog[index_of(TINY)].sha256 = QString(64, 'a');
  auto other = make_manager(changed);
  other->wait_for_migration();
  EXPECT_EQ(other->installed_model_ids(), (std::set<QString>{TWO_B, NINE_B}));
  EXPECT_EQ(other->migration_error(TINY), "assistant_model_checksum_mismatch");
  EXPECT_EQ(other->migration_error(FOUR_B), "assistant_model_license_failed");
}

TEST_F(RegistryTest, FileVerificationChecksSizeThenDigestThenStability) {
  const std::string content(5000, 'x');
  const QString file = write(path("file.bin"), content);
  const QString digest = digest::sha256_hex(QByteArray::fromStdString(content));
  EXPECT_NO_THROW(AssistantModelManager::_verify_file(file, 5000, digest.toUpper()));
  EXPECT_EQ(model_error([&] { AssistantModelManager::_verify_file(path("missing"), 5000, digest); }),
            "assistant_model_file_missing");
  // A directory exists but is no regular file, and is reported like a missing one.
  EXPECT_EQ(model_error([&] { AssistantModelManager::_verify_file(path("."), 5000, digest); }),
            "assistant_model_file_missing");
  EXPECT_EQ(model_error([&] { AssistantModelManager::_verify_file(file, 5001, digest); }),
            "assistant_model_size_mismatch");
  EXPECT_EQ(model_error([&] { AssistantModelManager::_verify_file(file, 5000, QString(64, '0')); }),
            "assistant_model_checksum_mismatch");
  // Rewritten while it is hashed: fails although the bytes end up the same.
  int calls = 0;
  // The first callback sets the file times to 2000 seconds and leaves the 5000 bytes alone. Size
  // and digest are therefore still right, and the mismatch can come only from noticing that the
  // file changed during the hashing.
  EXPECT_EQ(model_error([&] {
              AssistantModelManager::_verify_file(file, 5000, digest, [&] {
                if (++calls == 1) {
                  struct timespec times[2] = {{2000, 0}, {2000, 0}};
                  ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0);
                }
                return false;
              });
            }),
            "assistant_model_checksum_mismatch");

  auto manager = make_manager();
  try {
    // No licence was placed for TWO_B. The outer code names the failed step and the nested cause
    // says why.
    manager->_verify_license(spec(TWO_B));
    FAIL();
  } catch (const AssistantModelError& error) {
    EXPECT_EQ(error.code(), "assistant_model_license_failed");
    try {
      // An exception pointer can be inspected only by throwing it again; a cause of another type
      // would escape the inner handler and fail the test.
      std::rethrow_exception(error.cause());
    } catch (const AssistantModelError& cause) {
      EXPECT_EQ(cause.code(), "assistant_model_file_missing");
    }
  }
}

TEST_F(RegistryTest, RegistrationAddsOnceAndLeavesTheRemovedList) {
  auto manager = make_manager();
  manager->wait_for_migration();
  manager->_save_registry({}, std::nullopt, std::set<QString>{TWO_B});
  install(*manager, TWO_B);
  const QByteArray first = read(manager->registry_path());
  // The second installation writes the licence and the staged model anew. The id must not appear
  // twice, but the recorded fingerprints must follow the new files.
  install(*manager, TWO_B);
  const AssistantModelRegistry registry = manager->_load_registry();
  EXPECT_EQ(registry.installed, QStringList{TWO_B});
  EXPECT_EQ(registry.removed, Json::array());
  EXPECT_EQ(registry.verified[TWO_B]["size_bytes"], spec(TWO_B).size_bytes);
  EXPECT_EQ(registry.verified[TWO_B]["license_sha256"], spec(TWO_B).license_sha256.toStdString());
  EXPECT_NE(read(manager->registry_path()), first);  // newer fingerprints
}

TEST_F(RegistryTest, StatusesListEveryCatalogueRow) {
  settings.value.qwen_model = "  QWEN3.5-4B-Q4_K_M ";
  auto manager = make_manager();
  manager->wait_for_migration();
  std::vector<AssistantModelStatus> rows = manager->statuses();
  ASSERT_EQ(rows.size(), 4u);
  // FOUR_B is selected here but not installed, so even its row is not active.
  for (const auto& row : rows) {
    EXPECT_FALSE(row.installed || row.deletable || row.active || row.migration_pending);
    EXPECT_TRUE(row.runtime_available);
  }
  install(*manager, FOUR_B);
  install(*manager, TWO_B);
  // A missing runtime shows in its own flag and takes neither installed nor active from a row.
  runtime->available = false;
  rows = manager->statuses();
  EXPECT_EQ(rows[0].id, FOUR_B);
  EXPECT_TRUE(rows[0].active && rows[0].installed && rows[0].deletable);
  EXPECT_TRUE(rows[1].installed && !rows[1].active);
  EXPECT_FALSE(rows[0].runtime_available);
  EXPECT_EQ(rows[1].size_gib, spec(TWO_B).size_gib());

  // The comparison includes the order of the keys, so moving a field in to_json fails here.
  const Json row = rows[0].to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "size_bytes", "size_gib", "sha256", "speed_rating",
                                            "quality_rating", "installed", "deletable", "active", "runtime_available",
                                            "migration_pending", "error", "downloadable"}));

  // An unknown selection counts as the default model, which is installed.
  settings.value.qwen_model = "gone-model";
  rows = manager->statuses();
  EXPECT_TRUE(rows[index_of(TWO_B)].active);
  EXPECT_FALSE(rows[index_of(FOUR_B)].active);

  // A model whose server cannot start is installed but not in use.
  runtime->failed_model = model_file(TWO_B);
  rows = manager->statuses();
  EXPECT_TRUE(rows[index_of(TWO_B)].installed);
  EXPECT_FALSE(rows[index_of(TWO_B)].active);
  EXPECT_EQ(rows[index_of(TWO_B)].error, "llama_start_failed");
}

}  // namespace
}  // namespace pv::testing
