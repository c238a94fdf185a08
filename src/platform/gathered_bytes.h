#pragma once
// A format's bytes taken in pieces as they arrive (a pipe, X property
// steps), under a bound on what is held: bytes equal to one of the formats
// read before (a text offered as text/plain, UTF8_STRING, STRING...) come
// back as that one, shared rather than held again.
#include <QByteArray>

#include <optional>
#include <vector>

namespace pv {

class GatheredBytes {
 public:
  // room: the most new bytes it may hold (negative: no bound).
  explicit GatheredBytes(const std::vector<QByteArray>& earlier, qsizetype room = -1);
  // What the whole will likely come to, held for at once when it is new.
  void expect(qsizetype size) { _expected = size; }
  // false once past the room; nothing more is taken then.
  bool add(const char* data, qsizetype n);
  bool over_room() const { return _over_room; }
  // Everything added; nullopt past the room.
  std::optional<QByteArray> take();

 private:
  bool _over(qsizetype held);

  struct Candidate {
    const QByteArray* bytes;
    bool alive = true;
  };
  std::vector<Candidate> _candidates;
  qsizetype _room;
  qsizetype _expected = 0;
  qsizetype _matched = 0;  // bytes so far all equal to each live candidate's first bytes
  bool _matching;
  bool _over_room = false;
  QByteArray _own;
};

}  // namespace pv
