#pragma once
// The in-application side of the request line: `handle_mcp_request` answers
// one decoded request object with a reply object, through the table of
// actions (dictations, meetings, file transcription, dictation). It runs on
// the UI thread, one request at a time, and reaches the application only
// through McpApp.
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/recording/recording_ports.h"

namespace pv {

// A refusal meant for people: the message reaches the client unchanged.
PV_DECLARE_ERROR(McpRequestError);
// Unknown, missing or unconvertible named arguments of an action.
PV_DECLARE_ERROR(McpArgumentError);
// The application controller lacks a service an action needs.
PV_DECLARE_ERROR(McpServiceMissingError);

// What the actions use of the history service. get() throws
// HistoryLookupError for an unknown id.
class McpHistory {
 public:
  virtual ~McpHistory() = default;
  virtual Json list(const QString& query) = 0;
  virtual Json get(const QString& item_id) = 0;
};

// What the actions use of the meeting controller and its store. get() throws
// MeetingNotFoundError for an unknown id.
class McpMeetings {
 public:
  virtual ~McpMeetings() = default;
  virtual Json list() = 0;
  virtual Json get(const QString& meeting_id) = 0;
};

// What the actions use of the audio-file controller and its job repository.
class McpAudioFiles {
 public:
  virtual ~McpAudioFiles() = default;
  virtual Json list_audio_file_jobs() = 0;
  virtual bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) = 0;
  virtual bool update_audio_file_job_options(const QString& job_id, const QString& export_format) = 0;
  virtual bool launch_audio_file_job(const QString& job_id) = 0;
  virtual Json select_audio_file_job_result(const QString& job_id) = 0;
  virtual bool live_quota_is_exhausted() = 0;
  // The job record; throws AudioFileJobNotFoundError for an unknown id and
  // when there is no job repository.
  virtual Json get_job(const QString& job_id) = 0;
  // The stop code of the last refused stage or launch, or empty.
  virtual QString last_start_error_code() { return {}; }
};

class McpRecording {
 public:
  virtual ~McpRecording() = default;
  virtual void toggle_recording() = 0;
  // The press (down) or release of a hold from the desktop's own key
  // binding, as the press-to-talk hotkey would give it.
  virtual DictationInput::HoldChange hold(bool down) = 0;
  // The last dictation's capture or transcription is still being finished:
  // no new one starts until it is.
  virtual bool dictation_ending() const { return false; }
  // The words on screen that hold a new dictation back, or empty.
  virtual QString start_held_back_by() const { return {}; }
  // What the bubble shows now (a start's own failure); empty when nothing.
  virtual QString shown_in_bubble() const { return start_held_back_by(); }
  // Why a dictation could not start now (no usable local model), found
  // without starting one; empty when nothing stands against it.
  virtual QString start_refused_by() { return {}; }
  // What started the running capture when a toggle did ("record" for a
  // dictation, "system_audio", "meeting"): a hold neither starts nor ends
  // it. Empty when none runs or a hold started it.
  virtual QString toggled_capture() const { return {}; }
};

// What the actions use of the application controller. A service the
// controller does not have is nullptr.
class McpApp {
 public:
  virtual ~McpApp() = default;
  // False until the controller's construction has finished.
  virtual bool startup_complete() const = 0;
  virtual McpHistory* history_service() = 0;
  virtual McpMeetings* meeting_controller() = 0;
  virtual McpAudioFiles* audio_file_controller() = 0;
  virtual McpRecording* recording_controller() = 0;
  // The audio engine's capture state, updated before a toggle returns.
  virtual bool is_recording() const = 0;
  // "local", "cloud" or "byok_openai".
  virtual QString selected_model_source() const = 0;
  // The question the bubble asks now, with its choices in words; empty when
  // it asks none.
  virtual QString bubble_question() const { return {}; }
};

namespace mcp_actions {

inline constexpr int MAX_TEXT_CHARS = 20000;
inline constexpr const char* NOTHING_HELD_MESSAGE = "No dictation was held, so there was nothing to stop.";
inline constexpr const char* WAITING_FOR_USER = "waiting_for_user";
inline constexpr const char* WAITING_HINT =
    "Parlovance shows a message or a question in its bubble. Ask the user to answer it there, then call "
    "get_transcription again.";

// One named argument an action takes; required ones have no default.
struct Parameter {
  const char* name;
  bool required = false;
};
// The request's arguments by name, checked against the action's parameters.
using Arguments = std::map<std::string, Json>;
using Operation = std::function<Json(McpApp& app, const Arguments& arguments)>;
struct Action {
  QString name;
  std::vector<Parameter> parameters;
  Operation operation;
};

// The seven actions, in table order.
const std::vector<Action>& ACTIONS();

// The reply object for one request: never throws for any JSON value.
Json handle_mcp_request(McpApp& app, const Json& request);

// Actions of the table, called with their arguments already by name.
Json search_dictations(McpApp& app, const Json& query = "", const Json& limit = 20);
Json get_dictation(McpApp& app, const Json& dictation_id);
Json list_meetings(McpApp& app, const Json& limit = 20);
Json get_meeting(McpApp& app, const Json& meeting_id, const Json& include_transcript = false,
                 const Json& transcript_offset = 0);
Json transcribe_file(McpApp& app, const Json& path, const Json& output_format = "txt");
Json get_transcription(McpApp& app, const Json& job_id);
Json dictate(McpApp& app);
// hold "press" starts a hold (nothing when one runs), "release" ends it
// (nothing when none runs); anything else toggles as dictate does.
Json dictate(McpApp& app, const Json& hold);

QString _meeting_title(const Json& meeting);
// base.extension, else "base (n).extension" for n = 2, 3, ...: the first
// path at which nothing exists.
QString _free_path(const QString& base, const QString& extension);
// The path made absolute against the current folder, "." and ".." resolved.
QString absolute_path(const QString& path);
// Why a file cannot be transcribed whatever the application's state (it is
// missing, or of a type no transcription takes): its code and its words;
// nullopt for a file that may be transcribed. source is absolute.
std::optional<std::pair<std::string, std::string>> file_refusal(const QString& source);

// Forgets the result files written so far (the map lives for the process).
void _reset_exported_files();

}  // namespace mcp_actions
}  // namespace pv
