#pragma once
// The MCP server mode: JSON-RPC 2.0 on standard input and output, one
// message per line, with six tools that each relay one action to the running
// application. Tool calls are relayed on a few worker threads; the reading
// thread keeps reading and answering meanwhile.
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "core/common/thread_group.h"
#include "core/mcp/app_relay.h"
#include "core/mcp/relay_access.h"

namespace pv::mcp_server {

inline constexpr const char* SERVER_NAME = "Parlovance";
inline constexpr const char* WEBSITE_URL = "https://parlovance.app";
inline constexpr const char* INSTRUCTIONS =
    "Parlovance is a voice-to-text app for Linux. Use these tools to transcribe local audio or video files, and to "
    "read the user's dictation history and meeting summaries. Transcription runs in the background: call "
    "transcribe_file, then get_transcription until the status is completed.";
inline constexpr const char* NETWORK_PATH_MESSAGE = "Use a file on this computer, not a network path.";
// Protocol revisions we speak, newest first.
inline const QStringList PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct ToolArgument {
  const char* name;
  const char* type;              // "string", "integer" or "boolean"
  Json default_value = nullptr;  // null: required
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
  QStringList choices{};
  const char* description = "";
};

struct Tool {
  const char* name;
  std::vector<ToolArgument> arguments;
  bool read_only = true;
};

// The six tools in the order they are listed.
const std::vector<Tool>& TOOLS();
// The tools/list entry of a tool: name, input and output schema, hints.
Json tool_description(const Tool& tool);
// The tool's arguments checked against its schema, defaults filled in, in
// declaration order; the refusal text when they fail the check.
struct CheckedArguments {
  Json arguments;
  QString error;
};
CheckedArguments check_arguments(const Tool& tool, const Json& arguments);
// A path written as a share on another computer (two leading slashes or
// backslashes).
bool is_network_path(const QString& path);

// Longest message line read; a longer one is answered as an invalid request
// and skipped. Real messages are a few kilobytes.
inline constexpr qsizetype MAX_LINE_BYTES = 16 * 1024 * 1024;
// Tool calls relayed at once; later ones wait their turn.
inline constexpr int MAX_RUNNING_CALLS = 8;
// How long calls still under way at the end of input may take to finish
// before they are cut short: above the relay's start-up wait.
inline constexpr double END_OF_INPUT_WAIT_SECONDS = APP_START_TIMEOUT_SECONDS + 30.0;
// The protocol revisions that allow a batch of messages in one line.
inline const QStringList BATCH_PROTOCOL_VERSIONS = {"2025-03-26"};

struct ServerOptions {
  qsizetype max_line_bytes = MAX_LINE_BYTES;
  int max_running_calls = MAX_RUNNING_CALLS;
  double end_of_input_wait_seconds = END_OF_INPUT_WAIT_SECONDS;
};

class McpStdioServer {
 public:
  McpStdioServer(RelayClient& relay, QString version, ServerOptions options = {});
  ~McpStdioServer();
  McpStdioServer(const McpStdioServer&) = delete;
  McpStdioServer& operator=(const McpStdioServer&) = delete;

  // Serves until end of input, lets the calls under way finish and answer
  // (cut short after end_of_input_wait_seconds, or at once when the output
  // is closed), joins their threads and returns 0.
  int serve(int input_fd, int output_fd);
  // One message line; replies go to the output of serve().
  void handle_line(const QByteArray& line);

 private:
  // The answers of one batch, sent together once its last call is answered.
  struct Batch {
    std::mutex lock;  // guards responses and open
    Json responses = Json::array();
    int open = 1;  // calls still to answer, plus one while the batch is read
  };
  using BatchPtr = std::shared_ptr<Batch>;
  struct PendingCall {
    Json id;
    QString tool_name;
    Json arguments;
    BatchPtr batch;
  };

  void _handle_message(const Json& message, const BatchPtr& batch);
  Json _initialize(const Json& params);
  void _call_tool(const Json& id, const Json& params, const BatchPtr& batch);
  void _run_calls();
  Json _relay_call(const PendingCall& call);
  void _wait_for_calls();
  void _send(const Json& message);
  void _respond(const BatchPtr& batch, Json response);
  void _finish(const BatchPtr& batch);
  void _reply(const Json& id, const Json& result, const BatchPtr& batch = nullptr);
  void _error(const Json& id, int code, const QString& message, const BatchPtr& batch = nullptr);

  RelayClient& _relay;
  const QString _version;
  const ServerOptions _options;
  // Read and written by the reading thread only.
  std::optional<QString> _protocol_version;  // set once initialize is answered
  int _output_fd = -1;
  std::mutex _output_lock;  // one writer at a time on the output
  std::mutex _calls_lock;   // guards _queue, _workers and _unanswered
  std::condition_variable _calls_changed;
  std::deque<PendingCall> _queue;
  int _workers = 0;     // threads taking calls from _queue
  int _unanswered = 0;  // calls queued or running
  ThreadGroup _calls;
};

// Relays to the application behind pipe_name and serves standard input and
// output; returns the exit code.
int run_mcp_server(const QString& pipe_name, const QString& app_version);

// The search path that client_setup looks the command up in.
QString _registry_path();
// What an MCP client needs to start this mode: {"mcpServers": {"parlovance":
// {"command": ..., "args": [..., "--mcp"]}}} as one line.
QString client_setup();

// Registers the relay and the server mode with relay_access.
void install();

}  // namespace pv::mcp_server
