#pragma once
// The keyboard of the desktop portal's RemoteDesktop interface: one session
// for the program's life (CreateSession, SelectDevices for the keyboard,
// Start, where the desktop may ask the user's consent), key codes sent into
// it as a keyboard would. A session the desktop closes, or a portal that
// goes away, is opened again at the next need; a refused consent is final
// for this run so that the desktop does not ask at every dictation. Where
// the interface allows it (version 2 on), the session persists until the
// user revokes it and its restore token opens the next one without a
// dialog; tokens are single use, each Start gives the next. The frontend
// answers key calls even for a session its backend no longer knows (the
// backend restarted): a session whose backend left is dropped, and a key
// sent while that happened is not taken as delivered. UI thread.
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <vector>

#include "platform/portal_backend_watch.h"

namespace pv {

class PortalRemoteDesktop : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* INTERFACE = "org.freedesktop.portal.RemoteDesktop";
  static constexpr unsigned DEVICE_KEYBOARD = 1;
  static constexpr unsigned PERSIST_UNTIL_REVOKED = 2;
  // The interface version that knows persist_mode and restore_token.
  static constexpr unsigned PERSIST_VERSION = 2;

  enum class State { Closed, Opening, Started, Refused };

  // Why the session is not started (failure()).
  static constexpr const char* REFUSED = "portal_consent_refused";
  static constexpr const char* OPEN_FAILED = "portal_session_failed";
  static constexpr const char* CLOSED = "portal_session_closed";
  static constexpr const char* PORTAL_GONE = "portal_gone";
  static constexpr const char* BACKEND_GONE = "portal_backend_gone";
  static constexpr const char* TIMED_OUT = "portal_consent_timed_out";
  static constexpr const char* KEY_FAILED = "portal_key_failed";
  static constexpr const char* QUITTING = "portal_quitting";

  // restore_token: the one the last Start gave, empty for none.
  explicit PortalRemoteDesktop(QDBusConnection bus = QDBusConnection::sessionBus(), QString restore_token = {},
                               QObject* parent = nullptr);
  ~PortalRemoteDesktop() override;

  // The interface's version on this bus, read once; 0 without the portal.
  unsigned version();
  State state() const { return _state; }
  // Why the last attempt left no session; empty while one is started.
  QString failure() const { return _failure; }
  QString restore_token() const { return _restore_token; }

  // Opens a session unless one is open, being opened or was refused.
  void open();
  // Opens when needed and runs the event loop (without user input) until
  // the session starts, is refused or fails, or timeout_ms pass; true when
  // started.
  bool wait_started(int timeout_ms);
  // Lets go of the keys LET_GO first, presses the modifiers in order and
  // the key, then lets all go (evdev codes); false, with the session
  // dropped, when the portal refuses one.
  bool send_chord(const std::vector<unsigned>& modifiers, unsigned key, const std::vector<unsigned>& let_go = {});
  // The program is quitting: the session is closed, a wait_started running
  // returns false at once, and nothing is opened again.
  void give_up();

 signals:
  void state_changed();
  // A Start gave a new token, or used the kept one up without giving one
  // (empty): keep it for the next run.
  void restore_token_changed(const QString& token);

 public slots:
  void _on_session_closed();
  void _on_portal_gone();
  void _on_backend_gone();

 private:
  void _set_state(State state, const QString& failure = {});
  void _select_devices(const QString& session, unsigned generation);
  void _start(const QString& session, unsigned generation);
  void _drop_session(bool close);
  bool _notify_key(unsigned key, bool down);

  QDBusConnection _bus;
  QDBusServiceWatcher _portal_watch;
  PortalBackendWatch _backend_watch;
  QString _restore_token;
  QString _session;
  State _state = State::Closed;
  QString _failure;
  int _version = -1;  // not read yet
  unsigned _generation = 0;  // a dropped session makes its answers stale
  bool _given_up = false;
};

}  // namespace pv
