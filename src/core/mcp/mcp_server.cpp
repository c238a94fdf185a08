#include "core/mcp/mcp_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/common/json_writer.h"
#include "core/mcp/app_relay.h"
#include "core/mcp/mcp_actions.h"

namespace pv::mcp_server {
namespace {

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

Json text_content(const QString& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

Json tool_error(const QString& text) { return Json{{"content", text_content(text)}, {"isError", true}}; }

const Tool* find_tool(const QString& name) {
  for (const Tool& tool : TOOLS())
    if (name == QLatin1String(tool.name)) return &tool;
  return nullptr;
}

// A JSON integer, or a number with no fraction; nullopt otherwise.
std::optional<std::int64_t> integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// The refusal text for one supplied value, or "".
QString value_problem(const ToolArgument& argument, const Json& value) {
  const QString name = QString::fromLatin1(argument.name);
  const QLatin1String type(argument.type);
  if (type == QLatin1String("string")) {
    if (!value.is_string()) return name + " must be a string";
    if (!argument.choices.isEmpty() && !argument.choices.contains(QString::fromStdString(value.get<std::string>())))
      return name + " must be one of " + argument.choices.join(", ");
    return {};
  }
  if (type == QLatin1String("boolean")) return value.is_boolean() ? QString() : name + " must be a boolean";
  const auto number = integer_value(value);
  if (!number) return name + " must be an integer";
  if (argument.minimum && *number < *argument.minimum)
    return name + " must be at least " + QString::number(*argument.minimum);
  if (argument.maximum && *number > *argument.maximum)
    return name + " must be at most " + QString::number(*argument.maximum);
  return {};
}

}  // namespace

const std::vector<Tool>& TOOLS() {
  static const std::vector<Tool> tools = {
      {"search_dictations",
       {{"query", "string", "", {}, {}, {}, "Words to look for. Leave empty for the latest dictations."},
        {"limit", "integer", 20, 1, 100, {}, "Maximum number of results."}}},
      {"get_dictation", {{"dictation_id", "string", nullptr, {}, {}, {}, "An id returned by search_dictations."}}},
      {"list_meetings", {{"limit", "integer", 20, 1, 100, {}, "Maximum number of meetings."}}},
      {"get_meeting",
       {{"meeting_id", "string", nullptr, {}, {}, {}, "An id returned by list_meetings."},
        {"include_transcript", "boolean", false, {}, {}, {}, "Also return the timed transcript."},
        {"transcript_offset", "integer", 0, 0, {}, {}, "Where to continue a long transcript."}}},
      {"transcribe_file",
       {{"path",
         "string",
         nullptr,
         {},
         {},
         {},
         "Absolute path of a local audio or video file (wav, mp3, m4a, mp4...)."},
        {"output_format",
         "string",
         "txt",
         {},
         {},
         {"txt", "srt", "vtt"},
         "File written next to the source when done."}},
       false},
      {"get_transcription", {{"job_id", "string", nullptr, {}, {}, {}, "The job id returned by transcribe_file."}}},
  };
  return tools;
}

Json tool_description(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ToolArgument& argument : tool.arguments) {
    Json property{{"type", argument.type}};
    if (!argument.choices.isEmpty()) property["enum"] = argument.choices;
    if (argument.minimum) property["minimum"] = *argument.minimum;
    if (argument.maximum) property["maximum"] = *argument.maximum;
    if (argument.default_value.is_null())
      required.push_back(argument.name);
    else
      property["default"] = argument.default_value;
    property["description"] = argument.description;
    properties[argument.name] = std::move(property);
  }
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  Json annotations = tool.read_only
                         ? Json{{"readOnlyHint", true}, {"openWorldHint", false}}
                         : Json{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", false}};
  return Json{{"name", tool.name},
              {"inputSchema", std::move(schema)},
              {"outputSchema", Json{{"type", "object"}, {"additionalProperties", true}}},
              {"annotations", std::move(annotations)}};
}

CheckedArguments check_arguments(const Tool& tool, const Json& arguments) {
  const QString prefix = QStringLiteral("Invalid arguments for ") + tool.name + ": ";
  if (!arguments.is_null() && !arguments.is_object()) return {nullptr, prefix + "arguments must be an object."};
  CheckedArguments checked{Json::object(), {}};
  for (const ToolArgument& argument : tool.arguments) {
    const bool given = arguments.is_object() && arguments.contains(argument.name);
    if (!given) {
      if (argument.default_value.is_null()) return {nullptr, prefix + argument.name + " is required."};
      checked.arguments[argument.name] = argument.default_value;
      continue;
    }
    const Json& value = arguments.at(argument.name);
    if (const QString problem = value_problem(argument, value); !problem.isEmpty())
      return {nullptr, prefix + problem + "."};
    checked.arguments[argument.name] =
        QLatin1String(argument.type) == QLatin1String("integer") ? Json(*integer_value(value)) : value;
  }
  return checked;
}

bool is_network_path(const QString& path) {
  const auto separator = [](QChar c) { return c == '/' || c == '\\'; };
  return path.size() >= 2 && separator(path.at(0)) && separator(path.at(1));
}

McpStdioServer::McpStdioServer(RelayClient& relay, QString version, ServerOptions options)
    : _relay(relay), _version(std::move(version)), _options(options) {}

McpStdioServer::~McpStdioServer() {
  _relay.cancel();
  _calls.join_all();
}

int McpStdioServer::serve(int input_fd, int output_fd) {
  _output_fd = output_fd;
  const auto too_long = [this] {
    _error(nullptr, INVALID_REQUEST,
           QStringLiteral("Invalid Request: a message line is longer than %1 bytes").arg(_options.max_line_bytes));
  };
  QByteArray pending;
  qsizetype searched = 0;  // pending holds no newline before this
  bool skipping = false;   // inside a line that was too long, up to its newline
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(input_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    qsizetype from = 0;
    if (skipping) {
      const void* newline = std::memchr(chunk, '\n', static_cast<size_t>(n));
      if (!newline) continue;
      skipping = false;
      from = static_cast<const char*>(newline) - chunk + 1;
    }
    pending.append(chunk + from, n - from);
    qsizetype start = 0;
    for (qsizetype end = pending.indexOf('\n', searched); end >= 0; end = pending.indexOf('\n', start)) {
      if (end - start > _options.max_line_bytes)
        too_long();
      else
        handle_line(QByteArray::fromRawData(pending.constData() + start, end - start));
      start = end + 1;
    }
    pending.remove(0, start);
    searched = pending.size();
    if (pending.size() > _options.max_line_bytes) {
      too_long();
      pending.clear();
      searched = 0;
      skipping = true;
    }
  }
  if (!skipping) handle_line(pending);
  _wait_for_calls();
  // Whatever is still under way ends now and is answered as failed.
  _relay.cancel();
  _calls.join_all();
  return 0;
}

void McpStdioServer::_wait_for_calls() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, _options.end_of_input_wait_seconds)));
  std::unique_lock guard(_calls_lock);
  while (_unanswered > 0 && std::chrono::steady_clock::now() < deadline) {
    // A client that closed our output reads no answer: stop waiting.
    pollfd output{_output_fd, 0, 0};
    if (::poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    _calls_changed.wait_for(guard, std::chrono::milliseconds(100));
  }
}

void McpStdioServer::handle_line(const QByteArray& line) {
  const QByteArray text = line.trimmed();
  if (text.isEmpty()) return;
  const std::optional<Json> message = json::try_parse(std::string_view(text.constData(), text.size()));
  if (!message) return _error(nullptr, PARSE_ERROR, QStringLiteral("Parse error"));
  if (!message->is_array()) return _handle_message(*message, nullptr);
  if (!_protocol_version || !BATCH_PROTOCOL_VERSIONS.contains(*_protocol_version))
    return _error(nullptr, INVALID_REQUEST,
                  QStringLiteral("Invalid Request: batches are not part of the protocol version in use"));
  if (message->empty()) return _error(nullptr, INVALID_REQUEST, QStringLiteral("Invalid Request"));
  const auto batch = std::make_shared<Batch>();
  for (const Json& element : *message) _handle_message(element, batch);
  _finish(batch);
}

void McpStdioServer::_handle_message(const Json& message, const BatchPtr& batch) {
  if (!message.is_object()) return _error(nullptr, INVALID_REQUEST, QStringLiteral("Invalid Request"), batch);
  const Json& id = json::member(message, "id");
  const bool has_id = message.contains("id") && (id.is_string() || id.is_number_integer());
  const Json answer_id = has_id ? id : Json();
  if (json::member(message, "jsonrpc") != "2.0")
    return _error(answer_id, INVALID_REQUEST, QStringLiteral("Invalid Request: jsonrpc must be \"2.0\""), batch);
  if (!message.contains("method")) {
    // A response to a request of ours (we send none) is dropped.
    if (message.contains("result") || message.contains("error")) return;
    return _error(answer_id, INVALID_REQUEST, QStringLiteral("Invalid Request"), batch);
  }
  const Json& method_value = message.at("method");
  if (!method_value.is_string() || (message.contains("id") && !has_id))
    return _error(answer_id, INVALID_REQUEST, QStringLiteral("Invalid Request"), batch);
  const std::string& method = method_value.get_ref<const std::string&>();
  if (!has_id) return;  // notifications ("notifications/initialized", "notifications/cancelled") need no answer
  const Json& params = json::member(message, "params");
  if (message.contains("params") && !params.is_object())
    return _error(id, INVALID_PARAMS, QStringLiteral("Invalid params: params must be an object"), batch);
  if (method == "ping") return _reply(id, Json::object(), batch);
  if (method == "initialize") {
    if (batch)
      return _error(id, INVALID_REQUEST, QStringLiteral("Invalid Request: initialize cannot be part of a batch"),
                    batch);
    if (_protocol_version)
      return _error(id, INVALID_REQUEST, QStringLiteral("Invalid Request: the server is already initialized"));
    return _reply(id, _initialize(params));
  }
  if (!_protocol_version)
    return _error(id, INVALID_REQUEST, QStringLiteral("Invalid Request: the server is not initialized"), batch);
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const Tool& tool : TOOLS()) tools.push_back(tool_description(tool));
    return _reply(id, Json{{"tools", std::move(tools)}}, batch);
  }
  if (method == "tools/call") return _call_tool(id, params, batch);
  _error(id, METHOD_NOT_FOUND, QStringLiteral("Method not found: ") + QString::fromStdString(method), batch);
}

Json McpStdioServer::_initialize(const Json& params) {
  QString version = PROTOCOL_VERSIONS.front();
  const Json& asked = json::member(params, "protocolVersion");
  if (asked.is_string() && PROTOCOL_VERSIONS.contains(QString::fromStdString(asked.get<std::string>())))
    version = QString::fromStdString(asked.get<std::string>());
  _protocol_version = version;
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
              {"serverInfo", Json{{"name", SERVER_NAME}, {"version", _version}, {"websiteUrl", WEBSITE_URL}}},
              {"instructions", INSTRUCTIONS}};
}

void McpStdioServer::_call_tool(const Json& id, const Json& params, const BatchPtr& batch) {
  const Json& name = json::member(params, "name");
  if (!name.is_string())
    return _error(id, INVALID_PARAMS, QStringLiteral("Invalid params: the tool name is missing"), batch);
  const QString tool_name = QString::fromStdString(name.get<std::string>());
  const Tool* tool = find_tool(tool_name);
  if (!tool) return _error(id, INVALID_PARAMS, QStringLiteral("Unknown tool: ") + tool_name, batch);
  CheckedArguments checked = check_arguments(*tool, json::member(params, "arguments"));
  if (!checked.error.isEmpty()) return _reply(id, tool_error(checked.error), batch);
  if (tool_name == QLatin1String("transcribe_file")) {
    const QString path = QString::fromStdString(checked.arguments["path"].get<std::string>());
    if (is_network_path(path)) return _reply(id, tool_error(NETWORK_PATH_MESSAGE), batch);
    // The application runs in another folder: it gets the path this
    // process means.
    checked.arguments["path"] = mcp_actions::absolute_path(path);
  }
  if (batch) {
    std::lock_guard guard(batch->lock);
    ++batch->open;
  }
  bool start_worker = false;
  {
    std::lock_guard guard(_calls_lock);
    _queue.push_back(PendingCall{id, tool_name, std::move(checked.arguments), batch});
    ++_unanswered;
    if (_workers < std::max(1, _options.max_running_calls)) {
      ++_workers;
      start_worker = true;
    }
  }
  if (!start_worker) return;
  ThreadGroup::Id started = 0;
  try {
    started = _calls.start(QStringLiteral("ParlovanceMcpCall"), [this] { _run_calls(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parlovance: no thread for a tool call: %s\n", e.what());
  }
  // Without a thread of its own the queue is worked off here.
  if (started == 0) _run_calls();
}

void McpStdioServer::_run_calls() {
  while (true) {
    PendingCall call;
    {
      std::lock_guard guard(_calls_lock);
      if (_queue.empty()) {
        --_workers;
        _calls_changed.notify_all();
        return;
      }
      call = std::move(_queue.front());
      _queue.pop_front();
    }
    Json result;
    try {
      result = _relay_call(call);
    } catch (...) {
      result = tool_error(QString::fromLatin1(APP_REQUEST_FAILED_MESSAGE));
    }
    try {
      _reply(call.id, result, call.batch);
      if (call.batch) _finish(call.batch);
    } catch (...) {
      std::fprintf(stderr, "parlovance: the answer to a tool call could not be sent\n");
    }
    {
      std::lock_guard guard(_calls_lock);
      --_unanswered;
    }
    _calls_changed.notify_all();
  }
}

Json McpStdioServer::_relay_call(const PendingCall& call) {
  try {
    Json data = _relay.ask(call.tool_name, call.arguments);
    if (!data.is_object()) data = Json{{"result", std::move(data)}};
    json_writer::Options readable = json_writer::python_default();
    readable.ensure_ascii = false;
    return Json{{"content", text_content(QString::fromStdString(json_writer::dump(data, readable)))},
                {"structuredContent", std::move(data)},
                {"isError", false}};
  } catch (const RelayCancelledError&) {
    return tool_error(QString::fromLatin1(APP_REQUEST_FAILED_MESSAGE));
  } catch (const AppError& e) {
    return tool_error(QString::fromStdString(e.message()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parlovance: %s failed: %s: %s\n", call.tool_name.toUtf8().constData(),
                 error_class_name(e).c_str(), e.what());
    return tool_error(QStringLiteral("Error executing tool ") + call.tool_name + ": " + QString::fromUtf8(e.what()));
  }
}

void McpStdioServer::_send(const Json& message) {
  QByteArray bytes;
  try {
    bytes = json_writer::dump_bytes(message, json_writer::compact()) + '\n';
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parlovance: a reply could not be written: %s\n", e.what());
    return;
  }
  std::lock_guard guard(_output_lock);
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(_output_fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed its end
    data += n;
    left -= n;
  }
}

void McpStdioServer::_respond(const BatchPtr& batch, Json response) {
  if (!batch) return _send(response);
  std::lock_guard guard(batch->lock);
  batch->responses.push_back(std::move(response));
}

void McpStdioServer::_finish(const BatchPtr& batch) {
  Json responses;
  {
    std::lock_guard guard(batch->lock);
    if (--batch->open > 0 || batch->responses.empty()) return;
    responses = std::move(batch->responses);
  }
  _send(responses);  // a batch of notifications alone gets no answer
}

void McpStdioServer::_reply(const Json& id, const Json& result, const BatchPtr& batch) {
  _respond(batch, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void McpStdioServer::_error(const Json& id, int code, const QString& message, const BatchPtr& batch) {
  _respond(batch, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

int run_mcp_server(const QString& pipe_name, const QString& app_version) {
  // A client that goes away must not end this process in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  AppRelay relay(pipe_name, relay_access::app_command());
  McpStdioServer server(relay, app_version);
  return server.serve(STDIN_FILENO, STDOUT_FILENO);
}

QString _registry_path() { return qEnvironmentVariable("PATH"); }

QString client_setup() {
  QStringList command = relay_access::app_command();
  QString found;
  QStringList seen;
  for (const QString& folder : _registry_path().split(':', Qt::SkipEmptyParts)) {
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    if (seen.contains(absolute)) continue;
    seen << absolute;
    const QFileInfo candidate(QDir(absolute).filePath(QStringLiteral("parlovance")));
    if (candidate.isFile() && candidate.isExecutable()) {
      found = absolute;
      break;
    }
  }
  if (command.size() == 1 && !found.isEmpty() && found == QDir::cleanPath(QFileInfo(command.front()).absolutePath()))
    command = {QStringLiteral("parlovance")};
  Json args = Json::array();
  for (const QString& argument : command.mid(1)) args.push_back(argument);
  args.push_back("--mcp");
  const Json setup{{"mcpServers", Json{{"parlovance", Json{{"command", command.value(0)}, {"args", args}}}}}};
  return QString::fromStdString(json_writer::dump(setup));
}

void install() {
  relay_access::set_relay_factory([](const relay_access::RelayParams& params) -> std::unique_ptr<RelayClient> {
    AppRelayOptions options;
    options.start_again_once_answered = params.start_again_once_answered;
    return std::make_unique<AppRelay>(params.pipe_name, params.launch_command, params.on_wait, options);
  });
  relay_access::set_mcp_server(run_mcp_server);
}

}  // namespace pv::mcp_server
