/*
 * Drives the assistant's model manager through provisioning, download, activation, deletion and
 * adoption from an older store, and checks what each leaves on disk and in the registry. A test
 * puts staged files, store files or scripted server replies in place, makes a manager, calls it,
 * then looks at paths, recorded runtime calls, traces and saved settings. The catalogue, server,
 * runtime and settings belong to the fixture and are shared within a test, so a catalogue change
 * has to come before the manager that should see it. Tests taking a Boolean parameter run once in
 * this process and once through the request child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

#include "assistant_test_support.h"
#include "core/common/digest.h"
#include "core/common/posix_file.h"
#include "core/models/model_manager.h"
#include "support/deep_json.h"
#include "support/planted_link.h"

namespace pv::testing {
namespace {

// The recognition models' manager lives in the same program with a result
// record of its own.
static_assert(!std::is_same_v<AssistantModelOperationResult, ModelOperationResult>);

// Gives 0 when stat fails, so two missing files would compare equal. Tests that expect equal
// inodes therefore also check that the model is installed.
std::uint64_t inode_of(const QString& file) {
  std::error_code error;
  const auto status = posix_file::stat(file, error);
  return status ? status->inode : 0;
}

// Builds an older store in the layout the migration reads: one manifest per model, pointing by
// digest to a blob that holds the model's bytes.
class InstallTest : public AssistantTest {
 protected:
  // The older model store of earlier releases, holding a model.
  QString legacy_store() const { return QDir(assistant_root()).filePath("ollama-models"); }
  // The id is part of the folder name and "latest" is the tag, so several tags of one model are
  // sibling files. For TWO_B the path ends in library/parlovance-qwen3.5-2b-q4_k_m/latest.
  QString legacy_manifest(const char* id) const {
    return QDir(legacy_store())
        .filePath("manifests/registry.ollama.ai/library/parlovance-" + QString::fromLatin1(id) + "/latest");
  }
  // The blob is named by the catalogue digest, with a hyphen after "sha256" where the manifest
  // writes a colon.
  QString legacy_blob(const char* id) const { return QDir(legacy_store()).filePath("blobs/sha256-" + spec(id).sha256); }
  // A manifest passed in replaces the default one, but the blob is written either way, holding the
  // model's own bytes.
  void put_legacy(const char* id, std::optional<Json> manifest = std::nullopt) {
    if (!manifest) {
      // The template layer comes first and names a digest no blob is written for, so a reader has
      // to choose the layer by its media type, not by its position.
      manifest = Json{{"schemaVersion", 2},
                      {"layers", Json::array({Json{{"mediaType", "application/vnd.ollama.image.template"},
                                                   {"digest", "sha256:" + std::string(64, 'b')},
                                                   {"size", 10}},
                                              Json{{"mediaType", "application/vnd.ollama.image.model"},
                                                   {"digest", "sha256:" + spec(id).sha256.toStdString()},
                                                   {"size", spec(id).size_bytes}}})}};
    }
    write(legacy_manifest(id), manifest->dump());
    write(legacy_blob(id), files(id).model.content);
  }
};

// Downloads with libcurl in this process and through the program's request
// child, which trusts the stand-in host as this process does.
class ClientInstallTest : public InstallTest, public ::testing::WithParamInterface<bool> {
 protected:
  // With the parameter false, requests stays as the base set-up left it. With true it is replaced
  // here, before a test body makes its manager.
  void SetUp() override {
    InstallTest::SetUp();
    if (GetParam()) requests = fakes::trusting_request_child(env, path("trusted-ca.pem"));
  }
};
INSTANTIATE_TEST_SUITE_P(Clients, ClientInstallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "through_child" : "in_process";
                         });

TEST_F(InstallTest, AStagedFileIsVerifiedLinkedAndRegistered) {
  auto manager = make_manager(options(), /*with_settings=*/false);
  place_license(TWO_B);
  const QString staged = stage(TWO_B, spec(TWO_B).filename.toUpper());
  // The id has other capitals and a leading space, and the path has spaces around it and an
  // upper-case file name. Both are accepted, and the result carries the catalogue's own spelling
  // of the id.
  EXPECT_EQ(manager->provision_staged_model(" Qwen3.5-2B-Q4_K_M", "  " + staged + " "),
            (AssistantModelOperationResult{"installed", TWO_B}));
  EXPECT_EQ(inode_of(model_file(TWO_B)), inode_of(staged));  // one file, two names
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  EXPECT_FALSE(QFile::exists(model_file(TWO_B) + ".tmp"));
  EXPECT_EQ(traces.named("installer_provision_completed").size(), 1u);
  // Checked before close(), which makes a runtime call of its own. Taking the calls also empties
  // the record, so what is read after close() comes from close() alone.
  EXPECT_TRUE(runtime->take_calls().empty());  // provisioning never touches the server
  manager->close();
  EXPECT_EQ(runtime->take_calls().back().op, "close");
}

TEST_F(InstallTest, StagedFilesThatAreNotTheCatalogueFileAreRefused) {
  auto manager = make_manager();
  place_license(TWO_B);
  struct Case {
    QString path;
    const char* code;
  };
  // An empty path and a wrong file name both count as a missing file. One extra byte fails on
  // size, while a run of 'z' of the right length gets past the size check and can only fail on its
  // digest.
  const Case cases[] = {
      {"", "assistant_model_file_missing"},
      {stage(TWO_B, "renamed.gguf"), "assistant_model_file_missing"},
      {write(path("staged/other/" + spec(TWO_B).filename), files(TWO_B).model.content + "x"),
       "assistant_model_size_mismatch"},
      {write(path("staged/wrong/" + spec(TWO_B).filename), std::string(files(TWO_B).model.content.size(), 'z')),
       "assistant_model_checksum_mismatch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(model_error([&] { manager->provision_staged_model(TWO_B, c.path); }), c.code) << c.path.toStdString();
  EXPECT_EQ(model_error([&] { manager->provision_staged_model("qwen9", stage(TWO_B)); }), "assistant_model_unknown");
  // The licence is taken away last, so the cases above cannot have failed for want of it. Here the
  // id and the staged file are in order and only the licence is absent.
  QFile::remove(license_file(TWO_B));
  EXPECT_EQ(model_error([&] { manager->provision_staged_model(TWO_B, stage(TWO_B)); }),
            "assistant_model_license_failed");
  // Checked once at the end, so it covers all the refusals above: none may leave a file at the
  // installed path.
  EXPECT_FALSE(QFile::exists(model_file(TWO_B)));
}

TEST_F(InstallTest, AFileIsTakenUnderItsHostsNameOrTheCatalogueIdsName) {
  // A record names the file as its host publishes it.
  catalog[index_of(TWO_B)].filename = "Qwen3.5-2B-Q4_K_M.gguf";
  for (const QString& name : {QStringLiteral("Qwen3.5-2B-Q4_K_M.gguf"), QStringLiteral("qwen3.5-2b-q4_k_m.gguf")}) {
    SCOPED_TRACE(name.toStdString());
    // Each pass starts from an empty assistant folder. Otherwise the second name could pass on the
    // file the first one installed.
    QDir(assistant_root()).removeRecursively();
    auto manager = make_manager();
    place_license(TWO_B);
    EXPECT_EQ(manager->provision_staged_model(TWO_B, stage(TWO_B, name)).status, "installed");
    // Whichever spelling the staged file had, the installed one takes the record's spelling. The
    // lower-case name is only accepted, never kept.
    EXPECT_EQ(QFileInfo(model_file(TWO_B)).fileName(), "Qwen3.5-2B-Q4_K_M.gguf");
    EXPECT_EQ(read(model_file(TWO_B)).toStdString(), files(TWO_B).model.content);
    EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  }
}

// Two ids whose records name the same file are installed apart: removing
// one leaves the other installed, with its own bytes.
TEST_F(InstallTest, IdsWhoseRecordsNameOneFileEachKeepAFileOfTheirOwn) {
  // Both records now name TWO_B's file, though their digests and bytes remain those of two
  // different models.
  catalog[index_of(FOUR_B)].filename = spec(TWO_B).filename;
  auto manager = make_manager();
  install(*manager, TWO_B);
  place_license(FOUR_B);
  manager->provision_staged_model(FOUR_B,
                                  write(path("staged/four/" + spec(FOUR_B).filename), files(FOUR_B).model.content));
  EXPECT_EQ(manager->installed_model_ids(), (std::set<QString>{TWO_B, FOUR_B}));
  // The paths are asked of the manager, since a path built from the record's file name alone would
  // be the same for both ids.
  EXPECT_NE(manager->_model_path(spec(TWO_B)), manager->_model_path(spec(FOUR_B)));
  manager->delete_model(FOUR_B);
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  EXPECT_EQ(read(manager->_model_path(spec(TWO_B))).toStdString(), files(TWO_B).model.content);
}

// A user's two files of one name, provisioned one after the other (the
// record naming the second only once the first is in), are kept apart in
// either order; a file an earlier layout's record names is still found.
TEST_F(InstallTest, TwoFilesOfOneNameProvisionedInTurnNeverReplaceEachOther) {
  const QString shared = "my.gguf";
  const QString four_b_name = spec(FOUR_B).filename;
  const QString two_b_name = spec(TWO_B).filename;
  // Both orders are run because the id that comes second is the one that finds its name already
  // taken, and neither model may lose its file for being first.
  const std::pair<const char*, const char*> orders[] = {{TWO_B, FOUR_B}, {FOUR_B, TWO_B}};
  for (const auto& [first, second] : orders) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    QDir(assistant_root()).removeRecursively();
    // Only the first id's record names the shared file at this point, so the first manager cannot
    // foresee the clash and set the name aside.
    catalog[index_of(first)].filename = shared;
    // Each from a folder of its own: the staged files stay the user's.
    const auto provision = [&](AssistantModelManager& manager, const char* id) {
      place_license(id);
      manager.provision_staged_model(id, write(path("staged/" + QString(id) + "/" + shared), files(id).model.content));
    };
    {
      // This manager goes out of scope before the second record changes, so the next one has to
      // learn from disk which id owns the file.
      auto manager = make_manager();
      provision(*manager, first);
    }
    catalog[index_of(second)].filename = shared;
    auto manager = make_manager();
    // Both records name the shared file now and one such file exists. It must count for the first
    // id alone, not for the second as well.
    EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{first});
    provision(*manager, second);
    EXPECT_EQ(manager->installed_model_ids(), (std::set<QString>{first, second}));
    for (const char* id : {first, second})
      EXPECT_TRUE(read(manager->_model_path(spec(id))).toStdString() == files(id).model.content) << id;
    // Deleting the second id must remove its own file and not the one that bears the shared name
    // in the record, which the first id still uses.
    manager->delete_model(second);
    EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{first});
    EXPECT_TRUE(read(manager->_model_path(spec(first))).toStdString() == files(first).model.content);
    manager->delete_model(first);
    // With both ids deleted the models folder must be empty. Hidden entries are listed too, so a
    // leftover under a dot name would show.
    EXPECT_EQ(QDir(assistant_root() + "/models").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{});
    // The catalogue outlives the pass. Without this the next order would begin with both records
    // already naming the shared file, and the case of a name that clashes later would not be
    // tried.
    catalog[index_of(FOUR_B)].filename = four_b_name;
    catalog[index_of(TWO_B)].filename = two_b_name;
  }
  // An earlier layout numbered the second name: its record still finds it.
  QDir(assistant_root()).removeRecursively();
  {
    auto manager = make_manager();
    install(*manager, TWO_B);
    Json registry = json::parse(read(manager->registry_path()));
    // The file is moved and the registry edited to match, which gives the state an earlier layout
    // would have left. The registry holds the bare file name, while the rename needs the full
    // path.
    const QString numbered = assistant_root() + "/models/earlier-2.gguf";
    ASSERT_TRUE(QFile::rename(manager->_model_path(spec(TWO_B)), numbered));
    registry["verified"][spec(TWO_B).id.toStdString()]["file"] = "earlier-2.gguf";
    write(manager->registry_path(), registry.dump());
  }
  // A new manager is made so that the edited registry is what it starts from. The path it gives
  // must follow the registry's "file" entry, not the name in the catalogue record.
  auto manager = make_manager();
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  EXPECT_EQ(QFileInfo(manager->_model_path(spec(TWO_B))).fileName(), "earlier-2.gguf");
}

// An id provisioned again after its record came to name another file keeps
// that file only: the one it had before is removed, not left for good.
TEST_F(InstallTest, ReprovisioningUnderAnotherNameRemovesTheFileItHad) {
  {
    auto manager = make_manager();
    install(*manager, TWO_B);
  }
  // Changed between two managers: the registry still holds the old file name while the catalogue
  // asks for the new one.
  catalog[index_of(TWO_B)].filename = "Qwen3.5-2B-Q4_K_M-renamed.gguf";
  auto manager = make_manager();
  install(*manager, TWO_B);
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  // The list must hold exactly one name. A leftover under the old name would take up a whole
  // model's room with no id to delete it by.
  EXPECT_EQ(QDir(assistant_root() + "/models").entryList({"*.gguf"}, QDir::Files | QDir::Hidden),
            QStringList{"Qwen3.5-2B-Q4_K_M-renamed.gguf"});
  manager->delete_model(TWO_B);
  EXPECT_EQ(QDir(assistant_root() + "/models").entryList({"*.gguf"}, QDir::Files | QDir::Hidden), QStringList{});
}

// A record an earlier version wrote names no file: the file it verified is
// found by what the record holds of it, and goes when the id is provisioned
// again under another name, or removed.
TEST_F(InstallTest, AnEarlierVersionsFileGoesWhenItsIdIsProvisionedAgainOrRemoved) {
  // The explicit sort compares by case, so a capital "Q" comes before a small "c", which is the
  // order the expected list below is written in.
  const auto gguf_files = [&] {
    QStringList names = QDir(assistant_root() + "/models").entryList({"*.gguf"}, QDir::Files | QDir::Hidden);
    names.sort();
    return names;
  };
  // Erases only the "file" entry and leaves the rest of the verified record, since the manager has
  // to recognise the file by what remains.
  const auto as_earlier_version = [&](AssistantModelManager& manager) {
    Json registry = json::parse(read(manager.registry_path()));
    registry["verified"][spec(TWO_B).id.toStdString()].erase("file");
    write(manager.registry_path(), registry.dump());
  };
  for (const bool provision_again : {true, false}) {
    SCOPED_TRACE(provision_again ? "provisioned again" : "removed");
    catalog[index_of(TWO_B)].filename = "Qwen3.5-2B-earlier.gguf";
    {
      auto manager = make_manager();
      install(*manager, TWO_B);
      // A file of the user's beside it, alike in name and bytes, stays.
      write(assistant_root() + "/models/copy-of-it.gguf", files(TWO_B).model.content);
      // Done after the install has written its record and before the next manager is made, so that
      // one meets a record without a file name.
      as_earlier_version(*manager);
    }
    // The old file's name now appears neither in the catalogue nor in the registry, so a lookup by
    // name cannot find it.
    catalog[index_of(TWO_B)].filename = "Qwen3.5-2B-Q4_K_M-renamed.gguf";
    auto manager = make_manager();
    if (provision_again) {
      install(*manager, TWO_B);
      EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
      EXPECT_EQ(gguf_files(), (QStringList{"Qwen3.5-2B-Q4_K_M-renamed.gguf", "copy-of-it.gguf"}));
    } else {
      // Deleting must find the old file without its name, yet leave the user's copy beside it,
      // although the bytes of the two are the same.
      manager->delete_model(TWO_B);
      EXPECT_EQ(gguf_files(), QStringList{"copy-of-it.gguf"});
    }
    QDir(assistant_root()).removeRecursively();
  }
}

TEST_F(InstallTest, WithoutAHardLinkTheCopyNeedsRoomAndIsVerified) {
  AssistantModelManagerOptions o = options();
  // Captured by reference in the hook below, so the test can change the free space after the
  // manager has been made.
  std::int64_t free_bytes = 0;
  // EXDEV is what link() reports across file systems. It sends the manager to the copy, which
  // unlike a link needs room of its own.
  o.hard_link = [](const QString&, const QString&) { return EXDEV; };
  o.free_space = [&](const QString&) { return free_bytes; };
  auto manager = make_manager(o);
  place_license(TWO_B);
  const QString staged = stage(TWO_B);
  // One byte short of the model's size plus the reserve, which must be refused. Adding that byte
  // below gives exactly the sum, which must be enough, so the limit itself is allowed.
  free_bytes = spec(TWO_B).size_bytes + AssistantModelManager::DISK_SPACE_RESERVE_BYTES - 1;
  EXPECT_EQ(model_error([&] { manager->provision_staged_model(TWO_B, staged); }), "assistant_model_disk_space");
  // The refusal has to come without a partial copy left at the temporary name.
  EXPECT_FALSE(QFile::exists(model_file(TWO_B) + ".tmp"));
  free_bytes += 1;
  manager->provision_staged_model(TWO_B, staged);
  // Different inodes show that a real copy was made. The content check beside it shows that the
  // copy is whole.
  EXPECT_NE(inode_of(model_file(TWO_B)), inode_of(staged));
  EXPECT_EQ(read(model_file(TWO_B)).toStdString(), files(TWO_B).model.content);
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
}

TEST_F(InstallTest, OperationsWaitForTheMigrationAndNeverQueueBehindEachOther) {
  // A download held in flight until the test lets the server answer (a
  // broken promise lets it answer too).
  serve(TWO_B);
  std::promise<void> release;
  // A shared future can be copied into the server's handler, which waits on it while the test
  // keeps the promise.
  const std::shared_future<void> released = release.get_future().share();
  fakes::ScriptedReply held;
  held.content_type = "application/octet-stream";
  held.body = files(TWO_B).model.content;
  server.route("GET", "/models/Qwen/" + std::string(TWO_B) + ".gguf", [released, held](const fakes::RecordedRequest&) {
    // The wait is bounded, so a test that never releases the reply still ends.
    released.wait_for(std::chrono::seconds(60));
    return held;
  });
  auto manager = make_manager();
  // Installed before the download starts, as provisioning would be refused as busy afterwards. The
  // deletion, the text operation and the activation below all need an installed model.
  install(*manager, NINE_B);
  auto download = std::async(std::launch::async, [&] { return manager->download_model(TWO_B); });
  // Once the request has reached the server the download is known to be under way, so the busy
  // answers below do not depend on which thread starts first.
  ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
  EXPECT_EQ(model_error([&] { manager->download_model(FOUR_B); }), "assistant_model_operation_busy");
  EXPECT_EQ(model_error([&] { manager->delete_model(NINE_B); }), "assistant_model_operation_busy");
  EXPECT_EQ(model_error([&] { manager->provision_staged_model(TINY, stage(TINY)); }), "assistant_model_operation_busy");
  // A text operation does not take the operation lock.
  EXPECT_EQ(manager->transform_with_model(NINE_B, "Rewrite.", "hello"), "[done] hello");
  // Activation queues behind the download.
  auto activation = std::async(std::launch::async, [&] { return manager->activate_model(NINE_B); });
  // Still waiting after 100 ms, where the three operations above were refused at once. Activation
  // is the one operation here that waits for its turn.
  EXPECT_EQ(activation.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(download.get().status, "installed");
  EXPECT_EQ(activation.get(), (AssistantModelOperationResult{"active", NINE_B}));
}

TEST_F(InstallTest, DeletionReleasesTheServerAndRecordsTheRemoval) {
  auto manager = make_manager();
  install(*manager, TWO_B);
  install(*manager, NINE_B);
  manager->sync_preloaded_model();  // local source, default model selected, no mode linked -> nothing kept
  // Set by hand, so the runtime appears to be serving TWO_B's file. The two deletions below then
  // differ in whether they remove the model in use.
  runtime->serving = manager->_model_path(spec(TWO_B));
  // Drops the calls made so far, so that the count below covers the two deletions only.
  runtime->take_calls();

  EXPECT_EQ(manager->delete_model(NINE_B), (AssistantModelOperationResult{"deleted", NINE_B}));
  EXPECT_EQ(runtime->serving, manager->_model_path(spec(TWO_B)));  // another model: server left alone
  EXPECT_EQ(manager->delete_model(TWO_B), (AssistantModelOperationResult{"deleted", TWO_B}));
  EXPECT_TRUE(runtime->serving.isEmpty());
  const auto calls = runtime->take_calls();
  // Asserted before indexing, as calls[1] does not exist in a shorter list. That last call carries
  // keep_alive 0, and the runtime serves nothing afterwards.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].keep_alive, Json(0));

  EXPECT_FALSE(QFile::exists(model_file(TWO_B)));
  EXPECT_FALSE(QFile::exists(license_file(TWO_B)));
  const AssistantModelRegistry registry = manager->_load_registry();
  EXPECT_TRUE(registry.installed.isEmpty());
  // TWO_B stands first although NINE_B was deleted first, so the list does not follow the order of
  // deletion.
  EXPECT_EQ(registry.removed, (Json::array({TWO_B, NINE_B})));
  EXPECT_EQ(settings.value.qwen_model, TWO_B);               // the selection stays
  EXPECT_EQ(manager->delete_model(TINY).status, "deleted");  // not installed: still recorded
  // Three, because the deletion of TINY, which was never installed, is traced like the other two.
  EXPECT_EQ(traces.named("delete_completed").size(), 3u);
}

TEST_F(InstallTest, ActivationSelectsOnlyInstalledModelsAndUndoesAFailedSave) {
  auto manager = make_manager();
  install(*manager, NINE_B);
  EXPECT_EQ(manager->activate_model(NINE_B), (AssistantModelOperationResult{"active", NINE_B}));
  EXPECT_EQ(settings.value.qwen_model, NINE_B);
  // A catalogue id without a file and an id the catalogue does not have get different codes, so a
  // caller can tell the two apart.
  EXPECT_EQ(model_error([&] { manager->activate_model(TWO_B); }), "assistant_model_not_installed");
  EXPECT_EQ(model_error([&] { manager->activate_model("nope"); }), "assistant_model_unknown");
  install(*manager, TWO_B);
  // Set only after TWO_B is installed, so the failed save is the one thing that can stop the
  // activation. The selection must then read NINE_B again, not the value that could not be saved.
  settings.fail_save = true;
  EXPECT_EQ(model_error([&] { manager->activate_model(TWO_B); }), "assistant_model_failed");
  EXPECT_EQ(settings.value.qwen_model, NINE_B);
}

TEST_F(InstallTest, TheMigrationAdoptsModelsFromTheOlderStore) {
  put_legacy(TWO_B);
  place_license(TWO_B);
  put_legacy(FOUR_B);  // no licence text
  write(legacy_manifest(NINE_B), "{ broken");
  // Deleted by the user earlier: never brought back.
  put_legacy(TINY);
  place_license(TINY);
  // The test only waits for the migration and never starts it, so this list of removed ids and the
  // whole older store have to be in place before the manager is made.
  write(QDir(assistant_root()).filePath("models.json"), R"({"removed": ["qwen3.5-0.8b-q8_0"]})");

  auto manager = make_manager();
  manager->wait_for_migration();
  EXPECT_EQ(manager->installed_model_ids(), std::set<QString>{TWO_B});
  EXPECT_EQ(inode_of(model_file(TWO_B)), inode_of(legacy_blob(TWO_B)));  // linked, not copied
  EXPECT_EQ(manager->migration_error(TWO_B), "");
  EXPECT_EQ(manager->migration_error(FOUR_B), "assistant_model_license_failed");
  // A manifest that is not JSON shows up as the general failure code here, while a licence problem
  // keeps its own code.
  EXPECT_EQ(manager->migration_error(NINE_B), "assistant_model_failed");
  // No error for TINY: a model the user removed is passed over, which is not the same as a failed
  // adoption.
  EXPECT_EQ(manager->migration_error(TINY), "");
  EXPECT_FALSE(QFile::exists(model_file(TINY)));
  EXPECT_TRUE(QFile::exists(legacy_manifest(TWO_B)));  // the store is only read
  const auto statuses = manager->statuses();
  // The statuses are indexed as the catalogue is, so index_of finds a model's row in either.
  EXPECT_EQ(statuses[index_of(FOUR_B)].error, "assistant_model_license_failed");
  EXPECT_FALSE(statuses[index_of(TWO_B)].migration_pending);
  // Two traces, for FOUR_B and NINE_B. The adopted model and the removed one leave none.
  const auto failures = traces.named("migration_failed");
  EXPECT_EQ(failures.size(), 2u);

  // Deleting the adopted model removes its manifest and blob (once no other
  // manifest leaves a doubt).
  QFile::remove(legacy_manifest(NINE_B));
  manager->delete_model(TWO_B);
  EXPECT_FALSE(QFile::exists(legacy_manifest(TWO_B)));
  EXPECT_FALSE(QFile::exists(legacy_blob(TWO_B)));
}

TEST_F(InstallTest, TheOlderStoreMustDescribeExactlyTheCatalogueFile) {
  const std::string digest = "sha256:" + spec(TWO_B).sha256.toStdString();
  // A null size leaves the key out altogether, which gives a layer that does not state its size.
  auto layer = [&](Json digest_value, Json size) {
    Json l{{"mediaType", "application/vnd.ollama.image.model"}, {"digest", digest_value}};
    if (!size.is_null()) l["size"] = size;
    return l;
  };
  struct Case {
    Json manifest;
    const char* code;
  };
  // Exactly one model layer is accepted, so none and two fail alike. The digest text must match as
  // written: the right digest in capitals is refused, and so is the right hex after "md5:". A size
  // left out counts as a wrong size.
  const Case cases[] = {
      {Json{{"layers", Json::array()}}, "assistant_model_file_missing"},
      {Json{{"layers", Json::array({layer(digest, spec(TWO_B).size_bytes), layer(digest, spec(TWO_B).size_bytes)})}},
       "assistant_model_file_missing"},
      {Json{{"layers",
             Json::array({layer("sha256:" + spec(TWO_B).sha256.toUpper().toStdString(), spec(TWO_B).size_bytes)})}},
       "assistant_model_checksum_mismatch"},
      {Json{{"layers", Json::array({layer("md5:" + spec(TWO_B).sha256.toStdString(), spec(TWO_B).size_bytes)})}},
       "assistant_model_checksum_mismatch"},
      {Json{{"layers", Json::array({layer(digest, nullptr)})}}, "assistant_model_size_mismatch"},
  };
  auto manager = make_manager();
  // The migration reads the same store, so it has to finish before the manifests below are written
  // and looked up by hand.
  manager->wait_for_migration();
  // A store that is not there gives an empty path and raises nothing, unlike a store whose
  // manifest is wrong.
  EXPECT_EQ(manager->_legacy_blob(spec(TWO_B)), "");  // no store at all
  for (const Case& c : cases) {
    write(legacy_manifest(TWO_B), c.manifest.dump());
    EXPECT_EQ(model_error([&] { manager->_legacy_blob(spec(TWO_B)); }), c.code) << c.manifest.dump();
  }
  // Text that is not JSON, or is nested too deep to read, fails as such.
  for (const QByteArray& bytes : {QByteArray("{"), nested_arrays(HOSTILE_DEPTH, "layers")}) {
    write(legacy_manifest(TWO_B), bytes.toStdString());
    try {
      manager->_legacy_blob(spec(TWO_B));
      // Without this, a lookup that returned normally would skip the catch block and the test
      // would pass.
      ADD_FAILURE() << "read " << bytes.left(20).toStdString();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "invalid_json") << bytes.left(20).toStdString();
    }
  }

  // A store that is a link leading out of the assistant folder.
  QDir(legacy_store()).removeRecursively();
  QDir().mkpath(path("elsewhere/manifests"));
  QFile::link(path("elsewhere"), legacy_store());
  // The link's target does hold a manifests folder. The answer is an error, where a store that is
  // not there at all gave an empty path above.
  EXPECT_EQ(model_error([&] { manager->_legacy_blob(spec(TWO_B)); }), "assistant_model_file_missing");
}

TEST_F(InstallTest, ABlobAnotherManifestNamesStaysInTheStore) {
  put_legacy(TWO_B);
  place_license(TWO_B);
  // Another tag of the same model still names the blob.
  write(QDir(legacy_store()).filePath("manifests/registry.ollama.ai/library/parlovance-qwen3.5-2b-q4_k_m/old"),
        Json{{"layers", Json::array({Json{{"digest", "sha256:" + spec(TWO_B).sha256.toStdString()}}})}}.dump());
  auto manager = make_manager();
  manager->wait_for_migration();
  // The deletion removes the manifest of the tag the model was adopted from, but the blob has to
  // stay as long as another manifest names its digest.
  manager->delete_model(TWO_B);
  EXPECT_FALSE(QFile::exists(legacy_manifest(TWO_B)));
  EXPECT_TRUE(QFile::exists(legacy_blob(TWO_B)));
}

TEST_P(ClientInstallTest, ADownloadInstallsVerifiesAndSelectsTheFirstModel) {
  serve(NINE_B);
  serve(TWO_B);
  settings.value.qwen_model = TWO_B;  // selected but not installed
  auto manager = make_manager();
  std::vector<std::int64_t> progress;
  EXPECT_EQ(manager->download_model(NINE_B,
                                    [&](std::int64_t received, std::int64_t total, const QString& id) {
                                      EXPECT_EQ(total, spec(NINE_B).size_bytes);
                                      EXPECT_EQ(id, NINE_B);
                                      progress.push_back(received);
                                    }),
            (AssistantModelOperationResult{"installed", NINE_B}));
  // The last report must be the full size, so that a progress bar reaches its end. Reading back()
  // also relies on at least one report having been made.
  EXPECT_EQ(progress.back(), spec(NINE_B).size_bytes);
  EXPECT_EQ(settings.value.qwen_model, NINE_B);  // the first model is selected
  EXPECT_EQ(read(license_file(NINE_B)).toStdString(), files(NINE_B).license.content);
  // The finished download must not stay in the download folder once the model is installed, or the
  // model would take up its room twice.
  EXPECT_FALSE(QFile::exists(QDir(manager->download_dir()).filePath(spec(NINE_B).filename)));
  EXPECT_EQ(traces.named("download_completed").size(), 1u);

  manager->download_model(TWO_B);
  EXPECT_EQ(settings.value.qwen_model, NINE_B);  // an installed selection stays
  // Cleared so that the empty list below shows that the repeated download asked the server for
  // nothing, not even the licence.
  server.clear_requests();
  EXPECT_EQ(manager->download_model(TWO_B).status, "already_installed");
  EXPECT_TRUE(server.requests().empty());

  // Without a server the choices still work: the model is there for one
  // installed later.
  runtime->available = false;
  EXPECT_EQ(manager->download_model(TWO_B).status, "already_installed");
  EXPECT_EQ(manager->activate_model(TWO_B).status, "active");
  runtime->available = true;
  manager->close();
  // TWO_B is removed first, because a download of an installed model answers "already_installed"
  // before anything is fetched. Deleting still works after close(), while a new download is
  // refused.
  manager->delete_model(TWO_B);
  EXPECT_EQ(model_error([&] { manager->download_model(TWO_B); }), "assistant_model_download_failed");
}

// A row the record gives no checked file for (no digest, no https address
// of the file or its licence) offers no download, and a download asked for
// anyway is refused before any host is asked.
TEST_F(InstallTest, AModelWithoutACheckedDownloadIsNeitherOfferedNorFetched) {
  struct Case {
    const char* name;
    // Changes the one case's copy of the options, so a spoilt field does not carry over into the
    // next case.
    std::function<void(AssistantModelSpec&)> spoil;
  };
  const Case cases[] = {
      {"no digest", [](AssistantModelSpec& s) { s.sha256.clear(); }},
      {"a digest too short", [](AssistantModelSpec& s) { s.sha256.chop(1); }},
      {"no licence digest", [](AssistantModelSpec& s) { s.license_sha256.clear(); }},
      {"no address", [](AssistantModelSpec& s) { s.download_url.clear(); }},
      {"a plain http address", [](AssistantModelSpec& s) { s.download_url.replace("https://", "http://"); }},
      {"no licence address", [](AssistantModelSpec& s) { s.license_url.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantModelManagerOptions o = options();
    c.spoil(o.catalog[index_of(TINY)]);
    // The server is ready to hand the file out, so the refusal can only come from the record. The
    // requests are cleared to show afterwards that no host was asked.
    serve(TINY);
    server.clear_requests();
    auto manager = make_manager(std::move(o));
    manager->wait_for_migration();
    // Exactly the spoilt row loses its download. The other rows of the same catalogue must still
    // offer theirs.
    for (const AssistantModelStatus& row : manager->statuses())
      EXPECT_EQ(row.downloadable, row.id != TINY) << row.id.toStdString();
    EXPECT_EQ(model_error([&] { manager->download_model(TINY); }), "assistant_model_not_downloadable");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(QFile::exists(model_file(TINY)));
  }
}

// On a slow line the bar moves by time: what has arrived is written and
// reported once the interval has passed, long before a block is full.
TEST_P(ClientInstallTest, ASlowLineReportsByTimeBeforeABlockIsFull) {
  fakes::ScriptedReply stalled;
  stalled.content_type = "application/octet-stream";
  stalled.body = files(TINY).model.content;
  // The server sends 1500 bytes and then goes quiet, so a report of exactly 1500 can only come
  // from the part that arrived before the stall.
  stalled.stall_after = 1500;
  server.script("GET", "/models/Qwen/" + std::string(TINY) + ".gguf", {stalled});
  AssistantModelManagerOptions o = options();
  // Every look at the clock finds a second gone.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  o.clock = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks)); };
  auto manager = make_manager(std::move(o));
  std::promise<void> reported;
  std::atomic<bool> seen{false};
  auto download = std::async(std::launch::async, [&] {
    return model_error([&] {
      manager->download_model(TINY, [&](std::int64_t received, std::int64_t, const QString&) {
        // The exchange lets set_value run once. A second report of 1500 would otherwise throw from
        // the promise inside the callback and end the download for the wrong reason.
        if (received == 1500 && !seen.exchange(true)) reported.set_value();
      });
    });
  });
  // The outcome is kept and checked only after close(). Leaving the test here would block in the
  // future's destructor, which waits for the stalled download.
  const bool in_time = reported.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  manager->close();
  ASSERT_EQ(download.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(in_time) << "the bytes before the stall were not reported while it lasted";
  EXPECT_EQ(download.get(), "assistant_model_download_failed");
}

TEST_P(ClientInstallTest, SpoiltDownloadsLeaveNothingBehind) {
  auto manager = make_manager();
  const std::string& content = files(TINY).model.content;
  std::string wrong_digest = content;
  // One changed bit keeps the length the same, so the size check passes and the digest has to
  // catch it.
  wrong_digest[10] ^= 0x20;
  struct Case {
    fakes::ScriptedReply reply;
    const char* code;
  };
  auto body = [](std::string bytes) {
    fakes::ScriptedReply r;
    r.content_type = "application/octet-stream";
    r.body = std::move(bytes);
    return r;
  };
  // One byte too many and one too few both fail on size, and a 404 fails as a download before
  // there is anything to check.
  const Case cases[] = {
      {body(wrong_digest), "assistant_model_checksum_mismatch"},
      {body(content + "x"), "assistant_model_size_mismatch"},
      {body(content.substr(1)), "assistant_model_size_mismatch"},
      {fakes::ScriptedReply::text(404, "missing"), "assistant_model_download_failed"},
  };
  for (const Case& c : cases) {
    server.script("GET", "/models/Qwen/" + std::string(TINY) + ".gguf", {c.reply});
    EXPECT_EQ(model_error([&] { manager->download_model(TINY); }), c.code);
    EXPECT_TRUE(QDir(manager->download_dir()).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(model_file(TINY)));
  }

  // A callback that throws ends the download.
  serve(TINY);
  // The exception comes from the caller's callback, yet it surfaces as the download's own error
  // code, and the partial file is cleaned up as after a bad reply.
  EXPECT_EQ(model_error([&] {
              manager->download_model(
                  TINY, [](std::int64_t, std::int64_t, const QString&) { throw std::runtime_error("interface gone"); });
            }),
            "assistant_model_download_failed");
  EXPECT_TRUE(QDir(manager->download_dir()).entryList(QDir::Files).isEmpty());
}

TEST_P(ClientInstallTest, ClosingTheManagerEndsAStalledDownloadAndLeavesNothingBehind) {
  auto manager = make_manager();
  fakes::ScriptedReply stalled;
  stalled.content_type = "application/octet-stream";
  stalled.body = files(TINY).model.content;
  // Half the file is sent before the stall, so there is a partial file to clean up when the
  // manager closes.
  stalled.stall_after = stalled.body.size() / 2;
  server.script("GET", "/models/Qwen/" + std::string(TINY) + ".gguf", {stalled});
  auto download = std::async(std::launch::async, [&] { return model_error([&] { manager->download_model(TINY); }); });
  // Closing before the request has arrived would end a download that had not begun, which is not
  // the case under test.
  ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
  const auto closed_at = std::chrono::steady_clock::now();
  manager->close();
  ASSERT_EQ(download.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(download.get(), "assistant_model_download_failed");
  // Close has to break off the transfer itself. Waiting for the server to send more or for a long
  // timeout would go past these two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(2));
  EXPECT_TRUE(QDir(manager->download_dir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_FALSE(QFile::exists(model_file(TINY)));
}

TEST_F(InstallTest, LinksPlantedAtDownloadPathsNeverHaveTheirTargetsWritten) {
  auto manager = make_manager();
  manager->wait_for_migration();
  const QString finished = QDir(manager->download_dir()).filePath(spec(TINY).filename);
  std::vector<PlantedLink> links;
  int n = 0;
  // The four places a download writes to: the partial file, the finished file, the installed model
  // and its licence. Each link gets a target of its own, file1.txt to file4.txt, so a write
  // through any of them can be told apart.
  for (const QString& at : {finished + ".download", finished, model_file(TINY), license_file(TINY)})
    links.emplace_back(at, path("documents/file" + QString::number(++n) + ".txt"));

  // A spoilt download cleans up after itself without touching the targets.
  std::string wrong = files(TINY).model.content;
  wrong[0] ^= 0x20;
  fakes::ScriptedReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = wrong;
  server.script("GET", "/models/Qwen/" + std::string(TINY) + ".gguf", {reply});
  // After this failure the test asks only that the targets are intact. Whether a link is still
  // there is left open until the download below has succeeded.
  EXPECT_EQ(model_error([&] { manager->download_model(TINY); }), "assistant_model_checksum_mismatch");
  for (const PlantedLink& link : links) EXPECT_TRUE(link.victim_intact()) << link.path().toStdString();

  serve(TINY);
  EXPECT_EQ(manager->download_model(TINY).status, "installed");
  for (const PlantedLink& link : links) {
    EXPECT_TRUE(link.victim_intact()) << link.path().toStdString();
    // An intact target is not enough after a success: a regular file must stand where the link
    // was, or the model would later be read through the link.
    EXPECT_TRUE(link.replaced()) << link.path().toStdString();
  }
  EXPECT_EQ(read(model_file(TINY)).toStdString(), files(TINY).model.content);
  EXPECT_EQ(read(license_file(TINY)).toStdString(), files(TINY).license.content);

  // A link that appears at the copy's temporary name, once the stale one has
  // been cleared, is replaced as well.
  AssistantModelManagerOptions o = options();
  // Empty until the hook runs, because the temporary name is not known before the manager passes
  // it in.
  std::optional<PlantedLink> late;
  // Plants the link at the moment the manager tries to make its hard link, then reports EXDEV, so
  // the copy that follows finds the link already at its temporary name.
  o.hard_link = [&](const QString&, const QString& temp) {
    late.emplace(temp, path("documents/late.txt"));
    return EXDEV;
  };
  // 2 to the power of 40 bytes, ample for the copy, so the test does not depend on the disk it
  // runs on.
  o.free_space = [](const QString&) { return std::int64_t(1) << 40; };
  manager->close();
  manager = make_manager(o);
  place_license(TWO_B);
  manager->provision_staged_model(TWO_B, stage(TWO_B));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->victim_intact());
  EXPECT_EQ(read(model_file(TWO_B)).toStdString(), files(TWO_B).model.content);
}

TEST_P(ClientInstallTest, LicenceTextsAreBoundedAndChecked) {
  auto manager = make_manager();
  manager->wait_for_migration();
  struct Case {
    std::string body;
    std::int64_t catalogue_size;
    bool correct_digest;
    const char* detail;  // "" when accepted
  };
  // 131072 bytes is the most that is accepted: one more is refused even where the catalogue states
  // that same size. A body of 100 against a stated 101 fails on size, and an empty text is refused
  // although both its size and its digest agree.
  const Case cases[] = {
      {std::string(131072, 'L'), 131072, true, ""},
      {std::string(131073, 'L'), 131073, true, "invalid license size"},
      {std::string(100, 'L'), 101, true, "invalid license size"},
      {std::string(100, 'L'), 100, false, "invalid license checksum"},
      {"", 0, true, "invalid license"},
  };
  for (const Case& c : cases) {
    AssistantModelSpec row = spec(TWO_B);
    row.license_size_bytes = c.catalogue_size;
    // The digest is given in capitals and the first case is still accepted, so the case of its
    // letters does not matter here, unlike in the older store's manifests.
    row.license_sha256 =
        c.correct_digest ? digest::sha256_hex(QByteArray::fromStdString(c.body)).toUpper() : QString(64, 'c');
    server.script("GET", "/models/Qwen/" + std::string(TWO_B) + "/LICENSE.txt",
                  {fakes::ScriptedReply::text(200, c.body)});
    try {
      manager->_download_license(row);
      // Reached only when the licence was accepted, so a case that names a detail fails here
      // instead of passing unnoticed.
      EXPECT_STREQ(c.detail, "") << c.body.size();
      EXPECT_EQ(read(license_file(TWO_B)).size(), static_cast<qsizetype>(c.body.size()));
    } catch (const AssistantModelError& error) {
      EXPECT_EQ(error.code(), "assistant_model_license_failed");
      // The refusals share one code, so the detail is what shows which check stopped the text.
      EXPECT_EQ(error.detail(), c.detail) << c.body.size();
    }
  }
}

}  // namespace
}  // namespace pv::testing
