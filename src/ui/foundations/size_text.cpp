#include "ui/foundations/size_text.h"

#include <algorithm>
#include <cmath>

namespace pv::size_text {
namespace {

constexpr double MB = MEGABYTE;
constexpr double GB = GIGABYTE;

// Whole megabytes, an exact half to the even neighbour (nearbyint in the
// default rounding mode).
double whole_mb(std::int64_t bytes) {
  return std::nearbyint(static_cast<double>(std::max<std::int64_t>(0, bytes)) / MB);
}

// A size that rounds to 1000 MB already reads as a gigabyte.
bool in_gigabytes(std::int64_t bytes) { return whole_mb(bytes) >= 1000.0; }

// Below this a whole number of megabytes says too little: "0.6 MB".
constexpr double DECIMAL_MB_BELOW = 10.0;

enum class Unit { tenth_mb, mb, gb };

Unit unit_of(std::int64_t bytes) {
  if (in_gigabytes(bytes)) return Unit::gb;
  if (bytes <= 0) return Unit::mb;  // nothing is "0 MB", not "0.0 MB"
  // On the rounded tenths: 9.96 MB reads "10 MB", never "10.0 MB".
  return std::nearbyint(static_cast<double>(bytes) / MB * 10) < DECIMAL_MB_BELOW * 10 ? Unit::tenth_mb : Unit::mb;
}

// The size in steps of its unit: tenths of a gigabyte or megabyte, or whole
// megabytes (an exact half to the even neighbour).
double steps(std::int64_t bytes, Unit unit) {
  const double value = static_cast<double>(std::max<std::int64_t>(0, bytes));
  switch (unit) {
    case Unit::gb:
      return std::nearbyint(value / GB * 10);
    case Unit::tenth_mb:
      return std::nearbyint(value / MB * 10);
    case Unit::mb:
      break;
  }
  return whole_mb(bytes);
}

// Plain digits with the language's decimal mark: "999 MB", "1,5 Go",
// "0.6 MB".
QString number(double unit_steps, Unit unit, QLocale locale) {
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  if (unit == Unit::mb) return locale.toString(static_cast<qlonglong>(unit_steps));
  return locale.toString(unit_steps / 10, 'f', 1);
}

}  // namespace

QLocale locale_of(const QString& ui_lang) {
  return QLocale(ui_lang.isEmpty() ? QStringLiteral("en") : ui_lang);
}

QString format_bytes(std::int64_t bytes, const Translate& t, const QLocale& locale) {
  const Unit unit = unit_of(bytes);
  return t(unit == Unit::gb ? QStringLiteral("size_gigabytes") : QStringLiteral("size_megabytes"))
      .replace(QStringLiteral("{size}"), number(steps(bytes, unit), unit, locale));
}

QString number_in_unit_of(std::int64_t bytes, std::int64_t total, const QLocale& locale) {
  const Unit unit = unit_of(total);
  const double whole = steps(total, unit);
  // Only the whole reads as the total.
  const double part = bytes >= total ? whole : std::min(steps(bytes, unit), std::max(0.0, whole - 1));
  if (part > 0 || bytes <= 0) return number(part, unit, locale);
  // Something that rounds to nothing still reads as something: with the
  // first decimal that shows it, up to thousandths.
  QLocale plain = locale;
  plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
  const double value = static_cast<double>(bytes) / (unit == Unit::gb ? GB : MB);
  for (int decimals = unit == Unit::mb ? 1 : 2; decimals <= 3; ++decimals) {
    const double scaled = std::nearbyint(value * std::pow(10.0, decimals));
    if (scaled > 0) return plain.toString(scaled / std::pow(10.0, decimals), 'f', decimals);
  }
  return plain.toString(0.001, 'f', 3);
}

}  // namespace pv::size_text
