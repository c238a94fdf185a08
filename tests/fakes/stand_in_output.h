#pragma once
// One line on standard output, flushed at once: how stand-in programs tell
// the test what they were asked to do.
#include <QString>
#include <cstdio>

namespace pv::stand_in {

inline void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace pv::stand_in
