#include "platform/graphical_session.h"

#include <xcb/xcb.h>

namespace pv::graphical_session {
namespace {

// The value after a Qt option such as "-display", or nullopt without one.
std::optional<QString> option_value(const QStringList& arguments, const QString& name) {
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i)
    if (arguments[i] == name || arguments[i] == u'-' + name) return arguments[i + 1];
  return std::nullopt;
}

}  // namespace

std::optional<QString> unusable_reason(const QStringList& arguments) {
  QString platform = option_value(arguments, QStringLiteral("-platform")).value_or(qEnvironmentVariable("QT_QPA_PLATFORM"));
  // Another platform (offscreen, wayland, vnc) answers for itself.
  if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb"))) return std::nullopt;
  const QString display = option_value(arguments, QStringLiteral("-display")).value_or(qEnvironmentVariable("DISPLAY"));
  if (display.isEmpty()) {
    if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return std::nullopt;
    return QStringLiteral("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (!failed) return std::nullopt;
  // A Wayland session can still show windows without its X server.
  if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return std::nullopt;
  return QStringLiteral("cannot open the X display \"%1\" (DISPLAY): no X server answers there").arg(display);
}

}  // namespace pv::graphical_session
