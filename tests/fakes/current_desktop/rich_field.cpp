// A native Qt text field whose user copies rich content: prints "window"
// once the field has the focus and "text <text>" after every change. A line
// "rich <name>" on its standard input puts on the clipboard what a user
// copying a formatted line with a picture does: HTML, a PNG and plain text,
// each type its own bytes, at the next Ctrl+C in the field, as a user
// copies (a compositor takes a selection only with a fresh input event);
// it prints "armed <name>", then "copied <name>". --no-window owns the
// clipboard at once without showing a window (an X client then, which
// needs no focus to own it). QT_QPA_PLATFORM picks Wayland or X.
// "image WxH" copies a picture of that size as a Qt program's Copy Image
// does (Qt offers it in every format it can write), and "text N" N bytes of
// plain text: windowless at once, in the window at the next Ctrl+C, as
// "rich" does (printing "armed <command>" first). Each prints "copied".
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QSize>
#include <QStringList>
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

// A picture that compresses as a photograph does not: every pixel its own.
void copy_image(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x)
      line[x] = qRgb((x * 7 + y * 3) & 0xff, (x * y) & 0xff, ((x ^ y) * 13) & 0xff);
  }
  QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
  say(QStringLiteral("copied"));
}

void copy_text(qsizetype size) {
  QString text(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) text[i] = QLatin1Char(i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 7) % 26));
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  say(QStringLiteral("copied"));
}

// "image WxH" as its width and height.
QSize image_size(const QString& command) {
  const QStringList size = command.mid(6).split(QLatin1Char('x'));
  return {size.value(0).toInt(), size.value(1).toInt()};
}

// Carries out a copy command: "rich NAME", "image WxH" or "text N".
void copy_as_told(const QString& command) {
  if (command.startsWith(QStringLiteral("image "))) {
    const QSize size = image_size(command);
    copy_image(size.width(), size.height());
  } else if (command.startsWith(QStringLiteral("text "))) {
    copy_text(command.mid(5).toLongLong());
  } else {
    copy_rich(command.mid(5));
  }
}

class Field : public QLineEdit {
 public:
  // The command the next Ctrl+C carries out.
  QString armed;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Copy) && !armed.isEmpty()) {
      copy_as_told(std::exchange(armed, QString()));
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
    if (!command.startsWith(QStringLiteral("rich ")) && !command.startsWith(QStringLiteral("image ")) &&
        !command.startsWith(QStringLiteral("text ")))
      return;
    if (windowless) {
      copy_as_told(command);
    } else {
      field.armed = command;
      say(QStringLiteral("armed ") + (command.startsWith(QStringLiteral("rich ")) ? command.mid(5) : command));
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
