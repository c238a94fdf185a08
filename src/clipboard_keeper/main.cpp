// parlovance-clipboard-keeper --keep-clipboard wayland|x11 DISPLAY [--x-names], with
// the kept selections on standard input (a memory file).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "clipboard_keeper/keeper.h"

namespace pv::keeper {

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool KeptFile::read(const Stored& format, std::size_t offset, std::size_t size, std::string& buffer) const {
  if (offset > format.size || size > format.size - offset) return false;
  buffer.resize(size);
  return kept_clipboard::read_at(fd, format.offset + offset, size, buffer.data());
}

}  // namespace pv::keeper

int main(int argc, char** argv) {
  using namespace pv;
  if ((argc != 4 && argc != 5) || std::strcmp(argv[1], kept_clipboard::SERVE_SWITCH) != 0) return 2;
  const bool x_names = argc == 5 && std::strcmp(argv[4], kept_clipboard::X_NAMES_SWITCH) == 0;
  if (argc == 5 && !x_names) return 2;
  // No core file holds the user's clipboard; a reader that goes away
  // mid-transfer ends that transfer, not the keeper.
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // The bytes stay in the memory file, however large: only its index is
  // read now.
  const auto selections = kept_clipboard::read_index(STDIN_FILENO);
  if (!selections) return 2;
  const keeper::KeptFile kept{STDIN_FILENO, *selections};
  if (std::strcmp(argv[2], "x11") == 0) return keeper::serve_x11(argv[3], kept, x_names);
  if (std::strcmp(argv[2], "wayland") == 0) return keeper::serve_wayland(argv[3], kept);
  return 2;
}
