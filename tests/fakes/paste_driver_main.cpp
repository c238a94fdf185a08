// Runs the program's clipboard writer on an X display: each standard-input
// line is written with write_text; prints "written <0|1>" and, once the
// clipboard is back, "restored". Stays the clipboard owner until stdin ends.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "core/input/clipboard_text_writer.h"
#include "stand_in_output.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  pv::ClipboardTextWriter writer;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (writer.restore_pending()) return;
    watch.stop();
    std::printf("restored\n");
    std::fflush(stdout);
  });
  pv::stand_in::StdinLines input(
      [&](const QByteArray& line) {
        const bool ok = writer.write_text(QString::fromUtf8(line));
        std::printf("written %d\n", ok ? 1 : 0);
        std::fflush(stdout);
        watch.start();
      },
      [&] { app.quit(); });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
