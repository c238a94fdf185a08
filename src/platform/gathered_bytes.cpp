/*
 * Collects bytes that arrive in pieces and, while they equal the start of an earlier array, only
 * counts them. The first piece that no candidate continues moves the common prefix into _own,
 * where later pieces are appended. Exceeding _room drops the copy and makes add and take fail from
 * then on.
 */
#include "platform/gathered_bytes.h"

#include <algorithm>
#include <cstring>

namespace pv {

GatheredBytes::GatheredBytes(const std::vector<QByteArray>& earlier, qsizetype room) : _room(room) {
  // Keeps addresses, not copies: the arrays must stay in place and unchanged while matching lasts.
  for (const QByteArray& bytes : earlier) _candidates.push_back({&bytes});
  _matching = !_candidates.empty();
}

bool GatheredBytes::_over(qsizetype held) {
  if (_room < 0 || held <= _room) return false;
  _over_room = true;
  _own = QByteArray();
  return true;
}

bool GatheredBytes::add(const char* data, qsizetype n) {
  if (_over_room) return false;
  if (n <= 0) return true;
  if (_matching) {
    const QByteArray* before = nullptr;  // one that matched up to here
    bool any = false;
    for (Candidate& c : _candidates) {
      if (!c.alive) continue;
      // Taken before the comparison below can end the candidate: with "abcd" and "abxy" matched to
      // 2, a piece "xz" ends both, and this one still supplies "ab".
      if (!before) before = c.bytes;
      c.alive = c.bytes->size() >= _matched + n && std::memcmp(c.bytes->constData() + _matched, data, n) == 0;
      any = any || c.alive;
    }
    if (any) {
      _matched += n;
      return true;
    }
    // Diverged: what matched so far becomes our own.
    _matching = false;
    if (_over(std::max(_expected, _matched + n))) return false;
    _own.reserve(std::max(_expected, _matched + n));
    _own.append(before->constData(), _matched);
  } else if (_own.isEmpty() && _expected > 0) {
    if (_over(_expected)) return false;
    _own.reserve(_expected);
  }
  if (_over(_own.size() + n)) return false;
  _own.append(data, n);
  return true;
}

std::optional<QByteArray> GatheredBytes::take() {
  if (_over_room) return std::nullopt;
  if (_matching) {
    const QByteArray* alive = nullptr;
    for (const Candidate& c : _candidates) {
      if (!c.alive) continue;
      // A full match ignores the room, since returning it shares the existing data.
      if (c.bytes->size() == _matched) return *c.bytes;
      if (!alive) alive = c.bytes;
    }
    if (_over(_matched)) return std::nullopt;
    QByteArray prefix = alive->left(_matched);
    prefix.detach();
    return prefix;
  }
  return std::move(_own);
}

}  // namespace pv
