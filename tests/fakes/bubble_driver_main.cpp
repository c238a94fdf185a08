// The dictation bubble alone, as the program shows it: the window platform
// chosen at start as the program chooses it, and the real overlay window.
// Prints "platform <name>" and "window <id>" (the X11 window, 0 on another
// platform) once the idle bubble is asked for. Standard input lines:
// "record" (the bubble listens, fed a level), "result <text>" (the result
// card), "idle"; each is answered "asked <state>". The bubble slides and
// morphs after that: the caller waits for what it wants to see.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "core/input/session_roads.h"
#include "stand_in_output.h"
#include "ui/overlay/overlay_window.h"

namespace {

void say(const QByteArray& line) {
  std::printf("%s\n", line.constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  pv::session_roads::choose_window_platform();
  QApplication app(argc, argv);
  pv::OverlayWindow overlay(QStringLiteral("en"));
  QString origin;
  overlay.configure(
      [&origin] {
        return pv::OverlayWindow::RecordingState{origin, origin.isEmpty()};
      },
      [] { return pv::OverlayWindow::SettingsView{}; });
  QTimer level;
  QObject::connect(&level, &QTimer::timeout, &overlay, [&overlay] { overlay.update_volume(0.003); });

  overlay.show_idle();
  say("platform " + QGuiApplication::platformName().toUtf8());
  say("platform variable " + (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM") : "unset"));
  const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  say("window " + QByteArray::number(x11 ? static_cast<qulonglong>(overlay.winId()) : 0));

  pv::stand_in::StdinLines input(
      [&](const QByteArray& line) {
        if (line == "record") {
          origin = QStringLiteral("ptt");
          overlay.set_active(true);
          level.start(30);
          say("asked recording");
        } else if (line.startsWith("result ")) {
          origin.clear();
          level.stop();
          overlay.set_active(false);
          overlay.show_result(QString::fromUtf8(line.mid(7)), false, false, false, {});
          say("asked result");
        } else if (line == "idle") {
          overlay.close_result();
          overlay.show_idle();
          say("asked idle");
        }
      },
      [] { QApplication::quit(); });
  return app.exec();
}
