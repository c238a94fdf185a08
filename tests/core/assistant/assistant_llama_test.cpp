#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "assistant_test_support.h"
#include "core/net/loopback_http.h"
#include "platform/process.h"
#include "platform/process_job.h"
#include "support/fake_clock.h"
#include "support/manual_timers.h"
#include "support/planted_kinds.h"
#include "support/thread_wait_policy.h"

namespace pv::testing {
namespace {

std::string runtime_error_code(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const AssistantRuntimeError& error) {
    return error.code();
  }
  return "no error";
}

// A listener of this (test) process on a loopback port: another process
// than the llama server child. Counts the bytes it is sent.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Like the stand-in's listener, so its closed connections do not block
    // the port.
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(_fd, 8) == 0;
    _thread = std::thread([this] {
      for (;;) {
        const int client = ::accept(_fd, nullptr, nullptr);
        if (client < 0) return;
        ++connections;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) received += n;
        ::close(client);
      }
    });
  }
  ~PortSquatter() {
    ::shutdown(_fd, SHUT_RDWR);
    ::close(_fd);
    _thread.join();
  }
  bool bound = false;
  std::atomic<int> connections = 0;
  std::atomic<long> received = 0;

 private:
  int _fd = -1;
  std::thread _thread;
};

class LlamaTest : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    env.set("PV_FAKE_LLAMA_LOG", path("llama.log"));
    env.set("PV_FAKE_LLAMA_BEHAVIOR", "");
    model = write(path("models/tiny.gguf"), "GGUF model bytes");
  }
  std::unique_ptr<AssistantLlamaRuntime> make_runtime(const QString& executable = {}) {
    AssistantLlamaRuntimeOptions o;
    o.timer_factory = timers.factory();
    o.terminate_wait_seconds = 1.0;
    return std::make_unique<AssistantLlamaRuntime>(executable, o);
  }
  // Records the stand-in wrote, in order: starts ({"argv", "env", "cwd"})
  // and chat requests ({"chat"}).
  std::vector<Json> log(const char* kind) const {
    std::vector<Json> out;
    for (const QByteArray& line : read(path("llama.log")).split('\n')) {
      if (line.isEmpty()) continue;
      // The stand-in may be writing its last line right now.
      const Json record = Json::parse(line.toStdString(), nullptr, false);
      if (!record.is_discarded() && record.contains(kind)) out.push_back(record);
    }
    return out;
  }
  LlamaTransformRequest request(const QString& prompt, const QString& text) const {
    LlamaTransformRequest r;
    r.model_name = model;
    r.prompt = prompt;
    r.selected_text = text;
    r.compute_mode = "cpu";
    return r;
  }
  static QStringList argv_of(const Json& start) {
    QStringList out;
    for (const Json& a : start["argv"]) out.append(QString::fromStdString(a.get<std::string>()));
    return out;
  }

  ManualTimers timers;
  QString model;
};

TEST(AssistantLlamaRecords, ErrorsResponsesAndRowsReadAsTheServerMeansThem) {
  EXPECT_EQ(AssistantRuntimeError(" LLAMA_START_FAILED ").code(), "llama_start_failed");
  EXPECT_EQ(AssistantRuntimeError("").code(), "assistant_runtime_failed");
  EXPECT_EQ(AssistantRuntimeError("x", QString(300, 'd')).detail().size(), 240);
  EXPECT_STREQ(AssistantModelError(" Assistant_Model_Unknown ").what(), "assistant_model_unknown");
  EXPECT_EQ(AssistantModelError().code(), "assistant_model_failed");

  EXPECT_NO_THROW(OwnedHttpResponse(399, "").raise_for_status());
  try {
    OwnedHttpResponse(400, "").raise_for_status();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "HTTP 400");
  }
  EXPECT_EQ(OwnedHttpResponse(200, QByteArray("ok \xff!")).text, QString::fromUtf8("ok \xEF\xBF\xBD!"));
  EXPECT_THROW(OwnedHttpResponse(200, "not json").json(), Error);

  // Bytes 31 then 144 in memory: port 8080, stored high byte first.
  QByteArray row(24, '\0');
  row[8] = 31;
  row[9] = static_cast<char>(144);
  EXPECT_EQ(assistant_llama::MibTcpRowOwnerPid::port_of(assistant_llama::MibTcpRowOwnerPid::from_bytes(row).local_port),
            8080);
  EXPECT_EQ(assistant_llama::MibTcpRowOwnerPid::port_of(0xABCD50C3u), 50000);
}

TEST_F(LlamaTest, TheChildEnvironmentDropsEngineAndProxyVariables) {
  env.set("LLAMA_ARG_THREADS", "9");
  env.set("ggml_vk_device", "1");
  env.set("Https_Proxy", "http://proxy:1");
  env.set("no_proxy", "example.org");
  env.set("KEEP_ME", "yes");
  env.set("PATH", "/usr/bin");
  const QStringList environment = AssistantLlamaRuntime::_server_environment("/opt/llama/cpu/llama-server");
  EXPECT_TRUE(environment.contains("KEEP_ME=yes"));
  EXPECT_TRUE(environment.contains("NO_PROXY=127.0.0.1,localhost"));
  EXPECT_TRUE(environment.contains("no_proxy=127.0.0.1,localhost"));
  EXPECT_TRUE(environment.contains("PATH=/opt/llama/cpu:/usr/bin"));
  for (const QString& entry : environment) {
    const QString name = entry.section('=', 0, 0).toUpper();
    EXPECT_FALSE(name.startsWith("LLAMA_") || name.startsWith("GGML_") || name == "HTTPS_PROXY") << entry.toStdString();
  }
  env.unset("PATH");
  EXPECT_TRUE(
      AssistantLlamaRuntime::_server_environment("/opt/llama/cpu/llama-server").contains("PATH=/opt/llama/cpu"));
}

// Its threads spin only a short while before they sleep at each barrier,
// unless the user chose otherwise: spinning ones starve each other on a busy
// processor.
TEST_F(LlamaTest, TheChildsThreadsSpinBrieflyWhileTheyWaitUnlessTheUserSaysOtherwise) {
  for (const ThreadWaitPolicyCase& c : thread_wait_policy_cases()) {
    apply_user_policy(env, c);
    const QStringList environment = AssistantLlamaRuntime::_server_environment("/opt/llama/cpu/llama-server");
    QStringList waits;
    for (const QString& entry : environment)
      if (is_thread_wait_entry(entry)) waits.append(entry);
    EXPECT_EQ(waits.join(' ').toStdString(), c.expected);
  }
}

// The count is the caller's whatever the machine's load; where the machine
// cannot hold it, the threads sleep at their barriers instead of spinning.
TEST_F(LlamaTest, AStartOnABusyMachineKeepsItsCountButItsThreadsWaitAsleep) {
  install_llama_build("cpu");
  struct Case {
    const char* why;
    thread_fit::MachineLoad load;
    const char* wait;
  } cases[] = {{"quiet", {16, 16, 1, 1, 0.0}, "GOMP_SPINCOUNT=10000"},
               {"a few free", {16, 16, 14, 1, 20.0}, "OMP_WAIT_POLICY=PASSIVE"},
               {"every processor taken", {16, 16, 40, 1, 90.0}, "OMP_WAIT_POLICY=PASSIVE"}};
  env.unset("OMP_WAIT_POLICY");
  env.unset("GOMP_SPINCOUNT");
  for (const Case& c : cases) {
    auto runtime = make_runtime();
    runtime->_set_machine_load_for_testing([load = c.load] { return load; });
    QStringList argv;
    QStringList waits;
    runtime->_set_launcher_for_testing(
        [&](const QStringList& launched, const QString& dir, const QStringList& environment) {
          argv = launched;
          for (const QString& entry : environment)
            if (is_thread_wait_entry(entry)) waits.append(entry);
          return start_llama_child(launched, dir, environment);
        });
    EXPECT_EQ(runtime->ensure_server(model, "CPU", 6), "cpu") << c.why;
    EXPECT_EQ(argv.value(argv.indexOf("--threads") + 1), "6") << c.why;
    EXPECT_EQ(waits.join(' ').toStdString(), c.wait) << c.why;
  }
}

TEST_F(LlamaTest, AServerIsStartedOnceAndReusedForTheSameConfiguration) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  EXPECT_TRUE(runtime->is_available());
  EXPECT_EQ(runtime->ensure_server(model, "CPU", 0), "cpu");
  const int first_port = runtime->port();
  EXPECT_TRUE(runtime->is_running());
  EXPECT_EQ(runtime->ensure_server(model, "CPU", -3), "cpu");
  ASSERT_EQ(log("argv").size(), 1u);

  const QStringList argv = argv_of(log("argv")[0]);
  EXPECT_EQ(argv.mid(1), (QStringList{"--model",
                                      model,
                                      "--alias",
                                      "parlovance-assistant",
                                      "--host",
                                      "127.0.0.1",
                                      "--port",
                                      QString::number(first_port),
                                      "--reuse-port",
                                      "--ctx-size",
                                      "16384",
                                      "--parallel",
                                      "1",
                                      "--threads",
                                      "1",
                                      "--threads-batch",
                                      "1",
                                      "--gpu-layers",
                                      "0",
                                      "--jinja",
                                      "--reasoning",
                                      "off",
                                      "--no-context-shift",
                                      "--fit",
                                      "off",
                                      "--offline",
                                      "--no-ui",
                                      "--device",
                                      "none"}));
  EXPECT_EQ(log("argv")[0]["cwd"], path("program/runtime/llama-server/cpu").toStdString());
  const auto started = traces.named("server_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["backend"], "cpu");
  EXPECT_EQ(traces.named("job_object_assigned").size(), 1u);

  // Another thread count: a new child on a new port.
  runtime->ensure_server(model, "cpu", 2);
  ASSERT_EQ(log("argv").size(), 2u);
  EXPECT_NE(runtime->port(), first_port);
  EXPECT_EQ(traces.named("job_object_closed").size(), 1u);

  // A missing model file leaves the running server alone.
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server("", "cpu", 2); }), "assistant_model_file_missing");
  EXPECT_TRUE(runtime->is_running());
  runtime->stop_server();
  EXPECT_FALSE(runtime->is_running());
  EXPECT_FALSE(runtime->server_config().has_value());
}

TEST_F(LlamaTest, TheGpuBuildFallsBackToTheCpuBuild) {
  install_llama_build("vulkan");
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "vulkan_fails");
  auto runtime = make_runtime();
  EXPECT_EQ(runtime->ensure_server(model, "auto", 4), "cpu");
  const auto starts = log("argv");
  ASSERT_EQ(starts.size(), 2u);
  const QStringList gpu = argv_of(starts[0]);
  const QStringList cpu = argv_of(starts[1]);
  EXPECT_TRUE(gpu[0].endsWith("vulkan/llama-server"));
  EXPECT_EQ(gpu.mid(gpu.indexOf("--gpu-layers"), 2), (QStringList{"--gpu-layers", "all"}));
  EXPECT_EQ(gpu.last(), "--no-mmap");
  EXPECT_EQ(cpu.mid(cpu.size() - 2), (QStringList{"--device", "none"}));
  EXPECT_NE(gpu[gpu.indexOf("--port") + 1], cpu[cpu.indexOf("--port") + 1]);
  const auto fallback = traces.named("cpu_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].payload["reason"], "llama_start_failed");
  // A server started after a fall-back is reused as it is.
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 4), "cpu");
  EXPECT_EQ(log("argv").size(), 2u);

  // No GPU build: the CPU build starts without a fall-back event.
  QFile::remove(path("program/runtime/llama-server/vulkan/llama-server"));
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "");
  runtime->ensure_server(model, "gpu", 2);
  EXPECT_EQ(traces.named("cpu_fallback").size(), 1u);
  QFile::remove(path("program/runtime/llama-server/cpu/llama-server"));
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "gpu", 3); }), "llama_not_installed");
  EXPECT_FALSE(runtime->is_available());
}

// The packaged server carries ggml's Vulkan backend beside its CPU ones: a
// GPU start uses it on the device the recognition server's rule names, a
// rule that names none is the processor, and a failed GPU start is told to
// the rule, whose answer then keeps the server on the processor.
TEST_F(LlamaTest, TheRecognitionServersRuleDecidesWhereThePackagedServerComputes) {
  const QString packaged = install_llama_build("cpu");
  env.set("PARLOVANCE_TEST_ACCEPT_CPU_VULKAN", "1");
  env.set("GGML_VK_VISIBLE_DEVICES", "7");  // the user's own is never passed on
  std::optional<int> device = 1;
  std::vector<Json> failures;
  auto runtime = make_runtime();
  runtime->set_gpu_compute_rule({[&] { return device; }, [&](const Json& d) {
                                   failures.push_back(d);
                                   device.reset();
                                 }});
  auto visible = [](const Json& start) {
    QStringList out;
    for (const Json& entry : start["env"])
      if (QString::fromStdString(entry.get<std::string>()).startsWith("GGML_VK_VISIBLE_DEVICES="))
        out << QString::fromStdString(entry.get<std::string>());
    return out;
  };

  // No Vulkan backend beside the server: the processor, and why.
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 2), "cpu");
  ASSERT_EQ(log("argv").size(), 1u);
  EXPECT_EQ(argv_of(log("argv")[0]).mid(argv_of(log("argv")[0]).size() - 2), (QStringList{"--device", "none"}));
  EXPECT_EQ(traces.named("gpu_backend_missing").size(), 1u);
  EXPECT_TRUE(failures.empty());

  // With it: the same server on the named device.
  write(path("program/runtime/llama-server/cpu/libggml-vulkan.so"), "backend");
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 3), "vulkan");
  ASSERT_EQ(log("argv").size(), 2u);
  const QStringList gpu = argv_of(log("argv")[1]);
  EXPECT_EQ(gpu[0], packaged);
  EXPECT_EQ(gpu.mid(gpu.indexOf("--gpu-layers"), 2), (QStringList{"--gpu-layers", "all"}));
  EXPECT_FALSE(gpu.contains("none"));
  EXPECT_EQ(visible(log("argv")[1]), QStringList{"GGML_VK_VISIBLE_DEVICES=1"});

  // The rule names no device now (the processor's mode, none found): the
  // processor, for a GPU mode too.
  device.reset();
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 3), "cpu");
  ASSERT_EQ(log("argv").size(), 3u);
  EXPECT_EQ(argv_of(log("argv")[2]).mid(argv_of(log("argv")[2]).size() - 2), (QStringList{"--device", "none"}));
  EXPECT_TRUE(visible(log("argv")[2]).isEmpty());

  // A start that fails on the device: told once to the rule, the processor
  // takes over, and the next request, the rule naming none, keeps it.
  device = 0;
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "vulkan_fails");
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 4), "cpu");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["server"], "llama-server");
  EXPECT_EQ(failures[0]["code"], "llama_start_failed");
  ASSERT_EQ(log("argv").size(), 5u);
  EXPECT_EQ(runtime->ensure_server(model, "gpu", 4), "cpu");
  EXPECT_EQ(log("argv").size(), 5u);
  EXPECT_EQ(failures.size(), 1u);

  // A start that fails on the processor too (a model that loads nowhere)
  // says nothing about the device.
  device = 0;
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "exit_early");
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "gpu", 5); }), "llama_start_failed");
  EXPECT_EQ(log("argv").size(), 7u);
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(LlamaTest, AForeignListenerOnThePortIsNeverSpokenTo) {
  install_llama_build("vulkan");
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "stay_on_bind_failure");
  auto runtime = make_runtime();
  std::unique_ptr<PortSquatter> squatter;
  // Counted here, not from the stand-in's log: the child may be stopped
  // before it has written anything.
  std::vector<QStringList> launched;
  runtime->_set_launcher_for_testing([&](const QStringList& argv, const QString& dir, const QStringList& environment) {
    launched.push_back(argv);
    squatter = std::make_unique<PortSquatter>(argv[argv.indexOf("--port") + 1].toInt());
    return start_llama_child(argv, dir, environment);
  });
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "gpu", 1); }), "llama_endpoint_untrusted");
  ASSERT_TRUE(squatter && squatter->bound);
  EXPECT_EQ(squatter->connections, 0);
  ASSERT_EQ(launched.size(), 1u);  // no CPU attempt
  EXPECT_TRUE(launched[0][0].endsWith("vulkan/llama-server"));
  EXPECT_EQ(runtime->process_id(), 0);  // the child was stopped
}

// The port is chosen before the server starts and bound by it only later:
// held from the choice on, no other program takes it in between.
TEST_F(LlamaTest, NoOtherProgramTakesThePortBeforeTheServerBindsIt) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  std::vector<std::unique_ptr<OutsiderBind>> outsiders;
  runtime->_set_launcher_for_testing(launcher_after_outsiders(outsiders));
  // A restart gets a port of its own, held as well.
  for (const int threads : {1, 2})
    EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", threads); }), "no error") << threads;
  ASSERT_EQ(outsiders.size(), 4u);
  for (const auto& outsider : outsiders) EXPECT_EQ(outsider->error, EADDRINUSE);
  EXPECT_TRUE(runtime->is_running());
  const int port = runtime->port();
  runtime->stop_server();
  EXPECT_EQ(OutsiderBind(port, true).error, 0);  // let go with the server
}

// A server busy loading may leave its first connections unaccepted for a
// while: the start waits for it within its own bound, and says nothing of a
// stranger or a stop.
TEST_F(LlamaTest, AServerSlowToAcceptItsFirstConnectionIsWaitedFor) {
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_ACCEPT_DELAY_MS", "2500");
  auto runtime = make_runtime();
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "no error");
  EXPECT_TRUE(runtime->is_running());
  EXPECT_EQ(runtime->_owned_request("GET", "/health").status_code, 200);
  EXPECT_EQ(traces.named("server_started").size(), 1u);
  runtime->stop_server();
}

// On a loaded machine an accepted connection shows in the socket table a
// while before it shows among the server's descriptors: an owner not yet
// seen is no stranger, and the request waits for it.
TEST_F(LlamaTest, AConnectionWhoseOwnerShowsLateIsTheServers) {
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_HIDE_ACCEPTED_MS", "400");
  auto runtime = make_runtime();
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "no error");
  EXPECT_EQ(runtime->_owned_request("GET", "/health").status_code, 200);
  EXPECT_TRUE(runtime->is_running());
  runtime->stop_server();
}

TEST_F(LlamaTest, AnOwnedRequestRefusesAConnectionAcceptedByAnotherProcess) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  runtime->ensure_server(model, "cpu", 1);
  const int port = runtime->port();
  EXPECT_EQ(runtime->_owned_request("GET", "/health").status_code, 200);
  // A body without messages is refused as the real server refuses it.
  const OwnedHttpResponse refused = runtime->_owned_request("POST", "/v1/chat/completions", Json{{"json", {{"a", 1}}}});
  EXPECT_EQ(refused.status_code, 400);
  EXPECT_EQ(
      refused.json(),
      (Json{{"error", {{"code", 400}, {"message", "'messages' is required"}, {"type", "invalid_request_error"}}}}));
  EXPECT_THROW(runtime->_owned_request("GET", "/health", Json{{"stream", true}, {"data", 1}}), std::invalid_argument);
  try {
    runtime->_owned_request("GET", "/health", Json{{"stream", true}, {"data", 1}});
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported llama-server request options: data, stream");
  }

  // The child stops listening; a refused connection is a transport error
  // that knows the server still runs.
  ::kill(runtime->process_id(), SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return assistant_llama::_tcp_listener_pids(port).empty(); }));
  try {
    runtime->_owned_request("GET", "/health");
    FAIL();
  } catch (const LoopbackHttpError& error) {
    EXPECT_EQ(error.attributes()["parlovance_diagnostics"],
              (Json{{"server_running", true}, {"server_exit_code", nullptr}}));
  }
  EXPECT_FALSE(runtime->_ready());

  // Another process takes the port: the connection is made, nothing is sent.
  PortSquatter squatter(port);
  ASSERT_TRUE(squatter.bound);
  EXPECT_EQ(runtime_error_code([&] {
              runtime->_owned_request("POST", "/v1/chat/completions", Json{{"json", {{"a", 1}}}});
            }),
            "llama_endpoint_untrusted");
  EXPECT_EQ(runtime_error_code([&] { runtime->_ready(); }), "llama_endpoint_untrusted");
  ASSERT_TRUE(wait_until([&] { return squatter.connections == 2; }));
  EXPECT_EQ(squatter.received, 0);
  EXPECT_FALSE(runtime->is_running());
}

TEST_F(LlamaTest, ChatRepliesAreCheckedStrictly) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  LlamaTransformRequest request =
      this->request("Translate the input from English to French. Return only the translated text.", "  Un \"été\" ");
  EXPECT_EQ(runtime->transform(request), "[French] Un \"été\"");
  const Json chat = log("chat").back();
  EXPECT_EQ(chat["content_type"], "application/json");
  EXPECT_EQ(chat["chat"]["messages"][1]["content"], "{\"selected_text\":\"Un \\\"été\\\"\"}");
  const std::string system = chat["chat"]["messages"][0]["content"];
  EXPECT_EQ(QString::fromStdString(system).size(), 970 + request.prompt.size());
  EXPECT_EQ(chat["chat"]["max_tokens"], 2048);
  EXPECT_EQ(chat["chat"]["stream"], false);

  struct Case {
    const char* behaviour;
    const char* code;
    const char* detail;
  };
  // The server serves one model whatever the request names: no failure of
  // its means a model is not installed.
  const Case cases[] = {
      {"never_stops", "assistant_local_response_incomplete", "length"},
      {"server_error", "assistant_local_failed", "HTTP 500: stand-in failure"},
      {"malformed", "assistant_local_response_invalid", ""},
      {"empty", "assistant_local_response_empty", ""},
  };
  for (const Case& c : cases) {
    env.set("PV_FAKE_LLAMA_BEHAVIOR", c.behaviour);
    runtime->stop_server();  // the next start reads the behaviour
    try {
      runtime->transform(request);
      ADD_FAILURE() << c.behaviour;
    } catch (const AssistantRuntimeError& error) {
      EXPECT_EQ(error.code(), c.code) << c.behaviour;
      EXPECT_EQ(error.detail(), c.detail) << c.behaviour;
    }
  }

  // A reply that never stops on the longest input runs past the output
  // cap before its budget ends: it is told as cut by the budget.
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "never_stops");
  runtime->stop_server();
  QString longest;
  while (longest.size() < 6000) longest += QStringLiteral("plain words ");
  try {
    runtime->transform(this->request("Fix the spelling.", longest.left(6000).trimmed()));
    ADD_FAILURE() << "an endless reply was taken";
  } catch (const AssistantRuntimeError& error) {
    EXPECT_EQ(error.code(), "assistant_local_response_incomplete");
    EXPECT_EQ(error.detail(), "length");
  }
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "");

  // Input checks come before any start.
  runtime->stop_server();
  const size_t starts = log("argv").size();
  request.prompt = "  ";
  try {
    runtime->transform(request);
    FAIL();
  } catch (const DictationModeError& error) {
    EXPECT_STREQ(error.what(), "dictation_mode_prompt_empty");
  }
  EXPECT_EQ(log("argv").size(), starts);
}

TEST_F(LlamaTest, TheIdleStopFollowsTheKeepAlive) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  LlamaTransformRequest request = this->request("Fix the spelling.", "helo");

  EXPECT_EQ(runtime->transform(request), "[rewritten] helo");
  auto idle = timers.armed();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->delay, 300.0);  // "5m" is not parsed

  request.keep_alive = -1;
  runtime->transform(request);
  EXPECT_EQ(timers.armed(), nullptr);
  // A timer that fired but lost the race to a later request does nothing.
  idle->callback();
  EXPECT_TRUE(runtime->is_running());

  // Residency: releasing another model changes nothing; this one stops it.
  runtime->set_model_residency(path("models/other.gguf"), "cpu", 1, 0);
  EXPECT_TRUE(runtime->is_running());
  runtime->set_model_residency(model, "cpu", 1, 0);
  EXPECT_FALSE(runtime->is_running());

  request.keep_alive = 0;
  runtime->transform(request);
  idle = timers.armed();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->delay, 0.0);
  idle->callback();
  EXPECT_FALSE(runtime->is_running());
  EXPECT_FALSE(runtime->server_config().has_value());
}

TEST_F(LlamaTest, StartFailuresLeaveNothingRunning) {
  install_llama_build("vulkan");
  install_llama_build("cpu");
  FakeClock clock;
  AssistantLlamaRuntimeOptions o;
  o.timer_factory = timers.factory();
  o.clock = &clock;
  o.sleep = [&](double) { clock.advance(40); };
  o.terminate_wait_seconds = 1.0;

  {  // Never ready: a time-out on both builds.
    env.set("PV_FAKE_LLAMA_BEHAVIOR", "never_ready");
    AssistantLlamaRuntime runtime({}, o);
    EXPECT_EQ(runtime_error_code([&] { runtime.ensure_server(model, "gpu", 1); }), "llama_start_timeout");
    EXPECT_EQ(traces.named("cpu_fallback").back().payload["reason"], "llama_start_timeout");
    EXPECT_EQ(runtime.process_id(), 0);
  }
  {  // No containment: the child is stopped and never used.
    env.set("PV_FAKE_LLAMA_BEHAVIOR", "");
    AssistantLlamaRuntime runtime({}, o);
    runtime._set_job_factory_for_testing(
        [](const std::shared_ptr<ChildProcess>&) -> std::unique_ptr<process_job::KillOnCloseJob> {
          throw std::system_error(EPERM, std::generic_category(), "no group");
        });
    try {
      runtime.ensure_server(model, "cpu", 1);
      FAIL();
    } catch (const AssistantRuntimeError& error) {
      EXPECT_EQ(error.code(), "llama_start_failed");
      EXPECT_EQ(error.detail(), "process_containment_unavailable");
    }
    EXPECT_EQ(traces.named("job_object_unavailable").size(), 1u);
    EXPECT_EQ(runtime.process_id(), 0);
  }
  {  // Closed during the start wait: no CPU attempt, and closed for good.
    env.set("PV_FAKE_LLAMA_BEHAVIOR", "never_ready");
    AssistantLlamaRuntimeOptions real = o;
    real.clock = nullptr;
    // Closed from another thread between two rounds of the wait: a close
    // that lands while a readiness probe is under way may end the wait with
    // the probe's own error instead.
    AssistantLlamaRuntime* target = nullptr;
    std::thread closer;
    real.sleep = [&](double) {
      if (closer.joinable()) return;
      const pid_t pid = target->process_id();
      closer = std::thread([&] { target->close(); });
      // close() marks the runtime closed, then stops and reaps the child
      // before it waits for the start's lock.
      EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 60000));
    };
    AssistantLlamaRuntime runtime({}, real);
    target = &runtime;
    const size_t starts = traces.named("job_object_assigned").size();
    const std::string code = runtime_error_code([&] { runtime.ensure_server(model, "gpu", 1); });
    ASSERT_TRUE(closer.joinable());
    closer.join();
    EXPECT_EQ(code, "llama_runtime_closed");
    EXPECT_EQ(traces.named("job_object_assigned").size(), starts + 1);  // no CPU attempt
    EXPECT_EQ(runtime_error_code([&] { runtime.ensure_server(model, "cpu", 1); }), "llama_runtime_closed");
    EXPECT_FALSE(runtime.is_running());
  }
}

TEST_F(LlamaTest, ALongRewriteFitsTheTokenBudgetInEveryScript) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  struct Case {
    const char* script;
    QString unit;
  };
  // 6,000 characters, the longest input a mode takes. The stand-in counts a
  // token for every character outside ASCII, more than any real vocabulary.
  const Case cases[] = {{"Japanese", QString::fromUtf8("日本語の文章です。")},
                        {"Chinese", QString::fromUtf8("这是一段中文。")},
                        {"English", QStringLiteral("plain words ")}};
  for (const Case& c : cases) {
    QString text;
    while (text.size() < 6000) text += c.unit;
    text.truncate(6000);
    text = text.trimmed();
    const QString result = runtime->transform(request("Fix the spelling.", text));
    EXPECT_EQ(result, "[rewritten] " + text) << c.script;
  }
}

TEST_F(LlamaTest, EachStartHasAKeyOfItsOwnThatOnlyTheRuntimeKnows) {
  install_llama_build("cpu");
  auto runtime = make_runtime();
  runtime->transform(request("Fix the spelling.", "helo"));
  runtime->stop_server();
  runtime->transform(request("Fix the spelling.", "helo"));
  const auto starts = log("argv");
  ASSERT_EQ(starts.size(), 2u);
  QStringList keys;
  for (const Json& start : starts) {
    EXPECT_FALSE(start["argv"].dump().find("--api-key") != std::string::npos);  // the command line is public
    for (const Json& entry : start["env"]) {
      const QString text = QString::fromStdString(entry.get<std::string>());
      if (text.startsWith("LLAMA_API_KEY=")) keys << text.mid(14);
    }
  }
  ASSERT_EQ(keys.size(), 2);
  EXPECT_GE(keys[0].size(), 32);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(log("chat").back()["authorization"], ("Bearer " + keys[1]).toStdString());

  // Anyone else on the machine reaches the port, not the model.
  LoopbackHttpClient stranger;
  loopback_http::Request chat;
  chat.method = "POST";
  chat.port = runtime->port();
  chat.target = "/v1/chat/completions";
  chat.body = R"({"messages":[{"role":"user","content":"{}"}]})";
  chat.headers.emplace_back("content-type", "application/json");
  const loopback_http::Response refused = stranger.send(chat);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Json::parse(refused.body.toStdString())["error"]["type"], "authentication_error");
}

TEST_F(LlamaTest, ABuildIsStartedOnlyAsItsManifestDescribesIt) {
  auto runtime = make_runtime();
  EXPECT_FALSE(runtime->is_available());
  // Installed while the program runs: found at once.
  const QString executable = install_llama_build("cpu");
  EXPECT_TRUE(runtime->is_available());
  const QString manifest = QFileInfo(executable).dir().filePath(assistant_llama::SERVER_MANIFEST_NAME);
  // A backend library ggml loads from the server's folder, described beside it.
  const QString library = QFileInfo(executable).dir().filePath("libggml-cpu-x64.so");
  write(library, "backend");
  Json good = Json::parse(read(manifest).toStdString());
  good["libraries"] = Json::array(
      {Json{{"file", "libggml-cpu-x64.so"}, {"size", 7}, {"sha256", digest::sha256_file_hex(library).toStdString()}}});
  write(manifest, good.dump());
  EXPECT_EQ(runtime->ensure_server(model, "cpu", 1), "cpu");
  ASSERT_EQ(log("argv").size(), 1u);
  runtime->stop_server();

  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"no manifest", [&] { QFile::remove(manifest); }, "manifest_missing"},
      {"not JSON", [&] { write(manifest, "{"); }, "manifest_invalid"},
      // The size and digest of the file beside it, given for another name.
      {"another file",
       [&] {
         Json m = good;
         m["file"] = "llama-cli";
         write(manifest, m.dump());
       },
       "manifest_invalid"},
      {"another size",
       [&] {
         Json m = good;
         m["size"] = m["size"].get<qint64>() + 1;
         write(manifest, m.dump());
       },
       "size_mismatch"},
      {"another digest",
       [&] {
         Json m = good;
         m["sha256"] = std::string(64, '0');
         write(manifest, m.dump());
       },
       "checksum_mismatch"},
      {"a library changed", [&] {
         write(manifest, good.dump());
         write(library, "changed");
       },
       "checksum_mismatch"},
      {"a library gone", [&] { QFile::remove(library); }, "file_missing"},
      {"a library outside the folder",
       [&] {
         Json m = good;
         m["libraries"][0]["file"] = "../libggml-cpu-x64.so";
         write(manifest, m.dump());
       },
       "manifest_invalid"},
      // Neither waited on nor read without end.
      {"a FIFO", [&] { ASSERT_TRUE(plant(manifest, Planted::FIFO)); }, "manifest_missing"},
      {"a link to /dev/zero", [&] { ASSERT_TRUE(plant(manifest, Planted::ZERO_LINK)); }, "manifest_missing"},
  };
  for (const Case& c : cases) {
    c.spoil();
    try {
      runtime->ensure_server(model, "cpu", 1);
      ADD_FAILURE() << c.what;
    } catch (const AssistantRuntimeError& error) {
      EXPECT_EQ(error.code(), "llama_server_integrity_failed") << c.what;
      EXPECT_EQ(error.detail(), c.reason) << c.what;
    }
    EXPECT_EQ(runtime->start_failure(model), "llama_server_integrity_failed");
  }
  EXPECT_EQ(log("argv").size(), 1u);
  QFile::remove(manifest);
  write(manifest, good.dump());
  write(library, "backend");
  EXPECT_EQ(runtime->ensure_server(model, "cpu", 1), "cpu");
  EXPECT_EQ(runtime->start_failure(model), "");
}

TEST_F(LlamaTest, AFailedStartKeepsTheExitCodeAndTheServersLastWords) {
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "bad_model");
  auto runtime = make_runtime();
  try {
    runtime->ensure_server(model, "cpu", 1);
    FAIL();
  } catch (const AssistantRuntimeError& error) {
    EXPECT_EQ(error.code(), "llama_start_failed");
    EXPECT_EQ(error.detail(), "exit 1: main: exiting due to model loading error");
  }
  const auto exited = traces.named("server_exited_at_start");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].payload["exit_code"], 1);
  const std::string tail = exited[0].payload["stderr_tail"].dump();
  EXPECT_NE(tail.find("unknown model architecture"), std::string::npos) << tail;
  EXPECT_EQ(runtime->start_failure(model), "llama_start_failed");
  EXPECT_EQ(runtime->start_failure(path("models/other.gguf")), "");
}

// The server listens while it loads and answers /health; a model it cannot
// load ends it while a readiness question is under way, answered, still
// waiting to be accepted (a busy machine), or never accepted at all: the
// failed start it is, not a stranger on the port.
TEST_F(LlamaTest, AServerThatEndsWhileItsReadinessIsAskedIsToldAsAFailedStart) {
  install_llama_build("cpu");
  struct Case {
    const char* behavior;
    const char* accept_delay_ms;
  };
  for (const Case& c : {Case{"bad_model", "0"}, Case{"bad_model", "5000"}, Case{"bad_model_while_asked", "0"}}) {
    SCOPED_TRACE(std::string(c.behavior) + " " + c.accept_delay_ms);
    env.set("PV_FAKE_LLAMA_BEHAVIOR", c.behavior);
    env.set("PV_FAKE_LLAMA_READY_DELAY_MS", "600");
    env.set("PV_FAKE_LLAMA_ACCEPT_DELAY_MS", c.accept_delay_ms);
    auto runtime = make_runtime();
    try {
      runtime->ensure_server(model, "cpu", 1);
      ADD_FAILURE() << "started";
    } catch (const AssistantRuntimeError& error) {
      EXPECT_EQ(error.code(), "llama_start_failed");
      EXPECT_EQ(error.detail(), "exit 1: main: exiting due to model loading error");
    }
    EXPECT_EQ(runtime->process_id(), 0);
  }
}

TEST_F(LlamaTest, AFailedStartIsNotRetriedUntilAFileChangesOrTheModelIsChosenAgain) {
  install_llama_build("cpu");
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "bad_model");
  auto runtime = make_runtime();
  const auto starts = [&] { return log("argv").size(); };
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "llama_start_failed");
  ASSERT_EQ(starts(), 1u);
  // The same files: the same failure at once, no new server.
  try {
    runtime->ensure_server(model, "cpu", 1);
    ADD_FAILURE();
  } catch (const AssistantRuntimeError& error) {
    EXPECT_EQ(error.code(), "llama_start_failed");
    EXPECT_EQ(error.detail(), "exit 1: main: exiting due to model loading error");
  }
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(traces.named("start_not_retried").size(), 1u);

  // Chosen again: one more start.
  runtime->forget_start_failure(model);
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "llama_start_failed");
  EXPECT_EQ(starts(), 2u);
  // The model file replaced: tried again, and now it loads.
  env.set("PV_FAKE_LLAMA_BEHAVIOR", "");
  write(model, "another model");
  EXPECT_EQ(runtime->ensure_server(model, "cpu", 1), "cpu");
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(runtime->start_failure(model), "");

  // A server file that changed after its manifest is told as such each time
  // until it is packaged again.
  runtime->stop_server();
  const QString server = path("program/runtime/llama-server/cpu/llama-server");
  QFile::remove(server);
  write(server, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "llama_server_integrity_failed");
  EXPECT_EQ(runtime_error_code([&] { runtime->ensure_server(model, "cpu", 1); }), "llama_server_integrity_failed");
  install_llama_build("cpu");
  EXPECT_EQ(runtime->ensure_server(model, "cpu", 1), "cpu");
}

TEST_F(LlamaTest, TheServerIsFoundBesideTheProgram) {
  // Only beside the executable, not below the project root.
  const QString folder = path("bin/runtime/llama-server/cpu");
  QDir().mkpath(folder);
  QFile::link(QStringLiteral(PV_FAKES_DIR "/llama_server"), QDir(folder).filePath("llama-server"));
  write_server_manifest(QDir(folder).filePath("llama-server"));
  EXPECT_EQ(AssistantLlamaRuntime::_locate_executable("cpu"), QDir(folder).filePath("llama-server"));
  auto runtime = make_runtime();
  EXPECT_TRUE(runtime->is_available());
  EXPECT_EQ(runtime->ensure_server(model, "cpu", 1), "cpu");
  // One packaged below the project root is the user's choice over it.
  const QString own = install_llama_build("cpu");
  EXPECT_EQ(AssistantLlamaRuntime::_locate_executable("cpu"), own);
}

TEST_F(LlamaTest, QuitDuringARewriteEndsPromptlyAndStopsTheServerCleanly) {
  install_llama_build("cpu");
  // A reply of a few tokens that takes a minute.
  env.set("PV_FAKE_LLAMA_TOKEN_US", "10000000");
  auto runtime = make_runtime();
  runtime->ensure_server(model, "cpu", 1);
  const pid_t pid = runtime->process_id();
  std::string code;
  std::thread rewrite([&] { code = runtime_error_code([&] { runtime->transform(request("Fix.", "helo")); }); });
  ASSERT_TRUE(wait_until([&] { return !log("chat").empty(); }, 10000));
  const auto began = std::chrono::steady_clock::now();
  runtime->close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  rewrite.join();
  EXPECT_LT(seconds, 1.0);  // the terminate wait, which a server held by its request outlasts
  EXPECT_EQ(code, "assistant_local_unavailable");
  EXPECT_TRUE(traces.named("server_stop_failed").empty());
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

}  // namespace
}  // namespace pv::testing
