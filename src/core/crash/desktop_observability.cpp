/*
 * Flattens an exception and its causes into one JSON map. chain_of follows the causes into a
 * bounded list, and exception_diagnostics then fills the map in passes over it: type names, the
 * deepest own throw site, one entry per cause, codes of the first and last link, attached fields
 * and the HTTP status. Later passes can overwrite keys set by earlier ones, so their order
 * matters. The two path helpers cut the build machine's folders off source names.
 */
#include "core/crash/desktop_observability.h"

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace pv::desktop_observability {
namespace {

constexpr std::size_t MAX_CHAIN = 8;
// Counts bytes of the joined type names; a longer list is cut, possibly inside the last name.
constexpr std::size_t MAX_TEXT = 120;

const char* const CHAIN_INT_KEYS[] = {"errno", "winerror", "hresult", "returncode", "sqlite_errorcode", "status_code"};

// The cache is keyed by the pattern's address, not its text, so pass only literals or constants
// that live as long as the program. Being thread-local, it needs no lock, and each thread compiles
// its own copy.
bool full_match(const std::string& text, const char* pattern) {
  static thread_local std::map<const char*, std::regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
  return std::regex_match(text, it->second);
}

// One exception of a chain; the owner keeps it alive while we read it.
struct Link {
  // Points into the object that holder keeps alive. The first link has an empty holder, so the
  // caller's exception must outlive the chain.
  const std::exception* error;
  std::exception_ptr holder;
};

const pv::Error* as_error(const std::exception* e) { return dynamic_cast<const pv::Error*>(e); }

// Gives null for an exception that is not a pv::Error, so callers need only test the value's type.
const Json& attribute(const std::exception* e, const char* key) {
  static const Json none;
  const auto* pe = as_error(e);
  return pe ? json::member(pe->attributes(), key) : none;
}

// Booleans, reals and numeric strings fail: true, 1.0 and "5" are all refused.
bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Stops at a missing cause, at the eighth link or at an object already listed, so a loop A, B, A
// gives A, B.
std::vector<Link> chain_of(const std::exception* first) {
  std::vector<Link> chain;
  const std::exception* current = first;
  std::exception_ptr holder;
  while (current && chain.size() < MAX_CHAIN) {
    bool seen = false;
    for (const auto& l : chain) seen = seen || l.error == current;
    if (seen) break;
    // The link takes its holder before the variable moves on to the cause; otherwise its pointer
    // could dangle.
    chain.push_back({current, holder});
    holder = error_cause(*current);
    current = held_exception(holder);
  }
  return chain;
}

std::string defining_unit(const std::exception* e) {
  if (const auto* pe = as_error(e)) return source_unit_name(pe->where().file_name());
  return "std";
}

bool is_own_unit(const std::string& unit) {
  return unit == "main" || unit.starts_with("main.") || unit.starts_with("core.") || unit.starts_with("ui.");
}

// Called with "" for the first link and "root_" for the last. A chain of one link therefore yields
// both errno and root_errno with the same value.
void store_first_and_root(Json& out, const std::exception* e, const std::string& prefix) {
  for (const char* key : {"errno", "winerror", "hresult"}) {
    const Json& v = attribute(e, key);
    if (is_int(v)) out[prefix + key] = v;
  }
  if (const auto* pe = as_error(e); pe && pe->class_name() == "PortAudioError") {
    for (const char* key : {"portaudio_code", "portaudio_host_api", "portaudio_host_code"}) {
      const Json& v = attribute(e, key);
      if (is_int(v)) out[prefix + key] = v;
    }
  }
  if (const auto* pe = as_error(e)) {
    std::string code = pe->code();
    // The "reason" attribute stands in only for an empty code. Either one must match the code
    // pattern, which keeps free text out.
    if (code.empty()) {
      const Json& reason = attribute(e, "reason");
      if (reason.is_string()) code = reason.get<std::string>();
    }
    if (!code.empty() && full_match(code, _CODE_PATTERN)) out[prefix + "code"] = code;
  }
}

void merge_into(Json& out, const Json& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
}

}  // namespace

std::string source_file_path(const char* file_name) {
  if (!file_name) return {};
  const std::string path(file_name);
  // The last "/src/" counts: "/build/src/app/src/main/entry.cpp" becomes "src/main/entry.cpp".
  const auto src = path.rfind("/src/");
  if (src != std::string::npos) return path.substr(src + 1);
  if (path.starts_with("src/")) return path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string source_unit_name(const char* file_name) {
  if (!file_name) return {};
  std::string path(file_name);
  const auto src = path.rfind("/src/");
  if (src == std::string::npos) return {};
  std::string rel = path.substr(src + 5);
  const auto dot = rel.rfind('.');
  // Only a dot in the last path part is an extension; a dot in a folder name stays.
  if (dot != std::string::npos && rel.find('/', dot) == std::string::npos) rel.resize(dot);
  for (char& c : rel)
    if (c == '/') c = '.';
  return rel;
}

Json exception_diagnostics(const std::exception* error) {
  Json out = Json::object();
  const std::vector<Link> chain = chain_of(error);
  if (chain.empty()) return out;
  const std::exception* first = chain.front().error;
  const std::exception* last = chain.back().error;

  out["error_type"] = pv::error_class_name(*first);
  out["root_error_type"] = pv::error_class_name(*last);
  std::string types;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) types += ":";
    types += pv::error_class_name(*chain[i].error);
  }
  if (types.size() > MAX_TEXT) types.resize(MAX_TEXT);
  out["exception_types"] = types;

  // The innermost own frame of the deepest exception that has one. An
  // exception here carries one frame: where it was thrown.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto* pe = as_error(it->error);
    if (!pe) continue;
    const std::string unit = source_unit_name(pe->where().file_name());
    const std::string function = bare_function_name(pe->where().function_name());
    if (!is_own_unit(unit) || !full_match(unit, "[A-Za-z0-9_.]+") || !full_match(function, "[A-Za-z0-9_]+")) continue;
    out["error_module"] = unit;
    out["error_function"] = function;
    out["error_line"] = pe->where().line();
    break;
  }

  Json causes = Json::array();
  for (const auto& link : chain) {
    Json entry = {{"error_type", pv::error_class_name(*link.error)}, {"error_module", defining_unit(link.error)}};
    for (const char* key : CHAIN_INT_KEYS) {
      const Json& v = attribute(link.error, key);
      if (is_int(v)) entry[key] = v;
    }
    causes.push_back(std::move(entry));
  }
  out["cause_chain"] = std::move(causes);

  store_first_and_root(out, first, "");
  store_first_and_root(out, last, "root_");

  // Runs from the outermost link to the root, so on equal keys the deeper exception's value wins.
  for (const auto& link : chain) {
    const std::exception* e = link.error;
    if (const Json& action = attribute(e, "_parlovance_action"); action.is_object())
      merge_into(out, _safe_diagnostic_data(action));
    if (const Json& id = attribute(e, "_parlovance_event_id");
        id.is_string() && full_match(id.get<std::string>(), "[0-9a-f]{32}"))
      out["cause_event_id"] = id;
    if (const auto* pe = as_error(e); pe && pe->class_name() == "BackendError") {
      Json backend = Json::object();
      for (const char* key : {"operation", "source", "retryable"})
        if (const Json& v = attribute(e, key); !v.is_null()) backend[key] = v;
      merge_into(out, _safe_diagnostic_data(backend));
    }
    if (const Json& extra = attribute(e, "parlovance_diagnostics"); extra.is_object())
      merge_into(out, _safe_diagnostic_data(extra));
    if (const Json& req = attribute(e, "provider_request_id"); req.is_string() && !req.get<std::string>().empty())
      merge_into(out, _safe_diagnostic_data(Json{{"provider_request_id", req}}));
    for (const char* key : {"returncode", "sqlite_errorcode"})
      if (const Json& v = attribute(e, key); is_int(v)) out[key] = v;
    if (const Json& v = attribute(e, "sqlite_errorname"); v.is_string()) out["sqlite_errorname"] = v;
    if (const Json& v = attribute(e, "timeout"); v.is_number()) out["timeout_seconds"] = v;
  }

  // Here the outermost valid status wins instead. A value outside 100 to 599 does not end the
  // search: 0 on the wrapper and 503 on its cause give 503.
  for (const auto& link : chain) {
    Json candidate = attribute(link.error, "status_code");
    if (candidate.is_null()) {
      const Json& response = attribute(link.error, "response");
      if (response.is_object() && response.contains("status_code")) candidate = response["status_code"];
    }
    if (is_int(candidate)) {
      const auto status = candidate.get<long long>();
      if (status >= 100 && status <= 599) {
        out["status_code"] = status;
        break;
      }
    }
  }
  return out;
}

}  // namespace pv::desktop_observability
