#pragma once
// Stream sockets on a path of the file system: the local request channel of
// the desktop instance and its clients. In place of Qt Network's local
// sockets, which would bring Qt Network and its Kerberos and proxy
// libraries into every start for one socket.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace pv::unix_socket {

// A listening socket at path, replacing what is there, readable and
// writable by this user only; -1 (errno set) on failure.
int listen_at(const QString& path);
// True when a server accepts connections at path (a full queue counts).
bool server_answers(const QString& path);

// A blocking connection for a thread that may wait. Each wait ends at its
// time-out (negative: none) or once stop, asked every 100 ms, says so.
class Client {
 public:
  enum class Connect { CONNECTED, NO_SERVER, FAILED };
  using Stop = std::function<bool()>;

  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects; a server whose queue is full is tried again until the
  // time-out. NO_SERVER: nothing listens at path (or nothing in time).
  Connect connect(const QString& path, int timeout_ms, const Stop& stop = {});
  // Sends all bytes; false when the connection failed or the wait ended.
  bool write_all(const QByteArray& bytes, int timeout_ms, const Stop& stop = {});
  // What arrives within timeout_ms (empty on time-out); at_end() once the
  // other side has closed.
  QByteArray read_some(int timeout_ms);
  bool at_end() const { return _at_end; }
  void close();
  // The last failure's text.
  QString error_text() const { return _error; }

 private:
  int _fd = -1;
  bool _at_end = false;
  QString _error;
};

// One accepted connection, served from the event loop. Reading stops while
// read_buffer_size() bytes wait unread; the other side's close ends the
// connection (disconnected), though what was read stays readable.
class Connection : public QObject {
  Q_OBJECT
 public:
  // Takes fd (non-blocking).
  explicit Connection(int fd, QObject* parent = nullptr);
  ~Connection() override;

  int descriptor() const { return _fd; }
  bool connected() const { return _fd >= 0; }
  void set_read_buffer_size(qint64 bytes);

  qint64 bytes_available() const { return _in.size(); }
  char peek() const { return _in.isEmpty() ? '\0' : _in.front(); }
  bool can_read_line() const { return _in.contains('\n'); }
  // Up to and including the first newline, at most max_bytes.
  QByteArray read_line(qint64 max_bytes);
  QByteArray read_all();

  // Sends now what the socket takes and the rest as it takes it.
  void write(const QByteArray& bytes);
  // Ends the connection once everything written is sent.
  void disconnect_from_peer();
  // Ends it now, unsent bytes dropped.
  void abort();

 signals:
  void ready_read();
  void disconnected();

 private:
  void _on_readable();
  void _on_writable();
  void _send_pending();
  void _close();

  int _fd;
  qint64 _read_limit = 0;  // 0: none
  QByteArray _in;
  QByteArray _out;
  bool _closing = false;
  std::unique_ptr<QSocketNotifier> _read;
  std::unique_ptr<QSocketNotifier> _write;
};

// A listening socket served from the event loop. Closing it removes its
// socket file, which it owns while it listens.
class Listener : public QObject {
  Q_OBJECT
 public:
  explicit Listener(QObject* parent = nullptr);
  ~Listener() override;

  // Serves a descriptor of this process (taken) listening at path.
  bool adopt(int fd, const QString& path);
  bool listen(const QString& path);
  bool listening() const { return _fd >= 0; }
  void close();

 signals:
  // A new connection, parented to the listener; the slot takes it over.
  void accepted(Connection* connection);

 private:
  void _on_readable();

  int _fd = -1;
  QString _path;
  std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace pv::unix_socket
