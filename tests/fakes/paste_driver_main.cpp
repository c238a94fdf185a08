// Runs the program's clipboard writer on an X display as the program does
// (a write counts once the active window asked for the text): each
// standard-input line is written with write_text; prints "written <0|1>"
// (with the failure after a 0) and, once the clipboard is back, "restored".
// Stays the clipboard owner until stdin ends.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "core/input/clipboard_text_writer.h"
#include "stand_in_output.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  pv::ClipboardTextWriter writer;
  writer.confirm_target_reads();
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
        if (ok)
          std::printf("written 1\n");
        else
          std::printf("written 0 %s\n", qPrintable(writer.last_failure()));
        std::fflush(stdout);
        watch.start();
      },
      [&] { app.quit(); });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
