#include "ui/foundations/download_numbers.h"

#include <cmath>

namespace pv::download_numbers {

void Pace::report(std::int64_t done, std::int64_t total, double now) {
  // After a stall the line's speed is measured afresh.
  if (done < _done || stalled(now)) _samples.clear();
  if (done != _done) _moved = now;
  _done = done;
  _total = total;
  _samples.emplace_back(now, done);
  // One report at or before the window's start stays as its anchor.
  while (_samples.size() > 2 && _samples[1].first <= now - SPEED_WINDOW_SECONDS) _samples.pop_front();
}

std::optional<double> Pace::bytes_per_second(double now) const {
  if (_samples.size() < 2 || now - _moved >= SPEED_GONE_AFTER_SECONDS) return std::nullopt;
  // The anchor is the last report at or before the window's start, read at
  // `now`: between reports the window still moves on.
  std::size_t anchor = 0;
  while (anchor + 1 < _samples.size() && _samples[anchor + 1].first <= now - SPEED_WINDOW_SECONDS) ++anchor;
  const auto& [since, from] = _samples[anchor];
  const double seconds = now - since;
  if (seconds < SPEED_AFTER_SECONDS || _done <= from) return std::nullopt;
  return static_cast<double>(_done - from) / seconds;
}

QString speed(double bytes_per_second, const size_text::Translate& t, const QLocale& locale) {
  QLocale plain = locale;
  plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
  const double megabytes = bytes_per_second / size_text::MEGABYTE;
  QString number;
  if (megabytes >= 10) {
    number = plain.toString(static_cast<qlonglong>(std::llround(megabytes)));
  } else {
    // A slow line still reads as moving: "0.04 MB/s", never "0.0 MB/s".
    const int decimals = megabytes >= 0.05 ? 1 : 2;
    number = plain.toString(std::max(megabytes, 0.01), 'f', decimals);
  }
  return t(QStringLiteral("size_megabytes_per_second")).replace(QStringLiteral("{size}"), number);
}

QString line(const Pace& pace, double now, const size_text::Translate& t, const QLocale& locale, bool resuming) {
  if (!pace.known()) return {};
  const auto fill = [&](const QString& key) {
    return t(key)
        .replace(QStringLiteral("{done}"), size_text::number_in_unit_of(pace.done(), pace.total(), locale))
        .replace(QStringLiteral("{total}"), size_text::format_bytes(pace.total(), t, locale));
  };
  if (pace.stalled(now)) return fill(QStringLiteral("model_download_stalled"));
  const QString numbers =
      fill(resuming ? QStringLiteral("onboarding_model_resuming") : QStringLiteral("model_download_numbers"));
  const std::optional<double> rate = pace.bytes_per_second(now);
  if (!rate || pace.done() >= pace.total()) return numbers;
  return t(QStringLiteral("model_download_speed"))
      .replace(QStringLiteral("{numbers}"), numbers)
      .replace(QStringLiteral("{speed}"), speed(*rate, t, locale));
}

}  // namespace pv::download_numbers
