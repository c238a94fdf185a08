// A native Qt text field whose user copies rich content: prints "window"
// once the field has the focus and "text <text>" after every change. A line
// "rich <name>" on its standard input puts on the clipboard what a user
// copying a formatted line with a picture does: HTML, a PNG and plain text,
// each type its own bytes, at the next Ctrl+C in the field, as a user
// copies (a compositor takes a selection only with a fresh input event);
// it prints "armed <name>", then "copied <name>". --no-window owns the
// clipboard at once without showing a window (an X client then, which
// needs no focus to own it). QT_QPA_PLATFORM picks Wayland or X.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "rich_content.h"

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

void copy_rich(const QString& name) {
  auto* data = new QMimeData;
  data->setText(name);
  data->setHtml(QString::fromUtf8(rich_content::html(name)));
  data->setData(QStringLiteral("image/png"), rich_content::png(name));
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
  say(QStringLiteral("copied ") + name);
}

class Field : public QLineEdit {
 public:
  QString armed;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Copy) && !armed.isEmpty()) {
      copy_rich(std::exchange(armed, QString()));
      return;
    }
    QLineEdit::keyPressEvent(event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool windowless = app.arguments().contains(QStringLiteral("--no-window"));
  Field field;
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) { say(QStringLiteral("text ") + text); });
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      input.setEnabled(false);
      return;
    }
    const QString command = QString::fromStdString(line);
    if (!command.startsWith(QStringLiteral("rich "))) return;
    const QString name = command.mid(5);
    if (windowless) {
      copy_rich(name);
    } else {
      field.armed = name;
      say(QStringLiteral("armed ") + name);
    }
  });
  if (windowless) {
    say(QStringLiteral("owner"));
    return app.exec();
  }
  field.setWindowTitle(QStringLiteral("pv-rich-field"));
  field.resize(480, 60);
  field.show();
  field.activateWindow();
  field.setFocus();
  bool told = false;
  QObject::connect(&app, &QApplication::focusChanged, [&] {
    if (!told && field.hasFocus() && field.isActiveWindow()) {
      told = true;
      say(QStringLiteral("window"));
    }
  });
  QTimer::singleShot(0, &field, [&] {
    if (!told && field.hasFocus() && field.isActiveWindow()) {
      told = true;
      say(QStringLiteral("window"));
    }
  });
  return app.exec();
}
