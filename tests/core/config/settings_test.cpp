/*
 * Checks how AppSettings turns a stored JSON document into valid settings and back. from_dict()
 * builds the object from a document and a schema version: it fills missing fields, drops unknown
 * keys and repairs bad values. to_dict() normalises again and writes the fields in declaration
 * order. set() works on a live object, where a value of the right type stands as given until
 * normalize() or to_dict() runs. The tests start with whole documents, go on to single fields and
 * to rules that tie fields together, and end with the small readers for booleans, integers and
 * text.
 */
#include "core/config/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/input/hotkey_utils.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class AppSettingsTest : public testing::TempEnvTest {};

// The value a field holds after a document carrying only that field is read.
Json normalized(const std::string& field, const Json& value) {
  // The other fields are missing from this document and take their defaults, so a rule that looks
  // at a second field sees that field's default.
  return AppSettings::from_dict(Json{{field, value}}, 16).at(field);
}

TEST_F(AppSettingsTest, EmptyDocumentGivesEveryDefaultInDeclarationOrder) {
  AppSettings s = AppSettings::from_dict(Json::object(), 16);
  const Json doc = s.to_dict();

  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Asserted, not just expected: front() and back() need a non-empty list, and the loop below uses
  // these positions as indexes into field_names().
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "config_schema_version");
  EXPECT_EQ(keys.back(), "onboarding_pending");
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], AppSettings::field_names()[i]);

  EXPECT_EQ(doc["config_schema_version"], 16);
  EXPECT_EQ(doc["audio_device"], nullptr);
  EXPECT_EQ(doc["ui_lang"], "en");
  EXPECT_EQ(doc["ui_theme"], "system");
  EXPECT_EQ(doc["spoken_language"], "auto");
  EXPECT_EQ(doc["model_source"], "local");
  EXPECT_EQ(doc["transcription_model"], "large-v3-turbo-q8");
  EXPECT_EQ(doc["qwen_model"], "qwen3.5-2b-q4_k_m");
  EXPECT_EQ(doc["openai_transcription_model"], "gpt-4o-mini-transcribe");
  EXPECT_EQ(doc["openai_assistant_model"], "gpt-5.6-luna");
  // JSON numbers compare equal across integer and float, so a check against 1.0 would also accept
  // an integer 1; the stored type has to be tested by itself.
  EXPECT_TRUE(doc["history_playback_rate"].is_number_float());
  EXPECT_EQ(doc["history_enabled"], true);
  EXPECT_EQ(doc["local_model_speeds"], Json::object());
  EXPECT_EQ(doc["press_to_talk_hotkey"],
            (Json::array({{{"kind", "keyboard"}, {"modifier", "ctrl"}}, {{"kind", "keyboard"}, {"code", 57}}})));
  EXPECT_EQ(doc["system_audio_hotkey"],
            (Json::array({{{"kind", "keyboard"}, {"modifier", "ctrl"}}, {{"kind", "keyboard"}, {"code", 70}}})));
  // A choice stored under the earlier default stays the user's.
  const Json ctrl_w = Json::array({{{"kind", "keyboard"}, {"modifier", "ctrl"}}, {{"kind", "keyboard"}, {"code", 17}}});
  // Starts from a full, valid document so that the hotkey is the only difference. Key code 17 must
  // come back as stored and not be replaced by the current default, code 70.
  Json stored = doc;
  stored["system_audio_hotkey"] = ctrl_w;
  EXPECT_EQ(AppSettings::from_dict(stored, 16).to_dict()["system_audio_hotkey"], ctrl_w);
  EXPECT_EQ(doc["dictation_modes"], dictation_modes::BUILTIN_DICTATION_MODES());
  // An empty document and defaults() must give the same object, so the two ways of building fresh
  // settings cannot drift apart.
  EXPECT_EQ(AppSettings::defaults(16), s);
}

TEST_F(AppSettingsTest, LegacyTranscriptionModeOnlyFillsAMissingModelSource) {
  struct Case {
    Json values;
    const char* expected;
  };
  // Only the exact text "live" maps to "cloud"; "Live", "batch" and null all end as "local". In
  // the last case both keys are present and model_source wins, although the old key says "local".
  const Case cases[] = {
      {{{"transcription_mode", "live"}}, "cloud"},
      {{{"transcription_mode", "Live"}}, "local"},
      {{{"transcription_mode", "batch"}}, "local"},
      {{{"transcription_mode", nullptr}}, "local"},
      {{{"model_source", "cloud"}, {"transcription_mode", "local"}}, "cloud"},
  };
  for (const Case& c : cases) {
    AppSettings s = AppSettings::from_dict(c.values, 16);
    EXPECT_EQ(s.model_source, c.expected) << c.values.dump();
    // The old key is read but not written back, so a saved document carries model_source alone.
    EXPECT_FALSE(s.to_dict().contains("transcription_mode"));
  }
}

TEST_F(AppSettingsTest, ConstructionDropsUnknownKeysAndStampsTheSchemaVersion) {
  const Json values = {{"config_schema_version", 3}, {"not_a_setting", 1}, {"dictation_modes", nullptr}};
  // A copy taken before the call, to show that from_dict() leaves the caller's document untouched.
  const Json original = values;
  AppSettings s = AppSettings::from_dict(values, 16);
  EXPECT_EQ(values, original);
  // The stored version 3 is ignored: the version passed by the caller is stamped on the object.
  EXPECT_EQ(s.config_schema_version, 16);
  EXPECT_FALSE(s.to_dict().contains("not_a_setting"));
  EXPECT_EQ(s.dictation_modes, Json::array());  // null clears; only a missing key gives the built-ins
  EXPECT_EQ(AppSettings::defaults(0).config_schema_version, 1);
}

TEST_F(AppSettingsTest, ConstructionRefusesDocumentsThatAreNotObjects) {
  EXPECT_THROW(AppSettings::from_dict(Json::array({1}), 16), InvalidSettingsError);
  EXPECT_THROW(AppSettings::from_dict("text", 16), InvalidSettingsError);
  // Null, an empty array and an empty string count as an empty document and give the defaults.
  // Only non-empty values of the wrong type, such as [1] or "text", throw.
  for (const Json& empty : {Json(), Json::array(), Json(""), Json::object()}) {
    EXPECT_EQ(AppSettings::from_dict(empty, 16), AppSettings::defaults(16)) << empty.dump();
  }
}

TEST_F(AppSettingsTest, ValueRulesRepairEveryField) {
  struct Case {
    const char* field;
    Json input;
    Json expected;
  };
  // One character over the limit: the 257-character name is dropped below, while one of exactly
  // 256 is kept.
  const std::string long_name(257, 'x');
  // Rules differ by field, so a new field needs its own rows. Some choices match exactly ("Toggle"
  // falls back to "hold"), while others are trimmed and lowercased first (" FR " becomes "fr").
  // Numbers are truncated before the allowed values are checked: 7.5 days becomes 7, but 14 is not
  // a choice and becomes 0. An unlisted playback rate is not rounded to a neighbour: 1.3 gives
  // 1.0, not 1.25. Lists lose their bad entries and keep the good ones.
  const Case cases[] = {
      {"dictation_trigger_mode", "Toggle", "hold"},
      {"dictation_trigger_mode", "toggle", "toggle"},
      {"ui_theme", "Dark", "system"},
      {"meeting_export_format", "DOCX", "pdf"},
      {"meeting_summary_detail", "detailed", "detailed"},
      {"ui_lang", " FR ", "fr"},
      {"ui_lang", "pt", "en"},
      {"system_audio_include_microphone", nullptr, true},
      {"system_audio_include_microphone", "off", false},
      {"system_audio_include_microphone", "maybe", true},
      {"overlay_hidden", 1, true},
      {"overlay_hidden", 0, false},
      {"overlay_hidden", 2, false},
      {"overlay_hidden", 1.0, false},
      {"overlay_hidden", " YES ", true},
      {"history_enabled", 0, false},  // a stored 0 keeps history off
      {"history_enabled", "", true},
      {"spoken_language", "FR", "fr"},
      {"spoken_language", "french", "auto"},
      {"spoken_language", "auto", "auto"},
      {"translation_target_lang", "French", "fr"},
      {"translation_target_lang", "pt_BR", "pt"},
      {"translation_target_lang", "xx", "en"},
      {"history_retention_days", "30", 30},
      {"history_retention_days", 14, 0},
      {"history_retention_days", -1, 0},
      {"history_retention_days", 7.5, 7},
      {"history_retention_days", nullptr, 0},
      {"history_playback_rate", "1.25", 1.25},
      {"history_playback_rate", 2, 2.0},
      {"history_playback_rate", 1.3, 1.0},
      {"history_playback_rate", "fast", 1.0},
      {"history_playback_rate", nullptr, 1.0},
      {"transcription_model", "ggml-small-q8_0.bin", "small-q8"},
      {"transcription_model", 42, "large-v3-turbo-q8"},
      {"local_cpu_threads", -4, 0},
      {"local_cpu_threads", "8", 8},
      {"local_cpu_threads", 7.9, 7},
      {"local_cpu_threads", "abc", 0},
      {"local_compute_mode", " GPU ", "gpu"},
      {"local_compute_mode", "npu", "auto"},
      {"qwen_model", " QWEN3.5-4B-Q4_K_M ", "qwen3.5-4b-q4_k_m"},
      {"openai_transcription_model", "whisper-1", "whisper-1"},
      {"openai_assistant_model", "whisper-1", "gpt-5.6-luna"},
      {"local_slow_configurations", Json::array({long_name, 3, std::string(256, 'y')}),
       Json::array({std::string(256, 'y')})},
      {"local_slow_configurations", "sig", Json::array()},
      {"local_processor_answers", Json::array({"cpu:abc", 3}), Json::array({"cpu:abc"})},
      {"prompt_rewrite_pairs", Json::array({{{"source", "a"}}, "text", 4}), Json::array({{{"source", "a"}}})},
      {"prompt_rewrite_pairs", "text", Json::array()},
      {"active_prompt_content", "  keep spaces  ", "  keep spaces  "},
      {"active_prompt_content", nullptr, ""},
      {"audio_device_name", 12, "12"},
      {"onboarding_pending", " Online ", "online"},
      {"onboarding_pending", "cloud", ""},
      {"audio_device", 3, 3},
      {"audio_device", "abc", "abc"},
      {"system_audio_device", nullptr, nullptr},
      {"press_to_talk_hotkey", Json::array(), hotkey_utils::default_press_to_talk_hotkey()},
      {"system_audio_hotkey", Json::array(), Json::array()},
  };
  for (const Case& c : cases) {
    const Json got = normalized(c.field, c.input);
    EXPECT_EQ(got, c.expected) << c.field << " <- " << c.input.dump();
    // Equality alone would let an integer 2 pass for 2.0; comparing types makes sure the playback
    // rate is stored as a float.
    EXPECT_EQ(got.type(), c.expected.type()) << c.field << " <- " << c.input.dump();
  }
}

TEST_F(AppSettingsTest, SchemaVersionIsAtLeastOne) {
  const std::pair<Json, int> cases[] = {{"16", 16}, {-3, 1}, {"abc", 1}, {0, 1}, {7, 7}};
  for (const auto& [value, expected] : cases) {
    AppSettings s = AppSettings::defaults(16);
    // from_dict() would overwrite the version with its argument, so the rule is reached through
    // set() and normalize(). Unreadable text gives 1, not the 16 the object started with.
    s.set("config_schema_version", value);
    s.normalize();
    EXPECT_EQ(s.config_schema_version, expected) << value.dump();
  }
}

TEST_F(AppSettingsTest, SlowConfigurationsKeepTheLastTwelve) {
  Json many = Json::array();
  for (int i = 0; i < 15; ++i) many.push_back("cfg" + std::to_string(i));
  const Json kept = normalized("local_slow_configurations", many);
  ASSERT_EQ(kept.size(), 12u);
  // 15 entries less the limit of 12 means the first three, cfg0 to cfg2, are dropped; the newest
  // are at the end and keep their order.
  EXPECT_EQ(kept.front(), "cfg3");
  EXPECT_EQ(kept.back(), "cfg14");
}

TEST_F(AppSettingsTest, OwnKeySourceNeedsANonEmptyVerifiedKey) {
  struct Case {
    Json values;
    const char* source;
    bool verified;
    const char* key;
  };
  // The key is trimmed before it is judged, so three spaces count as no key. Without a key the
  // verified flag is cleared as well and the source falls back to "local", even if the document
  // says the key was verified.
  const Case cases[] = {
      {{{"model_source", "byok_openai"}, {"openai_api_key_verified", true}}, "local", false, ""},
      {{{"model_source", "byok_openai"}, {"openai_api_key", " sk-1 "}, {"openai_api_key_verified", "yes"}},
       "byok_openai",
       true,
       "sk-1"},
      {{{"model_source", "byok_openai"}, {"openai_api_key", "   "}, {"openai_api_key_verified", true}},
       "local",
       false,
       ""},
      {{{"model_source", " Cloud "}}, "cloud", false, ""},
  };
  for (const Case& c : cases) {
    AppSettings s = AppSettings::from_dict(c.values, 16);
    EXPECT_EQ(s.model_source, c.source) << c.values.dump();
    EXPECT_EQ(s.openai_api_key_verified, c.verified) << c.values.dump();
    EXPECT_EQ(s.openai_api_key, c.key) << c.values.dump();
  }
}

TEST_F(AppSettingsTest, ModesFollowTheInterfaceLanguageAndTheActiveModeMustExist) {
  AppSettings s = AppSettings::from_dict(Json{{"ui_lang", "FR"}, {"active_dictation_mode_id", " BUILTIN_MAIL "}}, 16);
  EXPECT_EQ(s.ui_lang, "fr");
  // The language is repaired before the built-in modes are chosen: "FR" becomes "fr" and the
  // French set is used.
  EXPECT_EQ(s.dictation_modes, dictation_modes::builtin_dictation_modes("fr"));
  EXPECT_EQ(s.active_dictation_mode_id, "builtin_mail");

  // The one mode left is not builtin_mail, so the active id now points at nothing and normalize()
  // must clear it.
  s.dictation_modes = Json::array({s.dictation_modes[1]});
  s.normalize();
  EXPECT_EQ(s.active_dictation_mode_id, "");
}

TEST_F(AppSettingsTest, WritesByNameStandUntilTheNextNormalisation) {
  AppSettings s = AppSettings::defaults(16);
  s.set("ui_lang", "pt");
  EXPECT_EQ(s.at("ui_lang"), "pt");
  // to_dict() repairs the object itself, not just the document it returns, which is why the member
  // read on the next line has changed from "pt" to "en".
  EXPECT_EQ(s.to_dict()["ui_lang"], "en");
  EXPECT_EQ(s.ui_lang, "en");

  // A value the field's type cannot hold is read by the field's rule.
  s.set("history_retention_days", "30");
  EXPECT_EQ(s.history_retention_days, 30);
  // A number does not fit a text field, so the default is in place at once, without a call to
  // normalize().
  s.set("ui_theme", 5);
  EXPECT_EQ(s.ui_theme, "system");
  s.set("audio_device", Json::array({1, "x"}));
  EXPECT_EQ(s.audio_device, Json::array({1, "x"}));
}

TEST_F(AppSettingsTest, UnknownNamesFailOnAccessButNotOnGet) {
  AppSettings s = AppSettings::defaults(16);
  try {
    s.set("colour", 1);
    FAIL() << "expected UnknownSettingError";
  } catch (const UnknownSettingError& e) {
    // set() carries a full sentence in its error, whereas at() below carries the bare name;
    // callers that show the message see different text.
    EXPECT_EQ(e.message(), "Unknown Parlovance setting: colour");
  }
  try {
    (void)s.at("colour");
    FAIL() << "expected UnknownSettingError";
  } catch (const UnknownSettingError& e) {
    EXPECT_EQ(e.message(), "colour");
  }
  // get() does not throw for an unknown name: it returns the given fallback, or null when there is
  // none.
  EXPECT_EQ(s.get("colour", 5), 5);
  EXPECT_EQ(s.get("colour"), nullptr);
  EXPECT_EQ(s.get("ui_lang"), "en");
}

TEST_F(AppSettingsTest, DocumentRoundTripsAndIsADeepCopy) {
  AppSettings s = AppSettings::from_dict(
      Json{{"ui_lang", "de"},
           {"audio_device", 7},
           {"history_retention_days", 90},
           {"history_playback_rate", 0.75},
           {"local_slow_configurations", {"a", "b"}},
           {"prompt_rewrite_pairs", Json::array({{{"source", "x"}, {"target", "y"}}})},
           {"dictation_modes",
            Json::array({{{"id", "mine"}, {"name", "Mine"}, {"prompt", "Do it"}, {"applications", Json::array()}}})}},
      16);
  Json doc = s.to_dict();
  // Every value above is already valid, so a second reading has nothing to repair and must give an
  // equal object.
  EXPECT_EQ(AppSettings::from_dict(doc, 16), s);

  // Changing the returned document must not reach the settings, including the nested lists.
  doc["dictation_modes"].clear();
  doc["local_slow_configurations"].push_back("c");
  EXPECT_EQ(s.dictation_modes.size(), 1u);
  EXPECT_EQ(s.local_slow_configurations, (QStringList{"a", "b"}));
}

TEST(SettingsValueReaders, BooleanAndIntegerReadings) {
  struct BoolCase {
    Json value;
    bool fallback;
    bool expected;
  };
  // Where the expected value differs from the fallback, the input itself was read; where they
  // agree, the input was not understood and the fallback was used. So 0 and 1 are readable, but 2,
  // an empty text and an array are not.
  const BoolCase bools[] = {
      {true, false, true},         {"", true, true},      {nullptr, true, true},  {" On ", false, true},
      {"no", true, false},         {0, true, false},      {1, false, true},       {2, true, true},
      {Json::array(), true, true}, {"True", false, true}, {"nope", false, false},
  };
  for (const BoolCase& c : bools) EXPECT_EQ(settings::_boolean(c.value, c.fallback), c.expected) << c.value.dump();

  EXPECT_EQ(settings::_nonnegative_int(" 12 ", 3), 12);
  // A readable negative is raised to 0 and does not use the fallback, while the text "1.5" is no
  // integer and does. The fallback is limited too: -2 comes out as 0.
  EXPECT_EQ(settings::_nonnegative_int("-5", 3), 0);
  EXPECT_EQ(settings::_nonnegative_int("1.5", 3), 3);
  EXPECT_EQ(settings::_nonnegative_int(Json::object(), -2), 0);
  // Zero reads as empty text, not "0". Other values are spelled out, with a capital in "True", and
  // spaces around text are kept.
  EXPECT_EQ(settings::_text(0), "");
  EXPECT_EQ(settings::_text(1.0), "1.0");
  EXPECT_EQ(settings::_text(true), "True");
  EXPECT_EQ(settings::_text(" x "), " x ");
}

}  // namespace
}  // namespace pv
