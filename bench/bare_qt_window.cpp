// The yardstick of the start benchmarks: a bare Qt widgets window with one
// label, about the bubble's size, and nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("Parlovance"));
  label.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  label.resize(120, 48);
  label.show();
  return app.exec();
}
