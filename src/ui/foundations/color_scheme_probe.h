#pragma once
// The desktop's colour scheme. Qt 6.4 has no QStyleHints::colorScheme, so the
// answer comes from the desktop portal's settings over D-Bus.
#include <QDBusConnection>
#include <QString>
#include <memory>
#include <optional>

namespace pv {

enum class ColorScheme { Unknown, Light, Dark };

class ColorSchemeProbe {
 public:
  virtual ~ColorSchemeProbe() = default;
  virtual ColorScheme color_scheme() = 0;
};

// Asks org.freedesktop.portal.Settings.Read("org.freedesktop.appearance",
// "color-scheme"): 1 is dark, 2 light; no bus, no portal, an error, any other
// value or no answer within the time-out is unknown.
class PortalColorSchemeProbe : public ColorSchemeProbe {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 250;
  // Without a connection the session bus is used.
  explicit PortalColorSchemeProbe(std::optional<QDBusConnection> bus = std::nullopt,
                                  int timeout_ms = DEFAULT_TIMEOUT_MS);
  ColorScheme color_scheme() override;

 private:
  std::optional<QDBusConnection> _bus;
  int _timeout_ms;
};

// The probe wants_dark_theme asks (the toolkit's own answer from Qt 6.5 on,
// the portal before).
ColorSchemeProbe& color_scheme_probe();
// Replaces that probe; nullptr restores the default. For tests.
void set_color_scheme_probe(std::shared_ptr<ColorSchemeProbe> probe);

}  // namespace pv
