// parlovance-clipboard-keeper --keep-clipboard wayland|x11 DISPLAY, with
// the kept selections' encoding on standard input (a memory file).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "clipboard_keeper/keeper.h"

namespace pv::keeper {

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

namespace {

bool read_standard_input(std::string& bytes) {
  ::lseek(STDIN_FILENO, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kept_clipboard::MAX_ENCODED_BYTES) return false;
  }
}

}  // namespace
}  // namespace pv::keeper

int main(int argc, char** argv) {
  using namespace pv;
  if (argc != 4 || std::strcmp(argv[1], kept_clipboard::SERVE_SWITCH) != 0) return 2;
  // No core file holds the user's clipboard; a reader that goes away
  // mid-transfer ends that transfer, not the keeper.
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::string bytes;
  const bool read = keeper::read_standard_input(bytes);
  // The memory file is let go once read.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  const auto kept = read ? kept_clipboard::decode(bytes) : std::nullopt;
  if (!kept) return 2;
  if (std::strcmp(argv[2], "x11") == 0) return keeper::serve_x11(argv[3], *kept);
  if (std::strcmp(argv[2], "wayland") == 0) return keeper::serve_wayland(argv[3], *kept);
  return 2;
}
