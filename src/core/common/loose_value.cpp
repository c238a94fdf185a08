/*
 * Switches on the stored type of a JSON value to give an emptiness test, a text or a number.
 * text_form and seconds_reading put tests_empty in front of display_text and float_reading, and
 * member_text puts a key lookup in front of text_form. The number readings answer nullopt for what
 * they cannot read, and seconds_reading turns that into 0.0. int_text_reading stands apart: it
 * works on plain text, takes digits of other scripts and saturates, where integer_reading takes
 * ASCII digits in text and refuses an overflow.
 */
#include "core/common/loose_value.h"

#include <unicode/uchar.h>

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/common/json_writer.h"
#include "core/common/text_utils.h"

namespace pv::loose_value {
namespace {

// False when no character is left from that index on, so "" and a lone "+" do not pass as digits.
bool is_ascii_digits(const QString& s, qsizetype from) {
  if (from >= s.size()) return false;
  for (qsizetype i = from; i < s.size(); ++i) {
    if (s.at(i) < QLatin1Char('0') || s.at(i) > QLatin1Char('9')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> int_text_reading(const QString& text) {
  // Whole code points, since a digit outside the basic plane would be two units in a QString.
  const auto cps = text.toUcs4();
  qsizetype i = 0, end = cps.size();
  while (i < end && text_utils::is_trim_space(cps[i])) ++i;
  while (end > i && text_utils::is_trim_space(cps[end - 1])) --end;
  bool negative = false;
  if (i < end && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
  if (i == end) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool last_was_digit = false;
  for (; i < end; ++i) {
    // An underscore needs a digit right before it, which refuses "_1" and "1__0"; "1_" falls to
    // the check after the loop.
    if (cps[i] == '_') {
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    const auto cp = static_cast<UChar32>(cps[i]);
    const int digit = u_charDigitValue(cp);
    if (digit < 0 || u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined. With value 922337203685477580 a
    // digit 7 still fits and gives kMax exactly; a digit 8 lowers the bound to 922337203685477579,
    // so value becomes kMax and stays there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    last_was_digit = true;
  }
  if (!last_was_digit) return std::nullopt;
  return negative ? -value : value;
}

bool tests_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:  // what a failed lenient parse leaves
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // -0.0 equals 0.0 and is empty; NaN equals nothing and is not.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

QString display_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return QStringLiteral("None");
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer:
      return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return QString::fromStdString(json_writer::python_float_repr(value.get<double>()));
    case Json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    default: {
      json_writer::Options options = json_writer::python_default();
      options.ensure_ascii = false;
      return QString::fromStdString(json_writer::dump(value, options));
    }
  }
}

// Zero and false come out as "" here, though display_text alone gives "0" and "False".
QString text_form(const Json& value) { return tests_empty(value) ? QString() : display_text(value); }

QString member_text(const Json& record, std::string_view key) { return text_form(json::member(record, key)); }

std::optional<std::int64_t> integer_reading(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Compared while unsigned: after the cast 2^63 would be negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      // In range by now; casting a double that does not fit is undefined.
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      const QString text = text_utils::trimmed(QString::fromStdString(value.get<std::string>()));
      const qsizetype digits_from = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
      if (!is_ascii_digits(text, digits_from)) return std::nullopt;
      bool ok = false;
      // Only the range can fail here: "9223372036854775808" gives nothing.
      const qlonglong n = text.toLongLong(&ok, 10);
      if (!ok) return std::nullopt;
      return static_cast<std::int64_t>(n);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> float_reading(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string: {
      static const QRegularExpression decimal(
          QStringLiteral("^[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
      const QString text = text_utils::trimmed(QString::fromStdString(value.get<std::string>()));
      if (!decimal.match(text).hasMatch()) return std::nullopt;
      bool ok = false;
      const double d = text.toDouble(&ok);
      // "1e999" fits the pattern but overflows a double, so it ends here.
      if (!ok) return std::nullopt;
      return d;
    }
    default:
      return std::nullopt;
  }
}

double seconds_reading(const Json& value) {
  if (tests_empty(value)) return 0.0;
  const std::optional<double> number = float_reading(value);
  // float_reading hands a stored infinity or NaN through, so it is stopped here.
  if (!number || !std::isfinite(*number)) return 0.0;
  return std::max(0.0, *number);
}

}  // namespace pv::loose_value
