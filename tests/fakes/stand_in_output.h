#pragma once
// One line on standard output, flushed at once: how stand-in programs tell
// the test what they were asked to do; and the lines of standard input, by
// which a test tells them what to do.
#include <unistd.h>

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <cstdio>
#include <functional>
#include <utility>

namespace pv::stand_in {

inline void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Hands each line of standard input (without its newline) to line on the
// event loop; ended runs once when the input ends.
class StdinLines {
 public:
  StdinLines(std::function<void(const QByteArray&)> line, std::function<void()> ended)
      : _line(std::move(line)), _ended(std::move(ended)) {
    QObject::connect(&_notifier, &QSocketNotifier::activated, [this] { _read(); });
  }
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

 private:
  void _read() {
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
      _notifier.setEnabled(false);
      if (_ended) _ended();
      return;
    }
    _pending.append(chunk, static_cast<qsizetype>(got));
    for (qsizetype end; (end = _pending.indexOf('\n')) >= 0;) {
      const QByteArray text = _pending.left(end);
      _pending.remove(0, end + 1);
      _line(text);
    }
  }

  std::function<void(const QByteArray&)> _line;
  std::function<void()> _ended;
  QSocketNotifier _notifier{STDIN_FILENO, QSocketNotifier::Read};
  QByteArray _pending;
};

}  // namespace pv::stand_in
