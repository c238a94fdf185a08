// Keys that come out of tables (error codes, recovery codes, menu and page
// rows) are invisible to a scan of the lookup calls: each table is walked
// here and every key it can yield looked up in every language.
#include <gtest/gtest.h>

#include "core/catalog/translation_languages.h"
#include "core/cloud/openai_byok_service.h"
#include "core/engine/audio_engine_inference.h"
#include "core/recording/recording_controller.h"
#include "main/app_controller_commands.h"
#include "main/interface_text_map.h"
#include "support/text_lookup_check.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/meetings/setup_meetings_page_widget.h"
#include "ui/modes/setup_assistant_page.h"
#include "ui/setup/setup_window_widget.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv {
namespace {

// One source of keys, with the name that failure messages print so that a missing text can be
// traced to its table.
struct KeyTable {
  const char* name;
  QStringList keys;
};

// Gathers the keys by two routes: tables that hold their keys are read directly, while mappings
// that choose a key in code are called with sample inputs. A new row in the OpenAI or local model
// table is picked up by itself, but a new case inside a mapping is covered only if a sample here
// reaches it.
std::vector<KeyTable> key_tables() {
  // Codes and keys are kept apart: the keys are looked up as they stand, the codes become further
  // samples for the recovery and failure mappings below.
  QStringList openai_codes;
  QStringList openai_keys;
  for (const auto& [code, key] : openai_byok_service::OPENAI_ERROR_TRANSLATION_KEYS()) {
    openai_codes << QString::fromStdString(code);
    openai_keys << QString::fromStdString(key);
  }
  QStringList local_codes;
  QStringList local_keys;
  for (const auto& entry : audio_engine_inference::LOCAL_MODEL_ERROR_TRANSLATION_KEYS) {
    local_codes << QLatin1String(entry.code);
    local_keys << QLatin1String(entry.text_key);
  }
  // The codes each mapping names, plus ones it does not know (its fallback).
  QStringList recovery;
  // Several codes may give the same key; repeats stay in the list and are just looked up again.
  for (const QString& code : QStringList{"no_result", "quota_exceeded", "capture_interrupted", "provider_busy",
                                         "transcription_abandoned", ""} +
                                 openai_codes)
    recovery << recording_controller::recovery_message_key(code);
  QStringList errors;
  // This mapping takes messages as well as codes, so a plain sentence is among the samples.
  for (const QString& message : QStringList{"local_capture_timeout", "Microphone unavailable",
                                            "transcription_engine_unavailable", "anything else"} +
                                    local_codes + openai_codes)
    errors << app_controller::error_text_key(message);
  QStringList meetings;
  for (const auto& entry : meetings_page::FAILURE_KEYS) meetings << QLatin1String(entry.text_key);
  QStringList modes;
  for (const auto& [id, key] : BUILTIN_MODE_TEXT_KEYS()) modes << key;
  QStringList pages;
  for (const auto& [page, key] : setup_window::NAV_PAGES()) pages << key;
  QStringList tray;
  // Each origin adds three keys, so the five give 15 entries, repeats included; both flags stay
  // true throughout.
  for (const char* origin : {"", "record", "ptt", "system_audio", "meeting"}) {
    const auto entries = tray_menu::recording_entries(QLatin1String(origin), true, true);
    tray << entries.meeting_key << entries.dictation_key << entries.recording_key;
  }
  return {
      {"dictation recovery", recovery},
      {"dictation failure", errors},
      {"own-key provider errors", openai_keys},
      {"local model errors", local_keys},
      {"meeting failures", meetings},
      {"built-in dictation modes", modes},
      {"translation targets", translation_languages::TRANSLATION_TARGET_LABEL_KEYS()},
      {"history retention", history_page::HISTORY_RETENTION_VALUE_KEYS()},
      {"setup pages", pages},
      {"application picker", {QLatin1String(ApplicationCatalog::LOAD_ERROR_KEY)}},
      {"tray recording entries", tray},
  };
}

// A lookup that finds no text returns the key, so getting the key back counts as a failure; a text
// spelled exactly like its key would fail too.
TEST(InterfaceTextTablesTest, EveryKeyATableCanYieldHasATextInEveryLanguage) {
  entry::settle_i18n();
  for (const KeyTable& table : key_tables()) {
    // With no keys the inner loop would pass without checking anything, so an empty table ends the
    // test.
    ASSERT_FALSE(table.keys.isEmpty()) << table.name;
    for (const QString& key : table.keys) {
      // An expectation, not an assertion: the loop goes on, and one run can report gaps in several
      // tables.
      EXPECT_EQ(testing::languages_without_text(key), QStringList()) << table.name << ": \"" << key.toStdString()
                                                                      << "\"";
      // Through the process's own lookup too, which the suite's check watches.
      for (const char* locale : interface_texts::SUPPORTED_LOCALES)
        EXPECT_NE(entry::interface_text(QLatin1String(locale), key), key) << table.name << ", " << locale;
    }
  }
}

}  // namespace
}  // namespace pv
