#include "core/catalog/assistant_catalog.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace assistant_catalog;

TEST(AssistantCatalog, LooksUpWholeIdsInAnyCase) {
  const AssistantModelSpec* two = get_assistant_model_spec("  QWEN3.5-2B-Q4_K_M ");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two, &ASSISTANT_MODELS()[1]);
  EXPECT_EQ(normalize_assistant_model_id("  QWEN3.5-2B-Q4_K_M "), "qwen3.5-2b-q4_k_m");
  for (const Json& miss : {Json(), Json(""), Json("   "), Json("qwen3.5-2b"), Json("llama")}) {
    EXPECT_EQ(get_assistant_model_spec(miss), nullptr) << miss.dump();
    EXPECT_EQ(normalize_assistant_model_id(miss), DEFAULT_ASSISTANT_MODEL_ID) << miss.dump();
  }
}

TEST(AssistantCatalog, RowsInCatalogueOrderWithDerivedValues) {
  const auto& rows = ASSISTANT_MODELS();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, "Qwen 3.5 4B");
  EXPECT_EQ(rows[2].title, "Qwen 3.5 0.8B");
  EXPECT_EQ(rows[3].size_bytes, 6594462816LL);
  EXPECT_DOUBLE_EQ(rows[2].size_gib(), 0.964882493019104);
  EXPECT_DOUBLE_EQ(rows[0].size_gib(), 3.157157301902771);
  EXPECT_DOUBLE_EQ(rows[3].size_gib(), 6.141572088003159);
  EXPECT_DOUBLE_EQ(rows[1].size_gib(), 1.8117127418518066);
  EXPECT_EQ(rows[1].download_url, QString(ASSISTANT_MODEL_BASE_URL) + "/qwen3.5-2b/qwen3.5-2b-q4_k_m.gguf");
  EXPECT_EQ(rows[1].license_url, QString(ASSISTANT_MODEL_BASE_URL) + "/qwen3.5-2b/LICENSE.txt");
  EXPECT_EQ(rows[1].filename, "qwen3.5-2b-q4_k_m.gguf");
  EXPECT_EQ(rows[1].ollama_name(), "parlovance-qwen3.5-2b-q4_k_m:latest");
}

}  // namespace
}  // namespace pv

#include <QDir>

#include "core/assistant/assistant_llama.h"
#include "core/config/runtime_settings.h"
#include "support/temp_env.h"

namespace pv {
namespace {

class AssistantDataDirTest : public testing::TempEnvTest {};

TEST_F(AssistantDataDirTest, LocalDataFolderOrDevelopmentRuntimeFolder) {
  EXPECT_EQ(assistant_llama::assistant_data_dir(), QDir(local_dir()).filePath("Parlovance/assistant"));
  env.set("PARLOVANCE_DEV_INSTANCE", "1");
  EXPECT_EQ(assistant_llama::assistant_data_dir(),
            QDir(runtime_settings::get_runtime_base_dir()).filePath("runtime/assistant-dev"));
}

}  // namespace
}  // namespace pv
