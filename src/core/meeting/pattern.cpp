/*
 * Runs PCRE2 patterns over UTF-32 text and converts text between Qt strings and code points. A
 * Pattern compiles its source once in the constructor; searching, anchored matching, collecting
 * and replacing then all go through run, which turns PCRE2's offset vector into a PatternMatch.
 * Failures to load, compile or match leave as pv::Error, while a plain miss is an empty optional.
 * The match data belongs to a single run call, so a match changes nothing in the Pattern.
 */
#include "core/meeting/pattern.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/common/text_utils.h"
#include "core/meeting/pcre2_library.h"

namespace pv::meeting {

namespace {

const pcre2_code* code_of(const std::shared_ptr<void>& p) { return static_cast<const pcre2_code*>(p.get()); }

// Renames a load failure to "pattern_unavailable", so code that builds a Pattern has one error
// type to catch. The constructor comes through here before anything else uses the library.
const pcre2_library::Api& pcre2() {
  try {
    return pcre2_library::api();
  } catch (const LibraryLoadError& e) {
    throw Error("pattern_unavailable", std::string("Patterns are unavailable: ") + e.what());
  }
}

}  // namespace

std::u32string_view PatternMatch::group(std::u32string_view subject, std::size_t i) const {
  if (!has_group(i)) return {};
  const auto [s, e] = groups[i - 1];
  return subject.substr(s, e - s);
}

Pattern::Pattern(std::u32string_view source) : _source(source) {
  const pcre2_library::Api& lib = pcre2();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed explicitly, so the source needs no terminator. PCRE2 counts the error
  // offset in 32-bit units, which here are code points of the source.
  pcre2_code* code = lib.pcre2_compile_32(reinterpret_cast<PCRE2_SPTR>(_source.data()), _source.size(),
                                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    lib.pcre2_get_error_message_32(error, buffer, 256);
    std::string message;
    // The message comes in 32-bit units; anything outside ASCII becomes '?' so the narrow string
    // stays valid.
    for (const PCRE2_UCHAR* c = buffer; *c; ++c) message += static_cast<char>(*c < 128 ? *c : '?');
    throw Error("invalid_pattern", message, Json{{"offset", offset}});
  }
  lib.pcre2_jit_compile_32(code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back to the interpreter
  // Copies of a Pattern share this one compiled code, and the last copy frees it. The deleter
  // keeps its own copy of the release function pointer.
  _code = std::shared_ptr<void>(code,
                                [release = lib.pcre2_code_free_32](void* c) { release(static_cast<pcre2_code*>(c)); });
}

// A default-constructed Pattern has no code and therefore matches nothing instead of failing. A
// non-zero start still passes the whole subject, so look-behind and "\b" at that point see the
// characters before it.
std::optional<PatternMatch> Pattern::run(std::u32string_view subject, std::size_t from, unsigned options) const {
  const pcre2_code* code = code_of(_code);
  if (!code) return std::nullopt;
  // Loaded already: the pattern was compiled with it.
  const pcre2_library::Api& lib = pcre2_library::api();
  std::unique_ptr<pcre2_match_data, decltype(lib.pcre2_match_data_free_32)> data(
      lib.pcre2_match_data_create_from_pattern_32(code, nullptr), lib.pcre2_match_data_free_32);
  // An empty view may carry a null pointer, which PCRE2 refuses.
  static const char32_t empty[1] = {0};
  const auto* ptr =
      subject.empty() ? reinterpret_cast<PCRE2_SPTR>(empty) : reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The UTF check is skipped, so the subject must already be valid UTF-32; to_u32 guarantees that
  // by replacing lone surrogates.
  const int rc = lib.pcre2_match_32(code, ptr, subject.size(), from, options | PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw Error("pattern_match_failed", "pattern match failed", Json{{"rc", rc}});
  const PCRE2_SIZE* ov = lib.pcre2_get_ovector_pointer_32(data.get());
  const std::uint32_t pairs = lib.pcre2_get_ovector_count_32(data.get());
  PatternMatch m;
  m.start = ov[0];
  m.end = ov[1];
  std::uint32_t groups = 0;
  lib.pcre2_pattern_info_32(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // A positive rc is one more than the highest group that took part, so later groups have no
  // usable offsets. They are still added as npos pairs, which keeps groups as long as the
  // pattern's capture count and its indexes stable.
  for (std::uint32_t i = 1; i <= groups; ++i) {
    if (i < pairs && static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      m.groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    else
      m.groups.emplace_back(std::u32string::npos, std::u32string::npos);
  }
  return m;
}

std::optional<PatternMatch> Pattern::search(std::u32string_view subject) const { return run(subject, 0, 0); }

std::optional<PatternMatch> Pattern::match(std::u32string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<PatternMatch> Pattern::full_match(std::u32string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<PatternMatch> Pattern::find_all(std::u32string_view subject) const {
  std::vector<PatternMatch> out;
  std::size_t from = 0;
  while (from <= subject.size()) {
    auto m = run(subject, from, 0);
    if (!m) break;
    // An empty match moves on by one, or the same spot would match for ever. A pattern that
    // matches empty everywhere gives matches at 0, 1 and 2 on "ab"; from is then 3, past the size,
    // and the loop ends.
    from = m->end > m->start ? m->end : m->end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

// Copies the gaps between matches and puts the replacement in place of each match. This relies on
// find_all returning matches in order and without overlap, so that last never passes m.start.
std::u32string Pattern::replace_all(std::u32string_view subject, std::u32string_view replacement) const {
  std::u32string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::u32string to_u32(const QString& text) {
  std::u32string out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A surrogate pair is two QChars but one code point, hence the extra step; offsets into the
    // result therefore differ from QString indexes after such a pair.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      out += static_cast<char32_t>(QChar::surrogateToUcs4(c, text.at(i + 1)));
      ++i;
    } else if (c.isSurrogate()) {
      out += U'\uFFFD';
    } else {
      out += static_cast<char32_t>(c.unicode());
    }
  }
  return out;
}

QString to_qstring(std::u32string_view text) {
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

std::u32string trimmed(std::u32string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && text_utils::is_trim_space(text[a])) ++a;
  while (b > a && text_utils::is_trim_space(text[b - 1])) --b;
  return std::u32string(text.substr(a, b - a));
}

std::u32string_view window(std::u32string_view text, std::ptrdiff_t from, std::ptrdiff_t to) {
  const auto n = static_cast<std::ptrdiff_t>(text.size());
  from = std::clamp<std::ptrdiff_t>(from, 0, n);
  // Clamped against the already clamped from, so reversed ends give an empty view rather than a
  // negative length. On "abcde", -2 and 3 give "abc". The view points into the caller's text.
  to = std::clamp<std::ptrdiff_t>(to, from, n);
  return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

std::u32string escape_pattern(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    const bool ascii_word =
        (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    // ASCII letters, digits and "_" stay bare because a backslash could give them a meaning, as in
    // "\d". Other ASCII characters, blanks included, take one.
    if (c < 128 && !ascii_word) out += U'\\';
    out += c;
  }
  return out;
}

}  // namespace pv::meeting
