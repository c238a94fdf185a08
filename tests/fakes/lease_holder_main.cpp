// Holds an exclusive flock on the lock file named by its argument: prints
// "held" once it has the lock and keeps it until its standard input closes.
#include <unistd.h>

#include <QString>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/file_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pv::FileLock lock(QString::fromLocal8Bit(argv[1]));
  while (!lock.try_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("held\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
