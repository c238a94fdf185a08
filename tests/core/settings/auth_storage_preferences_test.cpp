/*
 * Checks how opening a store picks up the installer's preferences file and the desktop's language.
 * A first launch takes all the usable choices in that file, a later start just the language and
 * models, and the file is deleted once its settings are saved. The tests plant files and
 * variables, open a store, then compare its settings, the settings file and ui-preferences.json.
 * Several call first_start beforehand, since the same file has more effect on a first launch.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "core/input/hotkey_utils.h"
#include "store_fixture.h"
#include "support/deep_json.h"
#include "support/planted_kinds.h"

namespace pv {
namespace {

// leave_prefs writes raw bytes, so tests can plant broken files as well; leave_json_prefs goes
// through it for well-formed ones.
class PreferencesTest : public testing::StoreTest {
 protected:
  QString prefs_file() const { return QDir(program_dir()).filePath("install-preferences.json"); }
  void leave_prefs(const QByteArray& content) { write_file(prefs_file(), content); }
  void leave_json_prefs(const Json& content) { leave_prefs(QByteArray::fromStdString(content.dump())); }
  // Settings exist already: the next start is not a first launch.
  void first_start() { open_store(); }
};

TEST_F(PreferencesTest, NothingToApplyOnlyCreatesTheLanguageFile) {
  first_start();
  // With the language file gone, the next start has one thing to do: create it again without
  // touching the settings file.
  QFile::remove(data_file("ui-preferences.json"));
  const QByteArray before = read(primary());
  auto store = open_store();
  EXPECT_EQ(store->installation_mode(), "");
  EXPECT_EQ(read(primary()), before);
  EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": "en"})"));

  // An existing file that disagrees is left as it is until the next save.
  write_file(data_file("ui-preferences.json"), R"({"ui_lang": "fr"})");
  // The returned store is destroyed at once; opening it is all that is needed here.
  open_store();
  EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": "fr"})"));
}

// With no installer choice a first start takes the desktop locale's
// language; a language the interface lacks gives English.
TEST_F(PreferencesTest, FirstLaunchTakesTheDesktopsLanguage) {
  // LC_ALL is asked before LC_MESSAGES and LANG last, and an empty variable counts as unset: with
  // two empty ones, es_ES in LANG gives es. Region, encoding and modifier are cut off, so
  // it_IT@euro gives it. The first variable with a value decides even when its language is of no
  // use: "C" in LC_ALL gives en although LANG names German.
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* ui_lang;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr"},
      {"it_IT@euro", "fr_FR.UTF-8", "de_DE.UTF-8", "it"},
      {"", "", "es_ES", "es"},
      {nullptr, nullptr, "pt_BR.UTF-8", "en"},
      {"C", nullptr, "de_DE.UTF-8", "en"},
      {nullptr, nullptr, nullptr, "en"},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> variables[] = {
        {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    // A null pointer removes the variable, while an empty string sets it to empty. Setting or
    // removing all three in each round keeps out what the test process inherited.
    for (auto [name, value] : variables) value ? env.set(name, value) : env.unset(name);
    // Makes the next start a first launch again. Otherwise the rounds after the first would keep
    // the stored "de".
    QDir(data_dir()).removeRecursively();
    auto store = open_store();
    ASSERT_TRUE(store->is_first_launch());
    EXPECT_EQ(store->settings().ui_lang, c.ui_lang) << c.lang;
    EXPECT_EQ(store->_decrypt_data(read(primary()))["ui_lang"], c.ui_lang) << c.lang;
    EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": ")") + c.ui_lang + R"("})") << c.lang;
  }
  // A later start keeps what is stored; an installer's choice wins.
  env.set("LANG", "fr_FR.UTF-8");
  // The last round stored en, so en here shows that the new LANG was not consulted.
  EXPECT_EQ(open_store()->settings().ui_lang, "en");
  QDir(data_dir()).removeRecursively();
  leave_json_prefs(Json{{"ui_lang", "it"}});
  EXPECT_EQ(open_store()->settings().ui_lang, "it");
}

TEST_F(PreferencesTest, FirstLaunchTakesTheInstallersChoices) {
  // Usable and unusable choices are mixed on purpose, as one bad value must not cost the others. "
  // Online " and "DE" are trimmed or lower-cased, the unknown model gives the default one, and the
  // key named "space" is stored as code 57.
  leave_json_prefs(Json{{"installation_mode", " Online "},
                        {"ui_lang", "DE"},
                        {"transcription_model", "no-such-model"},
                        {"dictation_trigger_mode", "Toggle"},
                        {"recording_sound_enabled", false},
                        {"press_to_talk_hotkey", Json::array({Json{{"kind", "keyboard"}, {"modifier", "alt"}},
                                                              Json{{"kind", "keyboard"}, {"key", "space"}}})},
                        {"system_audio_hotkey", Json::array({Json{{"kind", "keyboard"}, {"key", "no such key"}}})}});
  const Json default_system_audio = AppSettings::defaults(16).system_audio_hotkey;
  auto store = open_store();
  const AppSettings s = store->settings();
  EXPECT_TRUE(store->is_first_launch());
  EXPECT_EQ(store->installation_mode(), "online");
  EXPECT_EQ(s.ui_lang, "de");
  EXPECT_EQ(s.transcription_model, "large-v3-turbo-q8");
  EXPECT_EQ(s.dictation_trigger_mode, "toggle");
  EXPECT_FALSE(s.recording_sound_enabled);
  EXPECT_EQ(s.press_to_talk_hotkey,
            (Json::array({Json{{"kind", "keyboard"}, {"modifier", "alt"}}, Json{{"kind", "keyboard"}, {"code", 57}}})));
  EXPECT_EQ(s.system_audio_hotkey, default_system_audio) << "a hotkey that resolves to nothing is not applied";
  EXPECT_FALSE(QFileInfo::exists(prefs_file()));
  EXPECT_EQ(store->_decrypt_data(read(primary()))["ui_lang"], "de");
  EXPECT_EQ(read(data_file("ui-preferences.json")), QByteArray(R"({"ui_lang": "de"})"));
}

// A start whose first writes wait leaves the installer's file in place
// until the settings it gave are on disk: killed before, the next start
// takes the same choices.
TEST_F(PreferencesTest, ADeferredStartLeavesTheInstallersFileUntilItsSettingsAreSaved) {
  leave_json_prefs(Json{{"installation_mode", "online"}, {"ui_lang", "de"}});
  AuthManagerOptions deferred;
  deferred.defer_first_writes = true;
  // Destroying the store must not carry out the waiting writes; that is what lets reset stand in
  // for a killed process.
  open_store(deferred).reset();  // killed before its first writes
  ASSERT_TRUE(QFileInfo::exists(prefs_file()));
  auto store = open_store(deferred);
  EXPECT_TRUE(store->is_first_launch());
  EXPECT_EQ(store->installation_mode(), "online");
  EXPECT_EQ(store->settings().ui_lang, "de");
  store->write_deferred_settings();
  EXPECT_FALSE(QFileInfo::exists(prefs_file()));
  store.reset();
  // The installer's file is gone by now, so "de" has to come from the saved settings.
  EXPECT_EQ(open_store(deferred)->settings().ui_lang, "de");

  // A file that gives nothing to save goes with the deferred writes too.
  leave_prefs(R"({"ui_lang": )");
  store = open_store(deferred);
  EXPECT_TRUE(QFileInfo::exists(prefs_file()));
  store->write_deferred_settings();
  EXPECT_FALSE(QFileInfo::exists(prefs_file()));
}

TEST_F(PreferencesTest, LaterStartsTakeOnlyLanguageAndModels) {
  // The last four files give nothing: an array, a text that breaks off, an otherwise valid object
  // behind a byte-order mark, and one nested too deep. They change no setting and cause no save,
  // but they are deleted like the others.
  struct Case {
    const char* name;
    QByteArray file;
    const char* ui_lang;
    const char* qwen_model;
    // Whether the start rewrites the settings file, which can happen with no setting changed: "pt"
    // leaves ui_lang at en and still saves.
    bool saved;
  } cases[] = {
      {"hotkeys and trigger are first-launch only",
       R"({"ui_lang": "it", "dictation_trigger_mode": "toggle", "recording_sound_enabled": false,
           "press_to_talk_hotkey": [{"kind": "mouse", "button": "x1"}]})",
       "it", "qwen3.5-2b-q4_k_m", true},
      {"an unsupported language still saves", R"({"ui_lang": "pt"})", "en", "qwen3.5-2b-q4_k_m", true},
      {"the older assistant key stands in for an empty one",
       R"({"qwen_model": "", "assistant_model": "QWEN3.5-4B-Q4_K_M"})", "en", "qwen3.5-4b-q4_k_m", true},
      {"a JSON array", R"(["ui_lang", "de"])", "en", "qwen3.5-2b-q4_k_m", false},
      {"invalid JSON", R"({"ui_lang": )", "en", "qwen3.5-2b-q4_k_m", false},
      {"a byte-order mark", "\xEF\xBB\xBF{\"ui_lang\": \"de\"}", "en", "qwen3.5-2b-q4_k_m", false},
      {"nested too deep", testing::nested_arrays(testing::HOSTILE_DEPTH, "ui_lang"), "en", "qwen3.5-2b-q4_k_m", false},
  };
  // Without this the first case would be a first launch and would apply its trigger mode and sound
  // setting as well.
  first_start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave_prefs(c.file);
    const QByteArray before = read(primary());
    auto store = open_store();
    const AppSettings s = store->settings();
    EXPECT_EQ(s.ui_lang, c.ui_lang);
    EXPECT_EQ(s.qwen_model, c.qwen_model);
    EXPECT_EQ(s.dictation_trigger_mode, "hold");
    EXPECT_TRUE(s.recording_sound_enabled);
    EXPECT_EQ(store->installation_mode(), "");
    EXPECT_EQ(read(primary()) != before, c.saved);
    EXPECT_FALSE(QFileInfo::exists(prefs_file()));
    // Puts back the two values a case can change, and saves them. Otherwise the "it" of the first
    // case would still be there in the second, which expects en.
    store->update_settings([](AppSettings& x) {
      x.ui_lang = "en";
      x.qwen_model = "qwen3.5-2b-q4_k_m";
    });
    store->save_settings();
  }
}

TEST_F(PreferencesTest, RecordingSoundNeedsARealBoolean) {
  // This is a first launch, where a real false would be applied, so the sound stays on just
  // because the value is text.
  leave_prefs(R"({"recording_sound_enabled": "false"})");
  EXPECT_TRUE(open_store()->settings().recording_sound_enabled);
}

// Read at every start: neither waited on nor read without end, and nothing
// of it applied.
TEST_F(PreferencesTest, AFifoOrDeviceAtThePreferencesIsNeitherWaitedOnNorApplied) {
  first_start();
  for (const testing::Planted kind : {testing::Planted::FIFO, testing::Planted::ZERO_LINK}) {
    ASSERT_TRUE(testing::plant(prefs_file(), kind));
    auto store = open_store();
    EXPECT_EQ(store->settings().ui_lang, "en");
    EXPECT_EQ(store->installation_mode(), "");
  }
}

// The program folder is usually read-only: a file that cannot be deleted is
// applied once, not at every start.
TEST_F(PreferencesTest, UndeletableFileIsAppliedOnce) {
  first_start();
  leave_prefs(R"({"ui_lang": "it"})");
  // The immutable attribute stops even root from deleting files in the folder, which plain
  // permissions would not. Setting it needs privileges and a file system that supports it, hence
  // the skip below.
  auto chattr = [&](const char* flag) { return QProcess::execute("chattr", {flag, program_dir()}) == 0; };
  if (!chattr("+i")) GTEST_SKIP() << "cannot make the program folder read-only here";
  // Takes the attribute off when the test ends, also when an ASSERT leaves it early; the folder
  // could not be removed otherwise.
  struct Unlock {
    std::function<bool(const char*)> run;
    ~Unlock() { run("-i"); }
  } unlock{chattr};
  {
    auto store = open_store();
    EXPECT_EQ(store->settings().ui_lang, "it");
    // Stands for a later choice by the user. If the file left behind were applied again at the
    // next start, "it" would come back in place of "fr".
    store->update_settings([](AppSettings& s) { s.ui_lang = "fr"; });
    ASSERT_TRUE(store->save_settings());
  }
  EXPECT_TRUE(QFileInfo::exists(prefs_file()));
  EXPECT_FALSE(events("install_preferences.delete_failed").empty());
  // A failed delete must not be reported as a failed save.
  EXPECT_TRUE(events("config.save_failed").empty());
  EXPECT_EQ(open_store()->settings().ui_lang, "fr");
}

}  // namespace
}  // namespace pv
