#include "main/desktop_application.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  pv::DesktopApplication desktop(argc, argv);
  return pv::entry::main_entry(argc, argv);
}
