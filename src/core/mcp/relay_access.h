#pragma once
// How the command line and the MCP mode reach the running application: a
// relay client over the local request channel and the stdio MCP server. The
// MCP layer installs both (mcp_server::install); until then the accessors
// below hold nothing.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A relay failure meant for the user; the message is the whole text.
PV_DECLARE_ERROR(AppError);

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // Sends {"mcp": action, "arguments": arguments} and returns the reply's
  // data; throws AppError with the text for the user.
  virtual Json ask(const QString& action, const Json& arguments = Json::object()) = 0;
  // Ends the calls under way and every later one (any thread).
  virtual void cancel() {}
};

namespace relay_access {

struct RelayParams {
  QString pipe_name;
  QStringList launch_command;
  std::function<void()> on_wait;  // called once while the application starts
  // A command that waits on one piece of work does not start the application
  // again once it has answered and gone (quit or ended): a server of many
  // calls does.
  bool start_again_once_answered = true;
};
using RelayFactory = std::function<std::unique_ptr<RelayClient>(const RelayParams&)>;
// Runs the MCP server on standard input and output; returns its exit code.
using McpServer = std::function<int(const QString& server_name, const QString& app_version)>;

void set_relay_factory(RelayFactory factory);
RelayFactory relay_factory();
void set_mcp_server(McpServer server);
McpServer mcp_server();

// The command that starts this application: its absolute program path.
QStringList app_command();

}  // namespace relay_access
}  // namespace pv
