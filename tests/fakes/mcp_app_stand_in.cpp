/*
 * Answers connections on a Unix socket with scripted replies, one connection at a time, on a
 * background thread. listen() binds the socket and starts the thread in _serve, which hands each
 * client to _answer; that reads a request, then records it and picks the next answer under the
 * lock. stop() raises a flag that both loops check between polls of 20 ms, joins the thread and
 * then closes the stalled connections.
 */
#include "fakes/mcp_app_stand_in.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cstring>

#include "core/common/json_writer.h"

namespace pv::fakes {
namespace {

QByteArray line(const Json& reply) { return json_writer::dump_bytes(reply) + '\n'; }

void write_all(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, data, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    left -= n;
  }
}

}  // namespace

StandInAnswer StandInAnswer::retry() { return {Kind::Line, line(Json{{"ok", false}, {"retry", true}})}; }
StandInAnswer StandInAnswer::data(const Json& data) { return {Kind::Line, line(Json{{"ok", true}, {"data", data}})}; }
StandInAnswer StandInAnswer::error(const Json& error) {
  return {Kind::Line, line(Json{{"ok", false}, {"error", error}})};
}
StandInAnswer StandInAnswer::raw(const QByteArray& bytes) { return {Kind::Line, bytes}; }
StandInAnswer StandInAnswer::pieces(const QByteArray& bytes) { return {Kind::Pieces, bytes}; }
StandInAnswer StandInAnswer::close() { return {Kind::Close, {}}; }
StandInAnswer StandInAnswer::stall() { return {Kind::Stall, {}}; }

McpAppStandIn::McpAppStandIn(QString socket_path, std::vector<StandInAnswer> script)
    : _socket_path(std::move(socket_path)), _script(std::move(script)) {}

McpAppStandIn::~McpAppStandIn() { stop(); }

void McpAppStandIn::listen() {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(_socket_path);
  std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
  ::unlink(path.constData());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("the stand-in application cannot listen");
  }
  // The socket already listens here, so a client can connect as soon as listen() returns, even
  // before the thread first polls. From now on the thread owns the descriptor and closes it when
  // _serve ends.
  _thread = std::thread([this, listener] { _serve(listener); });
}

void McpAppStandIn::stop() {
  _stopping = true;
  if (_thread.joinable()) _thread.join();
  // The thread is joined by now, so it can add no further connection to _held; a second call finds
  // nothing left to close.
  std::lock_guard guard(_lock);
  for (int fd : _held) ::close(fd);
  _held.clear();
}

// Starts again at the first of the new answers; the requests recorded so far are kept.
void McpAppStandIn::set_script(std::vector<StandInAnswer> script) {
  std::lock_guard guard(_lock);
  _script = std::move(script);
  _next = 0;
}

std::vector<Json> McpAppStandIn::requests() const {
  std::lock_guard guard(_lock);
  return _requests;
}

void McpAppStandIn::_serve(int listener) {
  while (!_stopping) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++_connections;
    _answer(client);
  }
  ::close(listener);
  ::unlink(QFile::encodeName(_socket_path).constData());
}

void McpAppStandIn::_answer(int client) {
  QByteArray request;
  char chunk[4096];
  // A client that closes early, or a stop, also ends the loop; whatever has arrived is still
  // recorded, as null if it does not parse.
  while (!request.contains('\n') && !_stopping) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, n);
  }
  StandInAnswer answer;
  {
    std::lock_guard guard(_lock);
    const Json parsed = Json::parse(request.constData(), request.constData() + request.size(), nullptr, false);
    _requests.push_back(parsed.is_discarded() ? Json() : parsed);
    // With two answers, _next at 0, 1, 2 picks answers 0, 1, 1. The empty script is handled first
    // because size() - 1 would wrap around at zero.
    answer = _script.empty() ? StandInAnswer::close() : _script[std::min(_next, _script.size() - 1)];
    ++_next;
    if (answer.kind == StandInAnswer::Kind::Stall) {
      // The descriptor passes to _held, so returning without closing it leaves the client waiting
      // until stop().
      _held.push_back(client);
      return;
    }
  }
  if (answer.kind == StandInAnswer::Kind::Pieces) {
    const qsizetype half = answer.bytes.size() / 2;
    write_all(client, answer.bytes.left(half));
    // Long enough for the reader to take the first piece on its own.
    ::usleep(50000);
    write_all(client, answer.bytes.mid(half));
  } else {
    // For Close the bytes are empty, so nothing is sent and the client sees only the end of the
    // stream.
    write_all(client, answer.bytes);
  }
  ::close(client);
}

}  // namespace pv::fakes
