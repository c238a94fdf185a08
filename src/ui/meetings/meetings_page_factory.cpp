// The meetings page's entry in the setup window's page table.
#include "ui/meetings/meetings_page_factory.h"

#include "core/meeting/meeting_controller.h"
#include "ui/meetings/setup_meetings_page_widget.h"
#include "ui/setup/setup_window_host.h"

namespace pv {

SetupPage make_meetings_page(const SetupPageContext& context) {
  SetupMeetingsPageArgs args;
  if (context.host && context.host->meeting_controller) args.meeting_controller = context.host->meeting_controller();
  if (context.start_meeting) args.start_meeting = [start = context.start_meeting] { start(); };
  args.translate = context.translate;
  args.export_format = context.export_format;
  args.parent = context.parent;
  auto* page = new SetupMeetingsPageWidget(std::move(args));
  SetupPage result;
  result.widget = page;
  result.refresh = [page] { page->refresh(); };
  result.meetings_page = page;
  return result;
}

}  // namespace pv
