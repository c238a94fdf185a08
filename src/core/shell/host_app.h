#pragma once
// The app id the desktop knows this program by. An unsandboxed program has
// none of its own: it registers one with the desktop portal, which accepts
// only an id with a desktop file of that name (some desktops bind no
// global shortcut without one). UI thread.
#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace pv::host_app {

inline constexpr const char* APP_ID = "org.parlovance.Parlovance";

// The desktop file of APP_ID where the desktop looks for it; ours is written
// into the user's applications folder when none is found (and rewritten
// when the program moved). Empty when there is none and none could be
// written.
QString ensure_desktop_file(const std::optional<QString>& entrypoint = std::nullopt);

// Writes the desktop file where needed and gives the portals APP_ID from
// now on (each portal call registers it with a portal that does not know
// it yet), and registers it on bus at once: the portal fixes a
// connection's app at its first call. Also without a desktop file: the
// portal then refuses the id, and nothing that needs one is asked for
// under none. Traced.
void register_with_portals(const QDBusConnection& bus = QDBusConnection::sessionBus());
// Ensures the desktop file on a worker from its making. It needs no
// application object, so the start makes it before that object: a first
// start's write and its syncs run beside the toolkit's own start. Joined at
// its end.
class DesktopFileBehind {
 public:
  // step: what the worker runs (the desktop file's look-up and write).
  explicit DesktopFileBehind(std::function<void()> step = [] { ensure_desktop_file(); });
  ~DesktopFileBehind();
  DesktopFileBehind(const DesktopFileBehind&) = delete;
  DesktopFileBehind& operator=(const DesktopFileBehind&) = delete;
  // Until the step is done; from any thread.
  void wait() const;

 private:
  std::unique_ptr<QThread> _worker;
};

// Runs register_with_portals (on the session bus) on a worker from its
// making, so that the desktop file's look-up and the registry's answer do
// not hold the start. Given a DesktopFileBehind (which must outlive it), the
// worker waits for that one's file instead of looking for it itself.
// await_portal_registration() joins it, and so does the end of the object,
// whichever comes first: before anything asks a portal. One at a time.
class PortalRegistrationBehind {
 public:
  // registration: what runs once the desktop file is there (the registry's call).
  explicit PortalRegistrationBehind(const DesktopFileBehind* desktop_file = nullptr,
                                    std::function<void()> registration = {});
  ~PortalRegistrationBehind();
  PortalRegistrationBehind(const PortalRegistrationBehind&) = delete;
  PortalRegistrationBehind& operator=(const PortalRegistrationBehind&) = delete;
};
// Waits for the registration a PortalRegistrationBehind started, if one runs.
void await_portal_registration();
// Qt itself registers APP_ID on bus (its default session bus, with the
// desktop file name set to APP_ID, on Qt 6.10 or later).
bool toolkit_registers(const QDBusConnection& bus);

}  // namespace pv::host_app
