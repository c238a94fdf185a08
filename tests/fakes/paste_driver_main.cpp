// Runs the program's clipboard writer on an X display: each standard-input
// line is written with write_text; prints "written <0|1>" and, once the
// clipboard is back, "restored". Stays the clipboard owner until stdin ends.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "core/input/clipboard_text_writer.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  pv::ClipboardTextWriter writer;
  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (writer.restore_pending()) return;
    watch.stop();
    std::printf("restored\n");
    std::fflush(stdout);
  });
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, n);
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
      const bool ok = writer.write_text(QString::fromUtf8(pending.left(end)));
      std::printf("written %d\n", ok ? 1 : 0);
      std::fflush(stdout);
      watch.start();
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
