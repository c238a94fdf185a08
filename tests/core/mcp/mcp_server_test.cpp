// The stdio server: in this process through pipes with a scripted relay,
// and as `parlovance --mcp` against the stand-in application.
#include "core/mcp/mcp_server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <condition_variable>
#include <csignal>
#include <future>
#include <set>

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
  // Read without the lock by the server's calls, so a test sets it before it sends the calls that
  // use it.
  std::function<Json(const QString& action, const Json& arguments)> answer = [](const QString&, const Json&) {
    return Json{{"ok", 1}};
  };

  // Logs the call before any waiting, so a test can watch calls() to learn that a call has arrived
  // while its reply is still held back. Only get_transcription blocks; other actions go straight
  // to the answer.
  Json ask(const QString& action, const Json& arguments) override {
    {
      std::lock_guard guard(_lock);
      _calls.push_back(Json{{"mcp", action}, {"arguments", arguments}});
    }
    _changed.notify_all();
    if (action == "get_transcription") {
      std::unique_lock guard(_lock);
      // The count and its peak change under one lock, so no overlap between calls is missed.
      _most_running = std::max(_most_running, ++_running);
      // Three ways out: release() opens the gate for good, a permit lets one call pass, and
      // cancel() wakes the waiting calls to fail. A flag that is already set means no wait at all.
      _changed.wait(guard, [&] { return _released || _permits > 0 || _cancelled; });
      --_running;
      // The permit is spent while the lock is still held. With three calls waiting and one permit,
      // all three are woken, the first takes it, and the other two find 0 and wait again.
      if (_permits > 0) --_permits;
      // Checked after the wait whatever ended it, so a cancelled call fails even if it was
      // released as well.
      if (_cancelled) throw RelayCancelledError("relay_cancelled", "cancelled");
    }
    // Runs with the lock free: parallel calls can be answered at once, and a slow answer holds up
    // neither calls() nor cancel().
    return answer(action, arguments);
  }
  // A server cancels its relay when it ends: the next server gets one that
  // is not, or its calls would fail at once instead of waiting.
  void renew() {
    // The call log and the peak are kept. A test that made one call before a restart therefore
    // waits for a log of two after it.
    std::lock_guard guard(_lock);
    _cancelled = false;
    _released = false;
    _permits = 0;
  }
  // Lets one waiting call go on.
  void release_one() {
    {
      std::lock_guard guard(_lock);
      // A permit given while nothing waits is kept, and the next call to arrive uses it.
      ++_permits;
    }
    _changed.notify_all();
  }
  // Waiting calls now, and the most there were at once.
  int running() const {
    std::lock_guard guard(_lock);
    return _running;
  }
  int most_running() const {
    std::lock_guard guard(_lock);
    return _most_running;
  }
  // Holds until renew(): a get_transcription call that arrives later fails too. Other actions do
  // not look at the flag and are still answered.
  void cancel() override {
    {
      std::lock_guard guard(_lock);
      _cancelled = true;
    }
    _changed.notify_all();
  }
  // Unlike release_one(), this stays in force: later calls pass without waiting until renew()
  // closes the gate again.
  void release() {
    {
      std::lock_guard guard(_lock);
      _released = true;
    }
    _changed.notify_all();
  }
  // Returns a copy, so a test can go through it while the server's calls still add to the log.
  std::vector<Json> calls() const {
    std::lock_guard guard(_lock);
    return _calls;
  }
  bool cancelled() const {
    std::lock_guard guard(_lock);
    return _cancelled;
  }

 private:
  // Guards all the fields below; mutable so that the const getters can take it.
  mutable std::mutex _lock;
  std::condition_variable _changed;
  std::vector<Json> _calls;
  bool _released = false;
  bool _cancelled = false;
  int _permits = 0;
  int _running = 0;
  int _most_running = 0;
};

// Reads whole lines from a descriptor with a deadline.
class LineReader {
 public:
  // Borrows the descriptor: the fixture opens and closes it.
  explicit LineReader(int fd) : _fd(fd) {}
  // Gives nullopt alike for a passed deadline, the end of the output and a read error. A whole
  // line that is not JSON throws from the parse instead.
  std::optional<Json> next(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // One read may bring several lines. After a chunk with replies 1 and 2, this call returns 1
    // and the next returns 2 from the buffer without touching the descriptor.
    while (!_pending.contains('\n')) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{_fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check. The time left is worked
      // out anew each round, so a line that comes in pieces does not extend the wait.
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      _pending.append(chunk, n);
    }
    const qsizetype end = _pending.indexOf('\n');
    const QByteArray line = _pending.left(end);
    // Takes the newline along with the line; left in place, it would be read as an empty line next
    // time.
    _pending.remove(0, end + 1);
    return Json::parse(line.toStdString());
  }

 private:
  int _fd;
  QByteArray _pending;
};

// One request as one line: dump() without an indent writes no line breaks, and a newline inside a
// string is escaped, so the one added here is the only one.
QByteArray message(int id, const char* method, const Json& params = Json::object()) {
  return QByteArray::fromStdString(
             Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump()) +
         '\n';
}

QByteArray call(int id, const char* tool, const Json& arguments = Json::object()) {
  return message(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// For tool results only: a protocol error has no result to look into.
QString reply_text(const Json& reply) {
  return QString::fromStdString(reply["result"]["content"][0]["text"].get<std::string>());
}

// The test plays the client over two pipes. It writes to input[1], the server reads input[0] and
// writes output[1], and the reader takes the replies from output[0]. Each test begins with an
// initialized server; one that needs another state or other options calls restart().
class McpServerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    start();
    initialize();
  }
  void TearDown() override {
    stop();
    TempEnvTest::TearDown();
  }
  // A fresh server, not yet initialized.
  void start(mcp_server::ServerOptions options = {}) {
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    relay.renew();
    server = std::make_unique<mcp_server::McpStdioServer>(relay, "9.9", options);
    // serve() blocks until the input ends, so it runs on a thread of its own, and its exit code is
    // left in the future.
    served = std::async(std::launch::async, [this] { return server->serve(input[0], output[1]); });
    reader = std::make_unique<LineReader>(output[0]);
  }
  // The order matters: closing the input is what lets serve() return, and the server and its
  // descriptors may go only after that. Closed earlier, a descriptor could still be in use by the
  // running server.
  void stop() {
    end_input();
    // A test that took the exit code with get() leaves the future invalid, and there is nothing
    // more to wait for.
    if (served.valid()) served.wait();
    server.reset();
    // A descriptor that a test closed itself is marked -1 and skipped. Closing it twice could hit
    // another file that has since been given the same number.
    for (int* fd : {&input[0], &output[0], &output[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  void restart(mcp_server::ServerOptions options = {}) {
    stop();
    start(options);
  }
  // Returns the reply to the request. The notification after it brings no reply, so none is read
  // here, and the next exchange() gets its own.
  Json initialize(const char* version = "2025-06-18") {
    const Json reply =
        exchange(message(0, "initialize", {{"protocolVersion", version}, {"capabilities", Json::object()}}));
    send("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n");
    return reply;
  }
  // The write blocks once the pipe is full and goes on as the server reads, so a line larger than
  // the pipe depends on a server that keeps reading.
  void send(const QByteArray& bytes) { ASSERT_EQ(::write(input[1], bytes.constData(), bytes.size()), bytes.size()); }
  // May be called twice: a test ends the input itself, and stop() does so again.
  void end_input() {
    if (input[1] >= 0) ::close(input[1]);
    input[1] = -1;
  }
  // Takes the next line, whoever it belongs to, so no other reply may be due before it. A missing
  // reply comes back as null, on which the caller's expectations fail.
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
  // SetUp() has already initialized a server, and a second initialize would be refused, so each
  // version needs a fresh one.
  restart();
  const Json init = initialize("2025-03-26");
  EXPECT_EQ(init["id"], 0);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "Parlovance");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "9.9");
  EXPECT_TRUE(QString::fromStdString(init["result"]["instructions"]).contains("for Linux"));
  restart();
  // An unknown version is not an error: the server offers one that it speaks.
  EXPECT_EQ(initialize("1999-01-01")["result"]["protocolVersion"], "2025-06-18");

  // Notifications get no answer: the next line answers the ping.
  EXPECT_EQ(exchange(message(3, "ping")), (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
  // A parse error has no id to answer to, and the server reads on: the requests below are still
  // served.
  EXPECT_EQ(exchange("{not json\n")["error"]["code"], -32700);
  const Json unknown = exchange(message(4, "resources/list"));
  EXPECT_EQ(unknown["id"], 4);
  EXPECT_EQ(unknown["error"]["code"], -32601);
  // An unknown tool is a protocol error for invalid params, not a tool result with isError.
  EXPECT_EQ(exchange(call(5, "delete_everything"))["error"]["code"], -32602);
}

// Only initialize and ping before initialisation; initialize once.
TEST_F(McpServerTest, TheLifecycleComesFirst) {
  restart();
  struct Case {
    QByteArray line;
    std::optional<int> error;  // nullopt: a result
  };
  // The rows go to one server in this order, with ids counting from 1. Row 5 initializes it, so
  // row 6 is refused as a second initialize, while row 7, the same request as row 1, now gets its
  // result. No notifications/initialized is sent, so the request alone opens the tools.
  const Case before[] = {
      {message(1, "tools/list"), -32600},
      {call(2, "list_meetings"), -32600},
      {message(3, "resources/list"), -32600},
      {message(4, "ping"), std::nullopt},
      {message(5, "initialize", {{"protocolVersion", "2025-06-18"}}), std::nullopt},
      {message(6, "initialize", {{"protocolVersion", "2025-06-18"}}), -32600},
      {message(7, "tools/list"), std::nullopt},
  };
  int expected_id = 0;
  for (const Case& c : before) {
    const Json reply = exchange(c.line);
    EXPECT_EQ(reply["id"], ++expected_id) << c.line.constData();
    if (c.error)
      EXPECT_EQ(reply["error"]["code"], *c.error) << c.line.constData();
    else
      EXPECT_TRUE(reply.contains("result")) << reply;
  }
  // The list_meetings call of row 2 was refused before it reached the relay.
  EXPECT_TRUE(relay.calls().empty());
}

TEST_F(McpServerTest, OnlyJsonRpcTwoPointZeroMessagesAreServed) {
  struct Case {
    QByteArray line;
    Json id;
  };
  // A string or number id comes back even when the message is invalid. An id of another type, a
  // missing one, or a message that is no object is answered with null. The version has to be the
  // exact string: the number 2.0 and "2.0 " with a space both fail.
  const Case cases[] = {
      {R"({"id": 1, "method": "ping"})", 1},
      {R"({"jsonrpc": "1.0", "id": 2, "method": "ping"})", 2},
      {R"({"jsonrpc": 2.0, "id": "three", "method": "tools/list"})", "three"},
      {R"({"jsonrpc": "2.0 ", "method": "notifications/initialized"})", nullptr},
      {R"({"jsonrpc": "2.0", "id": [4], "method": "ping"})", nullptr},
      {R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list", "params": [1]})", 5},
      {"[1]", nullptr},
  };
  for (const Case& c : cases) {
    const Json reply = exchange(c.line + '\n');
    EXPECT_EQ(reply["id"], c.id) << c.line.constData();
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    // Either an invalid request or invalid params will do here; the test does not fix which row
    // gets which.
    EXPECT_TRUE(reply["error"]["code"] == -32600 || reply["error"]["code"] == -32602) << reply;
  }
}

// Batches only where the negotiated protocol version has them: then one
// array answers every request of the batch, once its last call is done.
TEST_F(McpServerTest, ABatchIsServedOnlyUnderTheVersionThatAllowsIt) {
  // trimmed() takes off each message's newline, since the whole batch has to be one line. It mixes
  // entries that succeed with a notification, a bare number and a request that a batch may not
  // hold.
  const QByteArray batch = "[" + message(1, "ping").trimmed() + ", " + call(2, "list_meetings").trimmed() +
                           R"(, {"jsonrpc": "2.0", "method": "notifications/cancelled"}, 7, )" +
                           message(3, "initialize", {{"protocolVersion", "2025-03-26"}}).trimmed() + "]\n";
  // A version on either side of 2025-03-26: each refuses the batch as a whole, with one error
  // object and not an array.
  for (const char* version : {"2025-06-18", "2024-11-05"}) {
    restart();
    initialize(version);
    const Json refused = exchange(batch);
    EXPECT_EQ(refused["id"], nullptr) << version;
    EXPECT_EQ(refused["error"]["code"], -32600) << version;
  }
  restart();
  EXPECT_EQ(exchange(batch)["error"]["code"], -32600);  // not initialized: no version yet
  initialize("2025-03-26");
  const Json answers = exchange(batch);
  ASSERT_TRUE(answers.is_array()) << answers;
  // Five entries went in and the notification gets no answer: the ping, the call, the number 7 and
  // the initialize make four.
  ASSERT_EQ(answers.size(), 4u) << answers;
  // Looked up by id, so the order of the answers does not matter here. The number 7 has no id, and
  // its answer is found under null.
  std::map<Json, Json> by_id;
  for (const Json& answer : answers) by_id[answer["id"]] = answer;
  EXPECT_EQ(by_id[1]["result"], Json::object());
  EXPECT_EQ(by_id[2]["result"]["isError"], false);
  EXPECT_EQ(by_id[3]["error"]["code"], -32600);  // initialize never in a batch
  EXPECT_EQ(by_id[nullptr]["error"]["code"], -32600);
  // An empty batch gets a single error, not an empty array.
  EXPECT_EQ(exchange("[]\n")["error"]["code"], -32600);
  // Notifications alone get no answer: the next line answers the ping.
  send(R"([{"jsonrpc": "2.0", "method": "notifications/initialized"}])"
       "\n");
  EXPECT_EQ(exchange(message(4, "ping"))["id"], 4);

  // The array waits for its slowest call.
  send("[" + call(5, "get_transcription", {{"job_id", "j"}}).trimmed() + ", " + message(6, "ping").trimmed() + "]\n");
  // The server reads on while the batch waits: this ping came after it and is answered before it.
  EXPECT_EQ(exchange(message(7, "ping"))["id"], 7);
  relay.release();
  const auto late = reader->next();
  ASSERT_TRUE(late && late->is_array());
  ASSERT_EQ(late->size(), 2u);
  // The answers stand in the order they were ready: the ping comes first although the call was
  // first in the batch.
  EXPECT_EQ((*late)[0]["id"], 6);
  EXPECT_EQ((*late)[1]["id"], 5);
  EXPECT_EQ((*late)[1]["result"]["isError"], false) << *late;  // it waited, and was not cut short
}

// A line longer than the cap is answered as invalid and skipped; the
// server reads on.
TEST_F(McpServerTest, AnOverlongLineIsRefusedAndReadingGoesOn) {
  const QByteArray ping = message(1, "ping").trimmed();
  struct Case {
    qsizetype cap;
    qsizetype length;  // of the padded ping line, without its newline
    bool answered;
  };
  // The cap counts the bytes before the newline and is itself allowed: with a cap of 1000, a line
  // of 1000 is served and one of 1001 is refused.
  const Case cases[] = {
      {1000, 1000, true},
      {1000, 1001, false},
      {1000, 200000, false},
      {mcp_server::MAX_LINE_BYTES, mcp_server::MAX_LINE_BYTES + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    mcp_server::ServerOptions options;
    options.max_line_bytes = c.cap;
    restart(options);
    initialize();
    QByteArray line = ping;
    // The spaces go in right after the opening brace, where JSON ignores them, so the line stays a
    // valid ping and its length alone decides.
    line.insert(1, QByteArray(c.length - ping.size(), ' '));
    // Written from another thread: the pipe holds less than the line.
    auto written = std::async(std::launch::async, [&] { send(line + '\n' + message(2, "ping")); });
    const auto first = reader->next();
    ASSERT_TRUE(first);
    if (c.answered) {
      EXPECT_EQ((*first)["id"], 1);
    } else {
      EXPECT_EQ((*first)["id"], nullptr);
      EXPECT_EQ((*first)["error"]["code"], -32600);
    }
    // The reply to the second ping comes right after the first reply, so a refused line was
    // answered once and its rest was not taken for further lines.
    const auto next = reader->next();
    written.wait();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], 2);
  }
}

TEST_F(McpServerTest, ALineThatNeverEndsIsRefusedBeforeItsNewline) {
  mcp_server::ServerOptions options;
  options.max_line_bytes = 1000;
  restart(options);
  initialize();
  // Past the cap with no newline, the input still open: the refusal cannot
  // wait for a newline that may never come.
  send(QByteArray(1001, 'x'));
  const auto refused = reader->next();
  ASSERT_TRUE(refused) << "no answer before the newline";
  EXPECT_EQ((*refused)["id"], nullptr);
  EXPECT_EQ((*refused)["error"]["code"], -32600);
  // The rest of that line is skipped, and the next line is served.
  send(QByteArray(5000, 'y') + '\n' + message(2, "ping"));
  // The skipped rest is itself longer than the cap, yet it brings no second refusal: the next
  // reply is the ping's.
  const auto next = reader->next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 2);
}

TEST_F(McpServerTest, TheSixToolsAreListedWithTheirSchemasAndHints) {
  const Json tools = exchange(message(1, "tools/list"))["result"]["tools"];
  ASSERT_EQ(tools.size(), 6u);
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
    EXPECT_FALSE(tool.contains("description"));
    // Only transcribe_file is not marked read-only.
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], tool["name"] != "transcribe_file");
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
  }
  // The order is checked too, and the positions 0, 3 and 4 used below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"search_dictations", "get_dictation", "list_meetings", "get_meeting",
                                             "transcribe_file", "get_transcription"}));
  const Json search = tools[0]["inputSchema"];
  EXPECT_EQ(search["properties"]["query"]["default"], "");
  EXPECT_EQ(search["properties"]["limit"], (Json{{"type", "integer"},
                                                 {"minimum", 1},
                                                 {"maximum", 100},
                                                 {"default", 20},
                                                 {"description", "Maximum number of results."}}));
  // Both arguments have defaults, so the key is left out rather than given as an empty list.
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
  // The text content holds the same JSON as the structured content, for clients that read only
  // text.
  EXPECT_EQ(Json::parse(reply_text(found).toStdString()), found["result"]["structuredContent"]);
  // An argument the schema does not know is dropped, not refused: the relayed call holds
  // meeting_id and the two defaults.
  exchange(call(2, "get_meeting", {{"meeting_id", "m1"}, {"ignored", 1}}));
  // 5.0 counts as an integer and is relayed as one, unlike the 2.5 that the next test sees
  // refused.
  exchange(call(3, "list_meetings", {{"limit", 5.0}}));
  // The folder "sub" does not exist. The path is cleaned as text, so "sub/../talk.mp3" becomes
  // talk.mp3 in the current folder.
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
  // These come back as tool results with isError, not as protocol errors. Types are strict: "5" is
  // no integer, 1 is no boolean, and null is a wrong type rather than a missing argument. A path
  // with two leading separators is taken as a network path, whichever way each of them slants.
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
    EXPECT_TRUE(reply_text(reply).contains(c.error)) << reply_text(reply).toStdString();
  }
  EXPECT_TRUE(relay.calls().empty());
}

TEST_F(McpServerTest, RelayFailuresBecomeToolErrors) {
  // Two kinds of failure: one that the application reports, and one where the exchange with it
  // breaks.
  relay.answer = [](const QString& action, const Json&) -> Json {
    if (action == "get_dictation") throw AppError("app_error", "No dictation has this id.");
    throw RelayExchangeError("relay_reply_not_json", "The reply is not valid JSON.");
  };
  const Json refused = exchange(call(1, "get_dictation", {{"dictation_id", "x"}}));
  // Compared as a whole: a failed call carries its message as text and no structuredContent.
  EXPECT_EQ(refused["result"],
            (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "No dictation has this id."}}})},
                  {"isError", true}}));
  const Json broken = exchange(call(2, "list_meetings"));
  EXPECT_EQ(broken["result"]["isError"], true);
  EXPECT_TRUE(reply_text(broken).contains("not valid JSON"));
}

TEST_F(McpServerTest, AWaitingCallHoldsUpNeitherOtherCallsNorThePing) {
  send(call(1, "get_transcription", {{"job_id", "j"}}));
  // Waits until the relay holds the call, so that it is truly under way when the next requests are
  // sent.
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 1; }, 10000));
  EXPECT_EQ(exchange(call(2, "list_meetings"))["id"], 2);
  EXPECT_EQ(exchange(message(3, "ping"))["id"], 3);
  relay.release();
  const auto late = reader->next();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["id"], 1);
  EXPECT_EQ((*late)["result"]["isError"], false);
}

// Calls still under way when the input ends are answered before serve()
// returns.
TEST_F(McpServerTest, CallsUnderWayAtEndOfInputAreAnsweredFirst) {
  send(message(1, "tools/list") + call(2, "get_transcription", {{"job_id", "a"}}) +
       call(3, "get_transcription", {{"job_id", "b"}}));
  // Both calls have to be under way before the input ends, or the test would not show that running
  // calls are waited for.
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 2; }, 10000));
  end_input();
  // Still waiting for the two calls, however long that takes.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  relay.release();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() empties the future, so stop() does not wait on it again.
  EXPECT_EQ(served.get(), 0);
  std::set<int> answered;
  // Reads until no line has come for two seconds, so a reply with an unexpected id would turn up
  // in the set too.
  while (const auto reply = reader->next(2000)) {
    answered.insert((*reply)["id"].get<int>());
    if ((*reply)["id"] != 1) {
      EXPECT_EQ((*reply)["result"]["isError"], false);
    }
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
}

// A call that outlasts the wait is cut short and still answered; a client
// that closed our output is not waited for at all.
TEST_F(McpServerTest, ACallThatOutlastsTheEndOfInputWaitIsCutShort) {
  mcp_server::ServerOptions options;
  // Long enough for the check at 0.1 seconds to find the call still waited for, and short enough
  // for the test to see it cut off.
  options.end_of_input_wait_seconds = 0.2;
  restart(options);
  initialize();
  send(call(1, "get_transcription", {{"job_id", "j"}}));
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 1; }, 10000));
  end_input();
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // the call is waited for
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  // The server ends the call by cancelling its relay, which makes the waiting ask() throw.
  EXPECT_TRUE(relay.cancelled());
  const auto reply = reader->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_EQ((*reply)["result"]["isError"], true);
  // The client gets the general message, not the text "cancelled" that the relay threw.
  EXPECT_EQ(reply_text(*reply), APP_REQUEST_FAILED_MESSAGE);

  restart();
  initialize();
  ::signal(SIGPIPE, SIG_IGN);  // the answer goes to a closed pipe
  send(call(1, "get_transcription", {{"job_id", "j"}}));
  // Two, because the relay's log still holds the call made before the restart.
  ASSERT_TRUE(testing::wait_until([&] { return relay.calls().size() == 2; }, 10000));
  ::close(std::exchange(output[0], -1));
  end_input();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The limits of each integer argument are themselves allowed.
TEST_F(McpServerTest, ArgumentsAtTheirLimitsAreRelayed) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* name;
  };
  const Case cases[] = {
      {"search_dictations", {{"limit", 1}}, "limit"},
      {"search_dictations", {{"limit", 100}}, "limit"},
      {"list_meetings", {{"limit", 1}}, "limit"},
      {"list_meetings", {{"limit", 100}}, "limit"},
      {"get_meeting", {{"meeting_id", "m"}, {"transcript_offset", 0}}, "transcript_offset"},
  };
  // Also the number of calls relayed so far: after row 3 the log has to hold three, so a row that
  // was not relayed shows at once.
  int id = 0;
  for (const Case& c : cases) {
    const Json reply = exchange(call(++id, c.tool, c.arguments));
    EXPECT_EQ(reply["result"]["isError"], false) << c.arguments << reply_text(reply).toStdString();
    ASSERT_EQ(relay.calls().size(), static_cast<std::size_t>(id));
    EXPECT_EQ(relay.calls().back()["arguments"][c.name], c.arguments[c.name]);
  }
}

// Replies of calls running at once never mix: each output line is one
// whole JSON message. Replies far above the pipe's atomic write size make
// an unlocked writer show.
TEST_F(McpServerTest, RepliesOfParallelCallsAreWholeLines) {
  // With 24 calls this makes over 7 MB of replies, far more than a pipe holds, so the writers are
  // held up in the middle of a line while others want to write.
  const std::string filler(300000, 'x');
  relay.answer = [&](const QString&, const Json& arguments) { return Json{{"echo", arguments}, {"filler", filler}}; };
  constexpr int CALLS = 24;
  QByteArray lines;
  for (int id = 1; id <= CALLS; ++id) lines += call(id, "search_dictations", {{"query", std::to_string(id)}});
  send(lines);
  std::set<int> seen;
  for (int i = 0; i < CALLS; ++i) {
    const auto reply = reader->next();  // throws on a line that is not JSON
    ASSERT_TRUE(reply);
    const int id = (*reply)["id"].get<int>();
    // Each reply has to carry its own call's query: the one with id 7 echoes "7".
    EXPECT_EQ((*reply)["result"]["structuredContent"]["echo"]["query"], std::to_string(id));
    EXPECT_EQ((*reply)["result"]["structuredContent"]["filler"], filler);
    seen.insert(id);
  }
  // 24 replies with 24 different ids: none is missing and none came twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(CALLS));
}

// At most MAX_RUNNING_CALLS calls are relayed at once; the rest wait their
// turn and every one is answered.
TEST_F(McpServerTest, ToolCallsBeyondTheCapWaitTheirTurn) {
  // Has to stay above MAX_RUNNING_CALLS: with fewer calls the running count would not reach the
  // cap, and the wait below would time out.
  constexpr int CALLS = 20;
  QByteArray lines;
  for (int id = 1; id <= CALLS; ++id) lines += call(id, "get_transcription", {{"job_id", std::to_string(id)}});
  send(lines);
  ASSERT_TRUE(testing::wait_until([&] { return relay.running() == mcp_server::MAX_RUNNING_CALLS; }, 10000));
  EXPECT_EQ(exchange(message(100, "ping"))["id"], 100);  // every call line has been read
  std::set<int> answered;
  for (int i = 0; i < CALLS; ++i) {
    // One permit, one reply: each finished call frees a place that a waiting one can take, until
    // all 20 have been answered.
    relay.release_one();
    const auto reply = reader->next();
    ASSERT_TRUE(reply);
    answered.insert((*reply)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS));
  // The peak over the whole run: the freed places were filled again, but the cap was not passed at
  // any moment.
  EXPECT_EQ(relay.most_running(), mcp_server::MAX_RUNNING_CALLS);
}

// No server in this process: the test starts the built program and talks to it over its standard
// input and output.
class McpServerProcessTest : public testing::TempEnvTest {};

TEST_F(McpServerProcessTest, ParlovanceMcpRelaysToTheRunningApplication) {
  // A build-tree run is a development instance.
  const QString socket = QDir(user_runtime_dir::path()).filePath(entry::instance_names_for(true).server);
  // One answer for each request that reaches the application, in order. The stall is for the last
  // call, which has to be still open when the input ends.
  McpAppStandIn app(socket, {StandInAnswer::data({{"dictations", Json::array({Json{{"id", "d1"}}})}}),
                             StandInAnswer::error("No meeting has this id."), StandInAnswer::stall()});
  app.listen();
  ChildProcess child;
  ChildProcess::Options options;
  options.stdin_pipe = true;
  child.start({PV_PARLOVANCE_EXE, "--mcp"}, options);
  // One message at a time, so that the stand-in sees the calls in order.
  std::map<int, Json> replies;
  // Sends the bytes, then waits up to 20 seconds for the reply with this id. The replies found are
  // left in the map for the checks below.
  const auto ask = [&](int id, const QByteArray& bytes) {
    if (!child.write_stdin(bytes)) return false;
    return testing::wait_until(
        [&] {
          // The output holds everything since the start, so each round parses the earlier lines
          // again and stores the same replies.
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
  EXPECT_EQ(reply_text(replies[3]), "No meeting has this id.");
  EXPECT_EQ(reply_text(replies[4]), mcp_server::NETWORK_PATH_MESSAGE);
  const auto requests = app.requests();
  // Four messages were answered but two were relayed: the server answers initialize itself and
  // refuses the network path on its own.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Json{{"mcp", "search_dictations"}, {"arguments", {{"query", ""}, {"limit", 20}}}}));
  EXPECT_EQ(requests[1]["arguments"]["transcript_offset"], 0);

  // A call under way when the input ends is answered before the server
  // exits: here the application drops the connection.
  ASSERT_TRUE(child.write_stdin(call(5, "list_meetings")));
  // The application has to hold the third request before the input is closed, or the call would
  // not be under way.
  ASSERT_TRUE(testing::wait_until([&] { return app.requests().size() == 3; }, 10000));
  child.close_stdin();
  app.stop();
  EXPECT_EQ(child.wait_for(10.0), 0) << child.stderr_data().constData();
  // The earlier replies had all arrived before call 5 was sent, so its reply is the last line.
  const QByteArray last = child.stdout_data().trimmed().split('\n').last();
  const Json reply = Json::parse(last.toStdString());
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply_text(reply), APP_REQUEST_FAILED_MESSAGE);
}

class ClientSetupTest : public testing::TempEnvTest {
 protected:
  // Writes a small script under the temporary folder. With mode 0644 it has the right name but
  // cannot be run, so a search of PATH has to pass over it.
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
  // Names the program that counts as the running one, since the test itself runs from another
  // file.
  overrides.entry_path = exe;
  runtime_settings::set_overrides_for_testing(overrides);
  // Compared as text, so the spacing and the order of the keys are fixed as well.
  const std::string full =
      "{\"mcpServers\": {\"parlovance\": {\"command\": \"" + exe.toStdString() + "\", \"args\": [\"--mcp\"]}}}";
  const std::string bare = "{\"mcpServers\": {\"parlovance\": {\"command\": \"parlovance\", \"args\": [\"--mcp\"]}}}";
  struct Case {
    QString path;
    std::string expected;
  };
  // Row 1: the file in "plain" cannot be run and is skipped, and "app/" leads to the running
  // program despite its trailing slash, so the bare name will do. Row 2: another program of that
  // name comes first, so the full path is needed. Rows 3 and 4 find nothing that can be run.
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
