/*
 * Answers the page's job commands from public fields that a test fills in beforehand, and logs
 * each call before deciding its outcome, so refused and throwing calls appear in the log too.
 * Staging and option changes edit the job list that later list and result calls read. Launch,
 * cancel and remove leave that list as it is; a test that wants a new status or a vanished job
 * changes jobs itself.
 */
#pragma once
// The audio-file controller as the audio-file page sees it, scripted: the
// job list it answers, the launches it refuses, the results it holds, and a
// result call that throws the repository's not-found error for a job that
// is gone. Every call is recorded.
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/common/error.h"
#include "core/jobs/audio_file_jobs.h"
#include "fakes/scripted_file_dialogs.h"
#include "ui/audio_file/audio_file_job_commands.h"

namespace pv::testing {

class FakeAudioFileJobCommands : public AudioFileJobCommands {
 public:
  struct Call {
    QString name;
    QString job_id;
    QStringList paths;
    QString format;
  };

  Json list_audio_file_jobs() override {
    calls.push_back({"list", {}, {}, {}});
    if (list_throws) throw Error("job_store_unreadable", "the job store cannot be read");
    return jobs;
  }
  bool stage_audio_file_jobs(const QStringList& file_paths, const QString& export_format) override {
    calls.push_back({"stage", {}, file_paths, export_format});
    if (!stage_accepts) return false;
    for (const QString& path : file_paths) {
      // The counter runs on across calls: staging two paths gives staged-1 and staged-2, and the
      // next call starts at staged-3. A refused call uses up no number.
      const QString id = QStringLiteral("staged-%1").arg(++_staged);
      jobs.push_back(Json{{"id", id.toStdString()},
                          {"status", "ready"},
                          {"export_format", export_format.toStdString()},
                          {"source_value", path.toStdString()}});
    }
    return true;
  }
  bool launch_audio_file_job(const QString& job_id) override {
    calls.push_back({"launch", job_id, {}, {}});
    return !refused_launches.contains(job_id);
  }
  bool cancel_audio_file_transcription(const QString& job_id) override {
    calls.push_back({"cancel", job_id, {}, {}});
    return true;
  }
  bool remove_audio_file_job(const QString& job_id) override {
    calls.push_back({"remove", job_id, {}, {}});
    return true;
  }
  bool update_audio_file_job_options(const QString& job_id, const std::optional<QString>& export_format) override {
    calls.push_back({"options", job_id, {}, export_format.value_or(QString())});
    // An absent format is logged as an empty string but stored in the job as "txt". An unknown id
    // changes nothing and still returns true.
    for (Json& job : jobs)
      if (job.value("id", "") == job_id.toStdString())
        job["export_format"] = export_format.value_or("txt").toStdString();
    return true;
  }
  Json select_audio_file_job_result(const QString& job_id) override {
    calls.push_back({"result", job_id, {}, {}});
    const auto found = results.find(job_id);
    // A scripted result wins even when the job is not in jobs. Without one, a listed job answers
    // an empty object and an unlisted one throws.
    if (found != results.end()) return found->second;
    bool stored = false;
    for (const Json& job : jobs) stored = stored || job.value("id", "") == job_id.toStdString();
    if (!stored) throw AudioFileJobNotFoundError("audio_file_job_not_found");
    return Json::object();
  }

  // The calls of one name, in order.
  std::vector<Call> calls_named(const QString& name) const {
    std::vector<Call> named;
    for (const Call& call : calls)
      if (call.name == name) named.push_back(call);
    return named;
  }

  Json jobs = Json::array();
  std::map<QString, Json> results;
  std::set<QString> refused_launches;
  bool stage_accepts = true;
  bool list_throws = false;
  std::vector<Call> calls;

 private:
  int _staged = 0;
};

}  // namespace pv::testing
