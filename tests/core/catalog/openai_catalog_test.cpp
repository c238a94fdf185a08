/*
 * Checks that model ids are trimmed, lowercased and kept only if they belong to the role asked
 * for, transcription or assistant; anything else becomes that role's default.
 */
#include "core/catalog/openai_catalog.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace openai_catalog;

TEST(OpenAICatalog, NormalisersKeepOnlyIdsOfTheirRole) {
  EXPECT_EQ(normalize_openai_transcription_model("  GPT-4o-Transcribe "), "gpt-4o-transcribe");
  EXPECT_EQ(normalize_openai_transcription_model(""), "gpt-4o-mini-transcribe");
  EXPECT_EQ(normalize_openai_transcription_model(nullptr), "gpt-4o-mini-transcribe");
  EXPECT_EQ(normalize_openai_transcription_model("gpt-4o-mini"), "gpt-4o-mini-transcribe");
  EXPECT_EQ(normalize_openai_assistant_model(nullptr), "gpt-5.6-luna");
  EXPECT_EQ(normalize_openai_assistant_model("whisper-1"), "gpt-5.6-luna");
  EXPECT_EQ(normalize_openai_assistant_model("GPT-5-MINI"), "gpt-5-mini");
  EXPECT_EQ(normalize_openai_assistant_model("gpt-9"), "gpt-5.6-luna");

  // The transcription default is the first row of its list but the assistant default is the last,
  // so reordering either list can break this.
  EXPECT_EQ(OPENAI_TRANSCRIPTION_MODELS().front().id, DEFAULT_OPENAI_TRANSCRIPTION_MODEL);
  EXPECT_EQ(OPENAI_ASSISTANT_MODELS().back().id, DEFAULT_OPENAI_ASSISTANT_MODEL);
  EXPECT_EQ(OPENAI_TRANSCRIPTION_IDS().size(), 5u);
  EXPECT_EQ(OPENAI_ASSISTANT_IDS().size(), 5u);
}

}  // namespace
}  // namespace pv
