#include "ui/audio_file/audio_file_page_factory.h"

#include <QPointer>

#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/setup/setup_window_host.h"

namespace pv {

SetupPage build_setup_audio_file_page(const SetupPageContext& context, std::shared_ptr<AudioFileJobCommands> commands) {
  if (!commands && context.host && context.host->audio_file_controller) {
    if (AudioFileController* controller = context.host->audio_file_controller())
      commands = audio_file_job_commands(*controller);
  }
  auto* page = new SetupAudioFilePageWidget(std::move(commands), context.translate, context.parent);
  // The window may outlive a page it rebuilt: a gone page needs no filter.
  const QPointer<SetupAudioFilePageWidget> guard(page);
  SetupPage result;
  result.widget = page;
  result.audio_file_page = page;
  result.needs_global_event_filter = [guard] { return guard && guard->needs_global_event_filter(); };
  result.filter_global_event = [guard](QObject* watched, QEvent* event) {
    return guard && guard->_filter_audio_file_job_option_menu_event(watched, event);
  };
  result.dismiss_global_event_filter_source = [guard] {
    if (guard) guard->_dismiss_audio_file_job_option_menu();
  };
  return result;
}

}  // namespace pv
