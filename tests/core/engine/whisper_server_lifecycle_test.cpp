// The supervisor and the engine's server side against the stand-in server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <thread>

#include "core/config/runtime_settings.h"
#include "core/net/loopback_http.h"
#include "core/net/multipart_form.h"
#include "core/runtime/runtime_access.h"
#include "platform/proc_query.h"
#include "server_test_support.h"
#include "support/thread_wait_policy.h"

namespace pv {
namespace {

using testing::ServerEngineTest;
using testing::wait_until;

class ServerLifecycleTest : public ServerEngineTest {
 protected:
  // The current server's "cmdline" or "environ" entries, read once it runs
  // the server: until its exec the child holds this program's own.
  QByteArrayList started_server_entries(const char* file) {
    const auto process = current();
    if (!process) return {};
    const QString exe = QStringLiteral("/proc/%1/exe").arg(process->pid());
    if (!wait_until([&] { return QFileInfo(exe).canonicalFilePath() == QFileInfo(server_exe).canonicalFilePath(); },
                    30000))
      return {};
    QFile entries(QStringLiteral("/proc/%1/%2").arg(process->pid()).arg(QLatin1String(file)));
    if (!entries.open(QIODevice::ReadOnly)) return {};
    return entries.readAll().split('\0');
  }
  // Its OMP_WAIT_POLICY and GOMP_SPINCOUNT entries.
  std::string started_server_thread_waits() {
    QByteArrayList waits;
    for (const QByteArray& entry : started_server_entries("environ"))
      if (testing::is_thread_wait_entry(QString::fromUtf8(entry))) waits.append(entry);
    return waits.join(' ').toStdString();
  }
};

TEST_F(ServerLifecycleTest, StartsWaitsForReadinessAndStopsCleanly) {
  ASSERT_TRUE(start());
  const auto process = current();
  ASSERT_TRUE(process);
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  const Json ready = last_state_payload("voice_engine_ready");
  EXPECT_EQ(ready["pid"], process->pid());
  EXPECT_EQ(ready["port"], internals(*engine).server_port.load());
  EXPECT_TRUE(ready["model"].is_string());
  EXPECT_TRUE(ready["ready_ms"].is_number_integer());
  EXPECT_EQ(process->startup_stage(), "listening");
  // On the processor nothing waits for the backend's line: the output
  // reader may pass it on only after the server answered ready.
  EXPECT_TRUE(wait_until([&] { return process->backend() == QStringLiteral("cpu"); }, 30000))
      << process->backend().value_or("none").toStdString();
  EXPECT_EQ(process->model_id(), "small-q8");
  EXPECT_TRUE(QFileInfo::exists(internals(*engine).server_lock_path));
  EXPECT_EQ(internals(*engine)._model_load_lease_handle, nullptr);  // released once ready
  EXPECT_EQ(lifecycle("job_object_assigned").size(), 1u);

  engine->_stop_server();
  EXPECT_TRUE(process->poll().has_value());
  EXPECT_FALSE(current());
  EXPECT_FALSE(QFileInfo::exists(internals(*engine).server_lock_path));
  EXPECT_EQ(lifecycle("stopped").size(), 1u);
  // The first start verified a clean baseline, so a clean stop is marked.
  EXPECT_TRUE(internals(*engine)._whisper_supervisor->_has_clean_shutdown_marker());
  EXPECT_EQ(engine->voice_engine_state(), "voice_engine_ready");  // a stop keeps the state
}

// The server's threads spin only a short while before they sleep at each
// barrier, unless the user chose otherwise: spinning ones starve each other
// on a busy processor, and seconds of recognition take minutes; sleeping at
// once doubles a request's time.
TEST_F(ServerLifecycleTest, TheServersThreadsSpinBrieflyWhileTheyWaitUnlessTheUserSaysOtherwise) {
  for (const testing::ThreadWaitPolicyCase& c : testing::thread_wait_policy_cases()) {
    testing::apply_user_policy(env, c);
    ASSERT_TRUE(start());
    EXPECT_EQ(started_server_thread_waits(), c.expected);
    engine->_stop_server();
  }
}

// Each start fits the threads' waits to what the machine has free then,
// the count staying; the user's own count and wait variables stay as they
// are.
TEST_F(ServerLifecycleTest, EachStartFitsTheServersThreadsToWhatTheMachineHasFree) {
  const thread_fit::MachineLoad quiet{16, 16, 1, 1, 0.0};
  const thread_fit::MachineLoad busy{16, 16, 40, 1, 90.0};
  const thread_fit::MachineLoad mostly_taken{16, 16, 14, 1, 20.0};
  struct Case {
    const char* why;
    thread_fit::MachineLoad load;
    int configured;         // as the settings hold it; 0 unset
    const char* user_wait;  // GOMP_SPINCOUNT the user set; nullptr none
    const char* threads;
    const char* wait;
    bool wide_model;  // the model file as large as a small model's or more
  } cases[] = {
      {"quiet", quiet, 0, nullptr, "8", "GOMP_SPINCOUNT=10000", false},
      {"every processor taken", busy, 0, nullptr, "8", "OMP_WAIT_POLICY=PASSIVE", false},
      {"a few free", mostly_taken, 0, nullptr, "8", "OMP_WAIT_POLICY=PASSIVE", false},
      {"the user's count", busy, 6, nullptr, "6", "OMP_WAIT_POLICY=PASSIVE", false},
      {"the user's wait", busy, 0, "infinity", "8", "GOMP_SPINCOUNT=infinity", false},
      {"quiet again", quiet, 0, nullptr, "8", "GOMP_SPINCOUNT=10000", false},
      {"a wide model, quiet: every processor", quiet, 0, nullptr, "16", "GOMP_SPINCOUNT=10000", true},
      {"a wide model, a few free: the default count", mostly_taken, 0, nullptr, "8", "OMP_WAIT_POLICY=PASSIVE", true},
      {"a wide model, the user's count", quiet, 6, nullptr, "6", "GOMP_SPINCOUNT=10000", true},
  };
  engine->cpu_cores.store(16);
  const qint64 narrow_bytes = QFileInfo(model_path).size();
  for (const Case& c : cases) {
    // Sparse: the size is what the choice reads.
    ASSERT_TRUE(QFile::resize(model_path, c.wide_model ? thread_fit::WIDE_MODEL_BYTES : narrow_bytes)) << c.why;
    env.unset("OMP_WAIT_POLICY");
    if (c.user_wait)
      env.set("GOMP_SPINCOUNT", c.user_wait);
    else
      env.unset("GOMP_SPINCOUNT");
    engine->configure_local_compute("cpu", c.configured, false);
    internals(*engine)._machine_load_reader = [load = c.load] { return load; };
    ASSERT_TRUE(start()) << c.why;
    const QByteArrayList argv = started_server_entries("cmdline");
    const qsizetype flag = argv.indexOf("-t");
    ASSERT_GE(flag, 0) << c.why;
    EXPECT_EQ(argv.value(flag + 1).toStdString(), c.threads) << c.why;
    EXPECT_EQ(started_server_thread_waits(), c.wait) << c.why;
    const Json noted = lifecycle("server_threads_chosen").back();
    EXPECT_EQ(noted["runnable"], *c.load.runnable) << c.why;
    EXPECT_EQ(noted["threads"], std::stoi(c.threads)) << c.why;
    EXPECT_EQ(noted["wide_model"], c.wide_model) << c.why;
    EXPECT_EQ(noted["fitted_to_load"], c.load.runnable != quiet.runnable) << c.why;
    EXPECT_EQ(noted["wait"], c.user_wait                         ? "user_selected"
                             : QString(c.wait).startsWith("OMP") ? "passive"
                                                                 : "spin")
        << c.why;
    engine->_stop_server();
  }
}

// Only a server that computes on the processor splits a large model over
// every free one: on the graphics processor it keeps the default count.
TEST_F(ServerLifecycleTest, OnlyAServerOnTheProcessorCountsAsAWideModels) {
  engine->cpu_cores.store(16);
  ASSERT_TRUE(QFile::resize(model_path, thread_fit::WIDE_MODEL_BYTES));
  internals(*engine)._machine_load_reader = [] { return thread_fit::MachineLoad{16, 16, 1, 1, 0.0}; };
  struct Case {
    const char* why;
    const char* mode;
    bool has_gpu;
    int threads;
  } cases[] = {{"on the graphics processor", "gpu", true, 8},
               {"on the processor by choice", "cpu", true, 16},
               {"no graphics processor to use", "auto", false, 16}};
  for (const Case& c : cases) {
    engine->has_gpu.set(c.has_gpu);
    engine->configure_local_compute(c.mode, 0, false);
    internals(*engine)._fit_server_threads(QStringList{}, model_path);
    EXPECT_EQ(engine->started_server_threads(), c.threads) << c.why;
    EXPECT_EQ(lifecycle("server_threads_chosen").back()["wide_model"], c.threads == 16) << c.why;
  }
}

TEST_F(ServerLifecycleTest, ReadinessRequiresTheServersOwnHealthAnswer) {
  struct Case {
    const char* root_status;
    bool ready;
  } cases[] = {{"200", true}, {"404", false}, {"301", false}, {"503", false}};
  for (const Case& c : cases) {
    // Short only where the time-out is the outcome: a ready start on a
    // loaded machine can take longer than a second.
    internals(*engine)._server_timings.startup_timeout = c.ready ? testing::SERVER_READY_WAIT : 1;
    env.set("PV_FAKE_WHISPER_HEALTH_STATUS", c.root_status);
    signals_log->clear();
    ASSERT_TRUE(start());
    const QString expected = c.ready ? "voice_engine_ready" : "voice_engine_failed";
    ASSERT_TRUE(wait_until([&] { return signals_log->states().contains(expected); },
                           static_cast<int>(1000 * testing::SERVER_READY_WAIT)))
        << c.root_status;
    if (!c.ready) {
      EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "startup_timeout");
      EXPECT_EQ(last_state_payload("voice_engine_failed")["timeout_seconds"], 1);
      EXPECT_EQ(signals_log->errors(), QStringList{"transcription_engine_unavailable"});
      EXPECT_FALSE(current());  // the silent server was stopped
    }
    engine->_stop_server();
    engine->_local_compute_failure.set(Json::object());
  }
}

TEST_F(ServerLifecycleTest, AnotherProgramOnThePortNeverMakesTheServerReady) {
  // A stranger answers 404 on the port before our server could bind it.
  httplib::Server stranger;
  stranger.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int port = stranger.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { stranger.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{stranger, serving};
  internals(*engine).server_port.store(port);
  internals(*engine)._whisper_supervisor->_cleanup_baseline_verified = true;  // keep the taken port
  stand_in("", 300);
  // Both bind with SO_REUSEPORT and would split the connections: a port
  // shared with anyone never counts as ready.
  internals(*engine)._server_timings.startup_timeout = 1;
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_failed"));
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "startup_timeout");
  EXPECT_TRUE(traces->named("voice_engine_ready").empty());
}

TEST_F(ServerLifecycleTest, NoOtherProgramTakesThePortBeforeTheServerBindsIt) {
  // The server binds only once its model is loaded. A program that binds the
  // port meanwhile, or between a stop and the next start, would leave the
  // server nothing to listen on.
  stand_in("", 1500);
  const int port = internals(*engine).server_port.load();
  for (const char* round : {"first start", "restart on the same port"}) {
    signals_log->clear();
    ASSERT_TRUE(start()) << round;
    struct Outsider {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ~Outsider() { ::close(fd); }
    } outsider;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(outsider.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ASSERT_TRUE(wait_until([&] {
      const QStringList states = signals_log->states();
      return states.contains("voice_engine_ready") || states.contains("voice_engine_failed");
    }, static_cast<int>(1000 * testing::SERVER_READY_WAIT))) << round;
    EXPECT_EQ(engine->voice_engine_state().toStdString(), "voice_engine_ready") << round << (taken ? ": the port was taken" : "");
    EXPECT_EQ(internals(*engine).server_port.load(), port) << round;
    engine->_stop_server();
  }
}

TEST_F(ServerLifecycleTest, EveryStartUpFailureEndsInItsStateAndChoice) {
  struct Case {
    const char* behaviour;
    bool gpu;
    const char* code;
    const char* reason;
    const char* kind;  // recorded choice, "" for none
    const char* server_failure;
    const char* told;  // the code the recorded choice is told by
  } cases[] = {
      // On the processor, a server that ends by itself failed on its own:
      // no other model is offered, its own failure is told.
      {"exit_early", false, "whisper_server_exited", nullptr, "", "unknown", "whisper_server_exited"},
      {"out_of_memory", false, "whisper_server_exited", nullptr, "model", "out_of_memory",
       "local_transcription_unavailable"},
      // On the graphics processor the server is started once more on the
      // processor; failing there too, it is told as on the processor.
      {"exit_early", true, "whisper_server_exited", nullptr, "", "unknown", "whisper_server_exited"},
      {"cpu_fallback", true, "local_gpu_backend_unavailable", nullptr, "cpu", "unknown",
       "local_transcription_unavailable"},
      {"never_ready", false, nullptr, "startup_timeout", "model", "unknown", "local_transcription_unavailable"},
      // Where the server itself cannot run, neither another model nor the
      // processor road is offered: the reason is told.
      {"illegal_instruction", false, "whisper_server_exited", nullptr, "", "processor_unsupported",
       "local_server_processor_unsupported"},
      {"illegal_instruction", true, "whisper_server_exited", nullptr, "", "processor_unsupported",
       "local_server_processor_unsupported"},
      {"missing_library", true, "whisper_server_exited", nullptr, "", "library_missing",
       "local_server_library_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behaviour) + (c.gpu ? " gpu" : " cpu"));
    // Short only where the time-out is the outcome: an early exit on a
    // loaded machine can come later than a second.
    internals(*engine)._server_timings.startup_timeout = c.reason ? 1 : testing::SERVER_READY_WAIT;
    engine->local_compute_mode.set("cpu");
    engine->gpu_failed_at_start.store(false);
    if (c.gpu) use_gpu(true);
    engine->_local_compute_failure.set(Json::object());
    stand_in(c.behaviour);
    traces->clear();
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_state("voice_engine_failed"));
    const Json failed = last_state_payload("voice_engine_failed");
    if (c.code) {
      EXPECT_EQ(failed["code"], c.code);
    }
    if (c.reason) {
      EXPECT_EQ(failed["reason"], c.reason);
    }
    EXPECT_EQ(failed["phase"], "startup");
    EXPECT_EQ(failed["server_failure"], c.server_failure);
    const Json choice = engine->pending_local_transcription_choice();
    EXPECT_EQ(choice["kind"], c.kind);
    EXPECT_EQ(choice["code"], c.told);
    EXPECT_TRUE(wait_until([&] { return !current() && internals(*engine)._model_load_lease_handle == nullptr; }));
    EXPECT_FALSE(QFileInfo::exists(internals(*engine).server_lock_path));
    // Failing on the processor too, the server failed on its own: the
    // graphics processor is neither blamed nor refused for the rest of the run.
    if (c.gpu && c.code && std::string(c.code) == "whisper_server_exited") {
      EXPECT_FALSE(engine->gpu_failed_at_start.load());
      EXPECT_TRUE(lifecycle("gpu_start_failed_processor_used").empty());
      EXPECT_EQ(engine->local_compute_capabilities()["gpu_failed"], false);
    }
  }
}

TEST_F(ServerLifecycleTest, AGpuStartUsesVulkanAndWithoutAGpuRunsOnTheProcessorUnasked) {
  use_gpu(true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  EXPECT_EQ(current()->backend(), "vulkan");
  EXPECT_EQ(current()->gpu_device_index(), 0);
  engine->_stop_server();

  // No graphics processor found: nothing to confirm, the server computes on
  // the processor and no choice is left for the user.
  use_gpu(false);
  signals_log->clear();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  ASSERT_TRUE(current());
  EXPECT_EQ(engine->local_compute_mode.get(), "cpu");
  EXPECT_EQ(lifecycle("compute_mode_processor_only").size(), 1u);
  EXPECT_TRUE(traces->named("voice_engine_failed").empty());
  EXPECT_TRUE(engine->pending_local_transcription_choice().empty());
  EXPECT_TRUE(signals_log->errors().isEmpty());
}

// A driver missing, out of memory or hanging as the model loads: the server
// is started once more on the processor, the dictation goes on with it, and
// the graphics processor is not tried again in this run.
TEST_F(ServerLifecycleTest, AGpuServerThatFailsToStartIsStartedOnceMoreOnTheProcessor) {
  struct Case {
    const char* behaviour;
    bool timeout;
    bool synchronous;  // the dictation's own wait, not the background start's
  } cases[] = {
      {"gpu_out_of_memory", false, false},
      {"gpu_out_of_memory", false, true},
      {"gpu_never_ready", true, false},
      {"gpu_never_ready", true, true},
  };
  const QString argv_file = path("argv.txt");
  env.set("PV_FAKE_WHISPER_ARGV_FILE", argv_file);
  auto last_argv = [&] {
    QFile file(argv_file);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n') : QStringList();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behaviour) + (c.synchronous ? " synchronous" : " background"));
    engine->gpu_failed_at_start.store(false);
    engine->_local_compute_failure.set(Json::object());
    internals(*engine)._server_timings.startup_timeout = c.timeout ? 1 : testing::SERVER_READY_WAIT;
    internals(*engine)._server_timings.self_heal_wait = c.timeout ? 1 : testing::SERVER_READY_WAIT;
    use_gpu(true);
    stand_in(c.behaviour);
    traces->clear();
    signals_log->clear();
    if (c.synchronous) {
      EXPECT_TRUE(internals(*engine)._ensure_server_available());
    } else {
      ASSERT_TRUE(start());
      ASSERT_TRUE(wait_state("voice_engine_ready"));
    }
    ASSERT_TRUE(current());
    // The output reader may pass the backend's line on only after the server answered ready.
    EXPECT_TRUE(wait_until([&] { return current()->backend() == QStringLiteral("cpu"); }, 30000))
        << current()->backend().value_or("none").toStdString();
    EXPECT_TRUE(last_argv().contains("--no-gpu"));
    EXPECT_EQ(lifecycle("gpu_start_failed_processor_used").size(), 1u);
    EXPECT_TRUE(traces->named("voice_engine_failed").empty());
    EXPECT_TRUE(engine->pending_local_transcription_choice().empty());
    EXPECT_TRUE(signals_log->errors().isEmpty());
    const Json caps = engine->local_compute_capabilities();
    EXPECT_EQ(caps["gpu_failed"], true);
    EXPECT_EQ(caps["gpu_available"], false);
    EXPECT_EQ(caps["mode"], "cpu");

    // The next start in the run, even with GPU mode asked again, goes to the
    // processor at once and is not told again.
    engine->_stop_server();
    engine->local_compute_mode.set("gpu");
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return current() && current()->backend() == QStringLiteral("cpu"); }, 30000));
    EXPECT_TRUE(engine->wait_for_server_ready(testing::SERVER_READY_WAIT));
    EXPECT_TRUE(last_argv().contains("--no-gpu"));
    EXPECT_EQ(lifecycle("gpu_start_failed_processor_used").size(), 1u);
    EXPECT_FALSE(engine->configure_local_compute("gpu", 4)["accepted"].get<bool>());
    engine->_stop_server();
  }
}

// The rule the assistant's server follows too: a device only in a mode that
// may use one and when one was found; a failure of any server there leaves
// the processor to every later start, told once.
TEST_F(ServerLifecycleTest, TheGraphicsProcessorRuleIsSharedWithTheOtherServer) {
  struct Case {
    const char* mode;
    bool found;
    std::optional<int> device;
  } cases[] = {{"gpu", true, 0}, {"auto", true, 0}, {"cpu", true, std::nullopt}, {"gpu", false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.found ? " found" : " none"));
    use_gpu(c.found);
    engine->local_compute_mode.set(c.mode);
    EXPECT_EQ(engine->gpu_device_for_start(), c.device);
  }

  const QString argv_file = path("argv.txt");
  env.set("PV_FAKE_WHISPER_ARGV_FILE", argv_file);
  use_gpu(true);
  engine->gpu_failed_at_a_start(Json{{"server", "llama-server"}});
  engine->gpu_failed_at_a_start(Json{{"server", "llama-server"}});
  EXPECT_EQ(lifecycle("gpu_start_failed_processor_used").size(), 1u);
  EXPECT_EQ(engine->gpu_device_for_start(), std::nullopt);
  EXPECT_EQ(engine->local_compute_capabilities()["gpu_failed"], true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  EXPECT_TRUE(wait_until([&] { return current()->backend() == QStringLiteral("cpu"); }, 30000))
      << current()->backend().value_or("none").toStdString();
  QFile file(argv_file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(file.readAll()).split(u'\n').contains("--no-gpu"));
  engine->_stop_server();
}

TEST_F(ServerLifecycleTest, AServerIgnoringTerminationIsKilled) {
  internals(*engine)._server_timings.stop_wait = 0.5;
  stand_in("ignore_sigterm");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  const auto process = current();
  engine->_stop_server();
  EXPECT_EQ(process->poll(), -SIGKILL);
  EXPECT_TRUE(lifecycle("stopped").empty());
  EXPECT_EQ(lifecycle("killed").size(), 1u);
}

TEST_F(ServerLifecycleTest, RestartAndModelSwitchFollowTheRunningServer) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  const auto first = current();
  // The same file again: nothing to do.
  EXPECT_TRUE(engine->set_transcription_model(model_path));
  EXPECT_EQ(current(), first);
  // Another file: the server is restarted on it.
  const QString other = write_file("models/ggml-base-q8_0.bin", "other");
  signals_log->clear();
  EXPECT_TRUE(engine->set_transcription_model(other));
  const auto second = current();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->poll().has_value());
  EXPECT_TRUE(engine->wait_for_server_ready(testing::SERVER_READY_WAIT));
  EXPECT_EQ(second->model_id(), "base-q8");
  // Deferred: recorded only, "restart_deferred" says a server was there.
  EXPECT_TRUE(engine->set_transcription_model(model_path, /*restart_server=*/false));
  EXPECT_EQ(current(), second);
  EXPECT_EQ(lifecycle("restart_deferred").back()["server_present"], true);
  EXPECT_EQ(internals(*engine)._select_model_path(), model_path);
  EXPECT_FALSE(engine->set_transcription_model("  "));

  engine->clear_transcription_model();
  EXPECT_FALSE(current());
  EXPECT_EQ(engine->voice_engine_state(), "voice_engine_idle");
  EXPECT_EQ(last_state_payload("voice_engine_idle")["reason"], "no_model");
  EXPECT_EQ(internals(*engine)._select_model_path(), "");
  EXPECT_FALSE(engine->start_voice_engine_async());
}

TEST_F(ServerLifecycleTest, SynchronousWaitFollowsReplacementsAndGivesUpOnFailure) {
  // No server and a failed launch: false at once.
  engine->_set_voice_engine_state("voice_engine_failed", {{"reason", "missing_model"}});
  EXPECT_FALSE(internals(*engine)._wait_until_server_ready_sync(5));

  stand_in("", 300);
  ASSERT_TRUE(start());
  const auto first = current();
  // Replace the server while a synchronous wait follows the first one.
  std::thread replacer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lifecycle(internals(*engine)._server_lifecycle_lock);
    internals(*engine)._restart_server(model_path);
  });
  EXPECT_TRUE(internals(*engine)._wait_until_server_ready_sync(5));
  replacer.join();
  EXPECT_NE(current(), first);
  EXPECT_TRUE(first->poll().has_value());

  // A server that dies before it is ready: the synchronous wait reports it.
  engine->_stop_server();
  stand_in("never_ready");
  ASSERT_TRUE(start());
  current()->kill();
  EXPECT_FALSE(internals(*engine)._wait_until_server_ready_sync(5));
  EXPECT_EQ(last_state_payload("voice_engine_failed")["code"], "whisper_server_exited");
}

TEST_F(ServerLifecycleTest, SelfHealRestartsADeadServerAndRespectsAPendingChoice) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  traces->clear();
  EXPECT_TRUE(internals(*engine)._ensure_server_available());  // live: nothing traced
  EXPECT_TRUE(traces->named("voice_engine_loading").empty());

  const auto dead = current();
  dead->kill();
  dead->wait_for(5);
  signals_log->clear();
  EXPECT_TRUE(internals(*engine)._ensure_server_available());
  EXPECT_EQ(last_state_payload("voice_engine_loading")["reason"], "self_heal");
  EXPECT_NE(current(), dead);
  EXPECT_TRUE(internals(*engine)._voice_engine_bootstrap_started);
  EXPECT_TRUE(lifecycle("wait_existing_startup").empty());

  // A starting server is waited for; a pending choice answers false at once.
  engine->_stop_server();
  internals(*engine)._server_timings.self_heal_wait = 1;
  stand_in("never_ready");
  ASSERT_TRUE(start());
  EXPECT_FALSE(internals(*engine)._ensure_server_available());
  EXPECT_EQ(lifecycle("wait_existing_startup").size(), 1u);
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "startup_timeout");
  ASSERT_FALSE(engine->pending_local_transcription_choice().empty());
  traces->clear();
  EXPECT_FALSE(internals(*engine)._ensure_server_available());
  EXPECT_TRUE(traces->events().empty());

  // No model: false without a restart, and no cause left behind.
  engine->_local_compute_failure.set(Json::object());
  engine->transcription_model_path.set(path("models"));
  EXPECT_FALSE(internals(*engine)._ensure_server_available());
  EXPECT_FALSE(internals(*engine)._last_server_start_error.get());
}

// A server that answered once and then froze (SIGSTOP) is not one still
// starting: after the short liveness probe it is restarted, at the press or
// at the request, and no choice of another model is recorded.
TEST_F(ServerLifecycleTest, AServerThatStopsAnsweringIsRestartedAtOnce) {
  struct Case {
    const char* name;
    bool at_press;
  };
  for (const Case c : {Case{"the request's check", false}, Case{"the press's check", true}}) {
    SCOPED_TRACE(c.name);
    if (!current()) {
      ASSERT_TRUE(start());
    }
    ASSERT_TRUE(internals(*engine)._wait_until_server_ready_sync(testing::SERVER_READY_WAIT));
    const auto frozen = current();
    ASSERT_EQ(::kill(frozen->pid(), SIGSTOP), 0);
    traces->clear();
    const auto began = std::chrono::steady_clock::now();
    if (c.at_press) {
      const ServerConfirmation outcome = internals(*engine)._confirm_server_for_press(7);
      EXPECT_NE(outcome.process.lock(), nullptr);
    } else {
      EXPECT_TRUE(internals(*engine)._ensure_server_available());
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_NE(current(), frozen);
    EXPECT_TRUE(frozen->wait_for(5).has_value()) << "the frozen server is left running";
    EXPECT_EQ(lifecycle("stopped_answering").size(), 1u);
    EXPECT_TRUE(lifecycle("wait_existing_startup").empty());
    EXPECT_TRUE(engine->pending_local_transcription_choice().empty());
    // The probe, the stop and a new start; not the wait for a start-up.
    EXPECT_LT(waited, std::chrono::duration<double>(internals(*engine)._server_timings.self_heal_wait));
  }
}

TEST_F(ServerLifecycleTest, ASelfHealWhoseLaunchFailsKeepsTheCause) {
  QFile::remove(server_exe);
  EXPECT_FALSE(internals(*engine)._ensure_server_available());
  ASSERT_TRUE(internals(*engine)._last_server_start_error.get());
  try {
    std::rethrow_exception(internals(*engine)._last_server_start_error.get());
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST_F(ServerLifecycleTest, BackgroundStartRunsOnceUntilReleased) {
  signals_log->clear();
  EXPECT_TRUE(engine->start_voice_engine_async());
  EXPECT_FALSE(engine->start_voice_engine_async());
  EXPECT_EQ(lifecycle("background_launch_already_requested").size(), 1u);
  EXPECT_EQ(signals_log->states().front(), "voice_engine_loading");
  ASSERT_TRUE(wait_state("voice_engine_ready"));
  const auto running = current();
  // On the processor, nothing asks for a graphics processor.
  EXPECT_TRUE(lifecycle("gpu_probe_completed").empty());
  EXPECT_FALSE(engine->has_gpu.get().has_value());

  // Source away from local: the suspension stops the server, keeps the state
  // and releases the flag.
  engine->set_model_source("cloud");
  engine->suspend_local_transcription_server();
  ASSERT_TRUE(wait_until([&] { return !lifecycle("suspended").empty(); }));
  EXPECT_FALSE(current());
  EXPECT_EQ(engine->voice_engine_state(), "voice_engine_ready");

  // Back to local: a new bootstrap starts a new server.
  engine->set_model_source("local");
  signals_log->clear();
  EXPECT_TRUE(engine->start_voice_engine_async());
  ASSERT_TRUE(wait_until([&] { return signals_log->states().contains("voice_engine_ready"); }));
  EXPECT_NE(current(), running);

  // A bootstrap that finds our live server reports it ready.
  {
    std::lock_guard guard(internals(*engine)._voice_engine_bootstrap_lock);
    internals(*engine)._voice_engine_bootstrap_started = false;
  }
  signals_log->clear();
  EXPECT_TRUE(engine->start_voice_engine_async());
  ASSERT_TRUE(wait_until([&] { return signals_log->states().contains("voice_engine_ready"); }));
  EXPECT_EQ(lifecycle("background_launch_skipped").back()["reason"], "already_running");
  EXPECT_EQ(signals_log->states(), (QStringList{"voice_engine_loading", "voice_engine_ready"}));
}

TEST_F(ServerLifecycleTest, ABootstrapOnAStoppingEngineStartsNothing) {
  engine->is_running = false;
  EXPECT_TRUE(engine->start_voice_engine_async());
  ASSERT_TRUE(wait_state("voice_engine_failed"));
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "engine_stopped");
  EXPECT_FALSE(current());
  EXPECT_FALSE(engine->start_voice_engine_async());  // the flag stays set
}

TEST_F(ServerLifecycleTest, PreLaunchChecksFailWithoutAServer) {
  // A runtime integrity failure is fatal; another runtime failure is not.
  std::vector<std::exception_ptr> fatal;
  QObject receiver;  // ends the connection with the test's locals
  QObject::connect(
      engine.get(), &AudioEngine::fatal_error_occurred, &receiver, [&](std::exception_ptr e) { fatal.push_back(e); },
      Qt::DirectConnection);
  engine->runtime_integrity_verifier.set([] {
    throw RuntimeAccessError("Installed runtime bundle integrity verification failed.", "runtime_integrity_violation");
  });
  EXPECT_FALSE(start());
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "runtime_integrity_violation");
  EXPECT_EQ(last_state_payload("voice_engine_failed")["stage"], "pre_launch_verification");
  EXPECT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(engine->local_runtime_error.get());
  engine->runtime_integrity_verifier.set([] { throw RuntimeAccessError("missing", "runtime_missing"); });
  EXPECT_FALSE(start());
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "runtime_missing");
  EXPECT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(signals_log->errors().isEmpty());
  engine->runtime_integrity_verifier.set(nullptr);

  // A missing model: the user is told, then the state says why.
  engine->transcription_model_path.set(path("models/gone.bin"));
  EXPECT_FALSE(start());
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "missing_model");
  EXPECT_EQ(signals_log->errors(), QStringList{"transcription_engine_unavailable"});
  EXPECT_TRUE(engine->_local_compute_failure.get().empty());  // no choice for these
}

TEST_F(ServerLifecycleTest, AnUnwritableLockStopsTheNewServer) {
  // The lock's folder is in the user's data folder, not the program's.
  const QString data = runtime_settings::get_user_data_dir(true);
  ASSERT_TRUE(QDir().mkpath(data));
  QFile blocker(QDir(data).filePath("runtime"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.write("a file where the folder should be");
  blocker.close();
  EXPECT_FALSE(start());
  EXPECT_EQ(last_state_payload("voice_engine_failed")["reason"], "lock_write_failed");
  EXPECT_EQ(lifecycle("lock_write_failed").size(), 1u);
  EXPECT_EQ(lifecycle("stopped").size(), 1u);
  EXPECT_FALSE(current());
  EXPECT_EQ(signals_log->errors(), QStringList{"transcription_engine_unavailable"});
}

TEST_F(ServerLifecycleTest, OutputProgressReachesTheEngineAndTheRecord) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(engine->wait_for_server_ready(testing::SERVER_READY_WAIT));
  LoopbackHttpClient client;
  loopback_http::Request request;
  request.method = "POST";
  request.port = internals(*engine).server_port.load();
  request.target = internals(*engine)._private_inference_endpoint().toUtf8();
  // The server reads a form with a WAV file part; anything else is a 400.
  const auto form = multipart_form::encode(
      {{"file", QByteArray("RIFF....WAVE"), "audio.wav", "audio/wav"}, {"response_format", "json", "", ""}});
  request.headers = {{"Content-Type", form.content_type}};
  request.body = form.body;
  const auto response = client.send(request);
  EXPECT_EQ(response.status, 200);
  // The "json" answer is the text alone, each segment on a line of its own.
  EXPECT_EQ(Json::parse(response.body.toStdString()), (Json{{"text", " hello world\n"}}));
  ASSERT_TRUE(wait_until([&] { return signals_log->progress().size() == 3; }));
  EXPECT_EQ(signals_log->progress(), (std::vector<int>{0, 50, 100}));
  ASSERT_TRUE(current()->progress());
  EXPECT_EQ(current()->progress()->percent, 100);
}

}  // namespace
}  // namespace pv
