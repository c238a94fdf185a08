// Stand-in for the recognition server. Speaks as the real one does: takes
// its flags in any order and answers an unknown one with its usage and exit
// status 0, exits 3 when the model cannot be loaded, binds with SO_REUSEPORT
// once the model is loaded, prints its "listening" line to a block-buffered
// standard output, answers "<request-path>/health", wraps recognised text
// into segments of at most 60 characters (with split_on_word only before a
// space), each followed by "\n", times its tokens within the sound's
// length, names languages
// in full ("english"), answers "json" with the text alone, and fails with
// 500 {"error":"failed to process audio"}, a plain-text 500 when voice
// detection heard no speech and language probabilities were asked for, or
// a plain-text 400 "Invalid request".
//
// Behaviour switches, read only here:
//   PV_FAKE_WHISPER_BEHAVIOR   comma list: exit_early, never_ready,
//                              out_of_memory, gpu_out_of_memory and
//                              gpu_never_ready (both only without
//                              --no-gpu), cpu_fallback, ignore_sigterm,
//                              missing_library (the loader's refusal, 127),
//                              illegal_instruction (SIGILL as it loads)
//   PV_FAKE_WHISPER_BEHAVIOR_MODEL   when set, the behaviours apply only to
//                                    a model whose path contains this text
//   PV_FAKE_WHISPER_READY_DELAY_MS   model load time before listening (0)
//   PV_FAKE_WHISPER_HEALTH_STATUS    status of GET <request-path>/health
//                                    (200; a 4xx other than 400 is
//                                    answered as 404, as the real one does)
//   PV_FAKE_WHISPER_HEALTH_DELAY_MS  delay before answering it (0)
//   PV_FAKE_WHISPER_HEALTH_SLOW_EVERY  with n above 0, only every n-th
//                                    health answer waits that delay
//   PV_FAKE_WHISPER_HEALTH_LOG       file receiving one line per health
//                                    request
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
//                                    "burn_ms" computes that long first,
//                                    "hold_while" waits as long as the
//                                    file it names exists (a test ends
//                                    the hold by removing it),
//                                    "text"/"language" change the result
//                                    (a language as a code, answered by
//                                    its full name when it has one),
//                                    "exit" ends the server unanswered
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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

#include "fakes/request_headers.h"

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
  say("usage: whisper-server [options]");
  std::exit(0);
}

// Flags in any order, as the real server takes them.
Arguments parse(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Arguments args;
  args.request_path = "";
  args.inference_path = "/inference";
  std::string host = "127.0.0.1";
  int beam = 0;
  int best_of = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& flag = a[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= a.size()) usage("missing value of " + flag);
      return a[++i];
    };
    if (flag == "-m" || flag == "--model") args.model = value();
    else if (flag == "--host") host = value();
    else if (flag == "--port") args.port = std::atoi(value().c_str());
    else if (flag == "--request-path") args.request_path = value();
    else if (flag == "--inference-path") args.inference_path = value();
    else if (flag == "-t" || flag == "--threads") args.threads = std::atoi(value().c_str());
    else if (flag == "-bs" || flag == "--beam-size") beam = std::atoi(value().c_str());
    else if (flag == "-bo" || flag == "--best-of") best_of = std::atoi(value().c_str());
    else if (flag == "-pp" || flag == "--print-progress") continue;
    else if (flag == "-dtw" || flag == "--dtw") args.dtw = value();
    else if (flag == "-nfa" || flag == "--no-flash-attn") continue;
    else if (flag == "-vm" || flag == "--vad-model") args.vad_model = value();
    else if (flag == "-ng" || flag == "--no-gpu") args.no_gpu = true;
    else usage("unknown argument: " + flag);
  }
  // What the engine must send, checked beyond what the real server checks.
  if (host != "127.0.0.1" || beam != 5 || best_of != 5 || args.port <= 0 || args.port > 65535 || args.threads <= 0)
    usage("host, port, threads, beam size or best-of not as the engine sends them");
  return args;
}

std::set<std::string> behaviours() {
  std::set<std::string> out;
  std::stringstream in(env("PV_FAKE_WHISPER_BEHAVIOR"));
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.insert(item);
  return out;
}

// Set while a scripted answer goes out: it is sent as given.
thread_local bool scripted_answer = false;

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The full name the real server answers with, for the codes tests use.
std::string full_language_name(const std::string& code) {
  static const std::pair<const char*, const char*> names[] = {
      {"en", "english"}, {"fr", "french"}, {"de", "german"},  {"es", "spanish"},    {"it", "italian"},
      {"sv", "swedish"}, {"nl", "dutch"},  {"pt", "portuguese"}, {"ja", "japanese"}, {"zh", "chinese"},
      {"ru", "russian"}, {"pl", "polish"}, {"yue", "cantonese"}, {"haw", "hawaiian"}};
  for (const auto& [c, name] : names)
    if (code == c) return name;
  return code;
}

// Characters, not bytes, as the real server counts a token's length.
size_t utf8_length(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The text's tokens: each starts at a space and keeps everything up to the
// next one, tabs and line breaks included.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  for (size_t from = 0; from < text.size();) {
    const size_t next = text.find(' ', from + 1);
    tokens.push_back(text.substr(from, next == std::string::npos ? std::string::npos : next - from));
    from = next == std::string::npos ? text.size() : next;
  }
  return tokens;
}

// Segments of at most 60 characters, as the real server wraps them when it
// times tokens: a token that would pass the length starts a new segment,
// with split_on_word only a token that starts with a space.
std::vector<std::vector<std::string>> wrapped_segments(const std::vector<std::string>& tokens, bool split_on_word) {
  constexpr size_t MAX_LEN = 60;
  std::vector<std::vector<std::string>> segments;
  size_t length = 0;
  for (const std::string& token : tokens) {
    const size_t cur = utf8_length(token);
    const bool may_split = !split_on_word || token.front() == ' ';
    if (segments.empty() || (length + cur > MAX_LEN && !segments.back().empty() && may_split)) {
      segments.emplace_back();
      length = 0;
    }
    segments.back().push_back(token);
    length += cur;
  }
  return segments;
}

// The length of a WAV file's sound in seconds (0 when it tells none).
double wav_seconds(const std::string& wav) {
  auto u32 = [&](size_t at) {
    return at + 4 <= wav.size() ? static_cast<uint32_t>(static_cast<unsigned char>(wav[at])) |
                                      static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
                                      static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
                                      static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24
                                : 0u;
  };
  uint32_t byte_rate = 0;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt ") byte_rate = u32(at + 16);
    if (id == "data") return byte_rate ? std::min<double>(size, wav.size() - at - 8) / byte_rate : 0.0;
    at += 8 + size + (size & 1);
  }
  return 0.0;
}

// The real server's times are in steps of 10 ms.
double centiseconds(double seconds) { return std::round(seconds * 100.0) / 100.0; }

nlohmann::ordered_json recognition_result(const std::string& text, const std::string& language, double seconds,
                                          bool split_on_word) {
  // Tokens timed within the sound, each for a share of it as long as its text.
  // Nothing said gives no segment at all.
  const std::vector<std::string> tokens =
      text.find_first_not_of(" \t\n") == std::string::npos ? std::vector<std::string>{} : tokens_of(text);
  size_t characters = 0;
  for (const std::string& token : tokens) characters += utf8_length(token);
  const double per_character = characters ? seconds / characters : 0.0;
  nlohmann::ordered_json segment_list = nlohmann::ordered_json::array();
  std::string joined;
  double t = 0.0;
  for (const auto& segment_tokens : wrapped_segments(tokens, split_on_word)) {
    nlohmann::ordered_json word_list = nlohmann::ordered_json::array();
    std::string segment_text;
    const double start = t;
    for (const std::string& token : segment_tokens) {
      const double end = t + per_character * utf8_length(token);
      word_list.push_back(
          {{"word", token}, {"start", centiseconds(t)}, {"end", centiseconds(end)}, {"probability", 0.9}});
      segment_text += token;
      t = end;
    }
    segment_list.push_back({{"id", segment_list.size()},
                            {"text", segment_text},
                            {"start", centiseconds(start)},
                            {"end", centiseconds(t)},
                            {"words", word_list}});
    joined += segment_text + "\n";
  }
  return {{"task", "transcribe"},
          {"language", full_language_name(language)},
          {"duration", seconds},
          {"text", joined},
          {"segments", segment_list}};
}

// Takes the script's first step. The steps go across restarts, and the
// server that had a request when the program was killed outlives it: a
// lock shared by the processes, and the rest written beside and renamed
// over, so that a server killed while it writes loses no step.
nlohmann::ordered_json take_script_step(const std::string& script) {
  const int lock = ::open((script + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  nlohmann::ordered_json step = nlohmann::ordered_json::object();
  std::ifstream in(script);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  in.close();
  if (!lines.empty()) {
    step = nlohmann::ordered_json::parse(lines.front());
    const std::string next = script + ".next";
    {
      std::ofstream rest(next, std::ios::trunc);
      for (size_t i = 1; i < lines.size(); ++i) rest << lines[i] << "\n";
    }
    std::rename(next.c_str(), script.c_str());
  }
  if (lock >= 0) ::close(lock);
  return step;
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

  if (has("missing_library")) {
    say(std::string(argv[0]) + ": error while loading shared libraries: libggml-base.so.0: cannot open shared object "
                               "file: No such file or directory");
    return 127;
  }
  say("whisper_init_from_file_with_params_no_state: loading model from '" + args.model + "'");
  if (std::ifstream model(args.model, std::ios::binary); !model || model.peek() == EOF) {
    say("whisper_init_from_file_with_params_no_state: failed to open '" + args.model + "'");
    say("error: failed to initialize whisper context");
    return 3;
  }
  if (has("exit_early")) return env_int("PV_FAKE_WHISPER_EXIT_CODE", 3);
  if (has("illegal_instruction")) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGILL, SIG_DFL);
    ::raise(SIGILL);
  }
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
  if (has("never_ready") || (has("gpu_never_ready") && !args.no_gpu)) {
    for (;;) sleep_ms(1000);
  }

  httplib::Server server;
  // Like the real one: SO_REUSEPORT, so a second server on the port binds
  // too and takes a share of the connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    scripted_answer = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The real server's error handler: any 400 becomes a plain "Invalid
  // request", any other failure but 500 a plain 404.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                   httplib::Response& res) {
    if (scripted_answer) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 400) {
      res.set_content("Invalid request", "text/plain");
    } else if (res.status != 500) {
      res.set_content("File Not Found (" + req.path + ")", "text/plain");
      res.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  const int health_status = env_int("PV_FAKE_WHISPER_HEALTH_STATUS", 200);
  const int health_delay = env_int("PV_FAKE_WHISPER_HEALTH_DELAY_MS", 0);
  const int health_slow_every = env_int("PV_FAKE_WHISPER_HEALTH_SLOW_EVERY", 0);
  const std::string health_log = env("PV_FAKE_WHISPER_HEALTH_LOG");
  std::mutex health_log_lock;
  int health_answers = 0;
  server.Get(args.request_path + "/health", [&](const httplib::Request&, httplib::Response& res) {
    bool slow = true;
    {
      std::lock_guard guard(health_log_lock);
      if (!health_log.empty()) std::ofstream(health_log, std::ios::app) << "health\n";
      ++health_answers;
      if (health_slow_every > 0) slow = health_answers % health_slow_every == 0;
    }
    if (slow) sleep_ms(health_delay);
    res.status = health_status;
    if (health_status >= 300 && health_status < 400) res.set_header("Location", "/elsewhere");
    res.set_content(health_status == 200 ? R"({"status":"ok"})" : R"({"status":"loading model"})", "application/json");
  });
  const std::string text = env("PV_FAKE_WHISPER_TEXT", " hello world");
  std::mutex request_lock;
  server.Post(args.request_path + args.inference_path, [&](const httplib::Request& req, httplib::Response& res,
                                                           const httplib::ContentReader& reader) {
    // The form, in the order it was sent.
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    struct Part {
      std::string name, filename, content_type, content;
    };
    std::vector<Part> parts;
    if (req.is_multipart_form_data()) {
      reader(
          // The part's type changed its name in cpp-httplib 0.23: either is taken.
          [&](const auto& part) {
            parts.push_back(Part{part.name, part.filename, part.content_type, {}});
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
    const auto file = std::find_if(parts.begin(), parts.end(), [](const auto& part) { return part.name == "file"; });
    const bool readable_audio = file != parts.end() && file->content.rfind("RIFF", 0) == 0;
    // Logging and taking the next step are one step; the answer is not.
    std::unique_lock guard(request_lock);
    if (const std::string log = env("PV_FAKE_WHISPER_REQUEST_LOG"); !log.empty()) {
      nlohmann::ordered_json headers = nlohmann::ordered_json::object();
      for (const auto& [name, value] : pv::testing::sorted_headers(req.headers))
        if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) headers[name] = value;
      std::ofstream out(log, std::ios::app);
      out << nlohmann::ordered_json{{"version", req.version}, {"headers", headers}, {"fields", fields}}.dump() << "\n";
    }
    nlohmann::ordered_json step = nlohmann::ordered_json::object();
    if (const std::string script = env("PV_FAKE_WHISPER_SCRIPT"); !script.empty()) step = take_script_step(script);
    guard.unlock();
    sleep_ms(step.value("delay_ms", 0));
    // Slow but at work, as a model on a busy machine: processor time grows.
    if (const int burn = step.value("burn_ms", 0); burn > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(burn);
      volatile std::uint64_t spin = 0;
      while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    }
    if (const std::string held = step.value("hold_while", std::string()); !held.empty())
      while (::access(held.c_str(), F_OK) == 0) sleep_ms(20);
    if (step.value("exit", false)) std::_Exit(1);
    if (!readable_audio) {
      res.status = 400;  // the error handler makes it a plain "Invalid request"
      return;
    }
    for (int percent : {0, 50, 100})
      say("whisper_print_progress_callback: progress = " + std::to_string(percent) + "%");
    scripted_answer = step.contains("status");
    if (step.contains("status")) {
      res.status = step["status"].get<int>();
      if (res.status >= 300 && res.status < 400) res.set_header("Location", "/elsewhere");
      res.set_content(step.value("body", std::string()), "application/json");
      return;
    }
    auto field = [&](const char* name) {
      const auto found =
          std::find_if(parts.begin(), parts.end(), [&](const auto& part) { return part.name == name; });
      return found == parts.end() ? std::string() : found->content;
    };
    std::string language = step.value("language", std::string());
    if (language.empty() && field("language") != "auto") language = field("language");
    const std::string spoken = step.value("text", text);
    const bool verbose = field("response_format") == "verbose_json";
    const bool probabilities = field("no_language_probabilities") != "true";
    // Voice detection leaves nothing to detect a language in when it hears
    // no speech: the real server's second detection for the probabilities
    // fails and its name is a null string.
    if (verbose && probabilities && field("vad") == "true" && spoken.find_first_not_of(' ') == std::string::npos) {
      res.status = 500;
      res.set_content("500 Internal Server Error\nbasic_string: construction from null is not valid", "text/plain");
      return;
    }
    nlohmann::ordered_json result = recognition_result(spoken, language.empty() ? "en" : language,
                                                       wav_seconds(file->content), field("split_on_word") == "true");
    if (!verbose) result = {{"text", result["text"]}};
    if (verbose && probabilities) {
      result["detected_language"] = result["language"];
      result["detected_language_probability"] = 0.9;
      result["language_probabilities"] = {{language.empty() ? "en" : language, 0.9}};
    }
    res.set_content(result.dump(), "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", args.port)) {
    say("error: couldn't bind to server socket: hostname=127.0.0.1 port=" + std::to_string(args.port));
    return 1;
  }
  // printf on a pipe: the line stays in the buffer while the server runs.
  std::printf("\nwhisper server listening at http://127.0.0.1:%d\n\n", args.port);
  return server.listen_after_bind() ? 0 : 1;
}
