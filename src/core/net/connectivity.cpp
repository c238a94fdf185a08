/*
 * Sorts a failed operation into offline, service unavailable or no connectivity problem, and keeps
 * the application's current state from those verdicts. connectivity_issue weighs the given reason,
 * the error's own properties and the status in a fixed order, and searches the message text only
 * when words and status decide nothing. ConnectivityController passes failures through it, changes
 * its state only on a non-empty verdict, and traces a snapshot after each mark_online or
 * mark_failure.
 */
#include "core/net/connectivity.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace connectivity {

const char* const NON_CONNECTIVITY_REASONS[1] = {"quota_exceeded"};
const char* const OFFLINE_REASONS[5] = {"network_unavailable", "network_timeout", "network_unreachable",
                                        "network_error", "offline"};
const char* const SERVICE_UNAVAILABLE_REASONS[3] = {"rate_limited", "service_unavailable",
                                                    "cloud_transcription_failed"};

namespace {

// Matched as substrings of lower-cased text, so an entry with a capital letter would never match.
const char* const OFFLINE_MARKERS[] = {
    "connection aborted",
    "connection refused",
    "connection reset",
    "could not resolve host",
    "dns lookup failed",
    "failed to establish a new connection",
    "failed to resolve",
    "getaddrinfo failed",
    "name or service not known",
    "name resolution",
    "network is unreachable",
    "network unreachable",
    "no internet",
    "no route to host",
    "nodename nor servname",
    "remote name could not be resolved",
    "temporary failure in name resolution",
    "timed out",
    "timeout",
    "winerror 10060",
    "winerror 10061",
};

template <size_t N>
bool in_set(const std::string& word, const char* const (&set)[N]) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* m) { return word == m; });
}

// A status read as an integer: numbers as such, text of digits as its number.
int status_of(const Json& value) {
  // A float is cut toward zero; a value no status can have reads as none.
  const std::optional<std::int64_t> v =
      value.is_string() ? loose_value::int_text_reading(QString::fromStdString(value.get<std::string>()))
                        : loose_value::integer_reading(value);
  // Zero stands for no status. The bounds fit an int, so the cast loses nothing; 5000000000 gives
  // 0.
  return v && *v >= -1'000'000'000 && *v <= 1'000'000'000 ? static_cast<int>(*v) : 0;
}

// Python's str() of a property: absent, empty, zero or false give nothing.

struct ErrorProps {
  std::string reason;
  std::string code;
  Json status_code;
  std::string message;
  std::string detail;
};

// Collects what classification needs from the error. An exception that is not an Error fills only
// message; the other fields keep their defaults.
ErrorProps props_of(const std::exception& e) {
  ErrorProps p;
  p.message = e.what();
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    const Json& a = err->attributes();
    p.code = err->code();
    if (auto it = a.find("reason"); it != a.end()) p.reason = loose_value::text_form(*it).toStdString();
    if (auto it = a.find("status_code"); it != a.end()) p.status_code = *it;
    if (auto it = a.find("detail"); it != a.end()) p.detail = loose_value::text_form(*it).toStdString();
  }
  return p;
}

// The local exception_ptr keeps the cause alive while props_of reads it. Only the direct cause is
// read, not a longer chain.
std::optional<ErrorProps> cause_props(const std::exception& e) {
  const std::exception_ptr cause = error_cause(e);
  if (const std::exception* c = held_exception(cause)) return props_of(*c);
  return std::nullopt;
}

QString lower_trimmed(const std::string& text) { return text_utils::trimmed(QString::fromStdString(text)).toLower(); }

}  // namespace

// " Network-Timeout " becomes "network_timeout", the spelling the reason tables use.
std::string _clean_reason(std::string_view value) {
  QString s = text_utils::trimmed(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()))).toLower();
  s.replace('-', '_').replace(' ', '_');
  return s.toStdString();
}

std::string connectivity_issue(std::string_view reason, const std::exception* error, int status_code) {
  std::optional<ErrorProps> props;
  if (error != nullptr) props = props_of(*error);

  // The order matters for the status search below: the caller's word comes before the error's
  // reason, and that before its code.
  const std::vector<std::string> candidates = {
      _clean_reason(reason),
      props ? _clean_reason(props->reason) : std::string(),
      props ? _clean_reason(props->code) : std::string(),
  };

  // A status from the caller wins over the error's attribute, and both win over a number spelled
  // in a word.
  int status = status_code;
  if (status == 0 && props) status = status_of(props->status_code);
  // "503", "http_503" and "http_error_503" all give 503; "http_timeout" and "http_5031" do not
  // match.
  static const QRegularExpression status_word(QStringLiteral("\\A(?:http(?:_error)?_)?(\\d{3})\\z"),
                                              QRegularExpression::UseUnicodePropertiesOption);
  for (const auto& word : candidates) {
    if (status != 0) break;
    const auto m = status_word.match(QString::fromStdString(word));
    if (m.hasMatch()) status = static_cast<int>(loose_value::int_text_reading(m.captured(1)).value_or(0));
  }

  // Tested before the status, so quota_exceeded with a 429 gives an empty verdict instead of
  // service_unavailable.
  for (const auto& word : candidates)
    if (in_set(word, NON_CONNECTIVITY_REASONS)) return {};
  // Other statuses, such as 404, decide nothing and leave the verdict to the words and the text.
  if (status == 429 || status >= 500) return "service_unavailable";
  for (const auto& word : candidates)
    if (in_set(word, OFFLINE_REASONS) || word.starts_with("network_")) return "offline";
  for (const auto& word : candidates)
    if (in_set(word, SERVICE_UNAVAILABLE_REASONS)) return "service_unavailable";

  if (!props) return {};
  QStringList parts;
  auto add = [&](const std::string& text) {
    const QString t = lower_trimmed(text);
    if (!t.isEmpty()) parts << t;
  };
  add(props->message);
  add(props->detail);
  if (const auto cause = cause_props(*error)) {
    add(cause->message);
    add(cause->detail);
  }
  const QString text = parts.join(' ');

  // Tested before the markers: "http 504 gateway timeout" is service_unavailable here, though
  // "timeout" alone would read as offline. The text is already lower-cased, so the pattern is
  // written in lower case.
  static const QRegularExpression status_in_text(QStringLiteral("\\bhttp(?:\\s+error)?[\\s:_-]*(429|5\\d{2})\\b"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
  if (status_in_text.match(text).hasMatch()) return "service_unavailable";
  for (const char* marker : OFFLINE_MARKERS)
    if (text.contains(QLatin1String(marker))) return "offline";
  return {};
}

}  // namespace connectivity

// access and retryable are derived from the state on each call, so they cannot disagree with it;
// "unknown" counts as full access.
ConnectivitySnapshot ConnectivityController::snapshot() const {
  ConnectivitySnapshot s;
  s.state = _state;
  const bool degraded = _state == "offline" || _state == "service_unavailable";
  s.access = degraded ? "local_only" : "full";
  s.reason = _reason;
  s.retryable = degraded;
  s.source = _source;
  return s;
}

ConnectivitySnapshot ConnectivityController::mark_online(std::string_view source) {
  _state = "online";
  _reason.clear();
  _source = std::string(source);
  return _publish();
}

ConnectivitySnapshot ConnectivityController::mark_failure(std::string_view reason, const std::exception* error,
                                                          int status_code, std::string_view source) {
  const std::string issue = connectivity::connectivity_issue(reason, error, status_code);
  // An empty verdict leaves state, reason and source as they were, so a failure such as
  // quota_exceeded neither starts nor ends an offline state; the trace event is still written.
  if (!issue.empty()) {
    _state = issue;
    _reason = connectivity::_clean_reason(reason);
    // With no reason from the caller, the error's own reason word is used when it is a string.
    // _reason can stay empty when the message text alone gave the verdict.
    if (_reason.empty() && error != nullptr) {
      if (const auto* err = dynamic_cast<const Error*>(error)) {
        const Json& a = err->attributes();
        if (auto it = a.find("reason"); it != a.end() && it->is_string())
          _reason = connectivity::_clean_reason(it->get<std::string>());
      }
    }
    _source = std::string(source);
  }
  return _publish();
}

ConnectivitySnapshot ConnectivityController::_publish() const {
  const ConnectivitySnapshot s = snapshot();
  Json payload = Json::object();
  payload["state"] = s.state;
  payload["access"] = s.access;
  payload["reason"] = s.reason;
  payload["source"] = s.source;
  payload["retryable"] = s.retryable;
  diag_trace::trace_event("connectivity", "state.updated", payload);
  return s;
}

}  // namespace pv
