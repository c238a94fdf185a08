// Stand-in for llama.cpp's llama-server, answering as that server does:
//  - options in any order; an unknown option prints "error: invalid argument:
//    <option>" on standard error and exits 1, as the real one does;
//  - it listens on --host/--port at once (with SO_REUSEADDR, and
//    SO_REUSEPORT only with --reuse-port) and, while "loading", answers every
//    path (/health too) 503 with {"error":{"message":"Loading model",
//    "type":"unavailable_error","code":503}};
//  - with --api-key (or LLAMA_API_KEY) every path but /health and /v1/health
//    needs "Authorization: Bearer <key>", else 401 with an error object;
//  - a body that is not JSON gives 500 with an error object, one without
//    "messages" 400 {"error":{"message":"'messages' is required",
//    "type":"invalid_request_error","code":400}}, an unknown path
//    404 with {"error":{"message":"File Not Found",...}}; "model" is ignored
//    (one model per server);
//  - POST /v1/chat/completions answers deterministically: a translation
//    instruction ("... to <Language>. ...") gives "[<Language>] " followed by
//    the selected text, any other instruction "[rewritten] " followed by it.
//    Tokens are counted pessimistically (one per non-ASCII character, one per
//    four ASCII characters); a reply that does not fit max_tokens, or prompt
//    and reply that do not fit --ctx-size, end on "length" with the part that
//    fit. Each reply token takes PV_FAKE_LLAMA_TOKEN_US microseconds.
//  - SIGTERM stops generating and waits for the requests in flight, which end
//    only when their client closes the connection: with a request in flight
//    the process does not exit until then. A second SIGTERM exits 1 at once.
//  - one log line per request on standard error.
//
// Behaviour switches, read only here:
//   PV_FAKE_LLAMA_BEHAVIOR   comma list:
//     exit_early       exit 3 right after start
//     bad_model        "unknown model architecture" on standard error, exit 1,
//                      once the loading time is over: listening meanwhile,
//                      as the real server serves /health while it loads
//     bad_model_while_asked  the same, once a connection waits on it: the
//                      load fails while its readiness is asked
//     vulkan_fails     exit 4 when started with --gpu-layers all
//     never_ready      stays loading
//     stay_on_bind_failure  keep running (not listening) when the port is taken
//     server_error     chat answers 500 with an error object
//     malformed        chat answers a body that is not JSON
//     never_stops      the reply never ends before max_tokens ("length")
//     empty            empty content
//     ignore_sigterm   SIGTERM does not end the process
//   PV_FAKE_LLAMA_READY_DELAY_MS   loading time (0)
//   PV_FAKE_LLAMA_ACCEPT_DELAY_MS  time between listening and the first
//                                  accept (0): connections wait unaccepted
//   PV_FAKE_LLAMA_HIDE_ACCEPTED_MS each accepted connection is held by no
//                                  process for that long (0): in flight to
//                                  ourselves, as a loaded machine shows the
//                                  socket in the table before its owner
//   PV_FAKE_LLAMA_TOKEN_US         time per reply token (0)
//   PV_FAKE_LLAMA_LOG              file receiving one JSON line per start
//                                  ({"argv", "env", "cwd"}) and per chat
//                                  request ({"chat": body, "content_type",
//                                  "authorization"})
//   SIGUSR1                        stops listening; the process stays
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::set<std::string> behaviour() {
  std::set<std::string> out;
  std::stringstream list(env("PV_FAKE_LLAMA_BEHAVIOR"));
  std::string item;
  while (std::getline(list, item, ',')) out.insert(item);
  return out;
}

// Hands each connection it is given to no process for hide_ms before it is
// served: the descriptor travels through a socket pair to ourselves, closed
// here meanwhile, and comes back under its own number.
class HidingQueue : public httplib::TaskQueue {
 public:
  HidingQueue(int port, int hide_ms) : _port(port), _hide(hide_ms) { ::socketpair(AF_UNIX, SOCK_STREAM, 0, _pair); }
  // Whether the queue took the task: void before cpp-httplib 0.15, bool since.
  using Taken = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));
  Taken enqueue(std::function<void()> fn) override {
    const int fd = newest_connection();
    if (fd >= 0) hide(fd);
    return _pool.enqueue([this, fn = std::move(fn), fd] {
      fn();
      std::lock_guard guard(_lock);
      _served.erase(fd);
    });
  }
  void shutdown() override { _pool.shutdown(); }

 private:
  // The connected socket on our port the pool does not serve yet.
  int newest_connection() {
    std::lock_guard guard(_lock);
    for (int fd = 3; fd < 1024; ++fd) {
      if (_served.count(fd)) continue;
      sockaddr_storage local{};
      sockaddr_storage peer{};
      socklen_t local_size = sizeof local;
      socklen_t peer_size = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
      const int port = local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
      if (port != _port) continue;
      _served.insert(fd);
      return fd;
    }
    return -1;
  }
  void hide(int fd) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    if (::sendmsg(_pair[0], &message, 0) != 1) return;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(_hide));
    if (::recvmsg(_pair[1], &message, 0) != 1) return;
    int back = -1;
    std::memcpy(&back, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
    if (back != fd) {
      ::dup2(back, fd);
      ::close(back);
    }
  }

  const int _port;
  const int _hide;
  int _pair[2] = {-1, -1};
  std::mutex _lock;
  std::set<int> _served;
  httplib::ThreadPool _pool{8};
};

std::mutex log_lock;
void log_line(const json& record) {
  const std::string path = env("PV_FAKE_LLAMA_LOG");
  if (path.empty()) return;
  std::lock_guard lock(log_lock);
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
}

void stderr_line(const std::string& line) {
  std::lock_guard lock(log_lock);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void invalid_argument(const std::string& argument) {
  stderr_line("error: invalid argument: " + argument);
  std::exit(1);
}

struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string get(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// The options the assistant runtime may give, with whether they take a value.
Arguments parse(int argc, char** argv) {
  static const std::map<std::string, bool> known = {
      {"--model", true},      {"--alias", true},    {"--host", true},         {"--port", true},
      {"--ctx-size", true},   {"--parallel", true}, {"--threads", true},      {"--threads-batch", true},
      {"--gpu-layers", true}, {"--jinja", false},   {"--reasoning", true},    {"--no-context-shift", false},
      {"--fit", true},        {"--offline", false}, {"--no-ui", false},       {"--log-disable", false},
      {"--device", true},     {"--no-mmap", false}, {"--api-key", true},      {"--api-key-file", true},
      {"--log-verbosity", true}, {"--reuse-port", false}};
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const auto it = known.find(name);
    if (it == known.end()) invalid_argument(name);
    if (!it->second) {
      args.flags.insert(name);
      continue;
    }
    if (i + 1 >= argc) invalid_argument(name);
    args.values[name] = argv[++i];
  }
  return args;
}

std::atomic<bool> stop_listening = false;
void on_usr1(int) { stop_listening = true; }

std::atomic<bool> terminating = false;
std::atomic<bool> ignore_sigterm = false;
void on_term(int) {
  if (ignore_sigterm) return;
  if (terminating.exchange(true)) std::_Exit(1);
}

std::string reply_text(const json& body) {
  std::string system;
  std::string user;
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") == "system") system = message.value("content", "");
    if (message.value("role", "") == "user") user = message.value("content", "");
  }
  const std::string text = json::parse(user).value("selected_text", "");
  static const std::regex translation(R"(Translate the input from [^.]* to ([^.]*)\.)");
  std::smatch match;
  if (std::regex_search(system, match, translation)) return "[" + match[1].str() + "] " + text;
  return "[rewritten] " + text;
}

// Pessimistic token pieces: each non-ASCII character alone, ASCII by fours.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> out;
  std::string ascii;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    if (length == 1) {
      ascii += text[i];
      if (ascii.size() == 4) out.push_back(std::exchange(ascii, {}));
    } else {
      if (!ascii.empty()) out.push_back(std::exchange(ascii, {}));
      out.push_back(text.substr(i, length));
    }
    i += length;
  }
  if (!ascii.empty()) out.push_back(ascii);
  return out;
}

json error_object(const std::string& message, const std::string& type, int code) {
  return json{{"error", {{"message", message}, {"type", type}, {"code", code}}}};
}

void set_error(httplib::Response& res, const std::string& message, const std::string& type, int code) {
  res.status = code;
  res.set_content(error_object(message, type, code).dump(), "application/json; charset=utf-8");
}

// Requests being answered, for SIGTERM to wait for.
std::mutex flight_lock;
std::condition_variable flight_changed;
int in_flight = 0;

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  const std::set<std::string> switches = behaviour();
  auto has = [&](const char* name) { return switches.count(name) > 0; };

  json start{{"argv", json::array()}, {"env", json::array()}};
  for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
  for (char** e = environ; e && *e; ++e) start["env"].push_back(*e);
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) != nullptr) start["cwd"] = cwd;
  log_line(start);

  const std::string model = args.get("--model");
  const std::string host = args.get("--host").empty() ? "127.0.0.1" : args.get("--host");
  const int port = args.get("--port").empty() ? 8080 : std::atoi(args.get("--port").c_str());
  const long ctx_size = args.get("--ctx-size").empty() ? 4096 : std::atol(args.get("--ctx-size").c_str());
  std::string api_key = args.get("--api-key");
  if (api_key.empty()) api_key = env("LLAMA_API_KEY");

  if (has("exit_early")) return 3;
  if (has("vulkan_fails") && args.get("--gpu-layers") == "all") return 4;
  ::signal(SIGPIPE, SIG_IGN);
  ignore_sigterm = has("ignore_sigterm");
  ::signal(SIGTERM, on_term);
  ::signal(SIGINT, on_term);
  ::signal(SIGUSR1, on_usr1);

  const auto started = std::chrono::steady_clock::now();
  const auto ready_delay = std::chrono::milliseconds(std::atoi(env("PV_FAKE_LLAMA_READY_DELAY_MS", "0").c_str()));
  const auto token_time = std::chrono::microseconds(std::atol(env("PV_FAKE_LLAMA_TOKEN_US", "0").c_str()));
  auto loaded = [&] {
    return !has("never_ready") && !has("bad_model") && std::chrono::steady_clock::now() - started >= ready_delay;
  };

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!loaded()) {
      set_error(res, "Loading model", "unavailable_error", 503);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!api_key.empty() && req.path != "/health" && req.path != "/v1/health") {
      std::string given = req.get_header_value("Authorization");
      if (given.rfind("Bearer ", 0) == 0) given = given.substr(7);
      if (given != api_key) {
        set_error(res, "Invalid API Key", "authentication_error", 401);
        stderr_line("srv  operator(): unauthorized: Invalid API Key");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) set_error(res, "File Not Found", "not_found_error", 404);
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    stderr_line("srv  log_server_r: done request: " + req.method + " " + req.path + " " + req.remote_addr + " " +
                std::to_string(res.status));
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"status", "ok"}}.dump(), "application/json; charset=utf-8");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    try {
      body = json::parse(req.body);
    } catch (const std::exception& error) {
      set_error(res, error.what(), "server_error", 500);
      return;
    }
    if (!body.is_object() || !body.contains("messages")) {
      set_error(res, "'messages' is required", "invalid_request_error", 400);
      return;
    }
    log_line(json{{"chat", body},
                  {"content_type", req.get_header_value("content-type")},
                  {"authorization", req.get_header_value("Authorization")}});
    if (has("server_error")) {
      set_error(res, "stand-in failure", "server_error", 500);
      return;
    }
    if (has("malformed")) {
      res.set_content("this is not json", "application/json");
      return;
    }
    std::vector<std::string> reply = tokens_of(has("empty") ? std::string() : reply_text(body));
    const long max_tokens = body.value("max_tokens", -1L);
    const long prompt_tokens = static_cast<long>(tokens_of(body["messages"].dump()).size());
    long budget = std::max(0L, ctx_size - prompt_tokens);
    if (max_tokens >= 0) budget = std::min(budget, max_tokens);
    bool length = false;
    if (has("never_stops")) {
      const std::vector<std::string> once = reply;
      while (!once.empty() && static_cast<long>(reply.size()) <= budget)
        reply.insert(reply.end(), once.begin(), once.end());
    }
    if (static_cast<long>(reply.size()) > budget) {
      reply.resize(static_cast<size_t>(budget));
      length = true;
    }
    {
      std::lock_guard lock(flight_lock);
      ++in_flight;
    }
    // Chunked, with a blank before the JSON now and then, so that a client
    // that went away is noticed, as the real server notices it.
    const auto began = std::chrono::steady_clock::now();
    auto finished = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "application/json; charset=utf-8",
        [=, &token_time](size_t, httplib::DataSink& sink) {
          const auto elapsed = std::chrono::steady_clock::now() - began;
          const bool generated = token_time.count() == 0 ||
                                 elapsed >= token_time * static_cast<long>(reply.size());
          if (terminating || !generated) {
            // Stopped (SIGTERM) or still generating: the answer waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return sink.write(" ", 1);
          }
          std::string content;
          for (const std::string& piece : reply) content += piece;
          json reply_body{{"choices", json::array({json{{"index", 0},
                                                        {"message", {{"role", "assistant"}, {"content", content}}},
                                                        {"finish_reason", length ? "length" : "stop"}}})},
                          {"object", "chat.completion"},
                          {"model", args.get("--alias").empty() ? model : args.get("--alias")},
                          {"usage",
                           {{"completion_tokens", reply.size()},
                            {"prompt_tokens", prompt_tokens},
                            {"total_tokens", prompt_tokens + static_cast<long>(reply.size())}}}};
          const std::string text = reply_body.dump();
          if (!sink.write(text.data(), text.size())) return false;
          sink.done();
          return true;
        },
        [finished](bool) {
          std::lock_guard lock(flight_lock);
          if (!*finished) {
            *finished = true;
            --in_flight;
          }
          flight_changed.notify_all();
        });
  });

  std::thread watcher([&] {
    while (!stop_listening && !terminating) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (terminating) {
      stderr_line("srv    operator(): operator(): cleaning up before exit...");
      // Like the real server: the requests in flight are waited for.
      std::unique_lock lock(flight_lock);
      flight_changed.wait(lock, [] { return in_flight == 0; });
      lock.unlock();
      server.stop();
      std::_Exit(0);
    }
    server.stop();
  });
  // As the real server's listener: SO_REUSEPORT only when asked for.
  int listener = -1;
  server.set_socket_options([reuse_port = args.flags.count("--reuse-port") > 0, &listener](int sock) {
    listener = sock;
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port) ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  });
  if (const int hide_ms = std::atoi(env("PV_FAKE_LLAMA_HIDE_ACCEPTED_MS", "0").c_str()); hide_ms > 0)
    server.new_task_queue = [port, hide_ms] { return new HidingQueue(port, hide_ms); };
  const bool bound = server.bind_to_port(host, port);
  if (!bound && !has("stay_on_bind_failure")) {
    stderr_line("start: couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port));
    std::_Exit(1);
  }
  if (bound) {
    stderr_line("main: server is listening on http://" + host + ":" + std::to_string(port));
    // The real server binds first and loads the model afterwards, so a model
    // it cannot read shows only once it has been listening.
    if (std::ifstream(model).fail()) {
      stderr_line("gguf_init_from_file: failed to open GGUF file '" + model + "'");
      stderr_line("main: exiting due to model loading error");
      std::_Exit(1);
    }
    const auto loading_failed = [] {
      stderr_line("llama_model_load: error loading model: error loading model architecture: unknown model "
                  "architecture: 'stand-in'");
      stderr_line("main: exiting due to model loading error");
      std::_Exit(1);
    };
    if (has("bad_model_while_asked")) {
      // Not accepted: the real server's HTTP thread may not have come to it
      // when the load fails and the process ends.
      pollfd waiting{listener, POLLIN, 0};
      while (::poll(&waiting, 1, -1) != 1) {
      }
      loading_failed();
    }
    if (has("bad_model")) {
      // The load fails at its end; meanwhile the server takes questions.
      if (ready_delay.count() == 0) loading_failed();
      std::thread([=] {
        std::this_thread::sleep_for(ready_delay);
        loading_failed();
      }).detach();
    }
    if (const int delay = std::atoi(env("PV_FAKE_LLAMA_ACCEPT_DELAY_MS", "0").c_str()); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    server.listen_after_bind();
  }
  // Stopped listening (or never could): stay alive until killed.
  for (;;) ::pause();
}
