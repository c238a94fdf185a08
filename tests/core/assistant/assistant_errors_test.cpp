#include "core/assistant/assistant_errors.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// What the user is told of a failure decides what they do next: only a
// server that could not load the model sends them to choose another one.
TEST(AssistantFallbackReason, EachFailureIsToldAsWhatHappened) {
  struct Case {
    const char* code;
    const char* key;
  };
  const Case cases[] = {
      {"llama_start_failed", "assistant_reason_model_not_loaded"},
      {"assistant_model_file_missing", "assistant_reason_model_not_loaded"},
      // A slow start says nothing of the model: it may load next time.
      {"llama_start_timeout", "assistant_reason_start_timeout"},
      {" LLAMA_START_TIMEOUT ", "assistant_reason_start_timeout"},
      {"assistant_local_unavailable", "assistant_reason_server_stopped"},
      {"llama_server_integrity_failed", "assistant_reason_server_changed"},
      {"assistant_local_response_too_long", "assistant_reason_too_long"},
      {"something_new", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assistant_fallback::reason_key(QString::fromLatin1(c.code)).toStdString(), c.key) << c.code;
}

}  // namespace
}  // namespace pv
