// A long-lived keyboard for tests on a Wayland compositor: one virtual
// keyboard with the evdev/pc105/us keymap, as a physical one would be.
// Standard input lines "down <evdev code>", "up <evdev code>" and
// "hold <ms> <code>..." (press the codes in order, wait, release them in
// reverse), or as the other desktops' keyboards take them "d <code>",
// "u <code>" and "s <ms>" (wait); prints "ready" once connected and "done"
// after each line.
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <string>
#include <sstream>
#include <vector>

#include "platform/wayland_seat.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto seat = pv::WaylandSeat::connect();
  if (!seat || !seat->has_virtual_keyboard()) {
    std::fprintf(stderr, "virtual_keyboard: no virtual keyboard on this compositor\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    bool ok = true;
    if (verb == "down" || verb == "up" || verb == "d" || verb == "u") {
      unsigned code = 0;
      words >> code;
      ok = seat->send_key(code, verb == "down" || verb == "d");
    } else if (verb == "s") {
      unsigned ms = 0;
      words >> ms;
      QThread::msleep(ms);  // the gap between two keys is part of what is pressed
    } else if (verb == "hold") {
      unsigned ms = 0, code = 0;
      words >> ms;
      std::vector<unsigned> codes;
      while (words >> code) codes.push_back(code);
      for (unsigned c : codes) ok = seat->send_key(c, true) && ok;
      QThread::msleep(ms);  // the length of the hold is the behaviour under test
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) ok = seat->send_key(*it, false) && ok;
    }
    std::printf(ok ? "done\n" : "failed\n");
    std::fflush(stdout);
  }
  return 0;
}
