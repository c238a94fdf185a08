/*
 * Checks how a stored value is matched to a row of the transcription model table, how sizes are
 * shown and how a download address is put together. Lookup gives a null pointer when nothing
 * matches, while normalising turns the same miss into the default model's id.
 */
#include "core/catalog/model_catalog.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace pv {
namespace {

using namespace model_catalog;

class ModelCatalogTest : public testing::TempEnvTest {};

TEST_F(ModelCatalogTest, LooksUpIdsExactlyAndFileNamesInAnyCase) {
  struct Case {
    Json value;
    const char* id;  // nullptr: no row
  };
  // Ids are trimmed but must match in case, whereas file names match in any case. A path before
  // the file name is not stripped, so it finds no row.
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {nullptr, nullptr},
      {"  large-v3-q5  ", "large-v3-q5"},
      {"GGML-BASE-Q8_0.BIN", "base-q8"},
      {"Base-q8", nullptr},
      {"models/ggml-small-q8_0.bin", nullptr},
      {"ggml-large-v3-turbo.bin", "large-v3-turbo-f16"},
      {"ggml-large-v3-turbo-q8_0.bin", "large-v3-turbo-q8"},
  };
  for (const Case& c : cases) {
    const TranscriptionModelSpec* spec = get_transcription_model_spec(c.value);
    EXPECT_EQ(spec == nullptr ? QString() : spec->id, c.id == nullptr ? QString() : QString(c.id)) << c.value.dump();
  }
  EXPECT_EQ(normalize_transcription_model_id("Base-q8"), "large-v3-turbo-q8");
  EXPECT_EQ(normalize_transcription_model_id("ggml-small-q8_0.bin"), "small-q8");
  EXPECT_EQ(normalize_transcription_model_id("small-q8"), "small-q8");
  EXPECT_EQ(normalize_transcription_model_id(""), "large-v3-turbo-q8");
  // The addresses are compared: both calls must give the very same table row, not a copy.
  EXPECT_EQ(&default_transcription_model(), get_transcription_model_spec(DEFAULT_TRANSCRIPTION_MODEL_ID));
  EXPECT_EQ(default_transcription_model().filename, LEGACY_TRANSCRIPTION_MODEL_FILENAME);
}

TEST_F(ModelCatalogTest, SizesInMebibytesRoundToTwoDecimals) {
  EXPECT_DOUBLE_EQ(TRANSCRIPTION_MODELS()[0].size_mib(), 77.98);
  EXPECT_DOUBLE_EQ(TRANSCRIPTION_MODELS()[5].size_mib(), 1549.3);
  // 131072 / 1048576 is exactly 0.125, which binary floating point holds without error, so the tie
  // is real and goes to the even digit, 0.12.
  const TranscriptionModelSpec tie{"t", "t.bin", "T", 131072, "", 50, 50, ""};  // exactly 0.125 MiB
  EXPECT_DOUBLE_EQ(tie.size_mib(), 0.12);
}

TEST_F(ModelCatalogTest, DownloadAddressesJoinTheBaseAndFileName) {
  const TranscriptionModelSpec& base = TRANSCRIPTION_MODELS()[0];
  EXPECT_EQ(configured_model_base_url(), DEFAULT_MODEL_BASE_URL);
  EXPECT_EQ(model_download_url(base), QString(DEFAULT_MODEL_BASE_URL) + "/ggml-base-q8_0.bin");
  env.set("PARLOVANCE_MODEL_BASE_URL", "   ");
  EXPECT_EQ(configured_model_base_url(), DEFAULT_MODEL_BASE_URL);
  // Blanks around the address and trailing slashes are removed, so the join adds a single slash. A
  // blank value counts as unset.
  env.set("PARLOVANCE_MODEL_BASE_URL", "  https://mirror.test/m//  ");
  EXPECT_EQ(configured_model_base_url(), "https://mirror.test/m");
  EXPECT_EQ(model_download_url(base), "https://mirror.test/m/ggml-base-q8_0.bin");
  EXPECT_EQ(model_download_url(base, "https://other.test/x/"), "https://other.test/x/ggml-base-q8_0.bin");
}

}  // namespace
}  // namespace pv
