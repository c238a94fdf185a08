#pragma once
// A running download's numbers as every place that shows one says them:
// done of total, the speed while the bytes move, and a stall once they have
// not moved for a minute.
#include <QLocale>
#include <QString>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "ui/foundations/size_text.h"

namespace pv::download_numbers {

// A download whose bytes have not moved this long says it is stalled.
inline constexpr double STALL_AFTER_SECONDS = 60;
// The speed is that of the last seconds, told once reports span a while.
inline constexpr double SPEED_WINDOW_SECONDS = 10;
inline constexpr double SPEED_AFTER_SECONDS = 2;
// No bytes for this long and the speed is gone rather than falling.
inline constexpr double SPEED_GONE_AFTER_SECONDS = 5;

// What a download's reports said, and when (monotonic seconds).
class Pace {
 public:
  // Bytes that go back (the host sent the file from its start), or move
  // after a stall, measure the speed afresh.
  void report(std::int64_t done, std::int64_t total, double now);
  void clear() { *this = Pace(); }
  bool known() const { return _done >= 0 && _total > 0; }
  std::int64_t done() const { return _done; }
  std::int64_t total() const { return _total; }
  bool stalled(double now) const { return known() && now - _moved >= STALL_AFTER_SECONDS; }
  // Bytes a second over the last SPEED_WINDOW_SECONDS up to now; none before
  // the reports span SPEED_AFTER_SECONDS or once nothing has moved for
  // SPEED_GONE_AFTER_SECONDS.
  std::optional<double> bytes_per_second(double now) const;

 private:
  std::int64_t _done = -1;
  std::int64_t _total = 0;
  double _moved = 0;
  std::deque<std::pair<double, std::int64_t>> _samples;  // (when, done)
};

// "2.1 MB/s" in the units of the text tables.
QString speed(double bytes_per_second, const size_text::Translate& t, const QLocale& locale);

// "19 of 82 MB at 2.1 MB/s", "19 of 82 MB, no progress for a minute";
// resuming: the download goes on from bytes an earlier one kept. Empty
// before the first report.
QString line(const Pace& pace, double now, const size_text::Translate& t, const QLocale& locale, bool resuming = false);

}  // namespace pv::download_numbers
