#pragma once
// Another client's X selection read on a connection of our own: each
// format's bytes once, as the owner gives them (in INCR steps too), with no
// text conversion on the way and under a bound on what is held, so that a
// large clipboard costs about its own size. Any thread; one at a time.
#include <QByteArray>
#include <QList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace pv::x11 {

class SelectionReader {
 public:
  // How long an owner may take to start answering a request, and between
  // two steps of a large one.
  static constexpr int ANSWER_MS = 5000;

  // selection: "CLIPBOARD" or "PRIMARY", on the display of $DISPLAY.
  explicit SelectionReader(const char* selection);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  bool ok() const { return _window != 0; }
  // window left a request of this reader's unanswered: it is asked nothing more.
  bool silent(std::uint32_t window) const { return window != 0 && window == _silent_owner; }

  // Until hurry is set each answer may take answer long (an owner encoding
  // a large picture on demand, read ahead while nobody waits); from then on
  // ANSWER_MS, and all reading ends within hurried_total. Once stop is set
  // nothing more is waited for. Both outlive the reader.
  void set_patience(std::chrono::milliseconds answer, const std::atomic<bool>* hurry,
                    std::chrono::milliseconds hurried_total, const std::atomic<bool>* stop) {
    _patient = answer;
    _hurry = hurry;
    _hurried_total = hurried_total;
    _stop = stop;
  }

  // Who offers the selection: its window, the formats it lists and the
  // time it took it (its TIMESTAMP answer, asked only of an owner that
  // lists it: others, such as xclip, answer any name with their data). A
  // copy made meanwhile changes one of them.
  struct Owner {
    std::uint32_t window = 0;
    std::optional<QList<QByteArray>> targets;
    QByteArray since;
    bool operator==(const Owner&) const = default;
  };
  Owner owner();

  // The names of the formats offered; nullopt when refused or unanswered.
  std::optional<QList<QByteArray>> targets();

  enum class Outcome { Read, Refused, Unanswered, OverRoom };
  struct Read {
    Outcome outcome = Outcome::Refused;
    QByteArray bytes;
  };
  // One format's bytes; an owner that left one request unanswered is asked
  // nothing more (Unanswered at once). earlier: formats read before, shared when equal;
  // room: the most new bytes it may hold (negative: no bound); deadline:
  // when the whole must have come. An answer past the room in INCR steps
  // is still taken to its end, unkept: an owner left in the middle of one
  // answers nothing more.
  Read read(const QByteArray& target, const std::vector<QByteArray>& earlier = {}, qsizetype room = -1,
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  void _make_window();
  std::uint32_t _atom(const char* name);

  xcb_connection_t* _c = nullptr;
  std::uint32_t _root = 0;
  std::uint32_t _window = 0;
  std::uint32_t _selection = 0;
  std::uint32_t _property = 0;
  std::uint32_t _incr = 0;
  // The owner let a request go unanswered: it is asked nothing more.
  std::uint32_t _silent_owner = 0;
  std::chrono::milliseconds _patient{ANSWER_MS};
  const std::atomic<bool>* _hurry = nullptr;
  const std::atomic<bool>* _stop = nullptr;
  std::chrono::milliseconds _hurried_total{0};
  std::optional<std::chrono::steady_clock::time_point> _hurried_at;
};

}  // namespace pv::x11
