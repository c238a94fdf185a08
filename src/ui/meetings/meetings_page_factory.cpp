// The meetings page's entry in the setup window's page table.
#include "ui/meetings/meetings_page_factory.h"

#include "core/meeting/meeting_controller.h"
#include "ui/meetings/setup_meetings_page_widget.h"
#include "ui/setup/setup_window_host.h"

namespace pv {

// Looks up the controller and leaves the rest to the overload below. Without a host, or with an
// empty accessor, it passes null, and the page is built with no meetings to read.
SetupPage make_meetings_page(const SetupPageContext& context) {
  MeetingListPort* controller = nullptr;
  if (context.host && context.host->meeting_controller) controller = context.host->meeting_controller();
  return make_meetings_page(context, controller);
}

SetupPage make_meetings_page(const SetupPageContext& context, MeetingListPort* controller) {
  SetupMeetingsPageArgs args;
  args.meeting_controller = controller;
  // Wrapped only when set, so an absent command stays testable as empty.
  if (context.start_meeting) args.start_meeting = [start = context.start_meeting] { start(); };
  args.translate = context.translate;
  args.export_format = context.export_format;
  args.parent = context.parent;
  auto* page = new SetupMeetingsPageWidget(std::move(args));
  SetupPage result;
  result.widget = page;
  // Holds the bare page pointer, so it must not be called after the page is destroyed.
  result.refresh = [page] { page->refresh(); };
  result.fill_ahead = result.refresh;
  result.meetings_page = page;
  return result;
}

}  // namespace pv
