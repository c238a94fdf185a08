// Stand-in for the llama server. Accepts exactly the command line the
// assistant runtime builds, checks that the model file exists, listens on
// --host/--port, answers GET /health with 503 while "loading" and 200
// {"status":"ok"} once ready, and answers POST /v1/chat/completions
// deterministically: a translation instruction ("... to <Language>. ...")
// gives "[<Language>] " followed by the selected text, any other instruction
// "[rewritten] " followed by it.
//
// Behaviour switches, read only here:
//   PV_FAKE_LLAMA_BEHAVIOR   comma list:
//     exit_early       exit 3 right after start
//     vulkan_fails     exit 4 when started with --gpu-layers all
//     never_ready      /health stays 503
//     stay_on_bind_failure  keep running (not listening) when the port is taken
//     not_found        chat answers 404
//     server_error     chat answers 500
//     malformed        chat answers a body that is not JSON
//     length           finish_reason "length"
//     truncated        top-level "truncated": true
//     empty            empty content
//     ignore_sigterm   SIGTERM does not end the process
//   PV_FAKE_LLAMA_READY_DELAY_MS   loading time before /health says ok (0)
//   PV_FAKE_LLAMA_LOG              file receiving one JSON line per start
//                                  ({"argv", "env", "cwd"}) and per chat
//                                  request ({"chat": body})
//   SIGUSR1                        stops listening; the process stays
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

std::mutex log_lock;
void log_line(const json& record) {
  const std::string path = env("PV_FAKE_LLAMA_LOG");
  if (path.empty()) return;
  std::lock_guard lock(log_lock);
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "llama-server stand-in: %s\n", why.c_str());
  std::exit(2);
}

struct Arguments {
  std::string model;
  std::string alias;
  std::string host;
  int port = 0;
  std::string gpu_layers;
};

Arguments parse(int argc, char** argv) {
  // The fixed part of the runtime's command line, then the backend tail.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"--model", true},      {"--alias", true},    {"--host", true},      {"--port", true},
      {"--ctx-size", true},   {"--parallel", true}, {"--threads", true},   {"--threads-batch", true},
      {"--gpu-layers", true}, {"--jinja", false},   {"--reasoning", true}, {"--no-context-shift", false},
      {"--fit", true},        {"--offline", false}, {"--no-ui", false},    {"--log-disable", false}};
  Arguments args;
  int i = 1;
  for (const auto& [name, has_value] : expected) {
    if (i >= argc || name != argv[i]) usage("expected " + name);
    std::string value;
    if (has_value) {
      if (i + 1 >= argc) usage(name + " needs a value");
      value = argv[i + 1];
    }
    if (name == "--model") args.model = value;
    if (name == "--alias") args.alias = value;
    if (name == "--host") args.host = value;
    if (name == "--port") args.port = std::atoi(value.c_str());
    if (name == "--gpu-layers") args.gpu_layers = value;
    if (name == "--ctx-size" && value != "8192") usage("context size");
    if (name == "--parallel" && value != "1") usage("parallel");
    if ((name == "--reasoning" || name == "--fit") && value != "off") usage(name);
    i += has_value ? 2 : 1;
  }
  const bool cpu = args.gpu_layers == "0";
  if (cpu) {
    if (i + 2 != argc || std::string(argv[i]) != "--device" || std::string(argv[i + 1]) != "none") usage("cpu tail");
  } else {
    if (args.gpu_layers != "all" || i + 1 != argc || std::string(argv[i]) != "--no-mmap") usage("gpu tail");
  }
  if (args.host != "127.0.0.1" || args.port <= 0) usage("host and port");
  return args;
}

std::atomic<bool> stop_listening = false;
void on_usr1(int) { stop_listening = true; }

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

  if (std::ifstream(args.model).fail()) usage("model file missing: " + args.model);
  if (has("exit_early")) return 3;
  if (has("vulkan_fails") && args.gpu_layers == "all") return 4;
  if (has("ignore_sigterm")) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGUSR1, on_usr1);

  const auto started = std::chrono::steady_clock::now();
  const auto ready_delay = std::chrono::milliseconds(std::atoi(env("PV_FAKE_LLAMA_READY_DELAY_MS", "0").c_str()));

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const bool ready = !has("never_ready") && std::chrono::steady_clock::now() - started >= ready_delay;
    res.status = ready ? 200 : 503;
    res.set_content(json{{"status", ready ? "ok" : "loading"}}.dump(), "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    try {
      body = json::parse(req.body);
    } catch (...) {
      res.status = 400;
      return;
    }
    log_line(json{{"chat", body}, {"content_type", req.get_header_value("content-type")}});
    if (has("not_found") || body.value("model", "") != args.alias) {
      res.status = 404;
      res.set_content(R"({"error":"model not found"})", "application/json");
      return;
    }
    if (has("server_error")) {
      res.status = 500;
      return;
    }
    if (has("malformed")) {
      res.set_content("this is not json", "application/json");
      return;
    }
    json reply{{"choices", json::array({json{
                               {"index", 0},
                               {"message", {{"role", "assistant"}, {"content", has("empty") ? "" : reply_text(body)}}},
                               {"finish_reason", has("length") ? "length" : "stop"}}})}};
    if (has("truncated")) reply["truncated"] = true;
    res.set_content(reply.dump(), "application/json");
  });

  std::thread watcher([&] {
    while (!stop_listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.stop();
  });
  const bool bound = server.bind_to_port(args.host, args.port);
  if (!bound && !has("stay_on_bind_failure")) {
    std::fprintf(stderr, "llama-server stand-in: port %d is taken\n", args.port);
    std::_Exit(1);
  }
  if (bound) server.listen_after_bind();
  // Stopped listening (or never could): stay alive until killed.
  for (;;) ::pause();
}
