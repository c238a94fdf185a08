// Stand-in for the application a dictation pastes into: one X11 window with
// a line edit. Prints "window <id>" once shown, then "key <code> <mods>" and
// "button <n>" for the input it gets and "text <text>" after every change.
// --read-late-ms N reads the clipboard N ms after the paste chord;
// --formats-only asks only which formats it holds ("formats <n>"), never
// for the text;
// --wayland shows it as a native Wayland window.
// --menu pops a menu up over the field once it is shown, which holds the
// keyboard and pointer as Qt's menus do, and prints "menu shown".
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

class Target : public QLineEdit {
 public:
  int read_late_ms = 0;
  bool formats_only = false;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    say(QStringLiteral("key %1 %2").arg(event->key()).arg(static_cast<int>(event->modifiers())));
    if (event->matches(QKeySequence::Paste)) {
      if (formats_only) {
        const QMimeData* offer = QGuiApplication::clipboard()->mimeData();
        say(QStringLiteral("formats %1").arg(offer ? offer->formats().size() : 0));
        return;
      }
      if (read_late_ms > 0) {
        QTimer::singleShot(read_late_ms, this, [this] { paste(); });
      } else {
        paste();
      }
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (!event->isAutoRepeat()) say(QStringLiteral("keyup %1").arg(event->key()));
    QLineEdit::keyReleaseEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    say(QStringLiteral("button %1").arg(static_cast<int>(event->button())));
    QLineEdit::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    say(QStringLiteral("buttonup %1").arg(static_cast<int>(event->button())));
    QLineEdit::mouseReleaseEvent(event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --wayland: a native window of a Wayland session instead of an X11 one.
  bool wayland = false;
  for (int i = 1; i < argc; ++i) wayland = wayland || QByteArray(argv[i]) == "--wayland";
  qputenv("QT_QPA_PLATFORM", wayland ? "wayland" : "xcb");
  QApplication app(argc, argv);
  Target target;
  const QStringList args = app.arguments();
  const int late = args.indexOf(QStringLiteral("--read-late-ms"));
  if (late >= 0 && late + 1 < args.size()) target.read_late_ms = args[late + 1].toInt();
  target.formats_only = args.contains(QStringLiteral("--formats-only"));
  QObject::connect(&target, &QLineEdit::textChanged, [](const QString& text) { say(QStringLiteral("text ") + text); });
  target.setWindowTitle(QStringLiteral("paste_target"));
  target.resize(400, 60);
  target.move(0, 0);
  target.show();
  target.activateWindow();
  target.setFocus();
  QTimer::singleShot(0, &target, [&] { say(QStringLiteral("window %1").arg(target.winId())); });
  QMenu menu;
  menu.addAction(QStringLiteral("Open"));
  if (args.contains(QStringLiteral("--menu")))
    QTimer::singleShot(300, &target, [&] {
      menu.popup(target.mapToGlobal(QPoint(10, 30)));
      QTimer::singleShot(200, &target, [] { say(QStringLiteral("menu shown")); });
    });
  return app.exec();
}
