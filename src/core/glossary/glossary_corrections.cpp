#include "core/glossary/glossary_corrections.h"

#include <unicode/uchar.h>

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/common/cache_registry.h"
#include "core/common/text_utils.h"

namespace pv::glossary {
namespace {

const QString PROMPT_HEADER = QStringLiteral("Preferred transcription spellings:\n");
constexpr std::size_t PLAN_CACHE_SIZE = 64;

// Every whitespace run of the text, and the gap between the words of a
// source, is this one token; no folded letter can be a space.
constexpr char32_t SPACE_TOKEN = U' ';

// Simple (one-to-one) case folding: É matches é, ß does not match ss.
char32_t fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// Trie of the folded sources, walked from each position where a match may
// start. A walk is bounded by the longest source, so a scan costs at most
// that many steps per position whatever the number of sources.
class SourceTrie {
 public:
  SourceTrie() {
    _rank.push_back(NO_RANK);
    _root_ascii.fill(NONE);
  }

  // Adds one source given as folded code points; rank is its place in the
  // order of preference (lower wins).
  void add(const std::vector<char32_t>& tokens, std::uint32_t rank) {
    std::uint32_t node = 0;
    for (char32_t cp : tokens) {
      std::uint32_t next = child(node, cp);
      if (next == NONE) {
        next = static_cast<std::uint32_t>(_rank.size());
        _rank.push_back(NO_RANK);
        set_child(node, cp, next);
      }
      node = next;
    }
    _rank[node] = std::min(_rank[node], rank);
  }

  std::uint32_t child(std::uint32_t node, char32_t cp) const {
    if (node == 0 && cp < 0x80) return _root_ascii[cp];
    if (_slots.empty()) return NONE;
    const std::uint64_t key = edge_key(node, cp);
    for (std::size_t i = slot_of(key);; i = (i + 1) & _mask) {
      if (_slots[i].key == key) return _slots[i].child;
      if (_slots[i].key == EMPTY) return NONE;
    }
  }

  std::uint32_t rank(std::uint32_t node) const { return _rank[node]; }

  static constexpr std::uint32_t NONE = UINT32_MAX;
  static constexpr std::uint32_t NO_RANK = UINT32_MAX;

 private:
  struct Slot {
    std::uint64_t key = EMPTY;
    std::uint32_t child = NONE;
  };
  static constexpr std::uint64_t EMPTY = UINT64_MAX;

  static std::uint64_t edge_key(std::uint32_t node, char32_t cp) {
    return (static_cast<std::uint64_t>(node) << 21) | cp;
  }
  std::size_t slot_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & _mask;
  }

  void set_child(std::uint32_t node, char32_t cp, std::uint32_t next) {
    if (node == 0 && cp < 0x80) {
      _root_ascii[cp] = next;
      return;
    }
    if ((_used + 1) * 2 > _slots.size()) grow();
    insert(edge_key(node, cp), next);
    ++_used;
  }

  void insert(std::uint64_t key, std::uint32_t next) {
    std::size_t i = slot_of(key);
    while (_slots[i].key != EMPTY) i = (i + 1) & _mask;
    _slots[i] = {key, next};
  }

  void grow() {
    std::vector<Slot> old = std::move(_slots);
    _slots.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    _mask = _slots.size() - 1;
    for (const Slot& s : old)
      if (s.key != EMPTY) insert(s.key, s.child);
  }

  std::vector<std::uint32_t> _rank;  // per node; NO_RANK when no source ends there
  std::array<std::uint32_t, 0x80> _root_ascii;
  std::vector<Slot> _slots;
  std::size_t _mask = 0;
  std::size_t _used = 0;
};

struct CorrectionPlan {
  bool has_pattern = false;
  SourceTrie trie;
  QHash<QString, QString> targets;  // comparison key of a source -> its target
};

// Ascending code-point order (QString's < compares UTF-16 units).
bool code_point_less(const QString& a, const QString& b) {
  const auto ua = a.toUcs4();
  const auto ub = b.toUcs4();
  return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

std::shared_ptr<const CorrectionPlan> compile_correction_plan(const GlossaryPairs& entries) {
  auto plan = std::make_shared<CorrectionPlan>();
  QStringList sources;
  for (const auto& [raw_source, raw_target] : entries) {
    const QString source = text_utils::nfkc(normalize_glossary_text(raw_source));
    const QString target = normalize_glossary_text(raw_target);
    if (source.isEmpty() || target.isEmpty()) continue;
    const QString key = normalize_glossary_key(source);
    if (!plan->targets.contains(key)) sources.append(source);
    plan->targets.insert(key, target);
  }
  if (sources.isEmpty()) return plan;

  struct Ranked {
    QString source;
    qsizetype length;
    QString folded;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(static_cast<std::size_t>(sources.size()));
  for (const QString& s : sources) ranked.push_back({s, code_point_length(s), text_utils::casefold(s)});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.length != b.length) return a.length > b.length;
    return code_point_less(a.folded, b.folded);
  });

  std::uint32_t rank = 0;
  for (const Ranked& r : ranked) {
    // Words of the source joined by one whitespace token; each letter folded.
    std::vector<char32_t> tokens;
    bool gap = false;
    for (char32_t cp : r.source.toUcs4()) {
      if (is_whitespace(cp)) {
        gap = !tokens.empty();
        continue;
      }
      if (gap) tokens.push_back(SPACE_TOKEN);
      gap = false;
      tokens.push_back(fold(cp));
    }
    if (!tokens.empty()) {
      plan->trie.add(tokens, rank);
      plan->has_pattern = true;
    }
    ++rank;
  }
  return plan;
}

// The text as code points, with their folded form, word flags and offsets.
struct ScannedText {
  std::vector<char32_t> folded;    // SPACE_TOKEN for any whitespace
  std::vector<std::uint8_t> word;  // 1 for a word character
  std::vector<qsizetype> offset;   // UTF-16 offset of each code point, plus the end

  explicit ScannedText(const QString& text) {
    const qsizetype size = text.size();
    folded.reserve(static_cast<std::size_t>(size));
    word.reserve(static_cast<std::size_t>(size));
    offset.reserve(static_cast<std::size_t>(size) + 1);
    const QChar* data = text.constData();
    for (qsizetype i = 0; i < size;) {
      offset.push_back(i);
      char32_t cp = data[i].unicode();
      if (data[i].isHighSurrogate() && i + 1 < size && data[i + 1].isLowSurrogate()) {
        cp = QChar::surrogateToUcs4(data[i], data[i + 1]);
        i += 2;
      } else {
        ++i;
      }
      folded.push_back(is_whitespace(cp) ? SPACE_TOKEN : fold(cp));
      word.push_back(text_utils::is_word_char(cp) ? 1 : 0);
    }
    offset.push_back(size);
  }

  std::size_t size() const { return folded.size(); }
};

struct Match {
  std::size_t end = 0;
  std::uint32_t rank = SourceTrie::NO_RANK;
};

// The preferred source matching at start: among the sources that match there
// and are not followed by a word character, the one ranked first.
Match match_at(const SourceTrie& trie, const ScannedText& text, std::size_t start) {
  Match best;
  std::uint32_t node = 0;
  std::size_t i = start;
  const std::size_t n = text.size();
  while (i < n) {
    const char32_t token = text.folded[i];
    node = trie.child(node, token);
    if (node == SourceTrie::NONE) break;
    if (token == SPACE_TOKEN) {
      while (i < n && text.folded[i] == SPACE_TOKEN) ++i;
      continue;  // a source never ends in whitespace
    }
    ++i;
    const std::uint32_t rank = trie.rank(node);
    if (rank < best.rank && (i == n || !text.word[i])) best = {i, rank};
  }
  return best;
}

class PlanCache {
 public:
  PlanCache() {
    cache_registry::register_reset([this] {
      std::lock_guard lock(_mutex);
      _plans.clear();
    });
  }

  std::shared_ptr<const CorrectionPlan> plan_for(const GlossaryPairs& entries) {
    const std::size_t hash = hash_of(entries);
    {
      std::lock_guard lock(_mutex);
      for (auto it = _plans.begin(); it != _plans.end(); ++it) {
        if (it->hash == hash && it->key == entries) {
          _plans.splice(_plans.begin(), _plans, it);
          return _plans.front().plan;
        }
      }
    }
    // Built outside the lock: two callers missing together may both build.
    auto plan = compile_correction_plan(entries);
    std::lock_guard lock(_mutex);
    _plans.push_front({hash, entries, plan});
    while (_plans.size() > PLAN_CACHE_SIZE) _plans.pop_back();
    return plan;
  }

 private:
  struct Cached {
    std::size_t hash;
    GlossaryPairs key;
    std::shared_ptr<const CorrectionPlan> plan;
  };

  static std::size_t hash_of(const GlossaryPairs& entries) {
    std::size_t h = entries.size();
    for (const auto& [s, t] : entries) {
      h = h * 1000003u ^ qHash(s);
      h = h * 1000003u ^ qHash(t);
    }
    return h;
  }

  std::mutex _mutex;         // guards _plans
  std::list<Cached> _plans;  // most recently used first
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

}  // namespace

QString compose_glossary_prompt(const GlossaryPairs& entries, int character_budget) {
  const qsizetype budget = std::max(0, character_budget);
  if (budget == 0 || entries.empty()) return {};
  QStringList lines;
  qsizetype length = code_point_length(PROMPT_HEADER);
  for (const auto& [source, target] : entries) {
    const QString line = QStringLiteral("- ") + source + QStringLiteral(" = ") + target;
    const qsizetype cost = code_point_length(line) + (lines.isEmpty() ? 0 : 1);
    if (length + cost > budget) break;
    lines.append(line);
    length += cost;
  }
  if (lines.isEmpty()) return {};
  return PROMPT_HEADER + lines.join(QLatin1Char('\n'));
}

QString apply_glossary_corrections(const QString& text, const GlossaryPairs& entries) {
  if (text.isEmpty()) return {};
  const auto plan = plan_cache().plan_for(entries);
  if (!plan->has_pattern) return text;

  const ScannedText scanned(text);
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;  // UTF-16 offset up to which text went to out
  const std::size_t n = scanned.size();
  for (std::size_t p = 0; p < n;) {
    if (p == 0 || !scanned.word[p - 1]) {
      const Match m = match_at(plan->trie, scanned, p);
      if (m.rank != SourceTrie::NO_RANK) {
        const qsizetype from = scanned.offset[p];
        const qsizetype to = scanned.offset[m.end];
        const QString matched = text.mid(from, to - from);
        const auto target = plan->targets.constFind(normalize_glossary_key(matched));
        out += QStringView(text).mid(copied, from - copied);
        out += target != plan->targets.cend() ? *target : matched;
        copied = to;
        p = m.end;
        continue;
      }
    }
    ++p;
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

}  // namespace pv::glossary
