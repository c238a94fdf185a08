// Stand-in for the recognition server. Accepts exactly the server command
// line the engine builds, loads nothing, listens on 127.0.0.1 at the given
// port once its "model" is loaded, answers its root with a configurable
// status, serves the private inference path with deterministic results and
// prints the start-up, backend, failure and progress lines of the real one.
//
// Behaviour switches, read only here:
//   PV_FAKE_WHISPER_BEHAVIOR   comma list: exit_early, never_ready,
//                              out_of_memory, gpu_out_of_memory (only
//                              without --no-gpu), cpu_fallback, ignore_sigterm
//   PV_FAKE_WHISPER_BEHAVIOR_MODEL   when set, the behaviours apply only to
//                                    a model whose path contains this text
//   PV_FAKE_WHISPER_READY_DELAY_MS   model load time before listening (0)
//   PV_FAKE_WHISPER_ROOT_STATUS      status of GET / (404)
//   PV_FAKE_WHISPER_ROOT_DELAY_MS    delay before answering GET / (0)
//   PV_FAKE_WHISPER_EXIT_CODE        exit status of exit_early (3)
//   PV_FAKE_WHISPER_ARGV_FILE        file receiving the arguments, one a line
//   PV_FAKE_WHISPER_TEXT             recognised text (" hello world")
//   PV_FAKE_WHISPER_REQUEST_LOG      file receiving one JSON line per
//                                    recognition request: its headers and
//                                    its form fields in order
//   PV_FAKE_WHISPER_SCRIPT           file of JSON lines, one consumed per
//                                    recognition request (also across
//                                    restarts): {"status", "body"} answers
//                                    as given, "delay_ms" waits first,
//                                    "text"/"language" change the result,
//                                    "exit" ends the server unanswered
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Arguments {
  std::string model;
  int port = 0;
  std::string request_path;
  std::string inference_path;
  int threads = 0;
  std::string dtw;
  std::string vad_model;
  bool no_gpu = false;
};

std::string env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

int env_int(const char* name, int fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::atoi(v.c_str());
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void usage(const std::string& why) {
  say("error: " + why);
  std::exit(2);
}

// The fixed head, then the optional groups in their order.
Arguments parse(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  size_t i = 0;
  auto expect = [&](const char* flag) {
    if (i >= a.size() || a[i] != flag) usage(std::string("expected ") + flag);
    ++i;
  };
  auto value = [&](const char* flag) {
    expect(flag);
    if (i >= a.size()) usage(std::string("missing value of ") + flag);
    return a[i++];
  };
  Arguments args;
  args.model = value("-m");
  if (value("--host") != "127.0.0.1") usage("the host must be 127.0.0.1");
  args.port = std::atoi(value("--port").c_str());
  args.request_path = value("--request-path");
  args.inference_path = value("--inference-path");
  args.threads = std::atoi(value("-t").c_str());
  if (value("-bs") != "5" || value("-bo") != "5") usage("beam and best-of must be 5");
  expect("-pp");
  if (i < a.size() && a[i] == "--dtw") {
    args.dtw = value("--dtw");
    expect("-nfa");
  }
  if (i < a.size() && a[i] == "--vad-model") args.vad_model = value("--vad-model");
  if (i < a.size() && a[i] == "--no-gpu") {
    args.no_gpu = true;
    ++i;
  }
  if (i != a.size()) usage("unexpected argument " + a[i]);
  if (args.port <= 0 || args.port > 65535 || args.threads <= 0) usage("bad port or thread count");
  return args;
}

std::set<std::string> behaviours() {
  std::set<std::string> out;
  std::stringstream in(env("PV_FAKE_WHISPER_BEHAVIOR"));
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.insert(item);
  return out;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

nlohmann::ordered_json recognition_result(const std::string& text) {
  // Words of the text, half a second each.
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  nlohmann::ordered_json word_list = nlohmann::ordered_json::array();
  double t = 0.0;
  for (const std::string& w : words) {
    word_list.push_back({{"word", " " + w}, {"start", t}, {"end", t + 0.5}, {"probability", 0.9}});
    t += 0.5;
  }
  nlohmann::ordered_json segment = {{"id", 0}, {"start", 0.0}, {"end", t}, {"text", text}, {"words", word_list}};
  return {{"task", "transcribe"},
          {"language", "en"},
          {"duration", t},
          {"text", text},
          {"segments", nlohmann::ordered_json::array({segment})}};
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  const std::string only_model = env("PV_FAKE_WHISPER_BEHAVIOR_MODEL");
  const std::set<std::string> behaviour =
      only_model.empty() || args.model.find(only_model) != std::string::npos ? behaviours() : std::set<std::string>{};
  auto has = [&](const char* name) { return behaviour.count(name) > 0; };
  if (has("ignore_sigterm")) ::signal(SIGTERM, SIG_IGN);

  if (const std::string file = env("PV_FAKE_WHISPER_ARGV_FILE"); !file.empty()) {
    std::ofstream out(file);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }

  say("whisper_init_from_file_with_params_no_state: loading model from '" + args.model + "'");
  if (::access(args.model.c_str(), R_OK) != 0) {
    say("error: failed to open '" + args.model + "'");
    return 1;
  }
  if (has("exit_early")) return env_int("PV_FAKE_WHISPER_EXIT_CODE", 3);
  say("whisper_model_load: loading model");
  if (has("out_of_memory") || (has("gpu_out_of_memory") && !args.no_gpu)) {
    say("ggml_vulkan: Device memory allocation of size 1073741824 failed.");
    say("whisper_model_load: failed to allocate memory: out of memory");
    return 1;
  }
  sleep_ms(env_int("PV_FAKE_WHISPER_READY_DELAY_MS", 0));
  if (args.no_gpu || has("cpu_fallback")) {
    say("whisper_backend_init_gpu: no GPU found");
  } else {
    say("whisper_backend_init_gpu: using Vulkan0 backend");
  }
  say("whisper_init_state: kv self size  =   12.58 MB");
  if (has("never_ready")) {
    for (;;) sleep_ms(1000);
  }

  httplib::Server server;
  // Like a plain server: no SO_REUSEPORT, so a port another program listens
  // on cannot be bound.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const int root_status = env_int("PV_FAKE_WHISPER_ROOT_STATUS", 404);
  const int root_delay = env_int("PV_FAKE_WHISPER_ROOT_DELAY_MS", 0);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    sleep_ms(root_delay);
    res.status = root_status;
    if (root_status >= 300 && root_status < 400) res.set_header("Location", "/elsewhere");
    res.set_content("", "text/plain");
  });
  const std::string text = env("PV_FAKE_WHISPER_TEXT", " hello world");
  std::mutex request_lock;
  server.Post(args.request_path + args.inference_path, [&](const httplib::Request& req, httplib::Response& res,
                                                           const httplib::ContentReader& reader) {
    // The form, in the order it was sent.
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    std::vector<httplib::MultipartFormData> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&](const char* data, size_t length) {
            parts.back().content.append(data, length);
            return true;
          });
    }
    for (const auto& part : parts) {
      if (part.filename.empty()) {
        fields.push_back({part.name, part.content});
      } else {
        fields.push_back(
            {part.name,
             {{"filename", part.filename}, {"content_type", part.content_type}, {"bytes", part.content.size()}}});
      }
    }
    // Logging and taking the next step are one step; the answer is not.
    std::unique_lock guard(request_lock);
    if (const std::string log = env("PV_FAKE_WHISPER_REQUEST_LOG"); !log.empty()) {
      nlohmann::ordered_json headers = nlohmann::ordered_json::object();
      for (const auto& [name, value] : req.headers)
        if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) headers[name] = value;
      std::ofstream out(log, std::ios::app);
      out << nlohmann::ordered_json{{"version", req.version}, {"headers", headers}, {"fields", fields}}.dump() << "\n";
    }
    nlohmann::ordered_json step = nlohmann::ordered_json::object();
    if (const std::string script = env("PV_FAKE_WHISPER_SCRIPT"); !script.empty()) {
      std::ifstream in(script);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
      in.close();
      if (!lines.empty()) {
        step = nlohmann::ordered_json::parse(lines.front());
        std::ofstream rest(script, std::ios::trunc);
        for (size_t i = 1; i < lines.size(); ++i) rest << lines[i] << "\n";
      }
    }
    guard.unlock();
    sleep_ms(step.value("delay_ms", 0));
    if (step.value("exit", false)) std::_Exit(1);
    for (int percent : {0, 50, 100})
      say("whisper_print_progress_callback: progress = " + std::to_string(percent) + "%");
    if (step.contains("status")) {
      res.status = step["status"].get<int>();
      if (res.status >= 300 && res.status < 400) res.set_header("Location", "/elsewhere");
      res.set_content(step.value("body", std::string()), "application/json");
      return;
    }
    nlohmann::ordered_json result = recognition_result(step.value("text", text));
    if (step.contains("language")) result["language"] = step["language"];
    res.set_content(result.dump(), "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", args.port)) {
    say("error: couldn't bind to server socket: hostname=127.0.0.1 port=" + std::to_string(args.port));
    return 1;
  }
  say("whisper server listening at http://127.0.0.1:" + std::to_string(args.port));
  return server.listen_after_bind() ? 0 : 1;
}
