// Stands in for the desktop portal's settings on a private bus: answers
// org.freedesktop.portal.Settings.Read("org.freedesktop.appearance",
// "color-scheme") as told, and prints "ready" once it owns its name.
// Usage: color_scheme_portal <bus address> <answer>, with answer a number
// (sent in a variant inside a variant, as the portal does), "flat:<number>"
// (one variant), "text" (a string), "error" or "silent" (never answers).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

class SettingsPortal : public QDBusVirtualObject {
 public:
  explicit SettingsPortal(QString answer) : _answer(std::move(answer)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.portal.Settings") ||
        message.member() != QLatin1String("Read"))
      return false;
    const QVariantList args = message.arguments();
    if (args.size() != 2 || args[0].toString() != QLatin1String("org.freedesktop.appearance") ||
        args[1].toString() != QLatin1String("color-scheme")) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
      return true;
    }
    if (_answer == QLatin1String("silent")) return true;
    if (_answer == QLatin1String("error")) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("stand-in failure")));
      return true;
    }
    QVariant value;
    if (_answer == QLatin1String("text"))
      value = QVariant::fromValue(QDBusVariant(QStringLiteral("dark")));
    else if (_answer.startsWith(QLatin1String("flat:")))
      value = QVariant::fromValue(QDBusVariant(_answer.mid(5).toUInt()));
    else
      value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(_answer.toUInt()))));
    connection.send(message.createReply(value));
    return true;
  }

 private:
  QString _answer;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: color_scheme_portal <bus address> <answer>\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("portal"));
  SettingsPortal portal{QString::fromLocal8Bit(argv[2])};
  if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "color_scheme_portal: cannot serve on the bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
