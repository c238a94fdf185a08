// The stdio server: in this process through pipes with a scripted relay,
// and as `parlovance --mcp` against the stand-in application.
#include "core/mcp/mcp_server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <condition_variable>
#include <future>

#include "core/config/runtime_settings.h"
#include "core/mcp/app_relay.h"
#include "fakes/mcp_app_stand_in.h"
#include "main/startup_diagnostics.h"
#include "platform/process.h"
#include "platform/user_runtime_dir.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using fakes::McpAppStandIn;
using fakes::StandInAnswer;

// Records what is relayed; "block" calls wait until released or cancelled.
class ScriptedRelay : public RelayClient {
 public:
  std::function<Json(const QString& action, const Json& arguments)> answer = [](const QString&, const Json&) {
    return Json{{"ok", 1}};
  };

  Json ask(const QString& action, const Json& arguments) override {
    {
      std::lock_guard guard(_lock);
      _calls.push_back(Json{{"mcp", action}, {"arguments", arguments}});
    }
    _changed.notify_all();
    if (action == "get_transcription") {
      std::unique_lock guard(_lock);
      _changed.wait(guard, [&] { return _released || _cancelled; });
      if (_cancelled) throw RelayCancelledError("relay_cancelled", "cancelled");
    }
    return answer(action, arguments);
  }
  void cancel() override {
    {
      std::lock_guard guard(_lock);
      _cancelled = true;
    }
    _changed.notify_all();
  }
  void release() {
    {
      std::lock_guard guard(_lock);
      _released = true;
    }
    _changed.notify_all();
  }
  std::vector<Json> calls() const {
    std::lock_guard guard(_lock);
    return _calls;
  }
  bool cancelled() const {
    std::lock_guard guard(_lock);
    return _cancelled;
  }

 private:
  mutable std::mutex _lock;
  std::condition_variable _changed;
  std::vector<Json> _calls;
  bool _released = false;
  bool _cancelled = false;
};

// Reads whole lines from a descriptor with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : _fd(fd) {}
  std::optional<Json> next(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!_pending.contains('\n')) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{_fd, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      _pending.append(chunk, n);
    }
    const qsizetype end = _pending.indexOf('\n');
    const QByteArray line = _pending.left(end);
    _pending.remove(0, end + 1);
    return Json::parse(line.toStdString());
  }

 private:
  int _fd;
  QByteArray _pending;
};

QByteArray message(int id, const char* method, const Json& params = Json::object()) {
  return QByteArray::fromStdString(
             Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump()) +
         '\n';
}

QByteArray call(int id, const char* tool, const Json& arguments = Json::object()) {
  return message(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

QString text_of(const Json& reply) {
  return QString::fromStdString(reply["result"]["content"][0]["text"].get<std::string>());
}

class McpServerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    server = std::make_unique<mcp_server::McpStdioServer>(relay, "9.9");
    served = std::async(std::launch::async, [this] { return server->serve(input[0], output[1]); });
    reader = std::make_unique<LineReader>(output[0]);
  }
  void TearDown() override {
    end_input();
    if (served.valid()) served.wait();
    server.reset();
    for (int fd : {input[0], output[0], output[1]}) ::close(fd);
    TempEnvTest::TearDown();
  }
  void send(const QByteArray& bytes) { ASSERT_EQ(::write(input[1], bytes.constData(), bytes.size()), bytes.size()); }
  void end_input() {
    if (input[1] >= 0) ::close(input[1]);
    input[1] = -1;
  }
  Json exchange(const QByteArray& bytes) {
    send(bytes);
    auto reply = reader->next();
    return reply ? *reply : Json();
  }

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  ScriptedRelay relay;
  std::unique_ptr<mcp_server::McpStdioServer> server;
  std::future<int> served;
  std::unique_ptr<LineReader> reader;
};

TEST_F(McpServerTest, TheProtocolMessagesAreAnswered) {
  const Json init =
      exchange(message(1, "initialize", {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}}));
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "Parlovance");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "9.9");
  EXPECT_TRUE(QString::fromStdString(init["result"]["instructions"]).contains("for Linux"));
  EXPECT_EQ(exchange(message(2, "initialize", {{"protocolVersion", "1999-01-01"}}))["result"]["protocolVersion"],
            "2025-06-18");

  // Notifications get no answer: the next line answers the ping.
  send("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n");
  EXPECT_EQ(exchange(message(3, "ping")), (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
  EXPECT_EQ(exchange("{not json\n")["error"]["code"], -32700);
  EXPECT_EQ(exchange("[1]\n")["error"]["code"], -32600);
  const Json unknown = exchange(message(4, "resources/list"));
  EXPECT_EQ(unknown["id"], 4);
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(exchange(call(5, "delete_everything"))["error"]["code"], -32602);
}

TEST_F(McpServerTest, TheSixToolsAreListedWithTheirSchemasAndHints) {
  const Json tools = exchange(message(1, "tools/list"))["result"]["tools"];
  ASSERT_EQ(tools.size(), 6u);
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
    EXPECT_FALSE(tool.contains("description"));
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], tool["name"] != "transcribe_file");
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_dictations", "get_dictation", "list_meetings", "get_meeting",
                                             "transcribe_file", "get_transcription"}));
  const Json search = tools[0]["inputSchema"];
  EXPECT_EQ(search["properties"]["query"]["default"], "");
  EXPECT_EQ(search["properties"]["limit"], (Json{{"type", "integer"},
                                                 {"minimum", 1},
                                                 {"maximum", 100},
                                                 {"default", 20},
                                                 {"description", "Maximum number of results."}}));
  EXPECT_FALSE(search.contains("required"));
  const Json meeting = tools[3]["inputSchema"];
  EXPECT_EQ(meeting["required"], Json::array({"meeting_id"}));
  EXPECT_EQ(meeting["properties"]["transcript_offset"]["minimum"], 0);
  EXPECT_FALSE(meeting["properties"]["transcript_offset"].contains("maximum"));
  EXPECT_EQ(meeting["properties"]["include_transcript"]["type"], "boolean");
  const Json transcribe = tools[4];
  EXPECT_EQ(transcribe["inputSchema"]["properties"]["output_format"]["enum"], Json::array({"txt", "srt", "vtt"}));
  EXPECT_EQ(transcribe["annotations"]["destructiveHint"], false);
}

TEST_F(McpServerTest, CallsRelayEveryArgumentWithDefaultsFilledIn) {
  relay.answer = [](const QString& action, const Json&) {
    return action == "search_dictations" ? Json{{"dictations", Json::array()}} : Json::array({1});
  };
  const Json found = exchange(call(1, "search_dictations"));
  EXPECT_EQ(found["result"]["structuredContent"], (Json{{"dictations", Json::array()}}));
  EXPECT_EQ(found["result"]["isError"], false);
  EXPECT_EQ(Json::parse(text_of(found).toStdString()), found["result"]["structuredContent"]);
  exchange(call(2, "get_meeting", {{"meeting_id", "m1"}, {"ignored", 1}}));
  exchange(call(3, "list_meetings", {{"limit", 5.0}}));
  exchange(call(4, "transcribe_file", {{"path", "sub/../talk.mp3"}}));
  const auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Json{{"mcp", "search_dictations"}, {"arguments", {{"query", ""}, {"limit", 20}}}}));
  EXPECT_EQ(calls[1],
            (Json{{"mcp", "get_meeting"},
                  {"arguments", {{"meeting_id", "m1"}, {"include_transcript", false}, {"transcript_offset", 0}}}}));
  EXPECT_TRUE(calls[2]["arguments"]["limit"].is_number_integer());
  // The application runs elsewhere: it gets the path as this folder means it.
  EXPECT_EQ(calls[3]["arguments"],
            (Json{{"path", QDir::current().absoluteFilePath("talk.mp3")}, {"output_format", "txt"}}));
}

TEST_F(McpServerTest, ArgumentsThatFailTheSchemaAreRefusedWithoutRelaying) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* error;
  };
  const Case cases[] = {
      {"list_meetings", {{"limit", 101}}, "limit must be at most 100"},
      {"search_dictations", {{"limit", 0}}, "limit must be at least 1"},
      {"search_dictations", {{"limit", "5"}}, "limit must be an integer"},
      {"search_dictations", {{"limit", 2.5}}, "limit must be an integer"},
      {"get_meeting", {{"meeting_id", "m"}, {"transcript_offset", -1}}, "transcript_offset must be at least 0"},
      {"get_meeting", {{"meeting_id", "m"}, {"include_transcript", 1}}, "include_transcript must be a boolean"},
      {"get_dictation", Json::object(), "dictation_id is required"},
      {"get_dictation", {{"dictation_id", nullptr}}, "dictation_id must be a string"},
      {"transcribe_file", {{"path", "a.wav"}, {"output_format", "pdf"}}, "output_format must be one of txt, srt, vtt"},
      {"transcribe_file", {{"path", "//host/share/a.wav"}}, mcp_server::NETWORK_PATH_MESSAGE},
      {"transcribe_file", {{"path", "\\\\host\\share\\a.wav"}}, mcp_server::NETWORK_PATH_MESSAGE},
      {"transcribe_file", {{"path", "/\\host/a.wav"}}, mcp_server::NETWORK_PATH_MESSAGE},
  };
  int id = 0;
  for (const Case& c : cases) {
    const Json reply = exchange(call(++id, c.tool, c.arguments));
    EXPECT_EQ(reply["result"]["isError"], true) << c.arguments;
    EXPECT_TRUE(text_of(reply).contains(c.error)) << text_of(reply).toStdString();
  }
  EXPECT_TRUE(relay.calls().empty());
}

TEST_F(McpServerTest, RelayFailuresBecomeToolErrors) {
  relay.answer = [](const QString& action, const Json&) -> Json {
    if (action == "get_dictation") throw AppError("app_error", "No dictation has this id.");
    throw RelayExchangeError("relay_reply_not_json", "The reply is not valid JSON.");
  };
  const Json refused = exchange(call(1, "get_dictation", {{"dictation_id", "x"}}));
  EXPECT_EQ(refused["result"],
            (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "No dictation has this id."}}})},
                  {"isError", true}}));
  const Json broken = exchange(call(2, "list_meetings"));
  EXPECT_EQ(broken["result"]["isError"], true);
  EXPECT_TRUE(text_of(broken).contains("not valid JSON"));
}

TEST_F(McpServerTest, AWaitingCallHoldsUpNeitherOtherCallsNorThePing) {
  send(call(1, "get_transcription", {{"job_id", "j"}}));
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 1; }, 10000));
  EXPECT_EQ(exchange(call(2, "list_meetings"))["id"], 2);
  EXPECT_EQ(exchange(message(3, "ping"))["id"], 3);
  relay.release();
  const auto late = reader->next();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["id"], 1);
  EXPECT_EQ((*late)["result"]["isError"], false);
}

TEST_F(McpServerTest, EndOfInputEndsWaitingCallsAndReturnsZero) {
  send(call(1, "get_transcription", {{"job_id", "j"}}));
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 1; }, 10000));
  end_input();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  EXPECT_TRUE(relay.cancelled());
}

class McpServerProcessTest : public testing::TempEnvTest {};

TEST_F(McpServerProcessTest, ParlovanceMcpRelaysToTheRunningApplication) {
  // A build-tree run is a development instance.
  const QString socket = QDir(user_runtime_dir::path()).filePath(entry::instance_names_for(true).server);
  McpAppStandIn app(socket, {StandInAnswer::data({{"dictations", Json::array({Json{{"id", "d1"}}})}}),
                             StandInAnswer::error("No meeting has this id."), StandInAnswer::stall()});
  app.listen();
  ChildProcess child;
  ChildProcess::Options options;
  options.stdin_pipe = true;
  child.start({PV_PARLOVANCE_EXE, "--mcp"}, options);
  // One message at a time, so that the stand-in sees the calls in order.
  std::map<int, Json> replies;
  const auto ask = [&](int id, const QByteArray& bytes) {
    if (!child.write_stdin(bytes)) return false;
    return testing::wait_until(
        [&] {
          for (const QByteArray& line : child.stdout_data().split('\n'))
            if (!line.isEmpty()) {
              const Json reply = Json::parse(line.toStdString());
              replies[reply["id"].get<int>()] = reply;
            }
          return replies.count(id) == 1;
        },
        20000);
  };
  ASSERT_TRUE(ask(1, message(1, "initialize", {{"protocolVersion", "2025-06-18"}}) +
                         "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n"))
      << child.stderr_data().constData();
  ASSERT_TRUE(ask(2, call(2, "search_dictations")));
  ASSERT_TRUE(ask(3, call(3, "get_meeting", {{"meeting_id", "x"}})));
  ASSERT_TRUE(ask(4, call(4, "transcribe_file", {{"path", "//host/share/a.wav"}})));
  EXPECT_EQ(replies[1]["result"]["serverInfo"]["name"], "Parlovance");
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["dictations"][0]["id"], "d1");
  EXPECT_EQ(text_of(replies[3]), "No meeting has this id.");
  EXPECT_EQ(text_of(replies[4]), mcp_server::NETWORK_PATH_MESSAGE);
  const auto requests = app.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Json{{"mcp", "search_dictations"}, {"arguments", {{"query", ""}, {"limit", 20}}}}));
  EXPECT_EQ(requests[1]["arguments"]["transcript_offset"], 0);

  // A call the application never answers does not keep the server alive
  // once the client is gone.
  ASSERT_TRUE(child.write_stdin(call(5, "list_meetings")));
  ASSERT_TRUE(testing::wait_until([&] { return app.requests().size() == 3; }, 10000));
  child.close_stdin();
  EXPECT_EQ(child.wait_for(10.0), 0) << child.stderr_data().constData();
}

class ClientSetupTest : public testing::TempEnvTest {
 protected:
  QString program(const QString& relative, mode_t mode = 0755) {
    const QString file = write_file(relative, "#!/bin/sh\n");
    ::chmod(QFile::encodeName(file).constData(), mode);
    return file;
  }
};

TEST_F(ClientSetupTest, TheCommandIsTheBareNameOnlyWhenPathLeadsToTheRunningProgram) {
  const QString exe = program("app/parlovance");
  program("other/parlovance");
  program("plain/parlovance", 0644);
  runtime_settings::RuntimeOverrides overrides;
  overrides.entry_path = exe;
  runtime_settings::set_overrides_for_testing(overrides);
  const std::string full =
      "{\"mcpServers\": {\"parlovance\": {\"command\": \"" + exe.toStdString() + "\", \"args\": [\"--mcp\"]}}}";
  const std::string bare = "{\"mcpServers\": {\"parlovance\": {\"command\": \"parlovance\", \"args\": [\"--mcp\"]}}}";
  struct Case {
    QString path;
    std::string expected;
  };
  const Case cases[] = {
      {path("plain") + ":" + path("app/") + ":" + path("other"), bare},
      {path("other") + ":" + path("app"), full},
      {path("plain"), full},
      {"", full},
  };
  for (const Case& c : cases) {
    env.set("PATH", c.path);
    EXPECT_EQ(mcp_server::client_setup().toStdString(), c.expected) << c.path.toStdString();
  }
}

}  // namespace
}  // namespace pv
