/*
 * Checks that BackendError trims its texts, falls back to defaults for blank ones, and carries its
 * values and cause unchanged to whoever catches it.
 */
#include "core/net/backend_errors.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(BackendErrorTest, BlankArgumentsTakeDefaultsAndBuildTheMessage) {
  // The last text mixes a tab, a no-break space and a control character, all of which must count
  // as blank.
  for (const char* blank : {"", "   ", "\t\u00a0\x1c"}) {
    const BackendError e(blank, blank, blank, blank, std::nullopt, blank);
    EXPECT_EQ(e.operation(), "unknown_operation");
    EXPECT_EQ(e.reason(), "backend_error");
    EXPECT_EQ(e.source(), "backend");
    EXPECT_FALSE(e.status_code().has_value());
    EXPECT_EQ(e.detail(), "");
    EXPECT_FALSE(e.retryable());
    EXPECT_STREQ(e.what(), "unknown_operation: backend_error");
    EXPECT_EQ(e.code(), "backend_error");
    EXPECT_EQ(e.class_name(), "BackendError");
  }
}

TEST(BackendErrorTest, GivenValuesAreTrimmedAndAnExplicitMessageWins) {
  // The third argument is the message; once given, it replaces the text otherwise joined from
  // operation and reason.
  const BackendError e("  signed_policy.update ", " http_503 ", "  Service down  ", " http ", 503, "  busy  ", true);
  EXPECT_EQ(e.operation(), "signed_policy.update");
  EXPECT_EQ(e.reason(), "http_503");
  EXPECT_EQ(e.source(), "http");
  EXPECT_EQ(e.status_code(), 503);
  EXPECT_EQ(e.detail(), "busy");
  EXPECT_TRUE(e.retryable());
  EXPECT_STREQ(e.what(), "Service down");
  // Mirrored for classifiers and crash reports.
  EXPECT_EQ(e.attributes()["status_code"], 503);
  EXPECT_EQ(e.attributes()["reason"], "http_503");
  EXPECT_EQ(e.attributes()["retryable"], true);
}

TEST(BackendErrorTest, FactoryBuildsWithoutThrowingAndKeepsTheCause) {
  const auto cause = std::make_exception_ptr(std::runtime_error("low level"));
  const BackendError e =
      backend_errors::backend_error("op", "network_error", "http", std::nullopt, "", false, "", cause);
  EXPECT_STREQ(e.what(), "op: network_error");
  // Equal exception pointers refer to the same exception object, so the cause is passed on and not
  // rebuilt.
  EXPECT_EQ(e.cause(), cause);
  EXPECT_THROW(throw e, std::exception);
}

}  // namespace
}  // namespace pv
