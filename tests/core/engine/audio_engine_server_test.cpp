// The engine's server side without a running server: state rule, endpoint,
// command line, choice and signature, compute selection, priority and
// affinity bookkeeping, the kill-on-close job, the model-load lease and
// backend verification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <set>
#include <thread>

#include "core/engine/cpu_runtime.h"
#include "core/engine/vulkan_probe_child.h"
#include "core/runtime/runtime_access.h"
#include "server_test_support.h"
#include "support/gated_gpu_probe.h"
#include "support/fake_clock.h"

namespace pv {
namespace {

using testing::ServerEngineTest;
using testing::wait_until;

// Gives the engine small real child processes in place of a speech server, so that signals, exit
// codes and jobs act on something that exists.
class EngineServerTest : public ServerEngineTest {
 protected:
  // A record around a started child ("sleep 30" unless told otherwise).
  std::shared_ptr<WhisperServerProcess> record(const QStringList& argv = {"sleep", "30"}) {
    // Thirty seconds is well beyond the waits in these tests, so a child found dead within them
    // was ended by the code under test and did not run out by itself.
    return WhisperServerProcess::launch(argv, path(""), {}, nullptr);
  }
  void make_current(const std::shared_ptr<WhisperServerProcess>& process) {
    // The current server is replaced under the server lock, as other threads of the engine may be
    // looking at it.
    std::lock_guard guard(internals(*engine)._server_lock);
    internals(*engine).server_process = process;
  }
};

// ---------------------------------------------------------------- state

TEST_F(EngineServerTest, StateTextIsTrimmedAndBlankBecomesUnknown) {
  struct Case {
    QString given;
    QString stored;
  } cases[] = {{"", "voice_engine_unknown"},
               {"   ", "voice_engine_unknown"},
               {" voice_engine_ready ", "voice_engine_ready"},
               {"anything", "anything"}};
  for (const Case& c : cases) {
    // The list of states is compared as a whole, so leftovers from the set-up or from the case
    // before would break the comparison.
    signals_log->clear();
    engine->_set_voice_engine_state(c.given);
    EXPECT_EQ(engine->voice_engine_state(), c.stored);
    EXPECT_EQ(signals_log->states(), QStringList{c.stored});
    // The stored state is also the name of the trace event. A blank state is therefore traced as
    // voice_engine_unknown and not under an empty name.
    EXPECT_EQ(traces->named(c.stored.toStdString()).size(), 1u);
    traces->clear();
  }
}

// The first four reasons leave no choice behind, while a timeout, an exited server or a GPU
// problem does. The last row repeats a recording code under the loading state to show that the
// state counts as well as the code.
TEST_F(EngineServerTest, FailuresTheUserCanGetAroundRecordAChoiceBeforeTheSignal) {
  struct Case {
    QString state;
    Json details;
    bool with_confirmation_error;
    bool records;
  } cases[] = {
      {"voice_engine_failed", {{"reason", "engine_stopped"}}, false, false},
      {"voice_engine_failed", {{"reason", "missing_model"}}, false, false},
      {"voice_engine_failed", {{"reason", "lock_write_failed"}}, false, false},
      {"voice_engine_failed", {{"reason", "runtime_qos_restore_failed"}}, false, false},
      {"voice_engine_failed", {{"reason", "startup_timeout"}}, false, true},
      {"voice_engine_failed", {{"code", "whisper_server_exited"}}, false, true},
      {"voice_engine_failed", {{"code", "local_gpu_backend_unavailable"}}, false, true},
      {"voice_engine_failed", {{"code", "local_gpu_confirmation_required"}}, false, true},
      {"voice_engine_failed", {{"error", "x"}}, true, true},
      {"voice_engine_loading", {{"code", "whisper_server_exited"}}, false, false},
  };
  // Holds what a listener sees at the moment of the signal. If the choice were recorded after the
  // emission, this would still be empty in the cases that record one.
  Json seen_at_signal;
  QObject receiver;  // ends the connection with the test's locals
  QObject::connect(
      engine.get(), &AudioEngine::voice_engine_state_changed, &receiver,
      [&](const QString&) { seen_at_signal = engine->pending_local_transcription_choice(); }, Qt::DirectConnection);
  for (const Case& c : cases) {
    // Cleared for each case, otherwise a choice recorded by one row would make a later row look as
    // if it had recorded its own.
    engine->_local_compute_failure.set(Json::object());
    // In the row that uses it, the details hold nothing but an arbitrary error text, so the choice
    // has to come from the exception's code.
    const auto error =
        c.with_confirmation_error
            ? std::make_exception_ptr(Error("local_gpu_confirmation_required", "local_gpu_confirmation_required"))
            : nullptr;
    engine->_set_voice_engine_state(c.state, c.details, error);
    EXPECT_EQ(!engine->_local_compute_failure.get().empty(), c.records) << c.details.dump();
    EXPECT_EQ(!seen_at_signal.empty(), c.records) << c.details.dump();
  }
}

// ---------------------------------------------------------------- endpoint

TEST_F(EngineServerTest, PrivatePathsAndTheReadyStatusRule) {
  // The prefix is put in lower case, each run of other characters becomes one hyphen and hyphens
  // at the ends are cut; underscores stay. For example "éxéter" first becomes "-x-ter" and then
  // "x-ter". If nothing is left, the default name is used.
  struct Case {
    QString prefix;
    QString cleaned;
  } cases[] = {{"parlovance", "parlovance"},
               {"Hello World!", "hello-world"},
               {"a  &&  b", "a-b"},
               {"!!!", "parlovance"},
               {"", "parlovance"},
               {"éxéter", "x-ter"},
               {"-_ok_-", "_ok_"}};
  for (const Case& c : cases) {
    const QString p = AudioEngineTestAccess::_build_private_http_path(c.prefix);
    // The whole path is matched: a slash, the cleaned prefix, a hyphen and 32 hexadecimal digits.
    EXPECT_TRUE(QRegularExpression("^/" + QRegularExpression::escape(c.cleaned) + "-[0-9a-f]{32}$").match(p).hasMatch())
        << c.prefix.toStdString() << " -> " << p.toStdString();
  }
  // The same prefix gives a different path on each call, so a path cannot be worked out from the
  // prefix.
  EXPECT_NE(AudioEngineTestAccess::_build_private_http_path("x"), AudioEngineTestAccess::_build_private_http_path("x"));
  EXPECT_EQ(internals(*engine)._private_inference_endpoint(),
            internals(*engine).server_request_path + internals(*engine).server_inference_path);

  // Only a 2xx answer from the health endpoint means the model is loaded.
  for (const Json& ready : {Json(200), Json(204), Json(299), Json("200"), Json(200.7)})
    EXPECT_TRUE(AudioEngineTestAccess::_is_server_ready_status(ready)) << ready.dump();
  // Redirects and client errors are refused along with 503. So are values that are no status at
  // all, such as null, text or a boolean.
  for (const Json& not_ready : {Json(199), Json(300), Json(302), Json(399), Json(400), Json(404), Json(499), Json(500),
                                Json(503), Json("503"), Json("abc"), Json(), Json("4.5"), Json(true)})
    EXPECT_FALSE(AudioEngineTestAccess::_is_server_ready_status(not_ready)) << not_ready.dump();
  // Port 0 would mean that no port was chosen; 65535 is the highest a TCP port can be.
  const int port = AudioEngine::_find_free_port();
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
}

// ---------------------------------------------------------------- command line

TEST_F(EngineServerTest, CommandLineHeadAndOptionalGroups) {
  // Values are set by hand so that the whole argument list can be compared, order included.
  internals(*engine).server_port.store(53124);
  engine->server_threads.store(4);
  // The spaces around the path must not reach the command line; the expected list below holds the
  // bare path.
  engine->silero_vad_model_path = "  " + vad_path + " ";
  // The upper-case file name is still matched to its catalogue entry, which is where the "small"
  // after --dtw comes from.
  const QString model = path("any/GGML-SMALL-Q8_0.BIN");
  // These 18 arguments come first whatever the model or mode. The check on a model outside the
  // catalogue skips exactly that many.
  const QStringList head = {server_exe,
                            "-m",
                            model,
                            "--host",
                            "127.0.0.1",
                            "--port",
                            "53124",
                            "--request-path",
                            internals(*engine).server_request_path,
                            "--inference-path",
                            internals(*engine).server_inference_path,
                            "-t",
                            "4",
                            "-bs",
                            "5",
                            "-bo",
                            "5",
                            "-pp"};
  // The mode is trimmed and compared without regard to case, so this counts as cpu and adds
  // --no-gpu at the end.
  engine->local_compute_mode.set("  CPU ");
  const QStringList groups = {"--dtw", "small", "-nfa", "--vad-model", vad_path, "--no-gpu"};
  EXPECT_EQ(internals(*engine)._build_server_cmd(model), head + groups);

  // A model outside the catalogue, no voice-activity model: the head alone.
  engine->silero_vad_model_path = "";
  const QStringList plain = internals(*engine)._build_server_cmd(path("mine.bin"));
  // The mode is still cpu, so --no-gpu is all that follows the head. The alignment arguments go
  // with a catalogue model, and the voice-activity ones with a usable model file.
  EXPECT_EQ(plain.mid(18), QStringList{"--no-gpu"});
  EXPECT_EQ(traces->named("silero_vad.model_unavailable").back().payload,
            (Json{{"configured", false}, {"reason", "not_configured"}}));
  // The file exists but holds a single byte. Its size is compared with what is expected, so a
  // cut-off download is not passed to the server.
  engine->silero_vad_model_path = write_file("short.bin", "x");
  internals(*engine)._build_server_cmd(model);
  EXPECT_EQ(traces->named("silero_vad.model_unavailable").back().payload["reason"], "size_mismatch");

  // GPU modes carry no device argument, or stop for confirmation.
  for (const char* mode : {"auto", "gpu", "turbo"}) {
    // With -nfa as the last argument there is neither --no-gpu nor --vad-model, since the short
    // voice-activity file set above is still refused. An unknown mode such as "turbo" is not taken
    // for cpu.
    use_gpu(true);
    engine->local_compute_mode.set(mode);
    EXPECT_EQ(internals(*engine)._build_server_cmd(model).last(), "-nfa") << mode;
  }
  // A server that cannot use a graphics processor runs on the processor
  // without asking: none found, or a build without any graphics back end.
  use_gpu(false);
  EXPECT_EQ(internals(*engine)._build_server_cmd(model).last(), "--no-gpu");
  // Building the command also stores the mode it settled on, so what the engine reports agrees
  // with how the server is run.
  EXPECT_EQ(engine->local_compute_mode.get(), "cpu");
  use_gpu(true);
  // Here a graphics processor is found but the server build cannot use it, which must lead to the
  // same command as finding none.
  engine->server_cpu_only.store(true);
  EXPECT_EQ(internals(*engine)._build_server_cmd(model).last(), "--no-gpu");
  EXPECT_EQ(engine->local_compute_mode.get(), "cpu");
  engine->server_cpu_only.store(false);
}

// ggml passes over a Vulkan device of processor type unless it is named:
// the device is named for a server on the graphics processor only where the
// tests let the probe take lavapipe, in the place the probe found it.
TEST_F(EngineServerTest, OnlyTheTestsSwitchNamesTheVulkanDevice) {
  // The inherited value 5 shows whether the variable is replaced or left alone. With the switch
  // set, device 2 takes its place and no second entry is added.
  const QStringList inherited = {"HOME=/home/u", "GGML_VK_VISIBLE_DEVICES=5"};
  const QStringList gpu_run = {server_exe, "-m", "model.bin"};
  // The --no-gpu argument is what marks a run on the processor, and such a run keeps the inherited
  // environment even with the switch set.
  const QStringList cpu_run = gpu_run + QStringList{"--no-gpu"};
  struct Case {
    const char* why;
    const char* accept;  // the switch's value; nullptr unset
    int device;
    QStringList argv;
    QStringList expected;
  } cases[] = {
      {"switch set", "1", 2, gpu_run, {"HOME=/home/u", "GGML_VK_VISIBLE_DEVICES=2"}},
      {"on the processor", "1", 2, cpu_run, inherited},
      {"no switch", nullptr, 2, gpu_run, inherited},
      {"switch of another value", "yes", 2, gpu_run, inherited},
      {"no device found", "1", -1, gpu_run, inherited},
  };
  // Each case sets or unsets the switch itself, so neither the case before nor the caller's
  // environment can decide the result.
  for (const Case& c : cases) {
    if (c.accept)
      env.set(vulkan_probe_child::ACCEPT_CPU_DEVICE_VARIABLE, c.accept);
    else
      env.unset(vulkan_probe_child::ACCEPT_CPU_DEVICE_VARIABLE);
    engine->gpu_device_index.store(c.device);
    EXPECT_EQ(internals(*engine)._server_environment(c.argv, inherited), c.expected) << c.why;
  }
}

TEST_F(EngineServerTest, PathComparisonForm) {
  // A blank path stays empty. Resolving it would give the current folder, which could then match a
  // real path by accident.
  EXPECT_EQ(AudioEngine::_normalize_path_for_compare("   "), "");
  EXPECT_EQ(AudioEngine::_normalize_path_for_compare(" /a//b/../c/./d "), "/a/c/d");
  EXPECT_EQ(AudioEngine::_normalize_path_for_compare("/A/B"), "/A/B");  // case is kept here
  // A relative path is resolved against the current folder, so it compares equal to its absolute
  // form.
  EXPECT_EQ(AudioEngine::_normalize_path_for_compare("rel"), QDir::current().absoluteFilePath("rel"));
}

// ---------------------------------------------------------------- choice and signature

TEST_F(EngineServerTest, SignatureTiesAChoiceToOneLocalSetUp) {
  // The signature holds the server file's size and modification time, so both are pinned here. The
  // time is set after the write, because writing would move it again.
  write_file(server_exe, QByteArray(8192, 'x'));
  // The two entries are access and modification time, each 0 seconds and 1000 nanoseconds. The
  // 1000 in the expected text shows that the time is kept in nanoseconds.
  const timespec times[2] = {{0, 1000}, {0, 1000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(server_exe).constData(), times, 0), 0);
  engine->local_compute_mode.set("cpu");
  engine->server_threads.store(4);
  engine->gpu_name.set("Example GPU");
  const QString version = PARLOVANCE_VERSION;
  EXPECT_EQ(engine->local_transcription_signature(), version + ":8192:1000:small-q8:cpu:4:Example GPU");
  // A mode passed in replaces the stored one in the text, so a set-up can be described without
  // switching to it.
  EXPECT_EQ(engine->local_transcription_signature("gpu"), version + ":8192:1000:small-q8:gpu:4:Example GPU");
  engine->gpu_name.set(QString(120, 'G'));
  // The device name is cut to 96 characters; the 120 given here must not all arrive.
  EXPECT_TRUE(engine->local_transcription_signature().endsWith(":" + QString(96, 'G')));
  QFile::remove(server_exe);
  engine->gpu_name.set("Example GPU");
  // Without the server file, one "unknown" stands in the place of both size and time, so the text
  // has one field fewer.
  EXPECT_EQ(engine->local_transcription_signature(), version + ":unknown:small-q8:cpu:4:Example GPU");
  engine->transcription_model_path.set(path("models/not-in-catalogue.bin"));
  // A model outside the catalogue has no signature, so no choice can be tied to it.
  EXPECT_EQ(engine->local_transcription_signature(), "");
}

TEST_F(EngineServerTest, ChoiceKindsAndTheRecordedChoiceWins) {
  // Memory trouble points to another model, even in gpu mode. A problem with the GPU points to the
  // processor unless the mode is cpu already, as in the fifth row, where another model is what
  // remains. A code without a way round gives an empty kind.
  struct Case {
    QString code;
    QString mode;
    QString kind;
  } cases[] = {
      {"gpu_out_of_memory", "gpu", "model"},
      {"out_of_memory", "cpu", "model"},
      {"local_gpu_confirmation_required", "gpu", "cpu"},
      {"local_gpu_confirmation_required", "auto", "cpu"},
      {"local_gpu_confirmation_required", "cpu", "model"},
      {"transcription_engine_unavailable", "gpu", "cpu"},
      {"local_transcription_timeout", "gpu", "model"},
      {"local_transcription_connection_failed", "gpu", "model"},
      {"whisper_server_exited", "gpu", ""},
  };
  for (const Case& c : cases) {
    engine->local_compute_mode.set(c.mode);
    const Json choice = engine->local_transcription_choice(c.code);
    EXPECT_EQ(choice["kind"], c.kind.toStdString()) << c.code.toStdString() << " " << c.mode.toStdString();
    EXPECT_EQ(choice["code"], c.code.toStdString());
    EXPECT_EQ(choice["model_path"], model_path.toStdString());
  }
  // Asking for a choice does not record it, so nothing is pending after the whole table.
  EXPECT_TRUE(engine->pending_local_transcription_choice().empty());

  engine->local_compute_mode.set("gpu");
  engine->server_threads.store(4);
  const Json recorded = engine->local_transcription_choice("local_transcription_unavailable");
  engine->_local_compute_failure.set(recorded);
  // While the set-up is unchanged the recorded choice answers for any code asked about, so the
  // card shown to the user does not change with a later error.
  EXPECT_EQ(engine->local_transcription_choice("gpu_out_of_memory"), recorded);
  EXPECT_EQ(engine->pending_local_transcription_choice(), recorded);
  // The thread count is part of the signature, so changing it from 4 to 2 is enough to make the
  // record count as one of another set-up.
  engine->server_threads.store(2);  // another set-up: not pending, not reused
  EXPECT_TRUE(engine->pending_local_transcription_choice().empty());
  EXPECT_EQ(engine->local_transcription_choice("gpu_out_of_memory")["kind"], "model");
  engine->server_threads.store(4);
  // A mismatch hides the record without deleting it; with four threads again it is pending once
  // more.
  EXPECT_EQ(engine->pending_local_transcription_choice(), recorded);
}

// With the server program gone from the bundle no other model or processor
// helps: the choice names the missing server, whose card says what to do.
TEST_F(EngineServerTest, AMissingServerIsToldAsTheServerNotTheModel) {
  // The order of the rows matters: the second deletes the server file, and nothing puts it back.
  struct Case {
    const char* name;
    bool present;
    const char* kind;
    const char* code;
  } cases[] = {
      {"present", true, "cpu", "local_transcription_unavailable"},
      {"gone", false, "", "local_server_missing"},
  };
  engine->local_compute_mode.set("gpu");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.present) {
      ASSERT_TRUE(QFile::remove(server_exe));
      // The installed bundle's check, as it fails on a deleted server.
      engine->runtime_integrity_verifier.set([] {
        throw RuntimeAccessError("Installed runtime component is unavailable.", "runtime_missing");
      });
      // This runs the failing check before the choice is asked for, as a start of the server
      // would.
      EXPECT_FALSE(internals(*engine)._ensure_server_available());
    }
    const Json choice = engine->local_transcription_choice("local_transcription_unavailable");
    EXPECT_EQ(choice["kind"], c.kind);
    EXPECT_EQ(choice["code"], c.code);
  }
  // The missing server has no text of its own here and is shown with the general message that the
  // local engine is unavailable.
  EXPECT_EQ(audio_engine_inference::local_model_error_translation_key("local_server_missing"),
            "local_engine_unavailable");
}

// ---------------------------------------------------------------- compute selection

TEST_F(EngineServerTest, CapabilitiesProbeOnceAndAutoFollowsWhatTheServerCanUse) {
  // Finding a card is not enough for auto to choose it. In the third case the probe finds one, but
  // the server build cannot use it, so mode and gpu_available both say no.
  struct Case {
    const char* name;
    bool gpu_found;
    bool cpu_only_server;
    const char* mode;
  };
  for (const Case& k : {Case{"graphics processor found", true, false, "gpu"},
                        Case{"none found", false, false, "cpu"},
                        Case{"CPU-only server", true, true, "cpu"}}) {
    // Events from earlier cases stay in the trace, so the probes are counted from here and not
    // from zero.
    const std::size_t probes_before = lifecycle("gpu_probe_completed").size();
    engine->cpu_cores.store(8);
    use_gpu(k.gpu_found);
    engine->server_cpu_only.store(k.cpu_only_server);
    // The case before left a settled mode behind; auto has to be restored for there to be
    // something to resolve.
    engine->local_compute_mode.set("auto");
    // The first question starts the probe behind and keeps auto meanwhile.
    EXPECT_EQ(engine->local_compute_capabilities()["mode"], "auto") << k.name;
    // The probe runs on another thread. Until has_gpu holds a value, the answers below would still
    // be the provisional ones.
    ASSERT_TRUE(wait_until([&] { return engine->has_gpu.get().has_value(); })) << k.name;
    const Json capabilities = engine->local_compute_capabilities();
    EXPECT_EQ(capabilities["gpu_detecting"], false) << k.name;
    EXPECT_EQ(capabilities["mode"], k.mode) << k.name;
    EXPECT_EQ(capabilities["gpu_available"], k.gpu_found && !k.cpu_only_server) << k.name;
    EXPECT_EQ(capabilities["logical_cores"], 8) << k.name;
    EXPECT_EQ(capabilities["cpu_threads"], engine->server_threads.load()) << k.name;
    EXPECT_EQ(engine->local_compute_mode.get(), k.mode) << k.name;
    // A further question, now that the answer is known, must be served from the stored result; the
    // count below allows one probe for each case.
    engine->local_compute_capabilities();
    EXPECT_EQ(lifecycle("gpu_probe_completed").size(), probes_before + 1) << k.name;
    // A server that can use the processor only is configured for it, and
    // one that can use the graphics processor again is configured back.
    EXPECT_EQ(engine->configure_local_compute("auto", 0)["mode"], k.mode) << k.name;
  }
}

// Holds the probe at a gate, so that a test can look at the engine while detection is still under
// way and choose when the answer comes.
class GpuProbeTest : public EngineServerTest {
 protected:
  // A detector whose probe waits for the gate and then finds a card.
  void use_gated_probe() {
    // The ordinary probe is put in place first and its detector is then replaced, so this call has
    // to precede the assignment of the gated one.
    use_probe({});
    engine->local_compute_mode.set("auto");
    // A plain pointer is enough for the log callback, since the detector is kept by the very
    // engine it points to.
    AudioEngine* owner = engine.get();
    internals(*engine)._gpu_detector = std::make_unique<GpuDetector>(
        [owner](const QString& event, const Json& fields) { internals(*owner)._log_server_lifecycle(event, fields); },
        testing::GatedGpuProbe::probe(gate));
    QObject::connect(engine.get(), &AudioEngine::gpu_detection_finished, [this] { ++finished; });
  }
  // Shared between the test and the probe: the test counts calls and opens the gate while the
  // probe's thread may still be waiting on it.
  std::shared_ptr<testing::GatedGpuProbe> gate = std::make_shared<testing::GatedGpuProbe>(
      VulkanProbeResult{true, QStringLiteral("available"), QStringLiteral("Test GPU")});
  // Atomic because the signal is handled on the thread that emits it, which can be the probe's,
  // while the test polls from its own.
  std::atomic<int> finished{0};
};

// The Models page asks on the UI thread: the answer comes at once, the
// probe runs behind, once however often it is asked, and says when done.
TEST_F(GpuProbeTest, CapabilitiesAnswerAtOnceWhileOneProbeRunsBehind) {
  use_gated_probe();
  engine->cpu_cores.store(8);
  const auto asked = std::chrono::steady_clock::now();
  // Asked three times with the gate shut. The later check for a single call shows that the second
  // and third question joined the running probe and did not start their own.
  for (int i = 0; i < 3; ++i) {
    const Json pending = engine->local_compute_capabilities();
    EXPECT_EQ(pending["gpu_detecting"], true);
    EXPECT_EQ(pending["mode"], "auto");
    EXPECT_EQ(pending["gpu_available"], false);
    EXPECT_EQ(pending["gpu_name"], "");
    EXPECT_EQ(pending["logical_cores"], 8);
  }
  // Choosing the processor does not wait for the probe either.
  EXPECT_EQ(engine->configure_local_compute("cpu", 2, false)["accepted"], true);
  // The gate is still shut here, so a call that waited for the probe would not return at all; the
  // bound also catches one that gives up after a delay.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Makes sure that the probe has reached the gate, so that the next request meets one that is
  // really running.
  ASSERT_TRUE(wait_until([&] { return gate->calls() == 1; }));
  EXPECT_TRUE(engine->request_gpu_detection()) << "the running probe";
  // The processor was chosen a moment ago, and an explicit choice would stand. Auto is restored so
  // that the answer has a mode to settle.
  engine->local_compute_mode.set("auto");
  gate->release();
  // Waits for the signal and not just for the gate, because the result has to be stored before the
  // capabilities can show it.
  ASSERT_TRUE(wait_until([&] { return finished.load() == 1; }));
  const Json known = engine->local_compute_capabilities();
  EXPECT_EQ(known["gpu_detecting"], false);
  EXPECT_EQ(known["gpu_available"], true);
  EXPECT_EQ(known["mode"], "gpu");
  EXPECT_EQ(known["gpu_name"], "Test GPU");
  // The return value tells whether an answer is still to come: true for a new or running probe,
  // false once the result is known.
  EXPECT_FALSE(engine->request_gpu_detection()) << "known: nothing more to probe";
  EXPECT_EQ(gate->calls(), 1);
  EXPECT_EQ(lifecycle("gpu_probe_completed").size(), 1u);
}

// The stop joins the probe's thread; what it finds afterwards is dropped.
TEST_F(GpuProbeTest, AnAnswerAfterTheStopIsDropped) {
  use_gated_probe();
  ASSERT_TRUE(engine->request_gpu_detection());
  ASSERT_TRUE(wait_until([&] { return gate->calls() == 1; }));
  // The stop waits for the probe's thread, and that thread waits at the gate. Called from the
  // test's own thread, it would never come back to open the gate.
  std::thread stopper([this] { engine->stop_engine(); });
  // The gate opens after the engine is marked as stopped. Opened earlier, the answer could still
  // arrive in time and be stored.
  ASSERT_TRUE(wait_until([&] { return !engine->is_running.load(); }));
  gate->release();
  stopper.join();
  // Nothing of the late answer may remain: no stored result, no name, no signal and no selected
  // mode.
  EXPECT_FALSE(engine->has_gpu.get().has_value());
  EXPECT_EQ(engine->gpu_name.get(), "");
  EXPECT_EQ(finished.load(), 0);
  EXPECT_TRUE(lifecycle("compute_mode_selected").empty());
  // The result is still unknown, so the refusal comes from the stop and not from an answer already
  // at hand.
  EXPECT_FALSE(engine->request_gpu_detection()) << "stopped: no new probe";
  EXPECT_EQ(gate->calls(), 1);
}

// What the probe found decides the mode: a software Vulkan device is no
// graphics processor, and auto keeps the processor beside it.
TEST_F(EngineServerTest, TheModeFollowsWhatTheProbeFound) {
  const QString llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
  struct Case {
    const char* name;
    // The fields are whether a usable device was found, the status, its name and the name of a
    // software device passed over. In the last row the software device is accepted as the usable
    // one, so its name moves to the device field.
    VulkanProbeResult found;
    const char* requested;
    const char* mode;  // chosen, and traced as selected
    // False where a GPU was asked for by name and none is usable. The mode still stays "gpu", so
    // the user's wish is kept and not silently rewritten.
    bool accepted;
    const char* software;
  } cases[] = {
      {"software only, auto", {false, "device_software_only", "", llvmpipe}, "auto", "cpu", true, "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"software only, GPU asked", {false, "device_software_only", "", llvmpipe}, "gpu", "gpu", false,
       "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"no Vulkan device, auto", {false, "instance_unavailable_-9", "", ""}, "auto", "cpu", true, ""},
      {"no Vulkan device, GPU asked", {false, "device_missing", "", ""}, "gpu", "gpu", false, ""},
      {"a card, auto", {true, "available", "Card", ""}, "auto", "gpu", true, ""},
      {"software let stand in, auto", {true, "available", llvmpipe, ""}, "auto", "gpu", true, ""},
  };
  engine->cpu_cores.store(8);
  for (const Case& c : cases) {
    use_probe(c.found);
    // The configuration call stores a mode, so each case starts again from auto.
    engine->local_compute_mode.set("auto");
    const Json result = engine->configure_local_compute(c.requested, 0);
    EXPECT_EQ(result["mode"], c.mode) << c.name;
    EXPECT_EQ(result["accepted"], c.accepted) << c.name;
    EXPECT_EQ(result["gpu_available"], c.found.available) << c.name;
    // The trace tells what the probe led to, not what was asked. For "gpu" without a usable device
    // it says cpu, while the result of the call keeps gpu.
    const Json selected = lifecycle("compute_mode_selected").back();
    EXPECT_EQ(selected["has_gpu"], c.found.available) << c.name;
    EXPECT_EQ(selected["mode"], c.found.available ? "gpu" : "cpu") << c.name;
    const Json capabilities = engine->local_compute_capabilities();
    // The passed-over software device is reported under a name of its own, so the interface can
    // mention it without presenting it as a graphics processor.
    EXPECT_EQ(capabilities["software_gpu_name"], c.software) << c.name;
    EXPECT_EQ(capabilities["gpu_name"], c.found.device_name.toStdString()) << c.name;
  }
}

// At start the mode is set before anything is probed: the probe waits for
// the first start of the local server, which resolves auto.
TEST_F(EngineServerTest, SettingTheModeAtStartProbesNothing) {
  const QString model = path("any/GGML-SMALL-Q8_0.BIN");
  engine->cpu_cores.store(8);
  // The probe would find no usable device. If it ran too early, "gpu" below would be refused and
  // auto would turn into cpu.
  use_probe({false, "device_software_only", "", "llvmpipe"});
  const std::size_t probes = lifecycle("gpu_probe_completed").size();
  for (const char* mode : {"auto", "gpu"}) {
    // The false asks for no probe. Without an answer at hand, "gpu" is accepted on trust and auto
    // stays unresolved.
    const Json result = engine->configure_local_compute(mode, 3, false);
    EXPECT_EQ(result["mode"], mode);
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(engine->local_compute_mode.get(), mode);
    EXPECT_EQ(engine->server_threads.load(), 3);
  }
  EXPECT_EQ(engine->configure_local_compute("cpu", 3, false)["mode"], "cpu");
  EXPECT_EQ(lifecycle("gpu_probe_completed").size(), probes);
  EXPECT_FALSE(engine->has_gpu.get().has_value());

  // The cpu choice just made would give --no-gpu without any question. With auto stored again,
  // building the command has to probe to find its answer.
  engine->configure_local_compute("auto", 3, false);
  EXPECT_EQ(internals(*engine)._build_server_cmd(model).last(), "--no-gpu");
  EXPECT_EQ(engine->local_compute_mode.get(), "cpu");
  // The first build of a command is what ran the probe, exactly once.
  EXPECT_EQ(lifecycle("gpu_probe_completed").size(), probes + 1);
  EXPECT_EQ(lifecycle("compute_mode_selected").back()["mode"], "cpu");
  // Once known, the answer is used without a probe.
  EXPECT_EQ(engine->configure_local_compute("gpu", 3, false)["accepted"], false);
  EXPECT_EQ(lifecycle("gpu_probe_completed").size(), probes + 1);
}

TEST_F(EngineServerTest, ConfigureStoresModeAndThreadsAndDropsThePendingChoice) {
  // Rows give the stored mode and threads, what is asked for, and the full answer. A refused
  // request can still change the settings, as the first row shows: accepted is false and changed
  // is true.
  struct Case {
    QString stored_mode;
    int stored_threads;
    QString mode;
    Json threads;
    bool gpu;
    Json expected;
  } cases[] = {
      {"auto",
       4,
       "gpu",
       4,
       false,
       {{"accepted", false},
        {"changed", true},
        {"mode", "gpu"},
        {"gpu_available", false},
        {"logical_cores", 8},
        {"cpu_threads", 4}}},
      // "auto" without a graphics processor resolves to the processor; an
      // explicit "gpu" above is kept as chosen although the run uses the CPU.
      {"auto",
       4,
       "auto",
       0,
       false,
       {{"accepted", true},
        {"changed", true},
        {"mode", "cpu"},
        {"gpu_available", false},
        {"logical_cores", 8},
        {"cpu_threads", 4}}},
      {"gpu",
       4,
       "CPU ",
       3,
       true,
       {{"accepted", true},
        {"changed", true},
        {"mode", "cpu"},
        {"gpu_available", true},
        {"logical_cores", 8},
        {"cpu_threads", 3}}},
      {"cpu",
       3,
       "cpu",
       3,
       true,
       {{"accepted", true},
        {"changed", false},
        {"mode", "cpu"},
        {"gpu_available", true},
        {"logical_cores", 8},
        {"cpu_threads", 3}}},
      {"cpu",
       3,
       "cpu",
       64,
       true,
       {{"accepted", true},
        {"changed", true},
        {"mode", "cpu"},
        {"gpu_available", true},
        {"logical_cores", 8},
        {"cpu_threads", 8}}},
  };
  // With eight logical cores a request for 0 threads is resolved to 4, and one for 64 is cut to 8.
  engine->cpu_cores.store(8);
  for (const Case& c : cases) {
    use_gpu(c.gpu);
    engine->local_compute_mode.set(c.stored_mode);
    // Mode and threads are both stored anew, because "changed" is judged against them. It is false
    // just in the fourth row, where the request equals what is stored.
    engine->server_threads.store(c.stored_threads);
    // Put back for each case. It is dropped even when the request changes nothing, since
    // configuring is itself the user's answer to the choice.
    engine->_local_compute_failure.set({{"kind", "cpu"}, {"signature", "s"}});
    EXPECT_EQ(engine->configure_local_compute(c.mode, c.threads), c.expected) << c.mode.toStdString();
    EXPECT_EQ(engine->local_compute_mode.get(), c.expected["mode"].get<std::string>().c_str());
    EXPECT_EQ(engine->server_threads.load(), c.expected["cpu_threads"].get<int>());
    EXPECT_TRUE(engine->_local_compute_failure.get().empty());
  }
  use_gpu(true);
  // After the change of probe the device name is not known until detection has run, so it is asked
  // for directly.
  internals(*engine)._ensure_gpu_detected();
  EXPECT_EQ(engine->gpu_name.get(), "Test GPU");
}

// ---------------------------------------------------------------- start-up priority and affinity

struct QosCalls {
  // What the replaced system calls answer and what they were given. A launch mask of 0xff means
  // eight processors and an unset one a mask that cannot be read; a false flag makes the matching
  // call fail.
  std::optional<std::uint64_t> launch_mask = 0xff;
  bool priority_ok = true;
  bool affinity_ok = true;
  std::vector<std::uint64_t> masks_set;
  std::vector<int> priorities_set;
};

// Replaces the calls for priority and affinity, so no real process is changed and each request can
// be checked. The answers are read at the time of the call, so a test can alter them between
// steps.
class QosTest : public EngineServerTest {
 protected:
  void SetUp() override {
    // The engine has to be there before its operations can be replaced.
    EngineServerTest::SetUp();
    internals(*engine)._server_qos_ops.set_priority_class = [this](pid_t, int c) {
      calls.priorities_set.push_back(c);
      return calls.priority_ok;
    };
    internals(*engine)._server_qos_ops.get_affinity = [this](pid_t) { return calls.launch_mask; };
    internals(*engine)._server_qos_ops.set_affinity = [this](pid_t, std::uint64_t mask) {
      calls.masks_set.push_back(mask);
      return calls.affinity_ok;
    };
  }
  QosCalls calls;
};

TEST_F(QosTest, StartUpMaskLeavesOutTheTopProcessors) {
  // The two highest processors in the mask are left out, as long as one remains. 0xff becomes 0x3f
  // and 0xf0 becomes 0x30, so it is set bits that count and not positions; 0x7 keeps one of three,
  // 0x3 one of two, and 0x1 stays whole.
  struct Case {
    std::uint64_t launch;
    std::uint64_t startup;
  } cases[] = {{0x1, 0x1},   {0x3, 0x1},   {0x7, 0x1},       {0xf, 0x3},
               {0xff, 0x3f}, {0xf0, 0x30}, {0xffff, 0x3fff}, {~std::uint64_t{0}, ~std::uint64_t{0} >> 2},
               {0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(AudioEngineTestAccess::_startup_affinity_mask(c.launch), c.startup) << std::hex << c.launch;
}

TEST_F(QosTest, ApplyAndRestoreKeepTheLaunchMaskPerProcess) {
  const auto process = record();
  // Narrows the fresh server to 0x3f, lowers its priority and remembers 0xff for this process, so
  // that the restore needs no second look at the mask.
  internals(*engine)._apply_server_startup_qos(process);
  EXPECT_EQ(calls.masks_set, std::vector<std::uint64_t>{0x3f});
  EXPECT_EQ(lifecycle("startup_qos_applied").back(), (Json{{"pid", process->pid()},
                                                           {"priority", "below_normal"},
                                                           {"original_affinity", "0xff"},
                                                           {"startup_affinity", "0x3f"}}));
  EXPECT_TRUE(internals(*engine)._restore_server_runtime_qos(process));
  EXPECT_EQ(calls.masks_set.back(), 0xffu);
  EXPECT_EQ(calls.priorities_set.back(), audio_engine_server::NORMAL_PRIORITY_CLASS);
  // Emptied so that any further affinity call shows up, both in the second restore and for the
  // single processor below.
  calls.masks_set.clear();
  EXPECT_TRUE(internals(*engine)._restore_server_runtime_qos(process));  // already restored: no call
  EXPECT_TRUE(calls.masks_set.empty());

  // One processor: nothing narrowed, no call; an unreadable mask: priority only.
  calls.launch_mask = 0x1;
  const auto single = record();
  internals(*engine)._apply_server_startup_qos(single);
  EXPECT_TRUE(calls.masks_set.empty());
  EXPECT_EQ(lifecycle("startup_qos_applied").back()["startup_affinity"], "0x1");
  calls.launch_mask = std::nullopt;
  const auto unreadable = record();
  internals(*engine)._apply_server_startup_qos(unreadable);
  // An unreadable mask is traced as empty text, which tells it apart from a mask of zero.
  EXPECT_EQ(lifecycle("startup_qos_applied").back()["original_affinity"], "");
  // There is no mask to put back, and this does not count as a failure: the priority alone decides
  // the result.
  EXPECT_TRUE(internals(*engine)._restore_server_runtime_qos(unreadable));
  EXPECT_TRUE(calls.masks_set.empty());

  // No process or no identifier.
  const auto none = std::make_shared<WhisperServerProcess>();
  internals(*engine)._apply_server_startup_qos(none);
  // A record without a child cannot be restored and reports false, whereas no record at all, in
  // the next check, counts as nothing left to do.
  EXPECT_FALSE(internals(*engine)._restore_server_runtime_qos(none));
  EXPECT_TRUE(internals(*engine)._restore_server_runtime_qos(nullptr));
}

TEST_F(QosTest, AFailedRestoreStopsTheServer) {
  // An exited server is only forgotten.
  const auto exited = record({"true"});
  // The program ends at once, but its exit has to be seen first, or the next step could still meet
  // a running process.
  exited->wait_for(5);
  EXPECT_TRUE(internals(*engine)._finalize_server_startup_qos(exited, "async_readiness_exit"));
  EXPECT_TRUE(lifecycle("startup_qos_forced_stop").empty());

  // From here on affinity calls fail, so a narrowed server cannot get its processors back. Leaving
  // it so would slow every transcription, hence the forced stop.
  calls.affinity_ok = false;
  const auto stray = record();
  internals(*engine)._apply_server_startup_qos(stray);
  // True although the restore failed, because the server has been stopped and none is left running
  // on the narrow mask. The empty reason is traced as readiness_exit.
  EXPECT_TRUE(internals(*engine)._finalize_server_startup_qos(stray, ""));
  EXPECT_EQ(lifecycle("runtime_qos_restore_incomplete").back()["affinity_restored"], false);
  EXPECT_EQ(lifecycle("startup_qos_forced_stop").back(),
            (Json{{"pid", stray->pid()}, {"reason", "readiness_exit"}, {"current", false}}));
  // The negative number is the signal that ended the child, so this shows a terminated process and
  // not one that exited by itself.
  EXPECT_EQ(stray->poll(), -SIGTERM);

  const auto current_one = record();
  // Made current before the finalize step, since that decides between ending a stray process and
  // the full stop of the engine's server.
  make_current(current_one);
  internals(*engine)._apply_server_startup_qos(current_one);
  EXPECT_TRUE(internals(*engine)._finalize_server_startup_qos(current_one, "sync_readiness_exit"));
  EXPECT_EQ(lifecycle("startup_qos_forced_stop").back()["current"], true);
  EXPECT_FALSE(current());  // the full stop ran
  // One event for the two forced stops: the stray server before was ended without being traced as
  // the engine's own.
  EXPECT_EQ(lifecycle("stopped").size(), 1u);
}

// ---------------------------------------------------------------- kill-on-close job

TEST_F(EngineServerTest, JobClosesOnlyForItsOwnServer) {
  struct Case {
    // The pid the caller believes the job to belong to. Another number, 0 included, leaves the job
    // alone, while an unset value closes it whatever its pid.
    std::optional<std::int64_t> expected;  // -1: the job's own pid
    bool closed;
  } cases[] = {{1234, false}, {0, false}, {-1, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    const auto process = record();
    internals(*engine)._assign_process_to_kill_on_close_job(process);
    // The real pid is known once the child runs, so the table holds -1 and it is exchanged here.
    const std::optional<std::int64_t> expected =
        c.expected == -1 ? std::optional<std::int64_t>(process->pid()) : c.expected;
    internals(*engine)._close_server_job(expected);
    // A closed job must end its child within five seconds. For a job left open a tenth of a second
    // is enough to see that the child still runs, without slowing the test.
    EXPECT_EQ(process->wait_for(c.closed ? 5 : 0.1).has_value(), c.closed);
    EXPECT_EQ(internals(*engine)._server_job_pid.has_value(), !c.closed);
    internals(*engine)._close_server_job();  // leaves nothing behind
    // After the unconditional close the child is gone in each case, so no sleeping process
    // outlives the loop.
    EXPECT_TRUE(process->wait_for(5).has_value());
  }
  // A second assignment closes the first job; nothing stored logs nothing.
  const auto first = record();
  const auto second = record();
  internals(*engine)._assign_process_to_kill_on_close_job(first);
  // One job is kept at a time. Taking on the second server closes the first job and with it ends
  // the first child, while the second keeps running.
  internals(*engine)._assign_process_to_kill_on_close_job(second);
  EXPECT_TRUE(first->wait_for(5).has_value());
  EXPECT_FALSE(second->poll());
  internals(*engine)._close_server_job();
  // The calls so far have traced events of their own; the check below needs an empty log to show
  // that the next two add nothing.
  traces->clear();
  internals(*engine)._close_server_job(5);
  internals(*engine)._assign_process_to_kill_on_close_job(nullptr);
  EXPECT_TRUE(traces->events().empty());
  // A process without a child has no job; an earlier job would stay.
  internals(*engine)._assign_process_to_kill_on_close_job(std::make_shared<WhisperServerProcess>());
  EXPECT_EQ(lifecycle("job_object_unavailable").size(), 1u);
}

// ---------------------------------------------------------------- model-load lease

TEST_F(EngineServerTest, LeaseWaitsForAnotherProcessAndTimesOut) {
  // The lease path is moved into the test's folder, so the test does not compete with an
  // application running on the same machine.
  internals(*engine)._model_load_lease_path = path("lease.lock");
  // A separate process holds the lock, since the lease is meant to keep two running programs from
  // loading a model at the same time.
  ChildProcess holder;
  ChildProcess::Options options;
  // The pipe is the test's handle on the holder: closing its standard input makes it let go of the
  // lock.
  options.stdin_pipe = true;
  holder.start({QString(PV_FAKES_DIR) + "/lease_holder", internals(*engine)._model_load_lease_path}, options);
  // Without waiting for this word the first attempt could come before the lock is taken and
  // succeed.
  ASSERT_TRUE(wait_until([&] { return holder.stdout_data().contains("held"); }));

  EXPECT_FALSE(internals(*engine)._acquire_model_load_lease(0));  // one attempt that does not block
  EXPECT_EQ(internals(*engine)._model_load_lease_failure_reason.get(), "model_load_timeout");
  EXPECT_EQ(lifecycle("model_load_lease_waiting").size(), 1u);
  EXPECT_EQ(lifecycle("model_load_lease_timeout").size(), 1u);

  // The release comes from a second thread while this one is blocked in the acquire, so a real
  // wait is measured.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.close_stdin();
  });
  EXPECT_TRUE(internals(*engine)._acquire_model_load_lease(10));
  release.join();
  // The holder lets go after about 300 ms. The bound of 250 leaves room for the wait having begun
  // slightly later than the thread.
  EXPECT_GE(lifecycle("model_load_lease_acquired").back()["waited_ms"].get<int>(), 250);
  EXPECT_EQ(internals(*engine)._model_load_lease_failure_reason.get(), "");
  // One event for each wait, not for each poll: the failed attempt gave the first and this one the
  // second.
  EXPECT_EQ(lifecycle("model_load_lease_waiting").size(), 2u);

  traces->clear();
  EXPECT_TRUE(internals(*engine)._acquire_model_load_lease());  // held already: no event, no second slot
  EXPECT_TRUE(traces->events().empty());
  FileLock other(internals(*engine)._model_load_lease_path);
  // The lease keeps out a second lock on the same file even within this process.
  EXPECT_FALSE(other.try_lock());
  internals(*engine)._release_model_load_lease();
  // The second release finds nothing to give back and leaves no event, as the count of one below
  // shows.
  internals(*engine)._release_model_load_lease();
  EXPECT_EQ(lifecycle("model_load_lease_released").size(), 1u);
  // The other lock now holds the file and keeps it. The next attempt therefore has to wait, which
  // is where the shut-down is noticed.
  EXPECT_TRUE(other.try_lock());

  engine->is_running = false;  // a shut-down ends the wait within a poll
  EXPECT_FALSE(internals(*engine)._acquire_model_load_lease(10));
  EXPECT_EQ(internals(*engine)._model_load_lease_failure_reason.get(), "engine_stopped");
  internals(*engine)._model_load_lease_path = path("missing-folder/lease.lock");
  // Running again, or the next attempt would fail with engine_stopped before the missing folder
  // could show.
  engine->is_running = true;
  // The lock file cannot be created in a folder that does not exist. This has a reason of its own,
  // so it is not mistaken for another process holding the lease.
  EXPECT_FALSE(internals(*engine)._acquire_model_load_lease(1));
  EXPECT_EQ(internals(*engine)._model_load_lease_failure_reason.get(), "model_load_lease_unavailable");
}

TEST_F(EngineServerTest, AStartWaitingForTheLeaseFailsWithItsReason) {
  internals(*engine)._model_load_lease_path = path("lease.lock");
  // Shortened so that the start gives up after a fifth of a second instead of the usual wait.
  internals(*engine)._server_timings.lease_wait = 0.2;
  FileLock holder(internals(*engine)._model_load_lease_path);
  ASSERT_TRUE(holder.try_lock());
  EXPECT_FALSE(start());
  // The reason kept by the lease is carried into the failed state, so the user is told of the wait
  // and not of a broken server.
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "model_load_timeout");
  EXPECT_FALSE(current());
}

// ---------------------------------------------------------------- backend verification

TEST_F(EngineServerTest, BackendVerificationFollowsTheComputeMode) {
  const auto process = record();
  // In the default order of events a server that is no longer current may still report. Its
  // backend must then change neither the state nor the current server.
  process->set_backend("cpu");
  EXPECT_FALSE(internals(*engine)._verify_local_backend(process));  // not current: nothing happens
  EXPECT_TRUE(traces->named("voice_engine_failed").empty());

  make_current(process);
  // A choice left from an earlier failure. Once the running server is verified there is nothing
  // left to choose, so it has to go.
  engine->_local_compute_failure.set({{"signature", "x"}});
  engine->local_compute_mode.set("cpu");
  EXPECT_TRUE(internals(*engine)._verify_local_backend(process));
  EXPECT_TRUE(engine->_local_compute_failure.get().empty());

  engine->local_compute_mode.set("gpu");
  // An unknown backend is no proof either way: verification does not succeed, but the server is
  // neither stopped nor replaced and can be checked again.
  process->set_backend("unknown");
  EXPECT_FALSE(internals(*engine)._verify_local_backend(process));
  EXPECT_EQ(current(), process);
  process->set_backend("vulkan");
  EXPECT_TRUE(internals(*engine)._verify_local_backend(process));

  // The clear mismatch: gpu was chosen and the server runs on the processor. It is stopped, the
  // failure names both code and backend, and running on the processor is offered as the choice.
  process->set_backend("cpu");
  EXPECT_FALSE(internals(*engine)._verify_local_backend(process));
  EXPECT_FALSE(current());
  EXPECT_TRUE(process->poll().has_value());
  const Json failed = last_state_payload("voice_engine_failed");
  EXPECT_EQ(failed["code"], "local_gpu_backend_unavailable");
  EXPECT_EQ(failed["backend"], "cpu");
  EXPECT_EQ(engine->pending_local_transcription_choice()["kind"], "cpu");
}

TEST_F(EngineServerTest, StartUpDiagnostics) {
  // The start-up time is worked out from this clock, so the expected milliseconds do not depend on
  // how fast the machine is.
  testing::FakeClock clock;
  internals(*engine)._server_clock = &clock;
  const Json none = internals(*engine)._server_startup_diagnostics(nullptr);
  EXPECT_EQ(none["server_running"], false);
  EXPECT_TRUE(none["server_exit_code"].is_null());
  for (const char* key : {"model_id", "startup_stage", "server_failure", "backend"}) EXPECT_EQ(none[key], "unknown");
  // Without a process there is no start time, so the key is left out; a 0 would read as an instant
  // start.
  EXPECT_FALSE(none.contains("startup_duration_ms"));

  // A chosen exit code other than 0, so the test can tell a reported code from a default.
  const auto exited = record({"sh", "-c", "exit 3"});
  exited->wait_for(5);
  // 1.2345 seconds is 1234.5 ms, reported as 1234: the fraction is cut off.
  exited->set_started_at(clock.monotonic_seconds() - 1.2345);
  const Json diagnostics = internals(*engine)._server_startup_diagnostics(exited.get());
  EXPECT_EQ(diagnostics["server_running"], false);
  EXPECT_EQ(diagnostics["server_exit_code"], 3);
  EXPECT_EQ(diagnostics["startup_duration_ms"], 1234);
  // A start later than now would give a negative duration, which is reported as 0.
  exited->set_started_at(clock.monotonic_seconds() + 5);  // later than now
  EXPECT_EQ(internals(*engine)._server_startup_diagnostics(exited.get())["startup_duration_ms"], 0);
}

}  // namespace
}  // namespace pv
