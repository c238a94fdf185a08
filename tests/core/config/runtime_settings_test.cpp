/*
 * Checks how runtime settings are put together from a build record, env files and the process
 * environment, and how folders, names and service addresses are derived from them. A test changes
 * a copy of the fixture's base overrides, installs it with use(), sets its variables and files,
 * and then calls the getters. Loaded values are cached for the process, so the tables of broker
 * and policy cases clear the caches before each case. The tests at the end cover the list of model
 * files, which a record can fill with sizes, digests and a download folder.
 */
#include "core/config/runtime_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/catalog/embedded_model_config.h"
#include "core/common/cache_registry.h"
#include "support/temp_env.h"

namespace rs = pv::runtime_settings;
using pv::Json;

namespace {

// Starts each test as an unpackaged build whose project folder lies in the test's own temporary
// folder.
class RuntimeSettingsTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    QDir().mkpath(path("project"));
    base.project_root = path("project");
    base.entry_path = path("project/test_runner");
    base.packaged_marker = false;
    rs::set_overrides_for_testing(base);
  }
  void use(const rs::RuntimeOverrides& o) { rs::set_overrides_for_testing(o); }
  // A complete record with both allow flags off and the lock on, so that it alone decides. The
  // commit is in capitals to let a test see it lowered.
  static Json shipped_record() {
    return Json{{"app_env", "prod"},
                {"policy_backend_url", "https://policy.example"},
                {"supabase_publishable_key", "pk_live_abc"},
                {"sentry_dsn", "https://key@crash.example/1"},
                {"build_git_commit", "ABCDEF"},
                {"allow_env_file", false},
                {"allow_process_env", false},
                {"lock_external_config", true}};
  }
  // Tests change copies and leave this one as it is, so every case starts from the same state.
  rs::RuntimeOverrides base;
};

TEST_F(RuntimeSettingsTest, PackagedTestAndDevelopmentIdentity) {
  struct Case {
    bool marker;
    QString entry;
    std::optional<QString> explicit_entry;
    QString dev_env;
    bool packaged;
    bool dev;
  };
  // The marker beats the development variable. The entry's file name is compared without regard to
  // case, and the variable is trimmed as well. An explicit entry replaces the runtime's own path
  // only for the packaged check, and an empty one counts as given: in the last case it makes that
  // check false, while the runtime's own path still rules out development.
  const Case cases[] = {
      {true, "/opt/x/parlovance", std::nullopt, "1", true, false},
      {false, "/src/build/PARLOVANCE", std::nullopt, "", false, true},
      {false, "/src/build/other", std::nullopt, "  YeS ", false, true},
      {false, "/src/build/other", std::nullopt, "0", false, false},
      {false, "/src/build/other", QString("C:/app/Parlovance.EXE  "), "", true, false},
      {false, "C:/app/Parlovance.exe", QString(""), "", false, false},  // own path is packaged: no dev
  };
  for (const auto& c : cases) {
    auto o = base;
    o.packaged_marker = c.marker;
    o.entry_path = c.entry;
    use(o);
    env.set("PARLOVANCE_DEV_INSTANCE", c.dev_env);
    SCOPED_TRACE(c.entry.toStdString());
    EXPECT_EQ(rs::is_packaged_runtime(c.explicit_entry), c.packaged);
    EXPECT_EQ(rs::is_development_instance(), c.dev);
    // A development instance keeps its data in a folder of its own. "/ParlovanceDev" does not end
    // with "/Parlovance", so the check tells the two apart.
    EXPECT_TRUE(rs::get_user_data_dir().endsWith(c.dev ? "/ParlovanceDev" : "/Parlovance"));
  }
}

TEST_F(RuntimeSettingsTest, RuntimeBaseFolder) {
  auto o = base;
  // An .exe entry gives its own folder, made absolute from the current directory and cleaned, so
  // "bin/../bin" becomes "bin". An entry without that suffix gives the project root, and a
  // packaged build the folder of its executable.
  o.entry_path = "bin/../bin/tool.exe";
  use(o);
  EXPECT_EQ(rs::get_runtime_base_dir(), QDir::cleanPath(QDir::current().absoluteFilePath("bin")));
  o.entry_path = "/somewhere/script";
  use(o);
  EXPECT_EQ(rs::get_runtime_base_dir(), path("project"));
  o.packaged_marker = true;
  o.executable_path = "/opt/parlovance/parlovance";
  use(o);
  EXPECT_EQ(rs::get_runtime_base_dir(), "/opt/parlovance");
}

TEST_F(RuntimeSettingsTest, UserDataRootFallsThroughBlankVariablesToXdgThenBase) {
  // A variable of blanks counts as unset and the search goes on to the next one, whose value is
  // trimmed before use.
  env.set("APPDATA", "   ");
  env.set("LOCALAPPDATA", "  /data/local ");
  EXPECT_EQ(rs::get_user_data_dir(false), "/data/local/Parlovance");

  env.unset("LOCALAPPDATA");
  env.set("APPDATA", "/data/roaming");
  EXPECT_EQ(rs::get_user_data_dir(true), "/data/roaming/Parlovance");

  // Only without the two Windows variables does the argument matter here: false picks the XDG
  // config folder, true the data folder.
  env.unset("APPDATA");
  EXPECT_EQ(rs::get_user_data_dir(false), path("xdg-config/Parlovance"));
  EXPECT_EQ(rs::get_user_data_dir(true), path("xdg-data/Parlovance"));

  env.unset("XDG_CONFIG_HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(rs::get_user_data_dir(false), path("home/.config/Parlovance"));
  EXPECT_EQ(rs::get_user_data_dir(true), path("home/.local/share/Parlovance"));

  // With no home folder left, the runtime base folder is used, which is the project root for this
  // entry.
  env.unset("HOME");
  EXPECT_EQ(rs::get_user_data_dir(), path("project/Parlovance"));
}

TEST_F(RuntimeSettingsTest, DevelopmentPrecedenceExplicitThenImplicitThenProcess) {
  // Runtime base folder (from an .exe entry) and project root differ.
  auto o = base;
  o.entry_path = path("bin/app.exe");
  use(o);
  // Each later source sets fewer of the same keys, so the value a key ends with names the last
  // source that set it. The commit, for example, is written by the explicit file, then the base
  // folder's file, then the project root's, and ends as "root".
  write_file("explicit.env",
             "PARLOVANCE_SENTRY_DSN=explicit\nPARLOVANCE_SUPABASE_URL=explicit\n"
             "PARLOVANCE_BUILD_GIT_COMMIT=explicit\nPARLOVANCE_SIGNED_POLICY_URL=explicit\n");
  write_file("bin/.env.local",
             "PARLOVANCE_SUPABASE_URL=base\nPARLOVANCE_BUILD_GIT_COMMIT=base\n"
             "PARLOVANCE_SIGNED_POLICY_URL=base\n");
  write_file("project/.env.local", "PARLOVANCE_BUILD_GIT_COMMIT=root\nPARLOVANCE_SIGNED_POLICY_URL=root\n");
  env.set("PARLOVANCE_ENV_FILE", path("explicit.env"));
  env.set("PARLOVANCE_SIGNED_POLICY_URL", "process");

  auto values = rs::load_runtime_env();
  EXPECT_EQ(values["PARLOVANCE_SENTRY_DSN"], "explicit");
  EXPECT_EQ(values["PARLOVANCE_SUPABASE_URL"], "explicit");  // implicit files not allowed yet
  EXPECT_EQ(values["PARLOVANCE_SIGNED_POLICY_URL"], "process");

  // The first load is cached, so without this the newly allowed implicit files would not be read.
  pv::cache_registry::reset_all();
  use(o);
  env.set("PARLOVANCE_ALLOW_ENV_FILE", " yes ");
  values = rs::load_runtime_env();
  EXPECT_EQ(values["PARLOVANCE_SENTRY_DSN"], "explicit");
  EXPECT_EQ(values["PARLOVANCE_SUPABASE_URL"], "base");
  EXPECT_EQ(values["PARLOVANCE_BUILD_GIT_COMMIT"], "root");
  EXPECT_EQ(values["PARLOVANCE_SIGNED_POLICY_URL"], "process");

  // Cached for the process: later changes have no effect.
  env.set("PARLOVANCE_SENTRY_DSN", "late");
  EXPECT_EQ(rs::load_runtime_env()["PARLOVANCE_SENTRY_DSN"], "explicit");
}

TEST_F(RuntimeSettingsTest, ProcessEnvironmentBlankValueStoredEmpty) {
  write_file("explicit.env", "PARLOVANCE_APP_ENV=staging\n");
  env.set("PARLOVANCE_ENV_FILE", path("explicit.env"));
  // A blank process value still replaces the file's "staging". It is stored empty, and the
  // environment name then takes its default instead of going back to the file.
  env.set("PARLOVANCE_APP_ENV", "   ");
  EXPECT_EQ(rs::load_runtime_env()["PARLOVANCE_APP_ENV"], "");
  EXPECT_EQ(rs::get_app_env(), "prod");
}

TEST_F(RuntimeSettingsTest, PackagedLockedRecordIgnoresFilesAndEnvironment) {
  auto o = base;
  o.packaged_marker = true;
  o.executable_path = path("project/parlovance");
  o.build_record = std::optional<Json>(shipped_record());
  use(o);
  // Both the file and the variables would change the broker address if they were read. The record
  // names no broker itself, so the default address shows that neither got through.
  write_file("project/.env.local", "PARLOVANCE_TRANSCRIPTION_BROKER_URL=https://evil.example\n");
  env.set("PARLOVANCE_ALLOW_ENV_FILE", "1");
  env.set("PARLOVANCE_TRANSCRIPTION_BROKER_URL", "https://evil.example");

  EXPECT_EQ(rs::get_transcription_broker_settings().base_url, rs::_DEFAULT_TRANSCRIPTION_BROKER_URL);
  const auto policy = rs::get_signed_policy_settings();
  EXPECT_EQ(policy.public_key, "pk_live_abc");
  // The record gives only the backend address; the path of the policy function is appended to it.
  EXPECT_EQ(policy.policy_url, "https://policy.example/functions/v1/signed-policy");
  EXPECT_EQ(policy.app_env, "prod");
  const auto obs = rs::get_desktop_observability_settings();
  EXPECT_EQ(obs.dsn, "https://key@crash.example/1");
  EXPECT_EQ(obs.git_commit, "abcdef");
}

TEST_F(RuntimeSettingsTest, PackagedRecordUnlockedMergesPerFlags) {
  auto o = base;
  o.packaged_marker = true;
  o.executable_path = path("project/parlovance");
  Json record = shipped_record();
  // The flags may be words as well as booleans: "off" lifts the lock and "yes" lets the process
  // environment in. allow_env_file stays false in the record, and the variable set to 1 below does
  // not override it.
  record["lock_external_config"] = "off";
  record["allow_process_env"] = "yes";
  o.build_record = std::optional<Json>(record);
  use(o);
  write_file("explicit.env", "PARLOVANCE_SENTRY_DSN=from-file\n");
  write_file("project/.env.local", "PARLOVANCE_BUILD_GIT_COMMIT=implicit\n");
  env.set("PARLOVANCE_ENV_FILE", path("explicit.env"));
  env.set("PARLOVANCE_ALLOW_ENV_FILE", "1");
  env.set("PARLOVANCE_APP_ENV", "QA/2024");
  auto values = rs::load_runtime_env();
  EXPECT_EQ(values["PARLOVANCE_SENTRY_DSN"], "from-file");     // explicit file read without allow_env_file
  EXPECT_EQ(values["PARLOVANCE_BUILD_GIT_COMMIT"], "abcdef");  // implicit file not read
  // The process value replaces the record's "prod" and is then made into a plain name, with the
  // slash turned into a hyphen.
  EXPECT_EQ(rs::get_app_env(), "qa-2024");
}

TEST_F(RuntimeSettingsTest, PackagedRecordWithoutBackendValueIsIgnoredWhole) {
  auto o = base;
  o.packaged_marker = true;
  o.executable_path = path("project/parlovance");
  // The record names no backend, so none of it is used: neither its "dev" nor its DSN shows up
  // below.
  o.build_record = std::optional<Json>(Json{{"app_env", "dev"}, {"sentry_dsn", "https://k@x/1"}});
  use(o);
  EXPECT_TRUE(rs::_load_embedded_runtime_config().empty());
  env.set("PARLOVANCE_SENTRY_DSN", "env-dsn");
  EXPECT_EQ(rs::get_desktop_observability_settings().dsn, "env-dsn");
  EXPECT_EQ(rs::get_app_env(), "prod");
}

TEST_F(RuntimeSettingsTest, EnvFileGrammar) {
  // A lone carriage return ends a line just as CRLF does. Lines without "=" or without a key are
  // dropped, and the first "=" splits, so SPLIT keeps "a=b". Quotes come off only as a matching
  // pair, a "#" inside a value stays, and a later empty value replaces an earlier one. The byte
  // order mark is a literal of its own because the B of BOMKEY would otherwise be read as a
  // further hex digit.
  const QString file = write_file("grammar.env",
                                  "\xEF\xBB\xBF"
                                  "BOMKEY=1\r\n"
                                  "  PARLOVANCE_APP_ENV  =  \"Staging Two\"  \r"
                                  "bareword\n"
                                  "=novalue\n"
                                  "# PARLOVANCE_SENTRY_DSN=commented\n"
                                  "HASH=a#b\n"
                                  "MIXED='x\"\n"
                                  "ONEQUOTE=\"\n"
                                  "EMPTY=first\n"
                                  "EMPTY=\n"
                                  "SPLIT=a=b\n");
  const auto values = rs::_parse_env_file(file);
  // The byte order mark is not stripped but stays part of the first key.
  const rs::RuntimeValues expected = {{QString(QChar(0xFEFF)) + "BOMKEY", "1"},
                                      {"PARLOVANCE_APP_ENV", "Staging Two"},
                                      {"HASH", "a#b"},
                                      {"MIXED", "'x\""},
                                      {"ONEQUOTE", "\""},
                                      {"EMPTY", ""},
                                      {"SPLIT", "a=b"}};
  EXPECT_EQ(values, expected);

  env.set("PARLOVANCE_ENV_FILE", file);
  EXPECT_EQ(rs::get_app_env(), "staging-two");
}

TEST_F(RuntimeSettingsTest, UnreadableFileFailsWithoutCachingThenRecovers) {
  // The two bytes after "=" are not valid UTF-8, which makes the whole file unreadable.
  const QString file = write_file("bad.env", "PARLOVANCE_SENTRY_DSN=\xff\xfe\n");
  env.set("PARLOVANCE_ENV_FILE", file);
  EXPECT_THROW(rs::load_runtime_env(), pv::EnvFileError);
  // The second throw shows that the failure was not cached as an empty result. Once the file is
  // mended, the next call reads it with no reset in between.
  EXPECT_THROW(rs::get_desktop_observability_settings(), pv::EnvFileError);
  write_file("bad.env", "PARLOVANCE_SENTRY_DSN=fixed\n");
  EXPECT_EQ(rs::get_desktop_observability_settings().dsn, "fixed");

  pv::cache_registry::reset_all();
  use(base);
  QDir().mkpath(path("folder.env"));
  env.set("PARLOVANCE_ENV_FILE", path("folder.env"));
  EXPECT_THROW(rs::load_runtime_env(), pv::EnvFileError);
}

TEST_F(RuntimeSettingsTest, ValueRules) {
  struct NameCase {
    Json raw;
    QString expected;
  };
  // Names are trimmed and lowered, each run of other characters becomes one hyphen, and hyphens at
  // the ends go. In "staging::été 2" the colons with the first é give one hyphen, and the second é
  // with the space another. A hyphen already there is not part of such a run, so "a-!b" keeps two.
  // "!!!" leaves nothing, so the fallback is used.
  const NameCase names[] = {{"Prod", "prod"},
                            {"  Dev Build ", "dev-build"},
                            {"qa/2024", "qa-2024"},
                            {"!!!", "fallback"},
                            {Json(), "fallback"},
                            {"--a__b--", "a__b"},
                            {"staging::\u00e9t\u00e9 2", "staging-t-2"},
                            {"a-!b", "a--b"}};
  for (const auto& c : names) EXPECT_EQ(rs::_sanitize_env_name(c.raw, "fallback"), c.expected);

  struct BoolCase {
    Json value;
    bool fallback;
    bool expected;
  };
  // Where the value decides, the fallback is its opposite, so a right answer cannot come from the
  // fallback. Empty, null and unknown words give the fallback.
  const BoolCase bools[] = {{true, false, true}, {" ON ", false, true}, {"No", true, false},   {1, false, true},
                            {"", true, true},    {Json(), true, true},  {"maybe", true, true}, {0, true, false}};
  for (const auto& c : bools) EXPECT_EQ(rs::_coerce_bool(c.value, c.fallback), c.expected) << c.value.dump();
}

TEST_F(RuntimeSettingsTest, BrokerAddresses) {
  struct Case {
    QString app_env;
    QString configured;
    QString base_url;
    bool services = true;  // a packaged build whose record names the backend
  };
  // Only "dev", in any case, selects the development broker; "development" gets the default one.
  // All trailing slashes of a configured address go, so that paths can be appended.
  const Case cases[] = {
      {"DEV", "", rs::_DEV_TRANSCRIPTION_BROKER_URL},
      {"development", "", rs::_DEFAULT_TRANSCRIPTION_BROKER_URL},
      {"dev", "https://mine.example//", "https://mine.example"},
      // Without the product's services no broker of its own: only one given.
      {"prod", "", "", false},
      {"dev", "", "", false},
      {"prod", "https://mine.example/", "https://mine.example", false},
  };
  for (bool packaged : {false, true}) {
    for (const auto& c : cases) {
      // A case with services needs a build record, which is tried only as a packaged build. The
      // first pass therefore runs the last three cases alone.
      if (c.services && !packaged) continue;
      pv::cache_registry::reset_all();
      rs::RuntimeOverrides o = base;
      o.packaged_marker = packaged;
      o.build_record = std::optional<Json>();
      if (c.services) {
        Json record = shipped_record();
        record["app_env"] = c.app_env.toStdString();
        record["transcription_broker_url"] = c.configured.toStdString();
        o.build_record = std::optional<Json>(record);
      }
      use(o);
      // A locked record ignores these variables, so the values also went into the record above.
      // Here they serve the cases without one.
      env.set("PARLOVANCE_APP_ENV", c.app_env);
      env.set("PARLOVANCE_TRANSCRIPTION_BROKER_URL", c.configured);
      const auto b = rs::get_transcription_broker_settings();
      EXPECT_EQ(b.base_url, c.base_url) << packaged;
      EXPECT_EQ(rs::has_transcription_broker(), !c.base_url.isEmpty());
      EXPECT_EQ(rs::has_product_services(), c.services);
      // With no broker the derived addresses must stay empty too, instead of becoming a bare
      // "/quota".
      if (c.base_url.isEmpty()) {
        EXPECT_EQ(b.quota_url, "");
        EXPECT_EQ(b.transcription_url, "");
        continue;
      }
      EXPECT_EQ(b.quota_url, c.base_url + "/quota");
      EXPECT_EQ(b.meeting_url, c.base_url + "/meeting");
    }
  }
}

TEST_F(RuntimeSettingsTest, SignedPolicySettings) {
  struct Case {
    std::map<std::string, QString> vars;
    QString error_start;  // empty: success
    QString public_key;
    QString policy_url;
  };
  const QString missing = "Missing runtime backend configuration.";
  const QString half = "PARLOVANCE_SUPABASE_URL and either";
  // A Supabase address needs a key with it, and the publishable key wins over the anonymous one. A
  // policy backend address is enough alone and leaves the key empty. A signed policy address is
  // taken as written, final slash included, but only beside a backend.
  const Case cases[] = {
      // A build without the product's services given no address starts with
      // no policy service; a half or policy-only setting is still refused.
      {{}, {}, {}, {}},
      {{{"PARLOVANCE_SUPABASE_URL", "https://s.example"}}, half, {}, {}},
      {{{"PARLOVANCE_SUPABASE_PUBLISHABLE_KEY", "pk"}}, half, {}, {}},
      {{{"PARLOVANCE_SIGNED_POLICY_URL", "https://p.example/x"}}, missing, {}, {}},
      {{{"PARLOVANCE_SUPABASE_URL", "https://s.example/"}, {"PARLOVANCE_SUPABASE_ANON_KEY", "anon"}},
       {},
       "anon",
       "https://s.example/functions/v1/signed-policy"},
      {{{"PARLOVANCE_SUPABASE_URL", "https://s.example"},
        {"PARLOVANCE_SUPABASE_ANON_KEY", "anon"},
        {"PARLOVANCE_SUPABASE_PUBLISHABLE_KEY", "pub"}},
       {},
       "pub",
       "https://s.example/functions/v1/signed-policy"},
      {{{"PARLOVANCE_POLICY_BACKEND_URL", "https://b.example//"}},
       {},
       "",
       "https://b.example/functions/v1/signed-policy"},
      {{{"PARLOVANCE_SUPABASE_URL", "https://s.example"}, {"PARLOVANCE_POLICY_BACKEND_PUBLIC_KEY", "bk"}},
       {},
       "bk",
       "https://s.example/functions/v1/signed-policy"},
      {{{"PARLOVANCE_POLICY_BACKEND_URL", "https://b.example"},
        {"PARLOVANCE_SIGNED_POLICY_URL", "https://p.example/x/"}},
       {},
       "",
       "https://p.example/x/"},
  };
  // A packaged build without a record reads its configuration as a source
  // build does.
  for (bool packaged : {false, true}) {
    for (const auto& c : cases) {
      pv::cache_registry::reset_all();
      rs::RuntimeOverrides o = base;
      o.packaged_marker = packaged;
      o.build_record = std::optional<Json>();
      use(o);
      // Lives for one case, so its variables are gone before the next. The second pass relies on
      // this, as it starts again with the case that sets none.
      pv::testing::ScopedEnv vars;
      for (const auto& [k, v] : c.vars) vars.set(k, v);
      if (!c.error_start.isEmpty()) {
        try {
          rs::get_signed_policy_settings();
          ADD_FAILURE() << "expected an error for case " << c.error_start.toStdString();
        } catch (const pv::RuntimeConfigError& e) {
          // Both refusals throw the same type, so the start of the message tells which of them it
          // was.
          EXPECT_TRUE(QString::fromStdString(e.what()).startsWith(c.error_start)) << e.what();
        }
        continue;
      }
      const auto s = rs::get_signed_policy_settings();
      EXPECT_EQ(s.public_key, c.public_key);
      EXPECT_EQ(s.policy_url, c.policy_url);
      EXPECT_EQ(s.app_env, "prod");
    }
  }
  // A record that names a key but no backend address is a build that
  // cannot reach its services: refused, not taken for one without them.
  auto o = base;
  o.packaged_marker = true;
  o.build_record = std::optional<Json>(Json{{"policy_backend_public_key", "bk"}});
  use(o);
  EXPECT_THROW(rs::get_signed_policy_settings(), pv::RuntimeConfigError);
}

TEST(EmbeddedModelConfig, SixFilesInTheirFixedOrder) {
  const Json& config = pv::embedded_model_config::EMBEDDED_MODEL_CONFIG();
  ASSERT_EQ(config["files"].size(), 6u);
  EXPECT_EQ(config["files"][3]["name"], "ggml-large-v3-turbo-q8_0.bin");
  EXPECT_EQ(config["files"][3]["size"], 874188075);
  // The tests' record has no download folder, and a source build has no
  // folder of its own to fall back on: nothing to download from.
  EXPECT_EQ(config["base_url"], "");
  EXPECT_EQ(config["files"][5]["url"], "");
}

// The record a source build gets when it is given none: the public
// whisper.cpp files at one pinned revision, each with its size and digest.
TEST(EmbeddedModelConfig, TheCarriedPublicRecordPinsEveryFile) {
  QFile file(PARLOVANCE_SOURCE_ROOT "/data/models/model-list.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json record = Json::parse(file.readAll().toStdString());
  // The empty default folder makes sure that the address checked below comes from the record.
  const Json config = pv::embedded_model_config::with_model_list_record(record, "");
  EXPECT_EQ(config["base_url"],
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1");
  for (const Json& f : config["files"]) {
    // A SHA-256 digest has 32 bytes and so 64 hex digits.
    EXPECT_EQ(f["sha256"].get<std::string>().size(), 64u) << f.dump();
    EXPECT_EQ(f["url"], config["base_url"].get<std::string>() + "/" + f["name"].get<std::string>());
  }
  EXPECT_EQ(config["files"][0]["sha256"], "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9");
  EXPECT_EQ(config["files"][0]["size"], 81768585);
}

TEST(EmbeddedModelConfig, AModelListRecordGivesSizesDigestsAndTheDownloadFolder) {
  const std::string digest(64, 'a');
  // The small model comes first in this record but belongs in slot 1, and the second name is not
  // in the built-in list. The result still has six files in their fixed order: the record fills in
  // known files and adds none.
  const Json record{{"base_url", "https://models.example/whisper/"},
                    {"files", Json::array({Json{{"name", "ggml-small-q8_0.bin"}, {"size", 4096}, {"sha256", digest}},
                                           Json{{"name", "ggml-unknown.bin"}, {"size", 1}, {"sha256", digest}}})}};
  const Json config = pv::embedded_model_config::with_model_list_record(record);
  EXPECT_EQ(config["base_url"], "https://models.example/whisper");
  ASSERT_EQ(config["files"].size(), 6u);
  EXPECT_EQ(config["files"][1], (Json{{"name", "ggml-small-q8_0.bin"},
                                      {"size", 4096},
                                      {"sha256", digest},
                                      {"url", "https://models.example/whisper/ggml-small-q8_0.bin"}}));
  // The files the record leaves out keep the built-in size and no digest.
  EXPECT_EQ(config["files"][0]["size"], 81768585);
  EXPECT_EQ(config["files"][0]["sha256"], "");
  // The download folder applies to the whole list, so a file missing from the record still gets
  // its address there.
  EXPECT_EQ(config["files"][0]["url"], "https://models.example/whisper/ggml-base-q8_0.bin");
  // Without a record, the built-in list.
  const Json built_in = pv::embedded_model_config::with_model_list_record(Json::object());
  EXPECT_EQ(built_in["base_url"], pv::embedded_model_config::EMBEDDED_MODEL_BASE_URL);
  // The built-in size is back, so the 4096 above went into a copy and not into the shared list.
  EXPECT_EQ(built_in["files"][1]["size"], 264464607);
  // Without a folder in the record or by default, no address at all.
  const Json no_folder = pv::embedded_model_config::with_model_list_record(Json::object(), "");
  EXPECT_EQ(no_folder["base_url"], "");
  EXPECT_EQ(no_folder["files"][1]["url"], "");
}

}  // namespace
