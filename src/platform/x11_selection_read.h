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
  // How long an owner may go without a sign of life (an answer, an INCR
  // step, its process using the processor) once somebody waits for it.
  static constexpr int ANSWER_MS = 5000;

  // selection: "CLIPBOARD" or "PRIMARY", on the display of $DISPLAY.
  explicit SelectionReader(const char* selection);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  bool ok() const { return _window != 0; }
  // window left a request of this reader's unanswered and has shown no
  // sign of life since (a late answer to it, its process running): it is
  // asked nothing more.
  bool silent(std::uint32_t window);

  // Until hurry is set an owner may go answer long without a sign of life
  // (an owner encoding a large picture on demand, read ahead while nobody
  // waits); from then on ANSWER_MS. An owner that shows life is waited for
  // as long as it does. Once stop is set nothing more is waited for. Both
  // outlive the reader.
  void set_patience(std::chrono::milliseconds answer, const std::atomic<bool>* hurry, const std::atomic<bool>* stop) {
    _patient = answer;
    _hurry = hurry;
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
  // One format's bytes; an owner that is silent is asked nothing more
  // (Unanswered at once), and a read whose owner gives the selection up
  // meanwhile ends Refused. earlier: formats read before, shared when
  // equal; room: the most new bytes it may hold (negative: no bound). An
  // answer past the room in INCR steps is still taken to its end, unkept:
  // an owner left in the middle of one answers nothing more.
  Read read(const QByteArray& target, const std::vector<QByteArray>& earlier = {}, qsizetype room = -1);

 private:
  void _make_window();
  std::uint32_t _atom(const char* name);

  xcb_connection_t* _c = nullptr;
  std::uint32_t _root = 0;
  std::uint32_t _window = 0;
  std::uint32_t _selection = 0;
  std::uint32_t _property = 0;
  std::uint32_t _incr = 0;
  // The owner that let a request go unanswered, the window that request
  // was made for (kept to see a late answer), and its process's processor
  // time then.
  std::uint32_t _silent_owner = 0;
  std::uint32_t _late_window = 0;
  std::optional<int> _silent_pid;
  std::optional<double> _silent_ticks;
  std::chrono::milliseconds _patient{ANSWER_MS};
  const std::atomic<bool>* _hurry = nullptr;
  const std::atomic<bool>* _stop = nullptr;
};

}  // namespace pv::x11
