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

// The "version" property of a portal interface; 0 when the portal or the
// interface is absent.
unsigned interface_version(const QDBusConnection& bus, const QString& interface);

// A handle token unique in this process.
QString next_token();

// Calls method of interface with arguments, the last of which is the
// options map that gets the handle token; answer runs once, with
// RESPONSE_FAILED when the call itself fails.
void call(const QDBusConnection& bus, const QString& interface, const QString& method, QVariantList arguments,
          QObject* context, Answer answer);

// The session handle a CreateSession answer carries (a string or an
// object path, depending on the portal).
QString session_handle(const QVariantMap& results);

}  // namespace pv::portal_request
