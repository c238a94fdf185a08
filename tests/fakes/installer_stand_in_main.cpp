// Stands in for the update installer: records how it was started (its
// arguments, session, parent and open descriptors) in "<its path>.record",
// then lingers until "<its path>.stop" appears or half a minute has passed.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string link_target(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::string text;
  for (int i = 0; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  text += "pid " + std::to_string(::getpid()) + "\n";
  text += "sid " + std::to_string(::getsid(0)) + "\n";
  text += "ppid " + std::to_string(::getppid()) + "\n";
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) text += "cwd " + std::string(cwd) + "\n";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      text += "fd " + name + " " + link_target("/proc/self/fd/" + name) + "\n";
    }
    ::closedir(dir);
  }
  {
    std::ofstream out(self + ".record.tmp");
    out << text;
  }
  std::rename((self + ".record.tmp").c_str(), (self + ".record").c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && ::access((self + ".stop").c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
