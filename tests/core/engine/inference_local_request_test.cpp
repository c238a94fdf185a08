/*
 * Exercises the engine's local transcription requests against a server process whose replies are
 * scripted step by step. A typical test starts the server with ready_server(), queues replies with
 * script(), sends a captured WAV file, and then compares the result with what requests(), events()
 * and emitted recorded. The first half covers form fields, reply decoding, failure codes and
 * recovery; the second half covers the check made at a dictation's press and the watch kept on the
 * server while a request waits. The session number ties a press, its request and the reported
 * errors together. Steps must be scripted before the request they answer, and counts of traces are
 * taken from the last traces->clear().
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <climits>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "inference_test_support.h"
#include "support/fake_clock.h"

namespace pv {
namespace {

using namespace audio_engine_inference;

// "name=value" per field; a file part as "name=<filename>|<media type>".
QStringList fields_of(const std::vector<HttpFormPart>& form) {
  QStringList out;
  for (const auto& part : form) {
    // A part counts as a file as soon as it has a filename, and its bytes are then left out of the
    // text. That is why the audio bytes given to the form builders ("RIFF", "fLaC") appear in none
    // of the expected lists.
    const QString value = part.filename.empty()
                              ? QString::fromUtf8(part.data)
                              : QString::fromStdString("<" + part.filename + ">|" + part.content_type);
    out << QString::fromStdString(part.name) + "=" + value;
  }
  return out;
}

// Renders the form the server recorded in the same notation, so one expected list serves both the
// form as built and the form as received. Each recorded field is a pair of name and value; the
// value is a plain string, or an object with filename and content_type for a file.
QStringList fields_of(const Json& recorded) {
  QStringList out;
  for (const Json& field : recorded) {
    const Json& value = field[1];
    out << QString::fromStdString(field[0].get<std::string>()) + "=" +
               (value.is_string() ? QString::fromStdString(value.get<std::string>())
                                  : QString::fromStdString("<" + value["filename"].get<std::string>() + ">|" +
                                                           value["content_type"].get<std::string>()));
  }
  return out;
}

// The lists are compared whole, so the order of the fields is part of what is tested. Tests
// overwrite entry 1 to change the response format, and one reads the recorded form at the same
// index; a field added before response_format would break all of these.
const QStringList LIVE_HEAD = {
    "file=<audio.wav>|audio/wav", "response_format=json", "language=auto", "temperature=0.0", "translate=false",
    "parlovance_dictation=true"};
// Appended when voice detection is on; otherwise the single field vad=false takes its place. The
// values are compared as text, so the number of decimals counts too: 0.5 in place of 0.50 would
// fail.
const QStringList DICTATION_VAD = {"vad=true",
                                   "vad_threshold=0.50",
                                   "vad_min_speech_duration_ms=0",
                                   "vad_min_silence_duration_ms=2000",
                                   "vad_speech_pad_ms=400",
                                   "vad_samples_overlap=0.10"};

class LocalRequestTest : public testing::InferenceEngineTest {
 protected:
  // The failure of one live request, or nothing when it succeeded.
  std::optional<LocalWhisperInferenceError> failure_of(const QString& wav, std::int64_t session = 7) {
    // Only the coded local failure is caught. An exception of another type escapes and fails the
    // test, so a wrong error type cannot pass for a missing failure.
    try {
      engine->_request_local_live_transcription(wav, "", "json", session);
    } catch (const LocalWhisperInferenceError& error) {
      return error;
    }
    return std::nullopt;
  }
};

// Calls the form builder directly, so no server is started. The first block varies translation,
// format, voice detection and prompt; the second takes the voice detection model away.
TEST_F(LocalRequestTest, LiveFormFieldsInTheirOrder) {
  struct Case {
    bool translation;
    QString format;
    bool vad;
    QString prompt;
    QStringList fields;
  };
  QStringList verbose = LIVE_HEAD;
  verbose[1] = "response_format=verbose_json";
  QStringList capitals = LIVE_HEAD;
  capitals[1] = "response_format=VERBOSE_JSON";
  // An empty format becomes json, or verbose_json when translation is enabled. " VERBOSE_JSON "
  // loses its spaces but keeps its capitals, and is still recognised as verbose, since it gains
  // no_language_probabilities; with neither translation nor voice detection it gets no
  // token_timestamps or split_on_word. A prompt of three spaces is sent as it is, while an empty
  // one adds no field. translate stays false even with translation enabled.
  const Case cases[] = {
      {false, "", true, "", LIVE_HEAD + DICTATION_VAD},
      {true, "", true, "",
       verbose + QStringList{"no_language_probabilities=true", "token_timestamps=true", "split_on_word=true"} +
           DICTATION_VAD},
      {false, " VERBOSE_JSON ", false, "", capitals + QStringList{"no_language_probabilities=true", "vad=false"}},
      {false, "json", false, "   ", LIVE_HEAD + QStringList{"vad=false", "prompt=   "}},
      {false, "json", true, "Acme", LIVE_HEAD + DICTATION_VAD + QStringList{"prompt=Acme"}},
  };
  for (const auto& c : cases) {
    engine->translation_enabled = c.translation;
    EXPECT_EQ(fields_of(internals(*engine)._build_inference_files("RIFF", c.prompt, c.format, c.vad)), c.fields)
        << c.format.toStdString();
  }

  // With voice detection asked for and its model absent, the builder throws; it does not fall back
  // to vad=false. The trace separates a path that is configured but leads to no file from one that
  // was not configured.
  engine->silero_vad_model_path = path("absent.bin");
  try {
    internals(*engine)._build_inference_files("RIFF", "", "json", true);
    FAIL() << "a missing model was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Silero VAD model unavailable.");
  }
  EXPECT_EQ(events("silero_vad.model_unavailable").back(), Json({{"configured", true}, {"reason", "missing"}}));
}

// The form for a chosen audio file is built by a static function, so this test needs neither the
// engine nor a server. Unlike in the live form, the language, the translate flag, the file name
// and the media type all come from the arguments.
TEST(AudioFileFormTest, FieldsFollowTheFileAndTheFormat) {
  struct Case {
    QString format;
    QString language;
    bool translate;
    bool vad;
    QString prompt;
    QStringList fields;
  };
  // The thresholds match the live form, but the durations differ: 100, 250 and 100 ms here against
  // 0, 2000 and 400 ms for dictation. The two lists must therefore stay separate.
  const QStringList file_vad = {"vad=true",
                                "vad_threshold=0.50",
                                "vad_min_speech_duration_ms=100",
                                "vad_min_silence_duration_ms=250",
                                "vad_speech_pad_ms=100",
                                "vad_samples_overlap=0.10"};
  const QStringList timing = {"no_language_probabilities=true", "token_timestamps=true", "split_on_word=true"};
  const QStringList head = {"file=<talk.flac>|application/octet-stream"};
  // An empty format means verbose_json here even without translation, and an empty language
  // becomes auto. " Verbose_JSON " is sent exactly as typed, spaces included, where the live form
  // trims it; it still brings the timing fields, so it is recognised as verbose. Plain json gets
  // no timing fields.
  const Case cases[] = {
      {"", "", false, true, "",
       head + QStringList{"response_format=verbose_json", "language=auto", "temperature=0.0", "translate=false"} +
           timing + file_vad},
      {" Verbose_JSON ", "de", true, false, "Acme",
       head + QStringList{"response_format= Verbose_JSON ", "language=de", "temperature=0.0", "translate=true"} +
           timing + QStringList{"vad=false", "prompt=Acme"}},
      {"json", "auto", false, false, "",
       head + QStringList{"response_format=json", "language=auto", "temperature=0.0", "translate=false", "vad=false"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields_of(AudioEngineTestAccess::_build_audio_file_inference_files(
                  "talk.flac", "fLaC", "application/octet-stream", c.format, c.language, c.translate, c.prompt, c.vad)),
              c.fields)
        << c.format.toStdString();
  }
}

TEST_F(LocalRequestTest, LiveRequestReachesTheServerAndTracesItsContext) {
  ready_server();
  const LiveCapture c = capture(5);
  // The last argument is extra context for the traces. It carries one key the engine also sets
  // itself, model_id, and one it takes over from the caller, segment_count.
  const LocalRecognition result = engine->_request_local_live_transcription(
      c.wav_path, "Acme", "verbose_json", 4, std::nullopt, true, {{"model_id", "mine"}, {"segment_count", 1}});
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.payload["segments"].size(), 1u);

  // What the server recorded is compared with the list the builder tests use, which shows that the
  // order of the fields survives the multipart encoding and the transfer.
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  QStringList expected = LIVE_HEAD;
  expected[1] = "response_format=verbose_json";
  expected << "no_language_probabilities=true"
           << "token_timestamps=true"
           << "split_on_word=true";
  expected << DICTATION_VAD << "prompt=Acme";
  EXPECT_EQ(fields_of(received[0]["fields"]), expected);

  const Json started = events("local_inference.request_started").at(0);
  EXPECT_EQ(started["session_id"], 4);
  // The engine's own value wins over the context's "mine", so a caller cannot mislabel the model
  // in the trace by passing a model_id.
  EXPECT_EQ(started["model_id"], "small-q8");
  EXPECT_EQ(started["segment_count"], 1);
  EXPECT_EQ(started["response_format"], "verbose_json");
  EXPECT_EQ(started["read_timeout_seconds"], 30);
  EXPECT_EQ(started["connect_timeout_seconds"], 3);
  // A 44-byte WAV header followed by 5 seconds at 32000 bytes each, 160044 bytes in all: the size
  // traced is that of the whole file and not only of its samples.
  EXPECT_EQ(started["audio_bytes"], 44 + 5 * 32000);
  const Json completed = events("local_inference.request_completed").at(0);
  EXPECT_EQ(completed["status_code"], 200);
  EXPECT_TRUE(completed.contains("duration_ms"));

  // A given read time-out keeps its whole seconds, at least 30, within int;
  // NaN is no time-out (the capture's own: 30 for 5 s).
  const double inf = std::numeric_limits<double>::infinity();
  // Converting a double outside the range of int is undefined in C++, so infinity and 1e300 have
  // to be limited before the conversion. 45.9 gives 45 because the fraction is dropped, while 12.7
  // and minus infinity both end on the lower bound of 30.
  for (const auto& [given, used] :
       {std::pair{12.7, 30}, std::pair{45.9, 45}, std::pair{inf, INT_MAX}, std::pair{1e300, INT_MAX},
        std::pair{-inf, 30}, std::pair{std::numeric_limits<double>::quiet_NaN(), 30}}) {
    SCOPED_TRACE(given);
    engine->_request_local_live_transcription(c.wav_path, "", "json", 4, given);
    EXPECT_EQ(events("local_inference.request_started").back()["read_timeout_seconds"], used);
  }
}

// The model's speed here: the capture's seconds of audio over the server's
// time for them, on the device the server's log named; a request that gets
// no recognition measures nothing.
TEST_F(LocalRequestTest, AnAnsweredDictationTellsItsModelsSpeedOnItsDevice) {
  struct Measurement {
    QString model_id, gpu_name;
    double audio, seconds;
  };
  std::vector<Measurement> measured;
  // With a direct connection the slot runs inside the emit, so `measured` is filled without an
  // event loop having to run.
  QObject::connect(engine.get(), &AudioEngine::recognition_measured, engine.get(),
                   [&](const QString& model, const QString& gpu, double audio, double seconds) {
                     measured.push_back({model, gpu, audio, seconds});
                   },
                   Qt::DirectConnection);
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "graphics processor" : "processor");
    // The server is stopped before the compute mode changes, so that each round measures a server
    // started in its own mode. use_gpu() therefore has to come before ready_server().
    engine->_stop_server();
    if (gpu) use_gpu(true);
    ready_server();
    measured.clear();
    const double started = internals(*engine)._inference_clock->monotonic_seconds();
    // Two steps for the two requests of a round: the first reply comes 300 ms late, which sets the
    // lower bound of 0.3 s below, and the 500 answers the later failure_of() call, which must
    // leave the number of measurements at one.
    script({{{"delay_ms", 300}}, {{"status", 500}}});
    EXPECT_EQ(engine->_request_local_live_transcription(capture(4).wav_path, "", "json", 7).text, "hello world");
    // This span also takes in the writing of the capture and everything the engine does around the
    // exchange, so it has to be longer than the time reported for the exchange alone.
    const double whole = internals(*engine)._inference_clock->monotonic_seconds() - started;
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].model_id, "small-q8");
    EXPECT_EQ(measured[0].gpu_name, gpu ? "Test GPU" : "");
    EXPECT_DOUBLE_EQ(measured[0].audio, 4.0);
    // The exchange alone: not the server's start nor the capture's reading.
    EXPECT_GE(measured[0].seconds, 0.3);
    EXPECT_LT(measured[0].seconds, whole);
    EXPECT_TRUE(failure_of(capture(2).wav_path).has_value());
    EXPECT_EQ(measured.size(), 1u);
  }
}

TEST_F(LocalRequestTest, LiveRepliesAsTheServerWrapsAndNamesThem) {
  ready_server();
  const QString wav = capture(3).wav_path;
  const QString spoken =
      "I would like to dictate a sentence that runs well past the wrapping width of the server, so it is cut";
  // One step for the long sentence and one for each format in the loop below. The sentence is sent
  // with a space in front and expected back without it, and a text of one space counts as silence.
  script({{{"text", " " + spoken.toStdString()}, {"language", "sv"}},
          {{"text", " "}},
          {{"text", " "}}});
  // The server cuts this into segments and joins them with line breaks;
  // the dictation is one line with the same words.
  const LocalRecognition wrapped = engine->_request_local_live_transcription(wav, "", "verbose_json", 1);
  EXPECT_GT(wrapped.payload["segments"].size(), 1u);
  EXPECT_EQ(wrapped.text, spoken);
  EXPECT_EQ(wrapped.language, "sv");
  // No speech under voice detection: an empty text in both formats, never
  // the server's failure to name a language it had nothing to detect in.
  for (const char* format : {"verbose_json", "json"}) {
    const LocalRecognition silent = engine->_request_local_live_transcription(wav, "", format, 2, std::nullopt, true);
    EXPECT_EQ(silent.text, "") << format;
  }
}

// Sends one scripted answer per case and checks how it is classified: as a success with an empty
// payload, as a failure the engine recovers from and reports, or as a failure it passes on to the
// caller untouched.
TEST_F(LocalRequestTest, ServerAnswersBecomePayloadsOrCodedFailures) {
  ready_server();
  const QString wav = capture(2).wav_path;
  struct Case {
    Json step;
    QString code;  // "" for a success with an empty payload
    QString phase;
    QString message;
    bool recovered;
  };
  // An empty value (null or []) passes as an empty payload, but a list with content or a bare
  // string is an invalid response. A server's own error code counts only when it stands under
  // "error" in an object and is one the engine knows: gpu_out_of_memory does, while "busy", or the
  // same word inside a list, ends as a plain HTTP error. A 302 is an error as well.
  const Case cases[] = {
      {{{"status", 200}, {"body", "null"}}, "", "", "", false},
      {{{"status", 200}, {"body", "[]"}}, "", "", "", false},
      {{{"status", 200}, {"body", "[1]"}},
       "local_transcription_invalid_response",
       "decode",
       "Local Whisper returned an invalid response.",
       true},
      {{{"status", 200}, {"body", "\"hello\""}},
       "local_transcription_invalid_response",
       "decode",
       "Local Whisper returned an invalid response.",
       true},
      {{{"status", 302}}, "local_transcription_http_error", "response", "Whisper HTTP 302", true},
      {{{"status", 503}, {"body", R"({"error": "gpu_out_of_memory"})"}},
       "gpu_out_of_memory",
       "inference",
       "gpu_out_of_memory",
       false},
      {{{"status", 503}, {"body", R"({"error": "busy"})"}},
       "local_transcription_http_error",
       "response",
       "Whisper HTTP 503",
       true},
      {{{"status", 503}, {"body", R"(["gpu_out_of_memory"])"}},
       "local_transcription_http_error",
       "response",
       "Whisper HTTP 503",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    // The counts below are per case, so the traces and signals of the case before have to go
    // first.
    traces->clear();
    emitted->clear();
    script({c.step});
    if (c.code.isEmpty()) {
      const LocalRecognition result = engine->_request_local_live_transcription(wav, "", "json", 7);
      EXPECT_EQ(result.payload, Json::object());
      EXPECT_EQ(result.text, "");
      EXPECT_EQ(result.language, "");
      continue;
    }
    const auto error = failure_of(wav);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code.toStdString());
    EXPECT_EQ(error->phase(), c.phase.toStdString());
    EXPECT_EQ(error->message(), c.message.toStdString());
    // The failure carries whether the user has already been told, so that a caller need not report
    // it twice. For gpu_out_of_memory it is false: nothing was emitted, traced as failed or
    // restarted, and telling the user is left to the caller.
    EXPECT_EQ(error->user_notified(), c.recovered);
    EXPECT_EQ(events("local_inference.request_failed").size(), c.recovered ? 1u : 0u);
    EXPECT_EQ(events("local_inference.recovery_started").size(), c.recovered ? 1u : 0u);
    if (c.recovered) {
      EXPECT_EQ(emitted->lines(), QStringList{"error:7:" + c.code});
      const Json diagnostics = recovery_diagnostics(*error);
      EXPECT_EQ(diagnostics["recovery_ready"], true);
      EXPECT_EQ(diagnostics["phase"], c.phase.toStdString());
      EXPECT_EQ(diagnostics["server_running"], true);
      EXPECT_EQ(diagnostics["read_timeout_seconds"], 30);
      // The next case needs a server that is ready again; otherwise it could end in a startup
      // failure and not in the answer it scripts.
      ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT));
    } else {
      EXPECT_TRUE(emitted->lines().isEmpty());
      EXPECT_EQ(error->cause(), nullptr);
      EXPECT_EQ(error->attributes()["parlovance_diagnostics"]["status_code"], 503);
      EXPECT_FALSE(error->attributes()["parlovance_diagnostics"].contains("recovery_ready"));
    }
  }
}

// The request's time-out bounds how long the server may stop working, not
// how long it may take: one at work for three times its time-out (a large
// model on a busy machine) is waited for and said to be; one idle as long
// is given up on.
TEST_F(LocalRequestTest, ARecognitionAtWorkOutlastsItsTimeOutAndAnIdleOneDoesNot) {
  ready_server();
  const QString wav = capture(2).wav_path;
  // The cap brings the wait down to 1 s, below the usual minimum of 30 s, so that steps of 3 s are
  // three times the time-out. The watch interval has to be well below the cap, so that the server
  // is looked at several times before the time-out is reached.
  internals(*engine)._local_read_timeout_cap = 1.0;
  internals(*engine)._server_timings.request_watch_interval = 0.2;
  std::vector<qint64> still_working;
  QObject::connect(
      engine.get(), &AudioEngine::recognition_still_working, engine.get(),
      [&](qint64 session) { still_working.push_back(session); }, Qt::DirectConnection);
  struct Case {
    const char* why;
    Json step;
    const char* outcome;  // the text, or the failure's code
    bool told_still_working;
  } cases[] = {
      {"at work", {{"burn_ms", 3000}}, "hello world", true},
      {"idle", {{"delay_ms", 3000}}, "local_transcription_timeout", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT)) << c.why;
    still_working.clear();
    script({c.step});
    // A text and a failure code share one string, so a case that should succeed but fails shows
    // its code in the comparison.
    std::string outcome;
    try {
      outcome = engine->_request_local_live_transcription(wav, "", "json", 7).text.toStdString();
    } catch (const LocalWhisperInferenceError& error) {
      outcome = error.code();
    }
    EXPECT_EQ(outcome, c.outcome) << c.why;
    EXPECT_EQ(!still_working.empty(), c.told_still_working) << c.why;
    if (!still_working.empty()) {
      EXPECT_EQ(still_working.front(), 7) << c.why;
    }
  }
}

// Two failures below the level of an HTTP answer: no reply in time, and a connection that breaks.
// Each has its own code and phase, and both end in a recovery that leaves a ready server.
TEST_F(LocalRequestTest, ReadTimeOutAndRefusedConnectionAreTransportFailures) {
  ready_server();
  const QString wav = capture(2).wav_path;
  internals(*engine)._local_read_timeout_cap = 0.3;
  script({{{"delay_ms", 3000}}});
  auto timeout = failure_of(wav);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->code(), "local_transcription_timeout");
  EXPECT_EQ(timeout->phase(), "read");
  EXPECT_EQ(timeout->message(), "Local Whisper inference timed out.");
  const Json diagnostics = recovery_diagnostics(*timeout);
  // The diagnostics give the time-out computed for the capture, 30 s, although the cap of 0.3 s
  // ended the wait far earlier. They cannot be used to tell how long this request really waited.
  EXPECT_EQ(diagnostics["read_timeout_seconds"], 30);
  EXPECT_TRUE(diagnostics["awake_clock_available"].get<bool>());
  EXPECT_TRUE(diagnostics.contains("awake_duration_ms"));
  EXPECT_EQ(diagnostics["recovery_ready"], true);

  // The server ends without answering: the connection failed; the
  // recovery restarts it.
  ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT));
  // The process ends on receiving the request, which breaks the open connection. Since nothing is
  // left running, this recovery has to start a new server, hence restarted being true below.
  script({{{"exit", true}}});
  auto broken = failure_of(wav);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->code(), "local_transcription_connection_failed");
  EXPECT_EQ(broken->phase(), "transport");
  EXPECT_EQ(recovery_diagnostics(*broken)["recovery_ready"], true);
  EXPECT_EQ(events("local_inference.recovery_completed").back()["restarted"], true);
}

// Calls the failure handler directly with a clock under the test's control, so the durations are
// exact and no request is sent. Three calls follow: a time-out across a suspend, a failure without
// an awake clock, and one while the worker stops.
TEST_F(LocalRequestTest, FailureDiagnosticsSplitAwakeAndSuspendedTime) {
  testing::FakeClock clock;
  internals(*engine)._set_inference_clock(clock);
  engine->transcription_model_path.set("");  // nothing to restart
  // Both readings have to be taken before the clock moves. The monotonic clock goes on during a
  // suspend and the awake clock does not: 35 s awake and 60 s suspended give 95000 ms in all,
  // 35000 ms awake and 60000 ms as the difference.
  const double started = clock.monotonic_seconds();
  const auto awake_started = internals(*engine)._awake_time();
  clock.advance(35);
  clock.suspend(60);
  const auto failure = std::make_exception_ptr(Error("read_timeout", "no response in time"));
  // The result says whether the user was told. It follows the last argument here: false with
  // nothing emitted, and true in the second call below, where an error signal goes out.
  EXPECT_FALSE(internals(*engine)._trace_and_recover_local_request_failure(
      failure, "local_transcription_timeout", "read", started, 9, Json{{"read_timeout_seconds", 60}}, awake_started,
      false));
  // The diagnostics are read back through the same exception pointer, so the handler attaches them
  // to the exception itself. Whoever catches that exception later finds them there.
  const Json d = failure_diagnostics(failure);
  EXPECT_EQ(d["duration_ms"], 95000);
  EXPECT_EQ(d["awake_duration_ms"], 35000);
  EXPECT_EQ(d["suspend_duration_ms"], 60000);
  EXPECT_EQ(d["server_running"], false);
  EXPECT_TRUE(d["server_exit_code"].is_null());
  EXPECT_EQ(d["server_failure"], "unknown");
  EXPECT_EQ(d["backend"], "unknown");
  EXPECT_EQ(d["gpu_device_index"], -1);
  EXPECT_EQ(d["progress_observed"], false);
  EXPECT_EQ(d["compute_mode"], "cpu");
  EXPECT_EQ(d["recovery_ready"], false);
  // The read time-out was 60 s, yet only 35 s of the 95 s were spent awake, so the failure is put
  // down to the suspend and not to a slow server.
  EXPECT_TRUE(local_timeout_after_suspend("local_transcription_timeout", d));
  EXPECT_TRUE(emitted->lines().isEmpty());
  EXPECT_EQ(events("local_inference.recovery_started").back(),
            Json({{"session_id", 9}, {"reason", "local_transcription_timeout"}, {"has_model", false}}));
  const Json completed = events("local_inference.recovery_completed").back();
  EXPECT_EQ(completed["restarted"], false);
  EXPECT_EQ(completed["ready"], false);
  const Json traced = events("local_inference.request_failed").back();
  EXPECT_EQ(traced["code"], "local_transcription_timeout");
  EXPECT_EQ(traced["error_type"], "Error");
  // The outcome of the recovery goes on the exception and into recovery_completed, but not into
  // this trace, so a reader of the traces has to look at both events.
  EXPECT_FALSE(traced.contains("recovery_ready"));

  // Without an awake clock; an empty code and reason; the user is told.
  clock.set_awake_available(false);
  const auto second = std::make_exception_ptr(Error("x", "x"));
  EXPECT_TRUE(internals(*engine)._trace_and_recover_local_request_failure(
      second, "", "request", clock.monotonic_seconds(), 9, Json::object(), std::nullopt, true));
  const Json d2 = failure_diagnostics(second);
  EXPECT_EQ(d2["awake_clock_available"], false);
  EXPECT_FALSE(d2.contains("awake_duration_ms"));
  EXPECT_FALSE(d2.contains("suspend_duration_ms"));
  EXPECT_EQ(events("local_inference.request_failed").back()["code"], "local_transcription_failed");
  EXPECT_EQ(events("local_inference.recovery_started").back()["reason"], "request_failed");
  EXPECT_EQ(emitted->lines(), QStringList{"error:9:local_transcription_failed"});

  // While the worker stops: nothing traced, told or attached.
  traces->clear();
  internals(*engine)._live_transcription_stop_event = true;
  const auto third = std::make_exception_ptr(Error("x", "x"));
  EXPECT_FALSE(internals(*engine)._trace_and_recover_local_request_failure(third, "local_transcription_timeout", "read",
                                                                           clock.monotonic_seconds(), 9));
  EXPECT_EQ(failure_diagnostics(third), Json::object());
  EXPECT_TRUE(traces->events().empty());
}

// Checks that the diagnostics describe the server as it was at the failure, and that a choice
// still pending with the user holds the recovery back.
TEST_F(LocalRequestTest, ExitedServerAndPendingChoiceInTheDiagnostics) {
  // A server record whose child has ended with status 3 (no supervision).
  const auto exited = WhisperServerProcess::launch({"/bin/sh", "-c", "exit 3"}, root(), {}, {});
  exited->set_backend("vulkan");
  exited->set_failure("out_of_memory");
  {
    // Other threads read server_process, so it is replaced under _server_lock and the lock is
    // given up before the wait below.
    std::lock_guard guard(internals(*engine)._server_lock);
    internals(*engine).server_process = exited;
  }
  // The exit has to be seen before the failure is handled; a child still running would be reported
  // as such, without an exit code.
  ASSERT_TRUE(testing::wait_until([&] { return exited->poll() == 3; }));
  // A pending local transcription choice: the server is left alone.
  engine->_local_compute_failure.set(
      {{"kind", "cpu"}, {"signature", engine->local_transcription_signature()}, {"code", "x"}});
  ASSERT_FALSE(engine->pending_local_transcription_choice().empty());
  const auto failure = std::make_exception_ptr(Error("x", "x"));
  internals(*engine)._trace_and_recover_local_request_failure(failure, "local_transcription_connection_failed",
                                                              "transport",
                                                              internals(*engine)._inference_clock->monotonic_seconds());
  const Json d = failure_diagnostics(failure);
  EXPECT_EQ(d["server_running"], false);
  EXPECT_EQ(d["server_exit_code"], 3);
  EXPECT_EQ(d["server_failure"], "out_of_memory");
  EXPECT_EQ(d["backend"], "vulkan");
  EXPECT_EQ(d["recovery_ready"], false);
  EXPECT_TRUE(events("local_inference.recovery_started").empty());
}

// The path used for a whole capture adds two things to a single request: a second attempt once a
// recovery has succeeded, and the cutting of a long capture into segments whose results are
// merged.
TEST_F(LocalRequestTest, LocalPathRetriesAfterARecoveryAndCutsLongCaptures) {
  ready_server();
  // Only the first request is scripted. It ends the server, and the retry gets the default reply
  // of the restarted one, so two requests are recorded and the second is traced as attempt 2 of
  // segment 1 of 1.
  script({{{"exit", true}}});
  const LiveCapture c = capture(5);
  const LocalRecognition result = internals(*engine)._request_local_live_capture_path(c.wav_path, "", "json", 3, true);
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(events("local_inference.segment_retry_started"),
            std::vector<Json>{Json({{"session_id", 3}, {"segment_number", 1}, {"segment_count", 1}, {"attempt", 2}})});
  const auto started = events("local_inference.request_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["attempt"], 2);
  // A failed request never tells the user on this path.
  EXPECT_TRUE(emitted->lines().isEmpty());

  // 130 s: three segments, each asked for timed words.
  traces->clear();
  // requests() reads this file, so removing it restarts the count: the three segments below are
  // counted without the two requests above.
  QFile::remove(request_log);
  const LiveCapture long_capture = capture(130);
  const LocalRecognition merged =
      internals(*engine)._request_local_live_capture_path(long_capture.wav_path, "", "json", 3, true);
  const auto received = requests();
  ASSERT_EQ(received.size(), 3u);
  // The caller asked for json, but each segment is sent as verbose_json, because merging needs the
  // times in the reply. Index 1 is response_format, as in LIVE_HEAD, and the second 1 is its
  // value.
  for (const Json& r : received) EXPECT_EQ(r["fields"][1][1], "verbose_json");
  const auto contexts = events("local_inference.request_started");
  // The third request is segment 3 of 3, so the segments are sent in order. capture_duration_ms is
  // that of the whole capture, 130000, even in the context of the first segment.
  EXPECT_EQ(contexts[2]["segment_count"], 3);
  EXPECT_EQ(contexts[2]["segment_number"], 3);
  EXPECT_EQ(contexts[0]["capture_duration_ms"], 130000);
  EXPECT_EQ(merged.language, "en");
  EXPECT_TRUE(merged.text.startsWith("hello world"));
  EXPECT_TRUE(merged.payload.contains("duration"));
  // The segment files are gone.
  EXPECT_TRUE(QDir(history_media::_live_capture_temp_root())
                  .entryList({QString::fromLatin1(history_media::LIVE_SEGMENT_TEMP_PREFIX) + "*"}, QDir::Dirs)
                  .isEmpty());
}

TEST_F(LocalRequestTest, LocalPathGivesUpWithoutARecoveredServerOrWhenStopped) {
  ready_server();
  const LiveCapture c = capture(5);
  // The server program is gone: the restart fails, so there is no second try.
  QFile::remove(server_exe);
  script({{{"exit", true}}});
  try {
    internals(*engine)._request_local_live_capture_path(c.wav_path, "", "json", 3, true);
    FAIL();
  } catch (const LocalWhisperInferenceError& error) {
    EXPECT_EQ(error.code(), "local_transcription_connection_failed");
    // This flag decides about the retry: with no recovered server there is no retry trace, and the
    // count of requests stays at one.
    EXPECT_EQ(recovery_diagnostics(error)["recovery_ready"], false);
  }
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(events("local_inference.segment_retry_started").empty());

  // With the stop event set, the call fails before anything is sent, as the unchanged count of
  // requests below shows.
  internals(*engine)._live_transcription_stop_event = true;
  try {
    internals(*engine)._request_local_live_capture_path(c.wav_path, "", "json", 3, true);
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "Live transcription stopped.");
  }
  EXPECT_EQ(requests().size(), 1u);
}

// The check at a dictation's press and what its request takes from it.
class PressConfirmationTest : public LocalRequestTest {
 protected:
  // The variable is set before a test starts its server, because a child process receives its
  // environment at launch; a server already running would not write the log.
  void SetUp() override {
    LocalRequestTest::SetUp();
    health_log = path("health.log");
    env.set("PV_FAKE_WHISPER_HEALTH_LOG", health_log);
  }
  // Health requests the server has answered so far.
  int health_probes() const {
    // One line stands for one probe, and a file not yet written means none. Tests compare two
    // counts, so probes made while the server started do not matter.
    QFile file(health_log);
    return file.open(QIODevice::ReadOnly) ? static_cast<int>(file.readAll().count('\n')) : 0;
  }
  // The press of dictation `session`, once its check has ended, with the
  // readiness wait of any server it started.
  void press(std::int64_t session) {
    // The check works on another thread, so its end is waited for, and then that of the monitoring
    // threads. Without the join, a late readiness probe could fall into a count taken after the
    // press and look like one made by the request.
    internals(*engine)._check_server_at_press(session);
    internals(*engine)._wait_for_press_check(session);
    internals(*engine)._whisper_supervisor->join_monitoring_threads();
  }
  QString health_log;
};

// The press reads the machine while the user speaks: an idle server whose
// waits no longer fit (a build began or ended since it started) is started
// again with fitting ones before the audio goes to it; one that fits, or one
// a recognition holds, is kept.
TEST_F(PressConfirmationTest, APressStartsTheIdleServerAgainWhereItsWaitsNoLongerFit) {
  // At least two processors, and a load reader that the test switches between a load of 1 and four
  // times the processors, for example 32 on a machine with 8. The flag is atomic because the
  // press's check reads it from another thread.
  const int processors = std::max(2, engine->cpu_cores.load());
  std::atomic<bool> busy = false;
  internals(*engine)._machine_load_reader = [&busy, processors] {
    return thread_fit::MachineLoad{processors, processors, busy ? 4 * processors : 1, 1, 0.0};
  };
  struct Case {
    const char* why;
    bool busy_at_start;
    bool busy_at_press;
    bool recognition_in_flight;
    bool started_again;
  } cases[] = {
      {"a build began", false, true, false, true},
      {"the build ended", true, false, false, true},
      {"still busy", true, true, false, false},
      {"still quiet", false, false, false, false},
      {"a build began under a recognition", false, true, true, false},
  };
  std::int64_t session = 40;
  for (const Case& c : cases) {
    busy = c.busy_at_start;
    engine->_stop_server();
    ready_server();
    const std::shared_ptr<WhisperServerProcess> first = current();
    ASSERT_TRUE(first) << c.why;
    busy = c.busy_at_press;
    traces->clear();
    std::optional<double> held;
    // Holding the slot makes the engine believe a recognition is running. It is released only
    // after the press, so the check sees it taken, and before the request below, which needs the
    // slot itself.
    if (c.recognition_in_flight) held = internals(*engine)._acquire_inference_slot("live");
    press(++session);
    if (held) internals(*engine)._release_inference_slot("live", *held);
    const std::shared_ptr<WhisperServerProcess> now = current();
    ASSERT_TRUE(now) << c.why;
    EXPECT_EQ(now != first, c.started_again) << c.why;
    EXPECT_EQ(lifecycle("server_threads_refit").size(), c.started_again ? 1u : 0u) << c.why;
    // The new server must fit the load at the press, not the one at its start: passive waits on a
    // busy machine, spinning on a quiet one. The old process must also have ended, or two servers
    // would be left running.
    if (c.started_again) {
      EXPECT_EQ(lifecycle("server_threads_chosen").back()["wait"], c.busy_at_press ? "passive" : "spin") << c.why;
      EXPECT_TRUE(first->wait_for(5).has_value()) << c.why;
    }
    // Whatever the press decided, the dictation must still get its text, asked for under the same
    // session number as the press.
    EXPECT_EQ(internals(*engine)._request_local_live_capture_path(capture(2).wav_path, "", "json", session, true).text,
              "hello world")
        << c.why;
  }
}

// A press that found the server healthy spares its own request the health probe. Each case puts
// one event between the two, and the count of probes shows whether the confirmation still held.
TEST_F(PressConfirmationTest, TheRequestTrustsItsPressOnlyForTheSameServerWhileFresh) {
  using Server = std::shared_ptr<WhisperServerProcess>;
  struct Case {
    const char* between;  // from the press to the request
    std::function<void(const Server& confirmed)> happen;
    bool probed;  // the request asked the server's health itself
    bool new_server;
  };
  // The confirmation belongs to one session, one server process and a limited age, and each case
  // breaks one of these. A press for session 8 voids that of session 7 although the server is the
  // same, and a maximum age of 0 makes a confirmation stale at once. After a restart or a death
  // the process is another one, so the request has to probe.
  const Case cases[] = {
      {"nothing", [](const Server&) {}, false, false},
      {"the next dictation's press", [&](const Server&) { press(8); }, true, false},
      {"longer than the bound",
       [&](const Server&) { internals(*engine)._server_timings.press_confirmation_max_age = 0; }, true, false},
      {"a restart",
       [&](const Server&) {
         {
           // _restart_server is called with the lifecycle lock held; the scope ends before the
           // wait for readiness, so the lock is not kept during it.
           std::lock_guard lifecycle(internals(*engine)._server_lifecycle_lock);
           internals(*engine)._restart_server(model_path);
         }
         ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT));
         internals(*engine)._whisper_supervisor->join_monitoring_threads();
       },
       true, true},
      {"the server's death",
       [](const Server& confirmed) {
         confirmed->kill();
         confirmed->wait_for(5);
       },
       true, true},
  };
  ready_server();
  const QString wav = capture(2).wav_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    press(7);
    const Server confirmed = current();
    ASSERT_TRUE(confirmed);
    c.happen(confirmed);
    // Counted only after the event, since a press or a restart probes the server as well and those
    // probes are not the request's.
    const int probes = health_probes();
    EXPECT_EQ(engine->_request_local_live_transcription(wav, "", "json", 7).text, "hello world");
    EXPECT_EQ(health_probes() > probes, c.probed);
    EXPECT_EQ(current() != confirmed, c.new_server);
    // One case sets the maximum age to 0, and the next would find each press stale if it were not
    // raised again.
    internals(*engine)._server_timings.press_confirmation_max_age = 60;
    internals(*engine)._whisper_supervisor->join_monitoring_threads();
  }
}

// A dead server is restarted while the user speaks; one still starting is
// left to its own readiness wait, which a wait begun at the press would cut
// short for a slow model.
TEST_F(PressConfirmationTest, ADeadServerFoundAtThePressIsHealedWhileTheUserSpeaks) {
  struct Case {
    const char* at_the_press;
    int ready_delay_ms;
    bool dead;
    bool healed;  // restarted and confirmed at the press
  };
  const Case cases[] = {{"dead", 0, true, true}, {"still starting", 1000, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_the_press);
    traces->clear();
    // The delay applies to servers started from here on: the first case is ready at once, while
    // the second is still loading for a second when the press comes.
    stand_in("", c.ready_delay_ms);
    if (c.dead) {
      ready_server();
      current()->kill();
      current()->wait_for(5);
    } else {
      // Starts the server without waiting for it, so that the press meets it before it is ready.
      ASSERT_TRUE(start());
    }
    const auto found = current();
    press(7);
    EXPECT_EQ(current() != found, c.healed);
    EXPECT_EQ(lifecycle("press_check_heal").size(), c.healed ? 1u : 0u);
    EXPECT_EQ(last_state_payload("voice_engine_loading")["reason"] == "self_heal", c.healed);
    // Only a server confirmed at the press spares the request its probe.
    const int probes = health_probes();
    EXPECT_EQ(engine->_request_local_live_transcription(capture(2).wav_path, "", "json", 7).text, "hello world");
    EXPECT_EQ(health_probes() > probes, !c.healed);
    internals(*engine)._whisper_supervisor->join_monitoring_threads();
    // The next case needs a server started with its own delay, so the one of this case may not
    // remain.
    engine->_stop_server();
  }
}

// A request that comes while the press's check heals a dead server waits
// for that check and takes its server: one restart, not two.
TEST_F(PressConfirmationTest, ARequestDuringThePressCheckWaitsForItsHeal) {
  ready_server();
  current()->kill();
  current()->wait_for(5);
  // Tells the two heals apart: the check runs on another thread, so a loading event on this one
  // means the request began a restart of its own.
  const std::thread::id requester = std::this_thread::get_id();
  std::mutex lock;  // guards request_healing
  std::condition_variable changed;
  bool request_healing = false;
  // The check is held as its heal begins, until the request heals too or
  // for a second.
  traces->on_event([&](const testing::CapturedTrace& e) {
    if (e.event == "voice_engine_loading" && std::this_thread::get_id() == requester) {
      std::lock_guard guard(lock);
      request_healing = true;
      changed.notify_all();
    } else if (e.event == "whisper_server.press_check_heal") {
      std::unique_lock guard(lock);
      // When the request waits as it should, request_healing is not set and this wait runs its
      // full second. The limit is needed because the request is itself waiting for the thread held
      // here; without it neither would go on.
      changed.wait_for(guard, std::chrono::seconds(1), [&] { return request_healing; });
    }
  });
  internals(*engine)._check_server_at_press(7);
  // The request must come after the check's heal has begun; earlier, it could find the dead server
  // first and the order under test would not arise.
  ASSERT_TRUE(testing::wait_until([&] { return !lifecycle("press_check_heal").empty(); }, 10000));
  EXPECT_EQ(engine->_request_local_live_transcription(capture(2).wav_path, "", "json", 7).text, "hello world");
  internals(*engine)._wait_for_press_check(7);
  // The handler refers to local variables of this test, so it is removed before they go out of
  // scope.
  traces->on_event(nullptr);
  internals(*engine)._whisper_supervisor->join_monitoring_threads();
  int heals = 0;
  // Counts the restarts of both threads, since a heal by the check and one by the request give the
  // same reason.
  for (const Json& loading : events("voice_engine_loading")) heals += loading.value("reason", "") == "self_heal";
  EXPECT_EQ(heals, 1) << "the server was restarted again";
}

TEST_F(PressConfirmationTest, AHealThatFailsAtThePressLeavesTheRequestToFailAsItWould) {
  ready_server();
  current()->kill();
  current()->wait_for(5);
  // With the program gone, the heal at the press fails. The press itself throws nothing; the
  // request then fails in the startup phase, before any audio has been sent.
  QFile::remove(server_exe);
  press(7);
  const auto failure = failure_of(capture(2).wav_path, 7);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "local_transcription_unavailable");
  EXPECT_EQ(failure->phase(), "startup");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(emitted->lines().contains("error:7:local_transcription_unavailable"));
}

TEST_F(PressConfirmationTest, AnotherListenerOnThePortAfterThePressStillKeepsTheAudioBack) {
  ready_server();
  press(7);
  // A second listener on the port, as a stale server bound with SO_REUSEPORT.
  struct Listener {
    // The destructor closes the socket also when one of the assertions below returns early, so the
    // port is not left shared for later tests.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Listener() { ::close(fd); }
  } other;
  const int yes = 1;
  ::setsockopt(other.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(internals(*engine).server_port.load()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Linux permits a second bind to the same address and port only if every socket there has
  // SO_REUSEPORT set, so this succeeds only because the server's socket has it too.
  ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel shares new connections out between the two listeners, so a request to
  // the port could land at the wrong one.
  ASSERT_EQ(::listen(other.fd, 4), 0);
  internals(*engine)._server_timings.self_heal_wait = 1;
  // Session 7 has a fresh confirmation for the same, living process, and is refused all the same:
  // who listens on the port is checked again after the press. The shortened self_heal_wait only
  // keeps the refusal quick.
  EXPECT_FALSE(internals(*engine)._ensure_server_available(std::int64_t{7}));
  EXPECT_EQ(lifecycle("wait_existing_startup").size(), 1u);
}

// A server frozen (SIGSTOP) after the press confirmed it: the request and then the
// short liveness probe run out, the server is restarted and the dictation is
// transcribed by the new one; where no new one starts, the failure names the
// server, not the model, and the card says so.
TEST_F(PressConfirmationTest, AServerThatStopsAnsweringAfterThePressIsRestartedAndAskedAgain) {
  struct Case {
    const char* name;
    bool server_can_start;
  };
  for (const Case c : {Case{"restarted", true}, Case{"cannot start again", false}}) {
    SCOPED_TRACE(c.name);
    ready_server();
    press(3);  // the server answered at the press, then froze
    // The waits are shortened so that the request gives up after 0.3 s and the liveness probe
    // after 0.5 s. They are set after the press, which still ran with the values in force before.
    internals(*engine)._local_read_timeout_cap = 0.3;
    internals(*engine)._server_timings.alive_probe_timeout = 0.5;
    internals(*engine)._server_timings.self_heal_wait = 3;
    const LiveCapture c5 = capture(5);
    std::shared_ptr<WhisperServerProcess> frozen;
    {
      std::lock_guard guard(internals(*engine)._server_lock);
      frozen = internals(*engine).server_process;
    }
    ASSERT_TRUE(frozen);
    // A stopped process keeps its sockets, and the kernel still accepts connections for it up to
    // the backlog. The request therefore sees silence and not a refused connection, which is why
    // only a probe can tell a frozen server from a slow one.
    ASSERT_EQ(::kill(frozen->pid(), SIGSTOP), 0);
    const QString exe = engine->server_exe.get();
    if (!c.server_can_start) {
      // Renamed and not removed, so that it can be put back below. The frozen process keeps
      // running from the renamed file.
      ASSERT_TRUE(QFile::rename(exe, exe + ".away"));
    }
    traces->clear();
    if (c.server_can_start) {
      const LocalRecognition result =
          internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 3, true);
      EXPECT_EQ(result.text, "hello world");
      EXPECT_EQ(events("local_inference.segment_retry_started").size(), 1u);
      // Named for the server: a request cut short here would otherwise pass
      // for one cut by a suspend and be retried for that reason.
      const auto failed = events("local_inference.request_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["code"], "local_server_unresponsive");
    } else {
      try {
        internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 3, true);
        ADD_FAILURE() << "no server, yet an answer";
      } catch (const LocalWhisperInferenceError& error) {
        EXPECT_EQ(error.code(), "local_server_unresponsive");
        EXPECT_EQ(local_model_error_translation_key("local_server_unresponsive"), "local_server_unresponsive");
      }
      ASSERT_TRUE(QFile::rename(exe + ".away", exe));
    }
    // A stopped process does not act on SIGTERM until it is continued, so a polite stop alone
    // would leave it behind, holding its memory and the port.
    EXPECT_TRUE(frozen->wait_for(5).has_value()) << "the frozen server is left running";
    // The failure is the server's, so the user must not be asked to choose another model or
    // compute mode because of it.
    EXPECT_TRUE(engine->pending_local_transcription_choice().empty());
  }
}

// While a request waits, the server's liveness is probed: one that is only
// slow keeps answering and is waited for; one frozen mid-request is seen
// within a few probes, not at the end of the request's read time-out, and
// the dictation goes to its restarted successor.
TEST_F(PressConfirmationTest, ARequestWaitsForASlowServerButNotForOneThatFroze) {
  ready_server();
  press(3);
  auto& timings = internals(*engine)._server_timings;
  timings.request_watch_interval = 0.2;
  timings.alive_probe_timeout = 0.5;
  timings.self_heal_wait = 3;
  const LiveCapture c5 = capture(5);
  traces->clear();
  // The reply takes 1.5 s at a watch interval of 0.2 s, so the server is probed several times
  // while it is slow, and its answers must keep the request alive.
  script({{{"delay_ms", 1500}}});
  EXPECT_EQ(internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 30, true).text,
            "hello world");
  EXPECT_TRUE(events("local_inference.request_failed").empty()) << "a slow server was taken for a frozen one";

  std::shared_ptr<WhisperServerProcess> frozen;
  {
    std::lock_guard guard(internals(*engine)._server_lock);
    frozen = internals(*engine).server_process;
  }
  ASSERT_TRUE(frozen);
  script({{{"delay_ms", 3000}}});
  // The freeze comes 400 ms into a reply due after 3000 ms, so the request is already sent and
  // waiting. The process id is copied into the thread, which thus does not touch the server record
  // while a restart replaces it.
  std::thread freezer([pid = frozen->pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(pid, SIGSTOP);
  });
  const auto asked = std::chrono::steady_clock::now();
  const LocalRecognition result =
      internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 30, true);
  const auto took = std::chrono::steady_clock::now() - asked;
  // Joined before the first ASSERT that follows, because a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole program.
  freezer.join();
  EXPECT_EQ(result.text, "hello world");
  EXPECT_LT(took, std::chrono::seconds(10)) << "the request waited out its read time-out";
  const auto failed = events("local_inference.request_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["code"], "local_server_unresponsive");
  EXPECT_TRUE(frozen->wait_for(5).has_value()) << "the frozen server is left running";
}

// A server whose health answers late now and then, never twice in a row,
// is only slow: the misses count in a row, not over the request, and the
// dictation gets its reply from that server, not a restarted one.
TEST_F(PressConfirmationTest, TheLivenessMissesOfASlowServerCountOnlyInARow) {
  // Set before the start, as the server reads its environment. A late health answer takes 600 ms
  // against the probe limit of 300 ms set below, so every second probe misses and the one after it
  // succeeds.
  env.set("PV_FAKE_WHISPER_HEALTH_DELAY_MS", "600");
  env.set("PV_FAKE_WHISPER_HEALTH_SLOW_EVERY", "2");
  ready_server();
  press(3);
  auto& timings = internals(*engine)._server_timings;
  timings.request_watch_interval = 0.2;
  timings.request_probe_timeout = 0.3;
  // Reads the record under _server_lock, since a restart would replace it from another thread.
  // Comparing the pointers before and after shows whether the same process gave the reply.
  const auto current = [&] {
    std::lock_guard guard(internals(*engine)._server_lock);
    return internals(*engine).server_process;
  };
  const std::shared_ptr<WhisperServerProcess> slow = current();
  ASSERT_TRUE(slow);
  const LiveCapture c5 = capture(5);
  traces->clear();
  const int probes_before = health_probes();
  script({{{"delay_ms", 4000}}});
  EXPECT_EQ(internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 30, true).text, "hello world");
  EXPECT_TRUE(events("local_inference.request_failed").empty()) << "a slow server was taken for a frozen one";
  EXPECT_EQ(current(), slow);
  // The watch did ask, and was answered late more than twice.
  EXPECT_GE(health_probes() - probes_before, 6);
}

// With the installed timings: a server stopped mid-request is seen within
// a few seconds, restarted, said to be restarting, and the dictation's text
// comes from its successor within five seconds of the freeze.
TEST_F(PressConfirmationTest, WithTheInstalledTimingsAServerFrozenMidRequestIsRestartedWithinSeconds) {
  ready_server();
  press(3);
  // Makes sure the fixture has not shortened the interval; with a shorter one the bound of five
  // seconds would say nothing about the values users run with.
  ASSERT_EQ(internals(*engine)._server_timings.request_watch_interval, ServerTimings{}.request_watch_interval);
  const LiveCapture c5 = capture(5);
  std::vector<qint64> restarting;
  QObject::connect(
      engine.get(), &AudioEngine::recognition_server_restarting, engine.get(),
      [&](qint64 session) { restarting.push_back(session); }, Qt::DirectConnection);
  // Slow but alive: its health answers, so it is waited for.
  script({{{"delay_ms", 3500}}});
  traces->clear();
  EXPECT_EQ(internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 3, true).text, "hello world");
  EXPECT_TRUE(events("local_inference.request_failed").empty()) << "a slow server was taken for a frozen one";
  EXPECT_TRUE(restarting.empty());

  const std::shared_ptr<WhisperServerProcess> frozen = current();
  ASSERT_TRUE(frozen);
  // The reply would take 8 s, longer than the 1.1 s before the freeze and the 5 s allowed after it
  // together. A text within the bound can therefore come only from the restarted server.
  script({{{"delay_ms", 8000}}});
  traces->clear();
  constexpr auto FREEZE_AFTER = std::chrono::milliseconds(1100);  // just after the watch's first answer
  std::thread freezer([pid = frozen->pid(), FREEZE_AFTER] {
    std::this_thread::sleep_for(FREEZE_AFTER);
    ::kill(pid, SIGSTOP);
  });
  const auto asked = std::chrono::steady_clock::now();
  const LocalRecognition result = internals(*engine)._request_local_live_capture_path(c5.wav_path, "", "json", 3, true);
  const auto took = std::chrono::steady_clock::now() - asked;
  freezer.join();
  EXPECT_EQ(result.text, "hello world");
  // Measured from the freeze and not from the request, so the 1.1 s before it are added to the
  // limit: 6.1 s in all for noticing the freeze, restarting, and transcribing again.
  EXPECT_LT(took, FREEZE_AFTER + std::chrono::seconds(5))
      << "the text came " << std::chrono::duration_cast<std::chrono::milliseconds>(took - FREEZE_AFTER).count()
      << " ms after the freeze";
  const auto failed = events("local_inference.request_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["code"], "local_server_unresponsive");
  // Told once, for the session of this request. The slow reply earlier in the test must not have
  // caused the signal, which was checked before the freeze.
  EXPECT_EQ(restarting, std::vector<qint64>{3});
  EXPECT_TRUE(frozen->wait_for(5).has_value()) << "the frozen server is left running";
}

}  // namespace
}  // namespace pv
