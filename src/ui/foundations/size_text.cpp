#include "ui/foundations/size_text.h"

#include <algorithm>
#include <cmath>

namespace pv::size_text {
namespace {

constexpr double MIB = 1048576.0;
constexpr double GIB = 1073741824.0;

// Whole megabytes, an exact half to the even neighbour (nearbyint in the
// default rounding mode).
double whole_mib(std::int64_t bytes) { return std::nearbyint(static_cast<double>(std::max<std::int64_t>(0, bytes)) / MIB); }

// A size that rounds to 1024 MB already reads as a gigabyte.
bool in_gigabytes(std::int64_t bytes) { return whole_mib(bytes) >= 1024.0; }

// Plain digits with the language's decimal mark: "1023 MB", "1,5 Go".
QString number(std::int64_t bytes, bool gigabytes, QLocale locale) {
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  if (gigabytes) return locale.toString(static_cast<double>(std::max<std::int64_t>(0, bytes)) / GIB, 'f', 1);
  return locale.toString(static_cast<qlonglong>(whole_mib(bytes)));
}

}  // namespace

QLocale locale_of(const QString& ui_lang) {
  return QLocale(ui_lang.isEmpty() ? QStringLiteral("en") : ui_lang);
}

QString format_bytes(std::int64_t bytes, const Translate& t, const QLocale& locale) {
  const bool gigabytes = in_gigabytes(bytes);
  return t(gigabytes ? QStringLiteral("size_gigabytes") : QStringLiteral("size_megabytes"))
      .replace(QStringLiteral("{size}"), number(bytes, gigabytes, locale));
}

QString number_in_unit_of(std::int64_t bytes, std::int64_t total, const QLocale& locale) {
  return number(bytes, in_gigabytes(total), locale);
}

}  // namespace pv::size_text
