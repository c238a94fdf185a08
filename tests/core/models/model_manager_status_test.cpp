/*
 * Checks what users are told about the models on disk, and what deleting one does. Tests place
 * files in the installed and repository folders that ModelTest provides, with right or wrong
 * sizes, and then ask a new manager for statuses, texts, paths or a deletion. Presence is judged
 * by size here, so a file with wrong bytes can count as installed while a short one is reported as
 * unexpected. Deletion is followed through its progress calls, its errors and the ready file it
 * leaves.
 */
#include <gtest/gtest.h>

#include "model_test_support.h"

namespace pv::testing {
namespace {

using StatusTest = ModelTest;

TEST_F(StatusTest, StatusesTellSizeFolderAndActiveModelWithoutHashing) {
  // Configures the very model whose file gets the wrong size below, so that being chosen and being
  // usable come apart.
  FakeSettingsStore store("small-q8");
  put_model(installed_dir(), 0, spoilt(0));  // right size, wrong bytes: still installed by size
  const QString short_copy = put_model(installed_dir(), 1, "short");  // wrong size
  // The same model lies in both folders, which makes the order of the search visible in the
  // reported path.
  put_model(repo_dir(), 2);
  const QString installed_copy = put_model(installed_dir(), 2);
  ModelManagerOptions options;
  // Blanks around the address and a slash at its end: the link built from it must have neither
  // blanks nor a double slash.
  options.embedded_model_config = Json{{"base_url", " https://models.example/models/whisper/ "}};
  const std::vector<ModelStatus> statuses = manager(options).model_statuses(&store);
  ASSERT_EQ(statuses.size(), 3u);

  EXPECT_TRUE(statuses[0].installed);
  EXPECT_TRUE(statuses[0].deletable);
  EXPECT_FALSE(statuses[0].active);

  EXPECT_FALSE(statuses[1].installed) << "wrong size";
  EXPECT_FALSE(statuses[1].deletable);
  EXPECT_FALSE(statuses[1].active) << "configured but not present";
  // The path names where the model belongs even though it is not installed. Here the unexpected
  // file lies at that same place.
  EXPECT_EQ(statuses[1].path, QDir(installed_dir()).filePath("ggml-small-q8_0.bin"));
  EXPECT_EQ(statuses[1].unexpected_path, short_copy) << "the file there is named";
  EXPECT_EQ(statuses[0].unexpected_path, "") << "installed";
  EXPECT_EQ(statuses[2].unexpected_path, "");

  EXPECT_EQ(statuses[2].path, installed_copy) << "the installed folder comes first";
  EXPECT_EQ(statuses[2].url, "https://models.example/models/whisper/ggml-large-v3-turbo-q8_0.bin");
  const Json dict = statuses[2].to_dict();
  std::vector<std::string> keys;
  for (auto it = dict.begin(); it != dict.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so a key that moves fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "title", "size_bytes", "size_mib", "sha256",
                                            "speed_rating", "accuracy_rating", "url", "downloadable", "installed",
                                            "deletable", "active", "path", "unexpected_path", "kept_bytes"}));
  EXPECT_FALSE(QFileInfo::exists(QDir(installed_dir()).filePath(model_manager::READY_FILENAME)))
      << "listing hashes nothing";
}

// With no usable model, a file under a model's name is told as a file with
// other bytes, not as a model that is missing.
TEST_F(StatusTest, AFileOfAModelsNameWithOtherBytesIsNamedAsNotTheExpectedOne) {
  const auto t = [](const QString& key) {
    return key == u"nav_model" ? QStringLiteral("Models") : key + QStringLiteral(":{model}|{folder}|{files}|{models}");
  };
  EXPECT_EQ(manager().unexpected_model_file(), "");
  // With no unexpected file, the not-found text is chosen. It fills the folder and the file names
  // and leaves {model} and {models} alone.
  EXPECT_EQ(
      model_manager::no_usable_model_text(t, installed_dir(), {"a.bin", "b.bin"}, manager().unexpected_model_file())
          .toStdString(),
      ("local_model_not_found:{model}|" + installed_dir() + "|a.bin, b.bin|{models}").toStdString());
  // Model 1 is written first and model 0 second, so reporting model 0 cannot come from the order
  // of writing.
  put_model(repo_dir(), 1, "short");
  const QString other_bytes = put_model(installed_dir(), 0, "short");
  EXPECT_EQ(manager().unexpected_model_file(), other_bytes) << "the catalogue's order";
  EXPECT_EQ(
      model_manager::no_usable_model_text(t, repo_dir(), {"a.bin"}, manager().unexpected_model_file()).toStdString(),
      ("local_model_unexpected_file:Model 0|" + installed_dir() + "|{files}|Models").toStdString())
      << "the folder of the file, not the one asked";
}

TEST_F(StatusTest, DeletionReportsThreeStepsAndForgetsTheReadyEntry) {
  const QString model = put_model(installed_dir(), 0);
  ASSERT_TRUE(manager()._model_file_available(installed_dir(), spec(0), true));  // records a ready entry

  std::vector<std::tuple<std::int64_t, std::int64_t, QString>> calls;
  // The model is named by its file name in upper case, yet the result and the progress calls carry
  // its id.
  const ModelOperationResult result = manager().delete_model(
      "GGML-BASE-Q8_0.BIN", nullptr,
      [&](std::int64_t done, std::int64_t total, const QString& id) { calls.emplace_back(done, total, id); });
  EXPECT_EQ(result.to_dict(), (Json{{"status", "deleted"}, {"model_id", "base-q8"}, {"path", model}}));
  // Progress goes 0, 2, 3 of 3: no call reports step 1, so a listener must not count calls to know
  // the step.
  EXPECT_EQ(calls, (decltype(calls){{0, 3, "base-q8"}, {2, 3, "base-q8"}, {3, 3, "base-q8"}}));
  EXPECT_FALSE(QFileInfo::exists(model));
  // The entry is removed and the ready file stays, with an empty list.
  EXPECT_EQ(read_all(QDir(installed_dir()).filePath(model_manager::READY_FILENAME)).toStdString(),
            R"({"schema_version":2,"manifest_sha256":"","files":[]})");
}

TEST_F(StatusTest, DeletionRefusals) {
  int calls = 0;
  const ModelProgressCallback count = [&](std::int64_t, std::int64_t, const QString&) { ++calls; };
  // Gives small-q8 a file of the wrong size, while base-q8 has none at all. Both must be refused
  // with the same message.
  put_model(installed_dir(), 1, "wrong size");
  struct Case {
    const char* id;
    const char* message;
  };
  for (const Case& c : {Case{"nope", "Unknown transcription model."},
                        Case{"small-q8", "Installed model is not available for deletion."},
                        Case{"base-q8", "Installed model is not available for deletion."}}) {
    try {
      manager().delete_model(c.id, nullptr, count);
      // Without this, a deletion that is wrongly accepted would pass unnoticed, since the checks
      // sit in the catch block.
      ADD_FAILURE() << c.id;
    } catch (const ModelDeleteError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A refusal comes before the first progress call, so a listener does not see a deletion begin
  // that cannot happen.
  EXPECT_EQ(calls, 0);

  // No ready state before: none is written after.
  const QString model = put_model(installed_dir(), 0);
  manager().delete_model("base-q8");
  EXPECT_FALSE(QFileInfo::exists(model));
  EXPECT_FALSE(QFileInfo::exists(QDir(installed_dir()).filePath(model_manager::READY_FILENAME)));
}

TEST_F(StatusTest, ModelPathNamesTheInstalledPlace) {
  // The environment is given as "Staging" and has to appear in lower case in the folder's path.
  FakeSettingsStore store({}, "Staging");
  EXPECT_EQ(manager().model_path("small-q8", &store), QDir(installed_dir(&store)).filePath("ggml-small-q8_0.bin"));
  EXPECT_TRUE(installed_dir(&store).endsWith("/models/staging/installed"));
  // An unknown id raises no error here, unlike in a deletion: it gets the path of the
  // large-v3-turbo row.
  EXPECT_EQ(manager().model_path("unknown"), QDir(installed_dir()).filePath("ggml-large-v3-turbo-q8_0.bin"));
}

}  // namespace
}  // namespace pv::testing
