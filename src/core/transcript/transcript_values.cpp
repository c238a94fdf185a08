/*
 * Reads loose JSON values as blank, text or number, rounds to three decimals, and converts between
 * UTF-8, code points and QString. Nothing here keeps state. The two UTF-8 converters put U+FFFD in
 * place of what they cannot represent rather than fail, so callers can decode, work on code points
 * and encode again without an error path.
 */
#include "core/transcript/transcript_values.h"

#include <charconv>
#include <cmath>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::transcript_values {

bool is_blank(const Json& value) { return loose_value::tests_empty(value); }

std::string to_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_float:
      return json_writer::python_float_repr(value.get<double>());
    default:
      return json_writer::dump(value, json_writer::python_default());
  }
}

std::optional<double> to_number(const Json& value) {
  const std::optional<double> number = loose_value::float_reading(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

double round3(double value) {
  // From 2 to the 53rd on, a double has no fraction left to round. Infinities and NaN come back as
  // they are.
  if (!std::isfinite(value) || std::fabs(value) >= 9007199254740992.0) return value;  // whole numbers
  const double scaled = value * 1000.0;
  // Below 1e9 the product is off by at most about 6e-8, which the 1e-6 margin covers. 1.2344
  // scales to 1234.4, which is 0.4 from 1234 and so no tie: the result is 1.234. 0.0625 scales to
  // 62.5, a tie, and goes on to to_chars.
  if (std::fabs(scaled) < 1e9) {
    // Far from a tie the scaled product decides (its error is far below the
    // margin); near one, the exact decimal expansion of the double does.
    const double nearest = std::nearbyint(scaled);
    if (std::fabs(std::fabs(scaled - nearest) - 0.5) > 1e-6) return nearest / 1000.0 + 0.0;
  }
  char buf[64];
  // The value is below 2 to the 53rd here, so sign, 16 digits, point and three decimals fit the
  // buffer easily.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  double out = value;
  std::from_chars(buf, res.ptr, out);
  return out + 0.0;  // no negative zero
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 would
    // decode to 0, below 0x80.
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length is checked before the loop, so a sequence cut off at the end of the text is not
    // read past it.
    bool ok = len > 0 && end - p >= len;
    for (int i = 1; ok && i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only the first byte is given up, so a good character after a broken lead byte survives: E2
      // 41 gives U+FFFD and "A".
      ++p;
      continue;
    }
    out.push_back(cp);
    p += len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // A surrogate has no UTF-8 form; its replacement also takes three bytes, so this branch
      // writes it.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

QString to_qstring(std::u32string_view text) {
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

std::u32string from_qstring(const QString& text) { return text.toStdU32String(); }

// The result is a view into the caller's text and must not outlive it.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && text_utils::is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && text_utils::is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace pv::transcript_values
