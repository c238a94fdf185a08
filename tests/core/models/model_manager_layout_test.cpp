/*
 * Places model files in the installed and repository folders, asks the model manager to resolve
 * them, and checks which folder and model win and what is written back to the settings store. The
 * number given to put_model picks the model: 0 is base-q8, 1 is small-q8 and 2 is
 * large-v3-turbo-q8, which is also the default. Tables of cases run inside a single fixture, so
 * each round sets up its own overrides or empties the installed folder before it resolves. A store
 * holds the configured model, and resolution may replace that value when another model is chosen.
 */
#include <gtest/gtest.h>

#include "core/config/runtime_settings.h"
#include "model_test_support.h"

namespace pv::testing {
namespace {

using LayoutTest = ModelTest;

// Base for the relative paths in the folder table, so the expected lists don't depend on where the
// user data lies.
QString local_models() { return QDir(runtime_settings::get_user_data_dir(true)).filePath("models"); }

TEST_F(LayoutTest, LookupFoldersFollowEnvironmentSwitchAndPackaging) {
  struct Case {
    const char* what;
    // nullopt means that no store is passed at all, which differs from a store with an empty
    // environment.
    std::optional<QString> env;
    const char* dev_switch;
    bool packaged;
    QStringList expected;  // relative to the local models folder; "<repo>" for the repository folder
  };
  // Order matters in the expected lists, since earlier folders are searched first. The environment
  // and the switch are both matched without regard to case or surrounding blanks: " PROD " gives
  // the plain folder and " Yes " turns the switch on. The switch adds "installed" after
  // "dev/installed" only for an unpackaged dev setup; packaging also drops the repository folder.
  const Case cases[] = {
      {"no store", std::nullopt, "", false, {"installed", "<repo>"}},
      {"prod in other case with blanks", QStringLiteral(" PROD "), "1", false, {"installed", "<repo>"}},
      {"dev without switch", QStringLiteral("Dev"), "", false, {"dev/installed", "<repo>"}},
      {"dev with switch", QStringLiteral("dev"), " Yes ", false, {"dev/installed", "installed", "<repo>"}},
      {"packaged ignores the switch", QStringLiteral("dev"), "on", true, {"dev/installed"}},
  };
  for (const Case& c : cases) {
    runtime_settings::RuntimeOverrides overrides;
    overrides.packaged_marker = c.packaged;
    runtime_settings::set_overrides_for_testing(overrides);
    env.set("PARLOVANCE_DEV_INSTANCE", c.dev_switch);
    FakeSettingsStore store({}, c.env.value_or(QString()));
    // The store is built in every round, but the manager sees it only when the row names an
    // environment.
    const ModelSettingsStore* s = c.env ? &store : nullptr;
    QStringList got;
    for (const QString& d : manager()._model_lookup_dirs(s))
      got << (d == repo_dir() ? QStringLiteral("<repo>") : QDir(local_models()).relativeFilePath(d));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(LayoutTest, FoldersComeBeforeCandidates) {
  // The configured model lies only in the repository folder; the default
  // model is valid in the installed folder, which is searched first.
  FakeSettingsStore store("small-q8");
  put_model(repo_dir(), 1);
  put_model(installed_dir(&store), 2);
  // The search goes through all candidates in one folder before it moves to the next. Here
  // small-q8 is missing from the installed folder, so the default found there wins over the
  // configured model in the repository.
  const ModelLayout layout = manager().resolve_layout(&store);
  EXPECT_EQ(layout.transcription_model_id, "large-v3-turbo-q8");
  EXPECT_EQ(layout.models_dir, installed_dir(&store));
  EXPECT_EQ(layout.transcription_model_path, QDir(installed_dir(&store)).filePath("ggml-large-v3-turbo-q8_0.bin"));
  EXPECT_EQ(layout.turbo_model_path, layout.transcription_model_path);
  EXPECT_EQ(store.model, "large-v3-turbo-q8");
  // The chosen id differs from the stored one, so it is saved, and just once.
  EXPECT_EQ(store.saves, 1);
}

TEST_F(LayoutTest, FallsBackToAnotherUsableModelAndPersistsIt) {
  struct Case {
    const char* what;
    QString stored;
    std::vector<size_t> valid;         // models with good files
    std::vector<size_t> wrong_digest;  // right size, wrong bytes
    QString expected;                  // "" for no layout
  };
  // Candidates are tried as configured, then default, then catalogue order. In the third row the
  // default (2) beats base-q8 (0) although both are valid; in the fourth, small-q8 fails its
  // digest and the default is absent, which leaves base-q8.
  const Case cases[] = {
      {"configured model found", "small-q8", {0, 1, 2}, {}, "small-q8"},
      {"file name in capitals rewritten to its id", "GGML-SMALL-Q8_0.BIN", {1}, {}, "small-q8"},
      {"unknown value: default first", "whisper-9000", {0, 2}, {}, "large-v3-turbo-q8"},
      {"configured spoilt, default missing: catalogue order", "small-q8", {0}, {1}, "base-q8"},
      {"nothing usable", "small-q8", {}, {0, 1, 2}, ""},
  };
  for (const Case& c : cases) {
    // Files from the previous row would otherwise still count: the default placed by the third row
    // would win in the fourth.
    QDir(installed_dir()).removeRecursively();
    FakeSettingsStore store(c.stored);
    for (size_t i : c.valid) put_model(installed_dir(), i);
    for (size_t i : c.wrong_digest) put_model(installed_dir(), i, spoilt(i));
    const ModelLayout layout = manager().resolve_layout(&store);
    EXPECT_EQ(layout.transcription_model_id, c.expected) << c.what;
    // When nothing is usable the stored value stays as it was, so the user's choice isn't lost.
    EXPECT_EQ(store.model, c.expected.isEmpty() ? c.stored : c.expected) << c.what;
    EXPECT_EQ(layout.empty(), c.expected.isEmpty()) << c.what;
  }
}

TEST_F(LayoutTest, WithoutStoreTheDefaultComesFirstAndNothingIsPersisted) {
  put_model(installed_dir(), 0);
  put_model(installed_dir(), 2);
  // Model 0 precedes model 2 in the catalogue, so this result shows that the default is tried
  // before catalogue order.
  EXPECT_EQ(manager().resolve_layout().transcription_model_id, "large-v3-turbo-q8");
  EXPECT_EQ(manager().active_model_id(nullptr), "large-v3-turbo-q8");
}

TEST_F(LayoutTest, RepeatedResolutionTrustsTheReadyStateUntilTheFileChanges) {
  FakeSettingsStore store("small-q8");
  const QString model = put_model(installed_dir(), 1);
  put_model(installed_dir(), 0);
  // This first resolution hashes the file and records it as ready, which the steps below depend
  // on; hence the assertion that stops the test.
  ASSERT_EQ(manager().resolve_layout(&store).transcription_model_id, "small-q8");

  // Same size and time: the fast path accepts without reading the file.
  replace_keeping_mtime(model, spoilt(1));
  EXPECT_EQ(manager().resolve_layout(&store).transcription_model_id, "small-q8");

  // Touched: the full hash catches the change and another model takes over.
  set_mtime(model, 1234);
  EXPECT_EQ(manager().resolve_layout(&store).transcription_model_id, "base-q8");
  EXPECT_EQ(store.model, "base-q8");
}

// The start and a press resolve without hashing: a configured model only a
// hash could tell of stops the search (no other model replaces it), and once
// a check with hashing has spoken, its verdict is told without one.
TEST_F(LayoutTest, DeferredResolutionStopsAtAnUncheckedModelAndTakesTheVerdictOnceKnown) {
  struct Case {
    const char* what;
    bool configured_good;
    QString after_check;  // the model taken once a hashing check has run
  };
  const Case cases[] = {
      {"configured model good", true, "small-q8"},
      {"configured model mismatched: another takes over", false, "base-q8"},
  };
  for (const Case& c : cases) {
    QDir(installed_dir()).removeRecursively();
    FakeSettingsStore store("small-q8");
    put_model(installed_dir(), 1, c.configured_good ? files[1].content : spoilt(1));
    put_model(installed_dir(), 0);
    // Tells the two kinds of empty layout apart: true means a model awaits its hash, false means
    // the answer is final.
    bool unchecked = false;
    EXPECT_TRUE(manager().resolve_layout(&store, ModelHashing::deferred, &unchecked).empty()) << c.what;
    EXPECT_TRUE(unchecked) << c.what;
    EXPECT_TRUE(manager().resolve_model_layout("small-q8", &store, ModelHashing::deferred, &unchecked).empty());
    EXPECT_TRUE(unchecked) << c.what;
    EXPECT_EQ(store.model, "small-q8") << c.what;
    EXPECT_EQ(store.saves, 0) << c.what;

    // Hashing is the default mode. This call settles the verdict, good or bad, that the deferred
    // calls below then reuse.
    EXPECT_EQ(manager().resolve_layout(&store).transcription_model_id, c.after_check) << c.what;
    EXPECT_EQ(manager().resolve_layout(&store, ModelHashing::deferred, &unchecked).transcription_model_id,
              c.after_check)
        << c.what;
    EXPECT_FALSE(unchecked) << c.what;
    // Asking for a model by name never switches to another one, so a known mismatch gives an empty
    // layout with unchecked false.
    EXPECT_EQ(manager()
                  .resolve_model_layout("small-q8", &store, ModelHashing::deferred, &unchecked)
                  .transcription_model_id,
              c.configured_good ? "small-q8" : "")
        << c.what;
    EXPECT_FALSE(unchecked) << c.what;
  }
}

TEST_F(LayoutTest, NamedModelIsVerifiedFolderByFolderWithoutTouchingSettings) {
  FakeSettingsStore store("base-q8");
  put_model(installed_dir(&store), 1, spoilt(1));
  put_model(repo_dir(), 1);
  // A file name is accepted as well as an id. The installed copy has the wrong bytes, so the
  // search carries on to the repository copy, and the stored base-q8 is left alone.
  const ModelLayout layout = manager().resolve_model_layout("ggml-small-q8_0.bin", &store);
  EXPECT_EQ(layout.models_dir, repo_dir());
  EXPECT_EQ(layout.transcription_model_id, "small-q8");
  EXPECT_EQ(store.model, "base-q8");
  EXPECT_TRUE(manager().resolve_model_layout("no-such-model", &store).empty());

  // The size-only lookup takes the first folder with the right size.
  EXPECT_EQ(manager().available_model_path("small-q8", &store),
            QDir(installed_dir(&store)).filePath("ggml-small-q8_0.bin"));
  EXPECT_EQ(manager().available_model_path("no-such-model", &store), "");
}

TEST_F(LayoutTest, FailedSaveStillYieldsTheLayoutAndIsTraced) {
  TraceCapture trace;
  FakeSettingsStore store("gone");
  store.fail_save = true;
  put_model(installed_dir(), 0);
  EXPECT_EQ(manager().resolve_layout(&store).transcription_model_id, "base-q8");
  // The new id stays set in the store even though saving it failed.
  EXPECT_EQ(store.model, "base-q8");
  const auto events = trace.events("active_model.persist_failed");
  // Must stop the test on a mismatch, because the next line reads the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["code"], "MODEL_ACTIVE_PERSIST_FAILED");
}

}  // namespace
}  // namespace pv::testing
