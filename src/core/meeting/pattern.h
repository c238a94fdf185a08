#pragma once
// Regular expressions of the figures check: PCRE2 over UTF-32 in UTF and UCP
// mode, so \w, \d, \s and \b follow Unicode and every offset is a code point.
// A window is matched by passing the cut piece: "^", "$", "\b" and
// look-behind then see the ends of the piece, not the text around it.
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::meeting {

struct PatternMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  // Per group from 1: (start, end), or (npos, npos) when the group took no part.
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  bool has_group(std::size_t i) const {
    return i >= 1 && i <= groups.size() && groups[i - 1].first != std::u32string::npos;
  }
  std::u32string_view group(std::u32string_view subject, std::size_t i) const;
};

class Pattern {
 public:
  Pattern() = default;
  // Throws pv::Error ("invalid_pattern") when the source does not compile.
  explicit Pattern(std::u32string_view source);

  const std::u32string& source() const { return _source; }
  bool valid() const { return static_cast<bool>(_code); }

  // First match anywhere.
  std::optional<PatternMatch> search(std::u32string_view subject) const;
  // Match that begins at offset 0.
  std::optional<PatternMatch> match(std::u32string_view subject) const;
  // Match that covers the whole subject.
  std::optional<PatternMatch> full_match(std::u32string_view subject) const;
  // Non-overlapping matches, left to right.
  std::vector<PatternMatch> find_all(std::u32string_view subject) const;
  // Every match replaced by `replacement`, taken literally.
  std::u32string replace_all(std::u32string_view subject, std::u32string_view replacement) const;

  bool found_in(std::u32string_view subject) const { return search(subject).has_value(); }

 private:
  std::optional<PatternMatch> run(std::u32string_view subject, std::size_t from, unsigned options) const;

  std::u32string _source;
  std::shared_ptr<void> _code;  // pcre2_code_32
};

// Code points of a text; a lone surrogate becomes U+FFFD.
std::u32string to_u32(const QString& text);
QString to_qstring(std::u32string_view text);

// The text without white space at either end.
std::u32string trimmed(std::u32string_view text);
// text[from, to) with both ends clamped to the text, as a Python slice with
// non-negative ends.
std::u32string_view window(std::u32string_view text, std::ptrdiff_t from, std::ptrdiff_t to);

// The text escaped so that each character matches itself.
std::u32string escape_pattern(std::u32string_view text);

}  // namespace pv::meeting
