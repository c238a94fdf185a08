#pragma once
// The MCP server mode: JSON-RPC 2.0 on standard input and output, one
// message per line, with six tools that each relay one action to the running
// application. Each tool call relays on a thread of its own; the main thread
// keeps reading and answering meanwhile.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "core/common/thread_group.h"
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

class McpStdioServer {
 public:
  McpStdioServer(RelayClient& relay, QString version);
  ~McpStdioServer();
  McpStdioServer(const McpStdioServer&) = delete;
  McpStdioServer& operator=(const McpStdioServer&) = delete;

  // Serves until end of input, then cancels the calls under way and joins
  // their threads; returns 0.
  int serve(int input_fd, int output_fd);
  // One message line; replies go to the output of serve().
  void handle_line(const QByteArray& line);

 private:
  void _handle_message(const Json& message);
  Json _initialize(const Json& params) const;
  void _call_tool(const Json& id, const Json& params);
  void _send(const Json& message);
  void _reply(const Json& id, const Json& result);
  void _error(const Json& id, int code, const QString& message);

  RelayClient& _relay;
  const QString _version;
  int _output_fd = -1;
  std::mutex _output_lock;  // one writer at a time on the output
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
