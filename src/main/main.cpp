/*
 * Sorts a start of the executable: one lone argument equal to a child switch runs that child and
 * returns its code before desktop set-up begins. Otherwise the process-wide settings are made,
 * then the desktop object, then main_entry.
 */
#include <cstring>

#include "core/input/clipboard_keeper.h"
#include "core/net/child_http.h"
#include "core/engine/vulkan_probe_child.h"
#include "core/updates/signature_child.h"
#include "main/desktop_application.h"
#include "main/entry.h"
#include "platform/idle_resources.h"
#include "ui/app_picker/icon_read_child.h"

int main(int argc, char** argv) {
  // One request, signature check, Vulkan probe or picture read run for the
  // desktop instance: nothing else of it starts.
  if (argc == 2 && std::strcmp(argv[1], pv::child_http::CHILD_SWITCH) == 0) return pv::child_http::run_child();
  if (argc == 2 && std::strcmp(argv[1], pv::signature_child::CHILD_SWITCH) == 0)
    return pv::signature_child::run_child();
  if (argc == 2 && std::strcmp(argv[1], pv::vulkan_probe_child::CHILD_SWITCH) == 0)
    return pv::vulkan_probe_child::run_child();
  if (argc == 2 && std::strcmp(argv[1], pv::icon_read_child::CHILD_SWITCH) == 0)
    return pv::icon_read_child::run_child(argc, argv);
  pv::clipboard_keeper::set_program(pv::clipboard_keeper::installed_program());
  // /proc/self/exe is the running binary itself, even when its file has since been renamed.
  pv::icon_read_child::read_in_children_of(QStringLiteral("/proc/self/exe"));
  pv::idle_resources::limit_heap_arenas();
  // A local of main, so it stands until main_entry has returned.
  pv::DesktopApplication desktop(argc, argv);
  return pv::entry::main_entry(argc, argv);
}
