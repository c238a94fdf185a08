#pragma once
// The desktop portal's request pattern over the session bus: a method
// returns a Request object whose Response signal carries the answer. The
// Response is subscribed before the call so that a fast answer is not lost.
// UI thread (QtDBus delivers to the thread of the receiving object).
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

namespace pv::portal_request {

inline constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
// The portal's own "cancelled" code and ours for a call that failed.
inline constexpr unsigned RESPONSE_CANCELLED = 1;
inline constexpr unsigned RESPONSE_FAILED = 2;

using Answer = std::function<void(unsigned response, const QVariantMap& results)>;

// The app id the portals are to know this program by; empty: none. An
// unsandboxed program has no app id of its own unless it registers one
// (xdg-desktop-portal 1.19 on); some desktops bind no shortcut without.
// toolkit_connection names the connection (QDBusConnection::name) on which
// the toolkit registers the same id itself (Qt 6.10 on): there an "already
// associated" answer is that registration, not a refusal.
void set_host_app_id(const QString& app_id, const QString& toolkit_connection = {});
QString host_app_id();

enum class Registration { NotAsked, Registered, NoRegistry, Failed };
struct RegistrationResult {
  Registration state = Registration::NotAsked;
  QString error;  // the portal's error, for Failed
};
// Registers host_app_id() with the portal's host Registry on bus. The
// portal fixes a connection's app at its first call, so every portal call
// goes through here first. A portal without the Registry (before 1.19) is
// no failure. The portal finds the desktop file through an index it
// refreshes only once it notices the folder changed, so a just-written file
// may still be unknown to it: that refusal is asked again, with growing
// pauses, for at most REGISTER_RETRY_MS, and once more at the next call if
// it still holds. Any other answer holds for that portal process (one that
// restarts is asked again). Blocks for at most REGISTER_TIMEOUT_MS a try;
// any thread.
inline constexpr int REGISTER_TIMEOUT_MS = 2000;
inline constexpr int REGISTER_RETRY_MS = 3000;
RegistrationResult ensure_registered(const QDBusConnection& bus);

// The "version" property of a portal interface; 0 when the portal or the
// interface is absent.
unsigned interface_version(const QDBusConnection& bus, const QString& interface);

// A handle token unique in this process.
QString next_token();

// Calls method of interface with arguments, the last of which is the
// options map that gets the handle token; answer runs once, with
// RESPONSE_FAILED when the call itself fails (results: "error", the bus
// error's message, and "error_name", its name).
void call(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
          QObject* context, Answer answer);

// The handle a session opened on bus with session_token gets: the desktop
// may use it before CreateSession's answer names it.
QString session_path(const QDBusConnection& bus, const QString& session_token);

// The session handle a CreateSession answer carries (a string or an
// object path, depending on the portal).
QString session_handle(const QVariantMap& results);

}  // namespace pv::portal_request
