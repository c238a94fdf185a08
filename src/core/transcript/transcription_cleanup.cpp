/*
 * Removes one fixed credit phrase from recognised text, and separately joins the lines a server
 * wrapped. Text that is not blank ends up in clean_code_points, where CreditMatcher tries each
 * possible start and the copy leaves out what matched. Payloads are rebuilt recursively, with the
 * key above a value deciding whether spacing is kept. join_server_segment_lines removes no credit:
 * it rewrites only the top-level "text", using the segments as proof of which breaks were added.
 */
#include "core/transcript/transcription_cleanup.h"

#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"

namespace pv::transcription_cleanup {
namespace {

using namespace std::string_view_literals;
using text_utils::is_trim_space;
using text_utils::is_word_char;

// Run over one or more characters, this takes any mix of dashes and white space, so
// "sous-titrage", "sous titrage" and "sous - titrage" all match.
bool is_dash_separator(char32_t c) {
  return c == U'-' || c == 0x2010 || c == 0x2011 || c == 0x2013 || is_trim_space(c);
}

// Compares one character against a lower-case pattern letter, ignoring case
// the way a case-insensitive regular expression does (simple case folding).
bool same_letter(char32_t c, char32_t pattern) {
  if (c == pattern) return true;
  // Only the text's character is folded, so the pattern must already be in folded form. The long s
  // (U+017F) folds to "s" and matches as well.
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)) == pattern;
}

// Matches the phrase by hand on code points. It holds only a view, so the text must outlive it.
// word() moves the index only when the whole word fits; run() needs at least one character.
class CreditMatcher {
 public:
  explicit CreditMatcher(std::u32string_view text) : _text(text) {}

  // End of the credit starting at pos, or npos when there is none.
  size_t match_at(size_t pos) const {
    // The phrase must stand as whole words: a word character right before it, or right after its
    // last word, means no match.
    if (pos > 0 && is_word_char(_text[pos - 1])) return npos;
    size_t i = pos;
    // Each step moves i past its part and the chain stops at the first that fails. A separator is
    // required everywhere, so "soustitrage" does not match.
    if (!word(i, U"sous"sv) || !run(i, is_dash_separator) || !word(i, U"titrage"sv) || !run(i, is_trim_space) ||
        !word(i, U"soci\u00e9t\u00e9"sv) || !run(i, is_trim_space) || !word(i, U"radio"sv) ||
        !run(i, is_dash_separator) || !word(i, U"canada"sv)) {
      return npos;
    }
    if (i < _text.size() && is_word_char(_text[i])) return npos;
    while (i < _text.size() && (_text[i] == U' ' || _text[i] == U'\t')) ++i;
    // Blanks before the punctuation were skipped above; those after it stay in the text, for
    // clean_code_points to merge.
    while (i < _text.size() && (_text[i] == U'.' || _text[i] == U'!' || _text[i] == U'?' || _text[i] == 0x2026)) {
      ++i;
    }
    return i;
  }

  static constexpr size_t npos = std::u32string_view::npos;

 private:
  bool word(size_t& i, std::u32string_view w) const {
    // i never exceeds the text's size, so this subtraction cannot wrap around.
    if (_text.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      if (!same_letter(_text[i + k], w[k])) return false;
    }
    i += w.size();
    return true;
  }

  template <typename Pred>
  bool run(size_t& i, Pred pred) const {
    const size_t from = i;
    while (i < _text.size() && pred(_text[i])) ++i;
    return i > from;
  }

  std::u32string_view _text;
};

std::u32string clean_code_points(std::u32string_view text, bool preserve_spacing) {
  std::u32string removed;
  removed.reserve(text.size());
  CreditMatcher matcher(text);
  int count = 0;
  for (size_t i = 0; i < text.size();) {
    // Every match starts with an "s" (or a letter folding to it).
    if (same_letter(text[i], U's')) {
      const size_t end = matcher.match_at(i);
      if (end != CreditMatcher::npos) {
        ++count;
        // A match is never empty, so the loop moves forward. The matcher keeps looking at the
        // original text, so the character before the next start is the original one, even if it
        // was left out of the copy.
        i = end;
        continue;
      }
    }
    removed.push_back(text[i]);
    ++i;
  }
  std::u32string out;
  if (count > 0) {
    out.reserve(removed.size());
    // Leaving out a credit between two sentences brings the space before it and the space after it
    // together; such a run of two or more becomes one space. A single tab stays a tab. Text
    // without a credit skips this and keeps its own double spaces.
    for (size_t i = 0; i < removed.size();) {
      const char32_t c = removed[i];
      if (c == U' ' || c == U'\t') {
        size_t j = i;
        while (j < removed.size() && (removed[j] == U' ' || removed[j] == U'\t')) ++j;
        if (j - i >= 2) {
          out.push_back(U' ');
          i = j;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    }
  } else {
    out = std::move(removed);
  }
  if (preserve_spacing) return out;
  return std::u32string(transcript_values::trim(out));
}

std::string clean_utf8(const std::string& text, bool preserve_spacing) {
  return transcript_values::encode_utf8(clean_code_points(transcript_values::decode_utf8(text), preserve_spacing));
}

bool is_cleaned_key(std::string_view key) { return key == "text" || key == "transcription" || key == "original_text"; }

bool keeps_spacing_below(std::string_view key) { return key == "segments" || key == "words" || key == "tokens"; }

// Strings are cleaned only as the value of a cleaned key; one directly in a list comes back
// unchanged. A list hands preserve_spacing on to its items, while a map sets it anew for each key,
// so it reaches the maps listed under "segments" but not a map nested deeper under some other key.
Json clean_payload(const Json& value, bool preserve_spacing) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (is_cleaned_key(key) && it->is_string()) {
        // The space at the start of a segment's "text" is what parts it from the segment before.
        // The other cleaned keys are trimmed even there.
        out[key] = clean_utf8(it->get_ref<const std::string&>(), preserve_spacing && key == "text");
      } else {
        out[key] = clean_payload(*it, keeps_spacing_below(key));
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(clean_payload(item, preserve_spacing));
    return out;
  }
  return value;
}

// The segment texts one after the other when the served text is each of
// them followed by the server's line break; nothing when it is not.
std::optional<std::string> text_of_segments(const Json& payload, const std::string& served) {
  const auto segments = payload.find("segments");
  if (segments == payload.end() || !segments->is_array() || segments->empty()) return std::nullopt;
  std::string spoken;
  size_t at = 0;
  for (const Json& segment : *segments) {
    const auto text = segment.is_object() ? segment.find("text") : segment.end();
    if (!segment.is_object() || text == segment.end() || !text->is_string()) return std::nullopt;
    const std::string& part = text->get_ref<const std::string&>();
    // at cannot pass the end of served, as each round has found its text and line break there;
    // compare would throw on a start beyond the end. With " Hello" and " world" against " Hello\n
    // world\n", at goes to 7, then 14, the full size, and the result is " Hello world".
    if (served.compare(at, part.size(), part) != 0 || served.compare(at + part.size(), 1, "\n") != 0)
      return std::nullopt;
    spoken += part;
    at += part.size() + 1;
  }
  // Text left over after the last segment means the segments do not explain the whole, so the
  // caller falls back to dropping every break.
  if (at != served.size()) return std::nullopt;
  return spoken;
}

}  // namespace

QString clean_transcription_text(const QString& text, bool preserve_spacing) {
  return transcript_values::to_qstring(clean_code_points(transcript_values::from_qstring(text), preserve_spacing));
}

QString clean_transcription_text(const Json& text, bool preserve_spacing) {
  // Tested before the conversion, as false and 0 count as blank and would otherwise become the
  // words "false" and "0".
  if (transcript_values::is_blank(text)) return {};
  return QString::fromStdString(clean_utf8(transcript_values::to_text(text), preserve_spacing));
}

QString clean_transcription_text(const char* text, bool preserve_spacing) {
  return clean_transcription_text(QString::fromUtf8(text), preserve_spacing);
}

Json clean_transcription_payload(const Json& payload) { return clean_payload(payload, false); }

Json join_server_segment_lines(const Json& payload) {
  if (!payload.is_object()) return payload;
  const auto text = payload.find("text");
  if (text == payload.end() || !text->is_string()) return payload;
  const std::string& served = text->get_ref<const std::string&>();
  Json out = payload;
  // A line break inside a segment's own text survives this way, as only the one after each segment
  // is dropped.
  if (const auto spoken = text_of_segments(payload, served)) {
    out["text"] = *spoken;
    return out;
  }
  std::string joined;
  // Going byte by byte is enough: in UTF-8 these two values never occur inside a longer character.
  for (const char c : served)
    if (c != '\n' && c != '\r') joined.push_back(c);
  out["text"] = std::move(joined);
  return out;
}

}  // namespace pv::transcription_cleanup
