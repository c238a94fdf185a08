#include "core/input/clipboard_keeper.h"
#include "main/desktop_application.h"
#include "main/entry.h"
#include "platform/idle_resources.h"

int main(int argc, char** argv) {
  // The keeper of a handed-on clipboard needs none of the program.
  if (const auto code = pv::clipboard_keeper::serve_if_asked(argc, argv)) return *code;
  pv::idle_resources::limit_heap_arenas();
  pv::DesktopApplication desktop(argc, argv);
  return pv::entry::main_entry(argc, argv);
}
