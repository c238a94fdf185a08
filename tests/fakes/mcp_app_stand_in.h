#pragma once
// The running application as the relay sees it: a listener on the per-user
// socket that reads one request line per connection, records it and answers
// by script (consumed in order, the last answer repeating): a reply line,
// a reply in two pieces, a close without a byte, or a stall that holds the
// connection until the stand-in stops.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/json.h"

namespace pv::fakes {

struct StandInAnswer {
  enum class Kind { Line, Pieces, Close, Stall } kind = Kind::Line;
  QByteArray bytes;  // written as is (Line, Pieces)

  static StandInAnswer retry();
  static StandInAnswer data(const Json& data);
  static StandInAnswer error(const Json& error);
  static StandInAnswer raw(const QByteArray& bytes);
  static StandInAnswer pieces(const QByteArray& bytes);
  static StandInAnswer close();
  static StandInAnswer stall();
};

class McpAppStandIn {
 public:
  explicit McpAppStandIn(QString socket_path,
                         std::vector<StandInAnswer> script = {StandInAnswer::data(Json::object())});
  ~McpAppStandIn();
  McpAppStandIn(const McpAppStandIn&) = delete;
  McpAppStandIn& operator=(const McpAppStandIn&) = delete;

  // Binds the socket and starts answering; safe from any thread, once.
  void listen();
  void stop();
  void set_script(std::vector<StandInAnswer> script);
  // Request lines received, parsed (null for a line that is not JSON).
  std::vector<Json> requests() const;
  int connections() const { return _connections.load(); }

 private:
  void _serve(int listener);
  void _answer(int client);

  const QString _socket_path;
  mutable std::mutex _lock;  // guards _script, _requests, _held
  std::vector<StandInAnswer> _script;
  std::size_t _next = 0;
  std::vector<Json> _requests;
  std::vector<int> _held;
  std::atomic<bool> _stopping{false};
  std::atomic<int> _connections{0};
  std::thread _thread;
};

}  // namespace pv::fakes
