#include "core/export/export_common.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/common/json_writer.h"

namespace pv::export_common {

bool is_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Every white-space code point lies in the BMP and outside the surrogates,
// so trimming can look at UTF-16 units.
QString trim(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && is_space(text.at(begin).unicode())) ++begin;
  while (end > begin && is_space(text.at(end - 1).unicode())) --end;
  if (begin == 0 && end == text.size()) return text;
  return text.mid(begin, end - begin);
}

QString trim_end(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && is_space(text.at(end - 1).unicode())) --end;
  return end == text.size() ? text : text.left(end);
}

bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return true;
    default:
      return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

QString file_extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  for (qsizetype i = 0; i < dot; ++i) {
    if (name.at(i) != QLatin1Char('.')) return name.mid(dot);
  }
  return {};
}

QString value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("True") : QString();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value == 0 ? QString() : QString::fromStdString(value.dump());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      return d == 0.0 ? QString() : QString::fromStdString(json_writer::python_float_repr(d));
    }
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty() ? QString() : QString::fromStdString(json_writer::dump(value));
    default:
      return {};
  }
}

std::optional<double> to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) return std::nullopt;
  const std::string text = trim(QString::fromStdString(value.get_ref<const std::string&>())).toStdString();
  const char* first = text.data();
  const char* last = first + text.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  // from_chars takes no sign of its own beyond '-', and no second sign.
  if (first == last || *first == '+' || *first == '-') return std::nullopt;
  double parsed = 0.0;
  const auto [ptr, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Python reads overflow as infinity and underflow as zero.
    parsed = std::strtod(std::string(first, last).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -parsed : parsed;
}

double round_half_even(double value) { return std::nearbyint(value); }

double round_millis(double value) {
  if (!std::isfinite(value)) return value;
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, res.ptr, out);
  return out;
}

QString iso_seconds_with_offset(const QDateTime& value) {
  const QDate d = value.date();
  const QTime t = value.time();
  const int offset = value.offsetFromUtc();
  const int minutes = std::abs(offset) / 60;
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", d.year(), d.month(), d.day(),
                           t.hour(), t.minute(), t.second(), offset < 0 ? '-' : '+', minutes / 60,
                           minutes % 60);
}

QDateTime with_zone(const QDateTime& value) {
  if (value.timeSpec() != Qt::LocalTime) return value;
  return QDateTime(value.date(), value.time(), Qt::OffsetFromUTC, value.offsetFromUtc());
}

}  // namespace pv::export_common
