#include "core/common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/common/error.h"

namespace pv::json_writer {
namespace {

// Decodes one UTF-8 code point; invalid sequences yield U+FFFD and advance one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    char32_t cp = ((b0 & 0x1F) << 6) | static_cast<char32_t>(c1);
    if (c1 >= 0 && cp >= 0x80) {
      i += 2;
      return cp;
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    char32_t cp = ((b0 & 0x0F) << 12) | (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
    if (c1 >= 0 && c2 >= 0 && cp >= 0x800) {
      i += 3;
      return cp;
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    char32_t cp = ((b0 & 0x07) << 18) | (static_cast<char32_t>(c1) << 12) | (static_cast<char32_t>(c2) << 6) |
                  static_cast<char32_t>(c3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0 && cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

void append_u_escape(std::string& out, unsigned v) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need no escape are copied as they stand.
    size_t run = i;
    while (run < s.size() && is_plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (ensure_ascii && cp > 0x7E) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

struct Writer {
  explicit Writer(const Options& options) : o(options), sep(item_sep()) {}

  const Options& o;
  const std::string sep;
  std::string out;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent * depth), ' ');
  }

  std::string item_sep() const {
    if (o.indent < 0) return o.item_separator;
    std::string s = o.item_separator;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          if (!o.allow_nan) throw Error("invalid_json", "Out of range float values are not JSON compliant");
          out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
        } else {
          out += python_float_repr(d);
        }
        return;
      }
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
        return;
      case Json::value_t::binary:
        out += json::is_big_integer(v) ? json::big_integer_digits(v) : std::string("null");
        return;
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += sep;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          value(e, depth + 1);
        }
        if (o.indent >= 0) newline(depth);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        std::vector<std::pair<const std::string*, const Json*>> items;
        if (o.sort_keys) {
          for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
          // UTF-8 byte order equals code point order.
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out += '{';
        bool first = true;
        auto member = [&](const std::string& k, const Json& e) {
          if (!first) out += sep;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          write_string(out, k, o.ensure_ascii);
          out += o.key_separator;
          value(e, depth + 1);
        };
        if (o.sort_keys) {
          for (const auto& [k, e] : items) member(*k, *e);
        } else {
          for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
        }
        if (o.indent >= 0) newline(depth);
        out += '}';
        return;
      }
    }
  }
};

}  // namespace

Options python_default() { return Options{}; }

Options compact() {
  Options o;
  o.item_separator = ",";
  o.key_separator = ":";
  return o;
}

Options canonical() {
  Options o = compact();
  o.sort_keys = true;
  return o;
}

// to_chars formats as printf does in the C locale, whatever the process locale.
std::string python_short_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

std::string python_signed_short_float(double value) {
  std::string out = python_short_float(value);
  return out[0] == '-' ? out : "+" + out;
}

std::string python_signed_whole_float(double value) {
  if (!std::isfinite(value)) return python_signed_short_float(value);
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  std::string out(buf, res.ptr);
  return out[0] == '-' ? out : "+" + out;
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    // Python writes these without an exponent; the shortest fixed form that
    // reads back is the same digits.
    const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, fixed.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Value is 0.digits * 10^(exp10+1); Python switches to exponent form when
  // the decimal point position is below -3 or above 16.
  const int decpt = exp10 + 1;
  std::string out;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  }
  return negative ? "-" + out : out;
}

std::string dump(const Json& value, const Options& options) {
  Writer w(options);
  w.value(value, 0);
  return std::move(w.out);
}

QByteArray dump_bytes(const Json& value, const Options& options) {
  const std::string s = dump(value, options);
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace pv::json_writer
