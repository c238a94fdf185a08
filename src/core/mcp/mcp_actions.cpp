#include "core/mcp/mcp_actions.h"

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <limits>

#include "core/common/disk_space.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/sqlite_storage.h"
#include "core/mcp/mcp_request_values.h"
#include "core/meeting/meeting_store.h"

namespace pv::mcp_actions {
namespace {

using mcp_request_values::cut_text;
using mcp_request_values::is_true;
using mcp_request_values::member;
using mcp_request_values::whole_number;

const char* const UNKNOWN_REQUEST = "Unknown Parlovance request.";
const char* const HISTORY_MISSING = "The Parlovance history is not available on this computer.";

Json refusal(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

McpHistory& history(McpApp& app) {
  McpHistory* service = app.history_service();
  if (!service) throw McpRequestError("history_unavailable", HISTORY_MISSING);
  return *service;
}

McpMeetings& meetings(McpApp& app) {
  McpMeetings* service = app.meeting_controller();
  if (!service) throw McpServiceMissingError("meeting_controller_missing", "no meeting controller");
  return *service;
}

std::int64_t clamped_limit(const Json& limit) { return std::clamp<std::int64_t>(whole_number(limit), 1, 100); }

// Minutes do not wrap into hours; negative starts divide like Python's.
QString timed_line(const Json& segment) {
  const Json start = member(segment, "start");
  double seconds = 0.0;
  if (is_true(start)) {
    const auto reading = loose_value::float_reading(start);
    if (!reading || !std::isfinite(*reading)) throw McpArgumentError("invalid_segment_start", "segment start");
    seconds = std::trunc(*reading);
  }
  const auto whole = static_cast<std::int64_t>(seconds);
  std::int64_t minutes = whole / 60;
  std::int64_t rest = whole % 60;
  if (rest < 0) {
    rest += 60;
    minutes -= 1;
  }
  const QString text = text_utils::trimmed(loose_value::display_text(member(segment, "text", "")));
  return QStringLiteral("[%1:%2] ").arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0')) + text;
}

QString timed_transcript(const Json& meeting) {
  const Json segments = member(meeting, "segments");
  QStringList lines;
  if (is_true(segments)) {
    if (!segments.is_array()) throw McpArgumentError("invalid_segments", "segments");
    for (const Json& segment : segments) lines << timed_line(segment);
  }
  return lines.join('\n');
}

Json list_or_empty(const Json& summary, const char* key) {
  const Json value = member(summary, key);
  return is_true(value) ? value : Json::array();
}

Json call_action(const Action& action, McpApp& app, const Json& raw_arguments) {
  // Names are checked before a value is copied: only the action's own
  // arguments are ever taken from the request.
  const auto take = [&](Arguments& arguments, const std::string& name, const Json& value) {
    const bool known = std::any_of(action.parameters.begin(), action.parameters.end(),
                                   [&](const Parameter& p) { return name == p.name; });
    if (!known) throw McpArgumentError("unexpected_argument", "unexpected argument " + name);
    arguments[name] = value;
  };
  Arguments arguments;
  if (is_true(raw_arguments)) {
    if (raw_arguments.is_object()) {
      for (const auto& [name, value] : raw_arguments.items()) take(arguments, name, value);
    } else if (raw_arguments.is_array()) {
      for (const Json& pair : raw_arguments) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
          throw McpArgumentError("invalid_arguments", "arguments must be named");
        take(arguments, pair[0].get<std::string>(), pair[1]);
      }
    } else {
      throw McpArgumentError("invalid_arguments", "arguments must be named");
    }
  }
  for (const Parameter& parameter : action.parameters)
    if (parameter.required && !arguments.count(parameter.name))
      throw McpArgumentError("missing_argument", std::string("missing argument ") + parameter.name);
  return action.operation(app, arguments);
}

// The argument when given, else the default.
Json arg(const Arguments& arguments, const char* name, const Json& fallback = nullptr) {
  const auto found = arguments.find(name);
  return found == arguments.end() ? fallback : found->second;
}

}  // namespace

const std::vector<Action>& ACTIONS() {
  static const std::vector<Action> table = {
      {"dictate", {{"hold"}}, [](McpApp& app, const Arguments& a) { return dictate(app, arg(a, "hold", "")); }},
      {"search_dictations",
       {{"query"}, {"limit"}},
       [](McpApp& app, const Arguments& a) {
         return search_dictations(app, arg(a, "query", ""), arg(a, "limit", 20));
       }},
      {"get_dictation",
       {{"dictation_id", true}},
       [](McpApp& app, const Arguments& a) { return get_dictation(app, arg(a, "dictation_id")); }},
      {"list_meetings",
       {{"limit"}},
       [](McpApp& app, const Arguments& a) { return list_meetings(app, arg(a, "limit", 20)); }},
      {"get_meeting",
       {{"meeting_id", true}, {"include_transcript"}, {"transcript_offset"}},
       [](McpApp& app, const Arguments& a) {
         return get_meeting(app, arg(a, "meeting_id"), arg(a, "include_transcript", false),
                            arg(a, "transcript_offset", 0));
       }},
      {"transcribe_file",
       {{"path", true}, {"output_format"}},
       [](McpApp& app, const Arguments& a) {
         return transcribe_file(app, arg(a, "path"), arg(a, "output_format", "txt"));
       }},
      {"get_transcription",
       {{"job_id", true}},
       [](McpApp& app, const Arguments& a) { return get_transcription(app, arg(a, "job_id")); }},
  };
  return table;
}

namespace {

// What went wrong, in words a reader can act on; the class is in the trace.
std::string failure_words(const std::exception& e) {
  const std::string lead = "Parlovance could not complete this request";
  const auto* database = dynamic_cast<const DatabaseError*>(&e);
  if (disk_space::is_disk_full(e) || (database && database->primary_code() == SQLITE_FULL))
    return lead + ": the disk is full.";
  if (dynamic_cast<const McpArgumentError*>(&e)) return lead + ": its arguments are not valid.";
  if (dynamic_cast<const McpServiceMissingError*>(&e)) return lead + ": that part of Parlovance is not running.";
  if (database) return lead + ": a store of Parlovance could not be read or written.";
  return lead + ".";
}

}  // namespace

Json handle_mcp_request(McpApp& app, const Json& request) {
  // A request line must hold an object; anything else is unreadable.
  if (!request.is_object()) return refusal("Invalid request.");
  if (!app.startup_complete()) return Json{{"ok", false}, {"retry", true}};
  QString action_name;
  try {
    const Json& mcp = json::member(request, "mcp");
    action_name = is_true(mcp) ? loose_value::display_text(mcp) : QString();
    const Action* action = nullptr;
    // A name that is not text matches no entry.
    if (mcp.is_string())
      for (const Action& candidate : ACTIONS())
        if (candidate.name == action_name) action = &candidate;
    if (!action) throw McpRequestError("unknown_request", UNKNOWN_REQUEST);
    Json data = call_action(*action, app, json::member(request, "arguments"));
    return Json{{"ok", true}, {"data", std::move(data)}};
  } catch (const McpRequestError& e) {
    return refusal(e.message());
  } catch (const std::exception& e) {
    diag_trace::trace_event("mcp", "request_failed", Json{{"action", action_name}}, &e);
    return refusal(failure_words(e));
  } catch (...) {
    diag_trace::trace_event("mcp", "request_failed", Json{{"action", action_name}});
    return refusal("Parlovance could not complete this request.");
  }
}

Json search_dictations(McpApp& app, const Json& query, const Json& limit) {
  McpHistory& service = history(app);
  const QString text = is_true(query) ? loose_value::display_text(query) : QString();
  const std::int64_t count = clamped_limit(limit);
  const Json items = service.list(text);
  Json dictations = Json::array();
  for (const Json& item : items) {
    if (static_cast<std::int64_t>(dictations.size()) >= count) break;
    Json entry = Json::object();
    for (const char* key :
         {"id", "title", "source_type", "created_at", "duration_seconds", "result_language", "excerpt"})
      entry[key] = member(item, key);
    dictations.push_back(std::move(entry));
  }
  return Json{{"dictations", std::move(dictations)}};
}

Json get_dictation(McpApp& app, const Json& dictation_id) {
  McpHistory& service = history(app);
  Json record;
  try {
    record = service.get(loose_value::display_text(dictation_id));
  } catch (const HistoryLookupError&) {
    throw McpRequestError("dictation_not_found", "No dictation has this id.");
  }
  const QString text = loose_value::text_form(member(record, "text"));
  const QString original = loose_value::text_form(member(record, "original_text"));
  const auto [cut, truncated] = cut_text(text);
  return Json{{"id", member(record, "id")},
              {"title", member(record, "title")},
              {"created_at", member(record, "created_at")},
              {"language", member(record, "result_language")},
              {"text", cut},
              {"truncated", truncated},
              {"original_text", original == text ? QString() : cut_text(original).first}};
}

QString _meeting_title(const Json& meeting) {
  const Json summary = member(meeting, "summary");
  for (const Json& candidate : {member(meeting, "title"), member(summary, "title"), member(meeting, "source_name")})
    if (is_true(candidate)) return loose_value::display_text(candidate);
  return {};
}

Json list_meetings(McpApp& app, const Json& limit) {
  McpMeetings& service = meetings(app);
  const std::int64_t count = clamped_limit(limit);
  const Json records = service.list();
  Json out = Json::array();
  for (const Json& record : records) {
    if (static_cast<std::int64_t>(out.size()) >= count) break;
    const Json duration = member(record, "duration");
    const Json language = member(record, "language");
    out.push_back(Json{{"id", member(record, "id")},
                       {"title", _meeting_title(record)},
                       {"created_at", member(record, "created_at")},
                       {"duration_seconds", is_true(duration) ? duration : Json(0)},
                       {"language", is_true(language) ? language : Json("")},
                       {"status", member(record, "status")}});
  }
  return Json{{"meetings", std::move(out)}};
}

Json get_meeting(McpApp& app, const Json& meeting_id, const Json& include_transcript, const Json& transcript_offset) {
  McpMeetings& service = meetings(app);
  Json record;
  try {
    record = service.get(loose_value::display_text(meeting_id));
  } catch (const MeetingNotFoundError&) {
    throw McpRequestError("meeting_not_found", "No meeting has this id.");
  }
  const Json stored_summary = member(record, "summary");
  const Json summary = is_true(stored_summary) ? stored_summary : Json::object();
  const Json language = member(record, "language");
  Json data{{"id", member(record, "id")},
            {"title", _meeting_title(record)},
            {"created_at", member(record, "created_at")},
            {"status", member(record, "status")},
            {"language", is_true(language) ? language : Json("")},
            {"topics", list_or_empty(summary, "topics")},
            {"overview", member(summary, "overview", "")},
            {"decisions", list_or_empty(summary, "decisions")},
            {"action_items", list_or_empty(summary, "actions")},
            {"open_questions", list_or_empty(summary, "open_questions")}};
  if (is_true(include_transcript)) {
    const std::vector<char32_t> transcript = mcp_request_values::code_points(timed_transcript(record));
    const auto length = static_cast<std::int64_t>(transcript.size());
    const std::int64_t offset = std::max<std::int64_t>(0, whole_number(transcript_offset));
    const std::int64_t end = offset > std::numeric_limits<std::int64_t>::max() - MAX_TEXT_CHARS
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : offset + MAX_TEXT_CHARS;
    const std::int64_t stop = std::min(end, length);
    data["transcript"] = offset < stop
                             ? QString::fromUcs4(transcript.data() + offset, static_cast<qsizetype>(stop - offset))
                             : QString();
    data["transcript_next_offset"] = length > end ? Json(end) : Json(nullptr);
  }
  return data;
}

QString absolute_path(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

}  // namespace pv::mcp_actions
