// Gallery entries of the audio-file page in the setup window: a job in every
// status with long file names and a message on the error line, the empty
// page while files are dragged over it, and a job's format menu open.
#include <QApplication>
#include <QVBoxLayout>

#include "gallery.h"
#include "gallery_settings.h"
#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_page_factory.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

// Answers with a fixed job list and accepts every command.
class SampleJobs : public AudioFileJobCommands {
 public:
  // Takes the job array once, and no other member writes to it afterwards. The commands below
  // report success without touching _jobs, so a page that lists the jobs again after a command
  // gets the same rows, and a picture comes out the same on each run.
  explicit SampleJobs(Json jobs) : _jobs(std::move(jobs)) {}
  Json list_audio_file_jobs() override { return _jobs; }
  bool stage_audio_file_jobs(const QStringList&, const QString&) override { return true; }
  bool launch_audio_file_job(const QString&) override { return true; }
  bool cancel_audio_file_transcription(const QString&) override { return true; }
  bool remove_audio_file_job(const QString&) override { return true; }
  bool update_audio_file_job_options(const QString&, const std::optional<QString>&) override { return true; }
  Json select_audio_file_job_result(const QString&) override { return Json::object(); }

 private:
  Json _jobs;
};

// Ids run from "1" to "8" in array order, so a job's zero-based row is its id minus one.
// open_format_menu() relies on this when it pairs row 3 with job "4"; a record inserted before it
// would break the pair.
Json every_status() {
  const auto job = [](const char* id, const char* status, const char* name, Json extra) {
    Json record = {{"id", id}, {"status", status}, {"source_name", name}, {"export_format", "txt"}};
    // Values in extra replace the defaults of the same key: job 1 passes "docx" and loses the
    // default "txt". Job 7 passes {}, which has nothing to iterate, so it keeps the four default
    // fields.
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    return record;
  };
  // The two running jobs have estimates on either side of an hour: 3725 seconds is 1 h 2 min 5 s,
  // and 125 seconds is 2 min 5 s.
  return Json::array(
      {job("1", "transcribing",
           "Quarterly planning meeting with the regional sales and marketing teams, full recording.mp4",
           {{"progress", 45}, {"eta_seconds", 3725}, {"export_format", "docx"}}),
       job("2", "preparing", "Interview.m4a", {{"progress", 3}, {"eta_seconds", 125}}),
       job("3", "queued", "Podcast episode 12.mp3", {{"export_format", "txt_timed"}}),
       job("4", "ready", "Lecture notes.wav", {{"export_format", "srt"}}),
       job("5", "completed", "Customer call 2024-05-01.ogg", {{"progress", 100}, {"export_format", "vtt"}}),
       job("6", "failed", "Broken upload.webm", {{"export_format", "json"}}),
       job("7", "interrupted", "Voice memo.aac", {}),
       job("8", "canceled", "Long seminar day two, afternoon session.mkv",
           {{"progress", 45}, {"has_checkpoint", true}})});
}

// The setup window on the audio-file page, its page built from sample jobs.
class GalleryWindow : public SetupWindowWidget {
 public:
  // The base class is initialised before _settings, so *settings is read while the parameter still
  // owns the object. The move then passes ownership to the window without changing the object's
  // address.
  GalleryWindow(std::unique_ptr<GallerySettings> settings, Json jobs)
      : SetupWindowWidget(*settings, std::nullopt, factories(std::move(jobs))), _settings(std::move(settings)) {
    // The name has to equal the key that factories() puts into the table.
    show_page(QStringLiteral("audio_file"));
  }

 private:
  // Static because its result is an argument of the base constructor, when the window object does
  // not exist yet.
  static SetupPageFactories factories(Json jobs) {
    SetupPageFactories table;
    // The lambda holds a shared_ptr copy, so the sample jobs live as long as the stored factory,
    // well past the end of this function.
    auto commands = std::make_shared<SampleJobs>(std::move(jobs));
    table.pages[QStringLiteral("audio_file")] = [commands](const SetupPageContext& context) {
      return build_setup_audio_file_page(context, commands);
    };
    return table;
  }
  std::unique_ptr<GallerySettings> _settings;
};

std::unique_ptr<QWidget> framed_page(const GalleryContext& context, Json jobs) {
  return std::make_unique<GalleryWindow>(std::make_unique<GallerySettings>(context.language), std::move(jobs));
}

// Searches the whole widget tree below top. Callers use the result without a null check, so the
// page must have been built by then.
SetupAudioFilePageWidget* page_in(QWidget* top) { return top->findChild<SetupAudioFilePageWidget*>(); }

std::unique_ptr<QWidget> build_jobs(const GalleryContext& context) {
  auto frame = framed_page(context, every_status());
  SetupAudioFilePageWidget* page = page_in(frame.get());
  // Job "4" is selected, focused and given the message, so the three calls have to name the same
  // id. It is the "ready" job with the "srt" format.
  page->_on_audio_file_job_selected(QStringLiteral("4"));
  page->audio_file_jobs_panel_widget->focus_job(QStringLiteral("4"));
  page->audio_file_jobs_panel_widget->set_job_error(
      QStringLiteral("4"), context.text(QStringLiteral("audio_file_export_timestamps_required")));
  return frame;
}

std::unique_ptr<QWidget> build_empty_drag(const GalleryContext& context) {
  auto frame = framed_page(context, Json::array());
  // Sets the hover state directly, so no real drag event is needed.
  page_in(frame.get())->audio_drop_zone->_set_drag_over(true);
  return frame;
}

void open_format_menu(QWidget* top) {
  SetupAudioFilePageWidget* page = page_in(top);
  AudioFileJobsList* list = page->audio_file_jobs_panel_widget->list_widget;
  // Row 3 is the fourth job, id "4". visualItemRect() answers in viewport coordinates, which is
  // why the point below is mapped through the viewport and not through the list itself.
  const QRectF chip = list->delegate()->format_option_rect(QRectF(list->visualItemRect(list->item(3))));
  // The menu's corner goes 4 pixels below the lower left corner of the format option.
  page->_show_audio_file_job_option_menu(QStringLiteral("4"), QStringLiteral("format"),
                                         list->viewport()->mapToGlobal(chip.bottomLeft().toPoint() + QPoint(0, 4)));
  // Handles the events that are already queued, such as pending paints, before the step returns.
  QApplication::processEvents();
}

// The last rows: failed, interrupted and a stopped job with its partial result.
void scroll_to_end(QWidget* top) {
  SetupAudioFilePageWidget* page = page_in(top);
  page->audio_file_jobs_panel_widget->list_widget->scrollToBottom();
  // The message stays with its job: the row it names comes back into view.
  page->audio_file_jobs_panel_widget->set_job_error(QStringLiteral("4"),
                                                    page->t(QStringLiteral("audio_file_export_timestamps_required")));
  QApplication::processEvents();
}

// Initialising this constant runs the lambda during static initialisation, which registers the
// entries without a call from elsewhere. The value itself carries no information.
const bool registered = [] {
  register_entry(
      {QStringLiteral("audio-file-jobs"), QStringLiteral("Audio-file page: a job in every status"), build_jobs});
  // Shares build_jobs with the first entry; the extra function at the end takes the built widget
  // and is what makes this picture differ.
  register_entry({QStringLiteral("audio-file-jobs-end"),
                  QStringLiteral("Audio-file page: the failed, interrupted and stopped jobs"), build_jobs,
                  scroll_to_end});
  register_entry({QStringLiteral("audio-file-empty-drag"),
                  QStringLiteral("Audio-file page: no jobs, files dragged over it"), build_empty_drag});
  register_entry({QStringLiteral("audio-file-format-menu"), QStringLiteral("Audio-file page: a job's format menu"),
                  build_jobs, open_format_menu});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
