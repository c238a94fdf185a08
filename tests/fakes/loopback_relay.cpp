/*
 * Forwards bytes between clients of a loopback port and a target port, with one thread polling all
 * the sockets. The constructor binds, listens and creates a wake pipe before it starts the thread
 * in run(), which alone owns the connection pairs and so needs no lock for them. The destructor
 * writes one byte to the pipe, joins the thread, and closes the listener and the pipe only then,
 * when nothing polls them any more.
 */
#include "fakes/loopback_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace pv::fakes {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of data; false when the peer is gone.
bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

LoopbackRelay::LoopbackRelay(int port, int target) : _target(target) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = loopback(port);
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listener, 16) != 0 || ::pipe2(_wake, O_CLOEXEC) != 0) {
    _error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return;
  }
  // Started last, as run() uses both the listener and the pipe. After a failure above there is no
  // thread, and the destructor skips the join.
  _thread = std::thread([this] { run(); });
}

LoopbackRelay::~LoopbackRelay() {
  if (_thread.joinable()) {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(_wake[1], &stop, 1);
    _thread.join();
  }
  for (int fd : {_listener, _wake[0], _wake[1]})
    if (fd >= 0) ::close(fd);
}

void LoopbackRelay::run() {
  // Each accepted connection and its own to the target, read in turn.
  std::vector<std::pair<int, int>> pairs;
  const auto close_pair = [&pairs](size_t i) {
    ::close(pairs[i].first);
    ::close(pairs[i].second);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  char buffer[64 * 1024];
  for (;;) {
    std::vector<pollfd> watched{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
    for (const auto& [a, b] : pairs) {
      watched.push_back({a, POLLIN, 0});
      watched.push_back({b, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents) break;
    // From the last pair down, so closing one leaves the others' places.
    for (size_t i = pairs.size(); i-- > 0;) {
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        // Entries 0 and 1 are the pipe and the listener, so pair i sits at 2 + 2i and 3 + 2i: pair
        // 1 is at 4 and 5.
        const pollfd& p = watched[2 + 2 * i + static_cast<size_t>(side)];
        // Hang-ups and errors count as events too; recv then returns 0 or less once nothing is
        // left to read, which ends the pair in both directions.
        if (!p.revents) continue;
        const int from = side == 0 ? pairs[i].first : pairs[i].second;
        const int to = side == 0 ? pairs[i].second : pairs[i].first;
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        open = got > 0 && write_all(to, buffer, got);
      }
      if (!open) close_pair(i);
    }
    // New pairs are added only after the loop above, since watched has no entries for them until
    // the next round.
    if (watched[1].revents & POLLIN) {
      const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(_target);
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        continue;
      }
      pairs.emplace_back(client, upstream);
    }
  }
  for (size_t i = pairs.size(); i-- > 0;) close_pair(i);
}

}  // namespace pv::fakes
