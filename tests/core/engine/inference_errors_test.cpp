/*
 * Checks how a failed local transcription is classified, by calling the helpers directly, with no
 * engine or server running. An error object carries code, phase, message and diagnostics; the
 * diagnostics may sit on the error itself or on the exception that caused it. The remaining
 * helpers turn an HTTP failure answer into such a code, a code into a translation key, and a
 * time-out's diagnostics into a yes or no about a suspend.
 */
#include <gtest/gtest.h>

#include "core/engine/audio_engine_inference.h"

namespace pv {
namespace {

using namespace audio_engine_inference;

TEST(InferenceErrorsTest, LocalErrorFillsEmptyCodeAndPhase) {
  const LocalWhisperInferenceError blank("", "", "");
  EXPECT_EQ(blank.code(), "local_transcription_failed");
  EXPECT_EQ(blank.phase(), "request");
  // An empty message takes the code as it was passed in, not the default that replaced an empty
  // one: here it stays empty, while the next error shows its own code.
  EXPECT_EQ(blank.message(), "");
  EXPECT_FALSE(blank.user_notified());

  const LocalWhisperInferenceError timeout("local_transcription_timeout", "read", "");
  EXPECT_EQ(timeout.message(), "local_transcription_timeout");
  EXPECT_EQ(timeout.phase(), "read");

  const LocalWhisperInferenceError told("local_transcription_connection_failed", "transport",
                                        "Local Whisper connection failed.", true);
  EXPECT_EQ(told.message(), "Local Whisper connection failed.");
  EXPECT_TRUE(told.user_notified());
  EXPECT_EQ(told.class_name(), "LocalWhisperInferenceError");
}

TEST(InferenceErrorsTest, RecoveryDiagnosticsComeFromTheCause) {
  const auto cause = std::make_exception_ptr(Error("connection_closed", "reset"));
  // Attached to the exception pointer, not to the error built below, so the lookup has to go
  // through the error's cause.
  attach_failure_diagnostics(cause, {{"recovery_ready", true}});
  const LocalWhisperInferenceError error("local_transcription_connection_failed", "transport", "", false, cause);
  EXPECT_EQ(recovery_diagnostics(error), Json({{"recovery_ready", true}}));

  LocalWhisperInferenceError own("gpu_out_of_memory", "inference", "");
  own.attributes()["parlovance_diagnostics"] = {{"status_code", 503}};
  EXPECT_EQ(recovery_diagnostics(own)["status_code"], 503);

  // Without diagnostics the answer is an empty object rather than null.
  EXPECT_EQ(recovery_diagnostics(LocalWhisperInferenceError("x")), Json::object());
  EXPECT_EQ(failure_diagnostics(std::make_exception_ptr(std::runtime_error("plain"))), Json::object());
}

// A 503 yields a code when its body is a JSON object whose error is one of the known strings.
// Another string, a number, an array, text that is not JSON and an empty body give an empty code,
// as does a 404. The 500 rows share one code although one body is JSON and the other plain text.
TEST(InferenceErrorsTest, ResourceErrorFromTheServersFailureAnswers) {
  struct Case {
    int status;
    QByteArray body;
    QString code;
  };
  const Case cases[] = {
      {503, R"({"error": "gpu_out_of_memory"})", "gpu_out_of_memory"},
      {503, R"({"error": "out_of_memory"})", "out_of_memory"},
      {503, R"({"error": "local_model_too_slow", "detail": 1})", "local_model_too_slow"},
      // The real server's own failures: it could not work the audio through,
      // or could not read it.
      {500, R"({"error":"failed to process audio"})", "local_audio_processing_failed"},
      {500, "500 Internal Server Error\nbasic_string", "local_audio_processing_failed"},
      {400, "Invalid request", "local_audio_unreadable"},
      {404, "File Not Found (/x)", ""},
      {503, R"({"error": "busy"})", ""},
      {503, R"({"error": 7})", ""},
      {503, R"(["gpu_out_of_memory"])", ""},
      {503, "not json", ""},
      {503, "\xff\xfe", ""},
      {503, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_local_resource_error_code(c.status, c.body), c.code) << c.body.toStdString();
  EXPECT_EQ(local_model_error_translation_key("gpu_out_of_memory"), "local_model_memory_insufficient");
  EXPECT_EQ(local_model_error_translation_key("busy"), "");
  EXPECT_EQ(local_model_error_translation_key("local_audio_unreadable"), "local_audio_unreadable");
}

// Awake time is in milliseconds and the read time-out in seconds: 59999 is below 60 * 1000 and
// counts as after a suspend, 60000 does not. A time-out given as text is accepted. If either value
// is absent, or the code is the connect time-out, the answer is false.
TEST(InferenceErrorsTest, TimeoutAfterSuspendNeedsLessAwakeTimeThanTheReadTimeout) {
  struct Case {
    QString code;
    Json diagnostics;
    bool after_suspend;
  };
  const Case cases[] = {
      {"local_transcription_timeout", {{"awake_duration_ms", 35000}, {"read_timeout_seconds", 60}}, true},
      {"local_transcription_timeout", {{"awake_duration_ms", 60000}, {"read_timeout_seconds", 60}}, false},
      {"local_transcription_timeout", {{"awake_duration_ms", 59999}, {"read_timeout_seconds", "60"}}, true},
      {"local_transcription_timeout", {{"awake_duration_ms", 10}}, false},
      {"local_transcription_timeout", {{"read_timeout_seconds", 60}}, false},
      {"local_transcription_connect_timeout", {{"awake_duration_ms", 1}, {"read_timeout_seconds", 60}}, false},
      {"local_transcription_timeout", Json(nullptr), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_timeout_after_suspend(c.code, c.diagnostics), c.after_suspend) << c.diagnostics.dump();
}

}  // namespace
}  // namespace pv
