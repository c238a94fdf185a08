/*
 * Answers whether the desktop prefers dark or light, through one replaceable probe shared by the
 * whole program. The probe is created on first use: from Qt 6.5 on it asks the style hints, before
 * that the desktop portal over D-Bus. Nothing is cached, so each call asks anew, and what can't be
 * determined comes back as Unknown.
 */
#include "ui/foundations/color_scheme_probe.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStyleHints>
#include <QVariant>

namespace pv {
namespace {

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
class StyleHintsColorSchemeProbe : public ColorSchemeProbe {
 public:
  ColorScheme color_scheme() override {
    switch (QGuiApplication::styleHints()->colorScheme()) {
      case Qt::ColorScheme::Dark:
        return ColorScheme::Dark;
      case Qt::ColorScheme::Light:
        return ColorScheme::Light;
      default:
        return ColorScheme::Unknown;
    }
  }
};
using DefaultProbe = StyleHintsColorSchemeProbe;
#else
using DefaultProbe = PortalColorSchemeProbe;
#endif

// Returns the slot itself by reference, so that one caller can fill it and another replace it.
std::shared_ptr<ColorSchemeProbe>& installed_probe() {
  static std::shared_ptr<ColorSchemeProbe> probe;
  return probe;
}

// The portal wraps the value in one variant (older versions in two).
QVariant unwrap(QVariant value) {
  // A value wrapped twice takes two passes to reach the number. The limit of 4 ends the loop
  // however deep the nesting.
  for (int depth = 0;
       depth < 4 && value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth)
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

PortalColorSchemeProbe::PortalColorSchemeProbe(std::optional<QDBusConnection> bus, int timeout_ms)
    : _bus(std::move(bus)), _timeout_ms(timeout_ms) {}

ColorScheme PortalColorSchemeProbe::color_scheme() {
  const QDBusConnection bus = _bus ? *_bus : QDBusConnection::sessionBus();
  if (!bus.isConnected()) return ColorScheme::Unknown;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Blocks the calling thread until the answer or the time-out, 250 ms by default.
  const QDBusMessage reply = bus.call(call, QDBus::Block, _timeout_ms);
  // The check for arguments must precede constFirst, which may not be called on an empty list.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return ColorScheme::Unknown;
  const QVariant value = unwrap(reply.arguments().constFirst());
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return ColorScheme::Unknown;
  if (scheme == 1) return ColorScheme::Dark;
  if (scheme == 2) return ColorScheme::Light;
  return ColorScheme::Unknown;
}

// The reference holds only until the probe is replaced, so ask for it again instead of keeping it.
ColorSchemeProbe& color_scheme_probe() {
  auto& probe = installed_probe();
  if (!probe) probe = std::make_shared<DefaultProbe>();
  return *probe;
}

// Storing nullptr just empties the slot; the default is built by the next color_scheme_probe call.
void set_color_scheme_probe(std::shared_ptr<ColorSchemeProbe> probe) { installed_probe() = std::move(probe); }

}  // namespace pv
