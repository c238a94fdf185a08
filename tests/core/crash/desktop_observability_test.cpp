#include "core/crash/desktop_observability.h"

#include <gtest/gtest.h>

#include "core/common/cache_registry.h"
#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "support/temp_env.h"

namespace obs = pv::desktop_observability;
using pv::Json;

namespace {

PV_DECLARE_ERROR(BackendError);
PV_DECLARE_ERROR(OuterError);

std::exception_ptr chain_of(int length) {
  std::exception_ptr cause;
  for (int i = 0; i < length; ++i)
    cause = std::make_exception_ptr(OuterError("level_" + std::to_string(i), {}, Json::object(), cause));
  return cause;
}

class ExceptionDiagnosticsTest : public pv::testing::TempEnvTest {};

TEST_F(ExceptionDiagnosticsTest, ChainTypesAndRootFields) {
  EXPECT_EQ(obs::exception_diagnostics(nullptr), Json::object());

  const auto root = std::make_exception_ptr(
      BackendError("service_unavailable", "down", Json{{"errno", 111}, {"status_code", 503}, {"operation", "quota"}}));
  const OuterError outer("Bad.Code", "wrapper", Json{{"winerror", 5}}, root);
  const Json d = obs::exception_diagnostics(&outer);
  EXPECT_EQ(d["error_type"], "OuterError");
  EXPECT_EQ(d["root_error_type"], "BackendError");
  EXPECT_EQ(d["exception_types"], "OuterError:BackendError");
  EXPECT_EQ(d["winerror"], 5);
  EXPECT_EQ(d["root_errno"], 111);
  EXPECT_FALSE(d.contains("code"));  // capitals are not a code
  EXPECT_EQ(d["root_code"], "service_unavailable");
  EXPECT_EQ(d["status_code"], 503);
  EXPECT_EQ(d["operation"], "quota");
  ASSERT_EQ(d["cause_chain"].size(), 2u);
  EXPECT_EQ(d["cause_chain"][1]["status_code"], 503);

  try {
    std::rethrow_exception(chain_of(10));
  } catch (const std::exception& e) {
    const Json long_chain = obs::exception_diagnostics(&e);
    EXPECT_EQ(long_chain["cause_chain"].size(), 8u);
    EXPECT_EQ(long_chain["exception_types"].get<std::string>().size(), 87u);  // 8 names, 7 separators
  }
}

TEST_F(ExceptionDiagnosticsTest, OwnFrameAttachedFieldsAndStatus) {
  env.set("PARLOVANCE_SUPABASE_URL", "https://policy.invalid");  // without its key
  pv::cache_registry::reset_all();
  try {
    pv::runtime_settings::get_signed_policy_settings();  // half configured: throws from src/core
    FAIL();
  } catch (const pv::Error& e) {
    const Json d = obs::exception_diagnostics(&e);
    EXPECT_EQ(d["error_module"], "core.config.runtime_settings");
    EXPECT_EQ(d["error_function"], "get_signed_policy_settings");
    EXPECT_TRUE(d["error_line"].is_number_integer());
  }

  const OuterError tagged(
      "x", "",
      Json{{"_parlovance_action", Json{{"action", "file"}, {"action_id", "a"}}},
           {"_parlovance_event_id", "0123456789abcdef0123456789ABCDEF"},
           {"parlovance_diagnostics", Json{{"error_type", "Overridden"}, {"nested", Json::object()}}},
           {"response", Json{{"status_code", 404}}},
           {"timeout", 2.5}});
  const Json d = obs::exception_diagnostics(&tagged);
  EXPECT_EQ(d["action"], "file");
  EXPECT_FALSE(d.contains("cause_event_id"));
  EXPECT_EQ(d["error_type"], "Overridden");
  EXPECT_FALSE(d.contains("nested"));
  EXPECT_EQ(d["status_code"], 404);
  EXPECT_EQ(d["timeout_seconds"], 2.5);

  const OuterError out_of_range("x", "", Json{{"status_code", 600}});
  EXPECT_FALSE(obs::exception_diagnostics(&out_of_range).contains("status_code"));
}

}  // namespace

namespace {

TEST(SourceFilePathTest, KeepsThePathFromTheSourceTreeOnly) {
  struct Case {
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/ada/parlovance/src/main/entry.cpp", "src/main/entry.cpp"},
      {"/build/src/x/src/core/audio/engine.cpp", "src/core/audio/engine.cpp"},
      {"src/core/config/settings.cpp", "src/core/config/settings.cpp"},
      {"/usr/include/c++/12/bits/stl_vector.h", "stl_vector.h"},
      {"entry.cpp", "entry.cpp"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(obs::source_file_path(c.file), c.expected) << (c.file ? c.file : "null");
}

}  // namespace
