/*
 * Feeds stored settings documents to the migration and checks the pair it returns: the resulting
 * document and a flag that says whether anything changed. One table enters at each schema version
 * from 0 to 17, and also with a missing, a negative and a textual one. The other tests start from
 * the defaults of version 16, where just the clean-up applies, and alter a key or two, so that the
 * flag can be put down to that change.
 */
#include <gtest/gtest.h>

#include "core/catalog/dictation_modes.h"
#include "core/config/settings.h"
#include "core/input/hotkey_utils.h"
#include "core/settings/auth_storage.h"

namespace pv {
namespace {

using auth_storage::_migrate_config;

// Reads the ids from the catalogue, so these expectations follow when a built-in mode is added or
// moved. The schema 15 case spells its ids out and has to be changed by hand.
Json builtin_ids() {
  Json ids = Json::array();
  for (const Json& mode : dictation_modes::BUILTIN_DICTATION_MODES()) ids.push_back(mode["id"]);
  return ids;
}

// Keeps the order of the list, which is what the cases compare. An object without an id gives an
// empty string instead of an exception, so it shows up as a difference between the two lists.
Json mode_ids(const Json& modes) {
  Json ids = Json::array();
  for (const Json& mode : modes) ids.push_back(mode.value("id", ""));
  return ids;
}

// Modes made here differ in their id alone, which is all that mode_ids looks at.
Json user_mode(const char* id) { return Json{{"id", id}, {"name", "Mine"}, {"prompt", "Do it my way."}}; }

// One stored document per schema version, and what the migration must make
// of it. `expect` lists keys and their values; `gone` keys must be absent.
struct Case {
  const char* name;
  Json stored;
  // "dictation_modes_ids" is not a key of the document: the loop below compares its value with the
  // ids found in dictation_modes, so a case can state which modes come out, and in what order,
  // without writing them out.
  Json expect;
  std::vector<const char*> gone;
};

// The expected model_source depends on where a document enters. The cases at 5, 6, 13 and 14
// derive it from transcription_mode: "live" gives cloud even over a stored byok_openai, and an
// unknown or missing mode gives local even over a stored cloud. At 16 and 17 the stored source
// stands and transcription_mode is dropped without effect, so "live" beside "local" stays local.
TEST(SettingsMigration, BringsEverySchemaToSixteen) {
  // The versioned steps treat an empty dictation hotkey as unset, so the case with version -3
  // expects this default. In a document already at version 16 an empty list is kept, as
  // RepairsStoredValues shows.
  const Json ctrl_space = hotkey_utils::default_press_to_talk_hotkey();
  // In the schema 0 case four prompt pairs shrink to one: " chat  gpt " is trimmed and its inner
  // spaces collapsed, "CHAT GPT" is the same source in another case and loses to the earlier pair,
  // a blank target is dropped, and so is the entry that is no object. In the schema 15 case the
  // stored order is mine_b, builtin_message, mine_a; the two absent built-in modes go to the front
  // and the one already there keeps its place among the user's modes.
  const Case cases[] = {
      {"no version at all: every step runs",
       Json::object(),
       {{"prompt_rewrite_pairs", Json::array()},
        {"active_prompt_content", ""},
        {"press_to_talk_hotkey", ctrl_space},
        {"system_audio_device", nullptr},
        {"system_audio_device_name", ""},
        {"system_audio_hotkey", Json::array()},
        {"transcription_model", "large-v3-turbo-q8"},
        {"history_enabled", true},
        {"history_retention_days", 0},
        {"local_compute_mode", "auto"},
        {"local_cpu_threads", 0},
        {"qwen_model", "qwen3.5-2b-q4_k_m"},
        {"active_dictation_mode_id", ""},
        {"model_source", "local"}},
       {"transcription_mode"}},
      {"schema 0 counts as 1: prompt pairs are cleaned",
       {{"config_schema_version", 0},
        {"prompt_rewrite_pairs", Json::array({Json{{"from", " chat  gpt "}, {"to", "ChatGPT"}},
                                              Json{{"source", "CHAT GPT"}, {"target", "chatgpt"}},
                                              Json{{"source", "x"}, {"target", " \t "}}, "not an object"})},
        {"prompt_vocabulary_terms", Json::array({"a"})},
        {"prompt_templates", Json::object()},
        {"active_prompt_name", "old"}},
       {{"prompt_rewrite_pairs", Json::array({Json{{"source", "chat gpt"}, {"target", "ChatGPT"}}})},
        {"active_prompt_content", "Preferred transcription spellings:\n- chat gpt = ChatGPT"}},
       {"prompt_vocabulary_terms", "prompt_templates", "active_prompt_name"}},
      {"schema 1: rewrite pairs that are not a list give none",
       {{"config_schema_version", 1}, {"prompt_rewrite_pairs", "a = b"}},
       {{"prompt_rewrite_pairs", Json::array()}, {"active_prompt_content", ""}},
       {}},
      {"schema 2: an unusable dictation hotkey becomes Ctrl+Space",
       {{"config_schema_version", 2}, {"press_to_talk_hotkey", Json::array({Json{{"kind", "bogus"}}})}},
       {{"press_to_talk_hotkey", ctrl_space}},
       {}},
      {"schema 3: system audio keys appear, the stored device stays",
       {{"config_schema_version", 3}, {"system_audio_device", 7}, {"system_audio_hotkey", "nonsense"}},
       {{"system_audio_device", 7}, {"system_audio_device_name", ""}, {"system_audio_hotkey", Json::array()}},
       {}},
      {"schema 4: a model file name becomes its catalogue id",
       {{"config_schema_version", 4}, {"transcription_model", " GGML-LARGE-V3-TURBO-Q8_0.BIN "}},
       {{"transcription_model", "large-v3-turbo-q8"}},
       {}},
      {"schema 5: history switched on and kept forever",
       {{"config_schema_version", 5}, {"transcription_mode", "  LIVE "}},
       {{"history_enabled", true}, {"history_retention_days", 0}, {"model_source", "cloud"}},
       {"transcription_mode"}},
      {"schema 6: an unknown recognition mode means local",
       {{"config_schema_version", 6}, {"transcription_mode", "batch"}, {"model_source", "cloud"}},
       {{"model_source", "local"}},
       {"transcription_mode"}},
      {"schema 7: local compute defaults, stored values kept",
       {{"config_schema_version", 7}, {"local_cpu_threads", 4}},
       {{"local_compute_mode", "auto"}, {"local_cpu_threads", 4}},
       {}},
      {"schema 8: the translation model becomes the assistant model",
       {{"config_schema_version", 8},
        {"qwen_model", ""},
        {"translation_model", "QWEN3.5-4B-Q4_K_M"},
        {"assistant_model", "qwen3.5-9b-q4_k_m"},
        {"assistant_mode", "x"}},
       {{"qwen_model", "qwen3.5-4b-q4_k_m"}},
       {"translation_model", "assistant_model", "assistant_mode"}},
      {"schema 9: the older assistant model is used when nothing else is",
       {{"config_schema_version", 9}, {"assistant_model", "qwen3.5-0.8b-q8_0"}},
       {{"qwen_model", "qwen3.5-0.8b-q8_0"}},
       {"assistant_model"}},
      {"schema 10: an unknown assistant model gives the default",
       {{"config_schema_version", 10}, {"qwen_model", "llama-70b"}},
       {{"qwen_model", "qwen3.5-2b-q4_k_m"}},
       {}},
      {"schema 11: old assistant settings go",
       {{"config_schema_version", 11},
        {"assistant_actions", Json::array()},
        {"assistant_compute_mode", "gpu"},
        {"assistant_cpu_threads", 2},
        {"toggle_recording_hotkey", Json::array()}},
       {{"qwen_model", "qwen3.5-2b-q4_k_m"}},
       {"assistant_actions", "assistant_compute_mode", "assistant_cpu_threads", "toggle_recording_hotkey"}},
      {"schema 12: dictation modes start with the built-in ones",
       {{"config_schema_version", 12}, {"qwen_model", "qwen3.5-9b-q4_k_m"}},
       {{"dictation_modes_ids", builtin_ids()}, {"active_dictation_mode_id", ""}, {"qwen_model", "qwen3.5-9b-q4_k_m"}},
       {}},
      {"schema 13: live recognition becomes the cloud source",
       {{"config_schema_version", 13}, {"transcription_mode", "live"}, {"model_source", "byok_openai"}},
       {{"model_source", "cloud"}},
       {"transcription_mode"}},
      {"schema 14: without a recognition mode the source is local",
       {{"config_schema_version", 14}, {"model_source", "cloud"}},
       {{"model_source", "local"}},
       {}},
      {"schema 15: a missing built-in mode goes ahead of the user's modes",
       {{"config_schema_version", 15},
        {"dictation_modes",
         Json::array({user_mode("mine_b"), dictation_modes::BUILTIN_DICTATION_MODES()[1], user_mode("mine_a")})},
        {"active_dictation_mode_id", " MINE_A "}},
       {{"dictation_modes_ids", Json::array({"builtin_mail", "builtin_code", "mine_b", "builtin_message", "mine_a"})},
        {"active_dictation_mode_id", "mine_a"}},
       {}},
      {"schema 16: no versioned step, only the clean-up",
       {{"config_schema_version", 16}, {"transcription_mode", "live"}, {"model_source", "local"}},
       {{"model_source", "local"}},
       {"transcription_mode"}},
      {"schema 17 runs no versioned step and is stamped 16",
       {{"config_schema_version", 17}, {"transcription_mode", "live"}, {"model_source", " CLOUD "}},
       {{"model_source", "cloud"}},
       {"transcription_mode"}},
      {"a version written as text counts",
       {{"config_schema_version", "7"}, {"local_compute_mode", "GPU"}, {"history_enabled", "off"}},
       {{"local_compute_mode", "gpu"}, {"history_enabled", false}, {"dictation_modes_ids", builtin_ids()}},
       {}},
      {"a negative version runs every step",
       {{"config_schema_version", -3}, {"press_to_talk_hotkey", Json::array()}},
       {{"press_to_talk_hotkey", ctrl_space}, {"prompt_rewrite_pairs", Json::array()}},
       {}},
  };
  for (const Case& c : cases) {
    // The messages further down name a key at most, so the trace is what tells which of the cases
    // failed.
    SCOPED_TRACE(c.name);
    auto [doc, migrated] = _migrate_config(c.stored);
    // True even for the case at version 16, because the clean-up removes its transcription_mode.
    // The case at 17 is stamped down to 16.
    EXPECT_TRUE(migrated);
    EXPECT_EQ(doc["config_schema_version"], 16);
    for (const auto& [key, value] : c.expect.items()) {
      if (key == "dictation_modes_ids") {
        EXPECT_EQ(mode_ids(doc["dictation_modes"]), value);
      } else {
        // Presence is asserted first because operator[] on a non-const Json adds a missing key as
        // null. Without this line a lost system_audio_device, expected to be null, would pass.
        ASSERT_TRUE(doc.contains(key)) << key;
        EXPECT_EQ(doc[key], value) << key;
      }
    }
    // A key left behind with a null value fails here too, since contains looks at presence and not
    // at the value.
    for (const char* key : c.gone) EXPECT_FALSE(doc.contains(key)) << key;
  }
}

// The defaults have to pass the clean-up untouched. RepairsStoredValues builds on this: if a
// default itself needed repair, the flag would be true for all its cases.
TEST(SettingsMigration, CleanCurrentDocumentIsLeftAlone) {
  const Json defaults = AppSettings::defaults(16).to_dict();
  auto [doc, migrated] = _migrate_config(defaults);
  EXPECT_FALSE(migrated);
  EXPECT_EQ(doc, defaults);
}

// The clean-up rules of a current document, value by value.
TEST(SettingsMigration, RepairsStoredValues) {
  const Json ctrl_space = hotkey_utils::default_press_to_talk_hotkey();
  // Text and numbers follow different rules. For history_enabled the text "0" means false, while
  // the number 0, null and an empty text fall back to true. For local_cpu_threads the number 3.9
  // is cut to 3, but the text "8.5" is not a whole number and gives 0, as does the negative -2. A
  // retention of 14 is not accepted and becomes 0, whereas the text "30" becomes the number 30.
  struct ValueCase {
    const char* key;
    Json stored;
    Json expected;
    // Needed beside the expected value because Json compares numbers across types: 4.0 equals 4,
    // so the flag alone shows that the stored 4.0 was not rewritten. The number 1 does not equal
    // true, which is why history_enabled expects 1 where 1 was stored.
    bool changed;
  } cases[] = {
      {"history_enabled", "Off", false, true},
      {"history_enabled", "0", false, true},
      {"history_enabled", 0, true, true},
      {"history_enabled", nullptr, true, true},
      {"history_enabled", "", true, true},
      {"history_enabled", 1, 1, false},
      {"local_cpu_threads", -2, 0, true},
      {"local_cpu_threads", "8", 8, true},
      {"local_cpu_threads", "8.5", 0, true},
      {"local_cpu_threads", 3.9, 3, true},
      {"local_cpu_threads", 4.0, 4.0, false},
      {"history_retention_days", 14, 0, true},
      {"history_retention_days", "30", 30, true},
      {"ui_lang", " FR ", "fr", true},
      {"ui_lang", "", "", false},
      {"ui_lang", "pt", "pt", false},
      {"press_to_talk_hotkey", Json::array(), Json::array(), false},
      {"press_to_talk_hotkey", Json::array({Json{{"kind", "mouse"}, {"button", "left"}}}), ctrl_space, true},
      {"local_compute_mode", "turbo", "auto", true},
      {"model_source", "Byok_OpenAI", "byok_openai", true},
  };
  for (const auto& c : cases) {
    // Each case gets fresh defaults, so an earlier case cannot set the flag. They carry version
    // 16, which keeps the versioned steps out of it.
    Json stored = AppSettings::defaults(16).to_dict();
    stored[c.key] = c.stored;
    auto [doc, migrated] = _migrate_config(stored);
    EXPECT_EQ(doc[c.key], c.expected) << c.key << " " << c.stored.dump();
    EXPECT_EQ(migrated, c.changed) << c.key << " " << c.stored.dump();
  }
}

// No versioned step runs at 16, so here it is the clean-up that fills the missing qwen_model from
// the older key, trims the trailing space and removes the old key.
TEST(SettingsMigration, AssistantModelFromTranslationModelAtCurrentSchema) {
  Json stored = AppSettings::defaults(16).to_dict();
  stored.erase("qwen_model");
  stored["translation_model"] = "qwen3.5-4b-q4_k_m ";
  auto [doc, migrated] = _migrate_config(stored);
  EXPECT_TRUE(migrated);
  EXPECT_EQ(doc["qwen_model"], "qwen3.5-4b-q4_k_m");
  EXPECT_FALSE(doc.contains("translation_model"));
}

}  // namespace
}  // namespace pv
