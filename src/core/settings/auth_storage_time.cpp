// Time stamps, lenient integers and version numbers of the settings store.
#include <QChar>
#include <limits>

#include "core/common/loose_value.h"
#include "core/settings/auth_storage.h"

namespace pv::auth_storage {
namespace {

using namespace std::chrono;

// A cursor over ASCII text for the hand-written ISO reader.
struct Reader {
  // Held by reference: the text must outlive the reader, as the callers' parameter does.
  const QString& s;
  qsizetype i = 0;

  bool done() const { return i >= s.size(); }
  bool peek(QChar c) const { return !done() && s.at(i) == c; }
  // Moves only on a match, so a caller can try one separator after another at the same place.
  bool take(QChar c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n ASCII digits.
  std::optional<int> digits(int n) {
    // Checked before any character is read; on failure the cursor stays where it was.
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const QChar c = s.at(i + k);
      if (c < u'0' || c > u'9') return std::nullopt;
      v = v * 10 + (c.unicode() - u'0');
    }
    i += n;
    return v;
  }
  // Between lo and hi ASCII digits, as many as there are.
  std::optional<int> digits_between(int lo, int hi) {
    // Stops at hi and leaves further digits unread: with 1 to 2, "123" gives 12 and the caller
    // then trips over the 3. Unlike digits, a failure may leave the cursor moved.
    int n = 0;
    int v = 0;
    while (n < hi && !done() && s.at(i) >= u'0' && s.at(i) <= u'9') {
      v = v * 10 + (s.at(i).unicode() - u'0');
      ++i;
      ++n;
    }
    if (n < lo) return std::nullopt;
    return v;
  }
};

std::optional<sys_days> make_date(int y, int m, int d) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2023-02-29, before they become a day count.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// ISO 8601 extended: date, optionally "T" or " " and hh:mm[:ss[.f+]], then
// an optional ±hh:mm offset.
std::optional<UtcTime> parse_iso(const QString& text) {
  Reader r{text};
  const auto y = r.digits(4);
  if (!y || !r.take(u'-')) return std::nullopt;
  const auto mo = r.digits(2);
  if (!mo || !r.take(u'-')) return std::nullopt;
  const auto d = r.digits(2);
  if (!d) return std::nullopt;
  const auto date = make_date(*y, *mo, *d);
  if (!date) return std::nullopt;
  // A date alone means midnight UTC.
  if (r.done()) return UtcTime{*date};
  if (!r.take(u'T') && !r.take(u' ')) return std::nullopt;
  const auto hh = r.digits(2);
  if (!hh || !r.take(u':')) return std::nullopt;
  const auto mm = r.digits(2);
  if (!mm) return std::nullopt;
  int ss = 0;
  std::int64_t micros = 0;
  if (r.take(u':')) {
    const auto sec = r.digits(2);
    if (!sec) return std::nullopt;
    ss = *sec;
    if (r.take(u'.') || r.take(u',')) {
      int n = 0;
      while (!r.done() && r.s.at(r.i) >= u'0' && r.s.at(r.i) <= u'9') {
        // Digits past the sixth are consumed but dropped, so an offset can still follow:
        // ".1234567" gives 123456, not rounded.
        if (n < 6) micros = micros * 10 + (r.s.at(r.i).unicode() - u'0');
        ++n;
        ++r.i;
      }
      if (n == 0) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" reads as 5 and five more rounds make it
      // 500000.
      for (; n < 6; ++n) micros *= 10;
    }
  }
  // Neither 24:00 nor a leap second written as :60 is accepted.
  if (*hh > 23 || *mm > 59 || ss > 59) return std::nullopt;
  auto t = UtcTime{*date} + hours{*hh} + minutes{*mm} + seconds{ss} + microseconds{micros};
  // A time without an offset is taken as UTC.
  if (r.done()) return t;
  const QChar sign = r.s.at(r.i);
  if (sign != u'+' && sign != u'-') return std::nullopt;
  ++r.i;
  const auto oh = r.digits(2);
  if (!oh || !r.take(u':')) return std::nullopt;
  const auto om = r.digits(2);
  if (!om || !r.done() || *oh > 23 || *om > 59) return std::nullopt;
  const minutes offset = hours{*oh} + minutes{*om};
  // The offset is how far local time runs ahead of UTC, so it comes off: 12:00+02:00 is 10:00 UTC.
  return sign == u'+' ? t - offset : t + offset;
}

// The "%Y-%m-%d" fallback: month and day with or without a leading zero.
std::optional<UtcTime> parse_plain_date(const QString& text) {
  // Reached when parse_iso fails: "2024-1-5" lacks its two-digit month there but is read here.
  // Nothing may follow the day.
  Reader r{text};
  const auto y = r.digits(4);
  if (!y || !r.take(u'-')) return std::nullopt;
  const auto m = r.digits_between(1, 2);
  if (!m || !r.take(u'-')) return std::nullopt;
  const auto d = r.digits_between(1, 2);
  if (!d || !r.done()) return std::nullopt;
  const auto date = make_date(*y, *m, *d);
  if (!date) return std::nullopt;
  return UtcTime{*date};
}

QString two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

std::optional<UtcTime> parse_datetime(const QString& raw) {
  QString text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // parse_iso knows only numeric offsets. Since it takes one only after a time, a bare date with Z
  // is refused.
  if (text.endsWith(u'Z')) text = text.left(text.size() - 1) + QStringLiteral("+00:00");
  if (auto t = parse_iso(text)) return t;
  return parse_plain_date(text);
}

std::optional<UtcTime> parse_datetime(const Json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;  // false and true alike: no time
  if (value.is_number()) {
    if (value.get<double>() == 0.0) return std::nullopt;
    // Read through its text, so 2024 fails at the missing dash.
    return parse_datetime(QString::fromStdString(value.dump()));
  }
  if (value.is_string()) return parse_datetime(QString::fromStdString(value.get<std::string>()));
  return std::nullopt;
}

UtcTime to_utc_time(std::chrono::system_clock::time_point t) { return time_point_cast<microseconds>(t); }

QString format_datetime(UtcTime value) {
  // Rounds down, not towards zero, so times before 1970 keep a positive time of day: one second
  // before the epoch is 1969-12-31 23:59:59.
  const sys_days day = floor<days>(value);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{value - day};
  QString out = QStringLiteral("%1-%2-%3T%4:%5:%6")
                    .arg(static_cast<int>(ymd.year()), 4, 10, QLatin1Char('0'))
                    .arg(two(static_cast<int>(static_cast<unsigned>(ymd.month()))))
                    .arg(two(static_cast<int>(static_cast<unsigned>(ymd.day()))))
                    .arg(two(static_cast<int>(tod.hours().count())))
                    .arg(two(static_cast<int>(tod.minutes().count())))
                    .arg(two(static_cast<int>(tod.seconds().count())));
  // Left out when zero, else six digits: 1500 becomes ".001500". For four-digit years the first 19
  // characters stay the same either way, and set_aside_stamp cuts there.
  if (const auto us = tod.subseconds().count(); us != 0)
    out += QStringLiteral(".%1").arg(static_cast<qlonglong>(us), 6, 10, QLatin1Char('0'));
  return out + QStringLiteral("+00:00");
}

std::optional<std::int64_t> safe_int(const Json& value) { return loose_value::integer_reading(value); }

std::vector<std::uint64_t> parse_version_parts(const QString& raw) {
  QString text = raw.trimmed().toLower();
  if (text.startsWith(u'v')) text.remove(0, 1);
  std::vector<std::uint64_t> parts;
  // Tells a run of "0" from no digits at all: "1.0.2" keeps its middle zero, "1..2" gains none.
  bool pending = false;
  std::uint64_t run = 0;
  auto flush = [&] {
    if (pending) parts.push_back(run);
    pending = false;
    run = 0;
  };
  for (const QChar c : text) {
    if (c >= u'0' && c <= u'9') {
      const std::uint64_t digit = c.unicode() - u'0';
      // Sticks at the largest value instead of wrapping round, which would make a huge number
      // compare as small.
      run = run > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                           : run * 10 + digit;
      pending = true;
      continue;
    }
    // Stored before the stop below, so "1.2rc3" still yields 1 and 2.
    flush();
    if (c != u'.' && c != u'-' && c != u'_' && c != u'+') break;
  }
  // The last run has no separator after it. Trailing zeros then go, so "v1.2.0" equals "1.2" and
  // "0.0" ends up empty.
  flush();
  while (!parts.empty() && parts.back() == 0) parts.pop_back();
  return parts;
}

bool is_version_lower(const QString& lhs, const QString& rhs) {
  auto left = parse_version_parts(lhs);
  auto right = parse_version_parts(rhs);
  // Without a number on both sides nothing counts as lower; this includes versions made only of
  // zeros.
  if (left.empty() || right.empty()) return false;
  const size_t n = std::max(left.size(), right.size());
  // Padded to equal length, then compared number by number: 1.2 becomes 1.2.0, below 1.2.1, and
  // 1.9 is below 1.10.
  left.resize(n, 0);
  right.resize(n, 0);
  return left < right;
}

}  // namespace pv::auth_storage
