#include "main/desktop_application.h"
#include "main/entry.h"
#include "platform/idle_resources.h"

int main(int argc, char** argv) {
  pv::idle_resources::limit_heap_arenas();
  pv::DesktopApplication desktop(argc, argv);
  return pv::entry::main_entry(argc, argv);
}
