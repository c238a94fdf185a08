// An owner of background children, as the application is: starts each
// command (commands separated by "--") through the process class, each from
// its own short-lived thread that has ended before anything else happens,
// prints "pid N" for each child and then "ready", and keeps them until it is
// killed or its standard input closes.
#include <unistd.h>

#include <QStringList>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<QStringList> commands(1);
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--") {
      commands.emplace_back();
    } else {
      commands.back() << QString::fromLocal8Bit(argv[i]);
    }
  }
  std::vector<std::shared_ptr<pv::ChildProcess>> children;
  for (const QStringList& command : commands) {
    if (command.isEmpty()) continue;
    auto child = std::make_shared<pv::ChildProcess>();
    // Started as the long-running owners start theirs: output drained, not kept.
    pv::ChildProcess::Options options;
    options.merge_stderr = true;
    options.keep_output = false;
    bool started = false;
    std::thread starter([&] {
      try {
        child->start(command, options);
        started = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start %s: %s\n", qPrintable(command.front()), e.what());
      }
    });
    starter.join();
    if (!started) return 2;
    std::printf("pid %d\n", static_cast<int>(child->pid()));
    children.push_back(std::move(child));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
