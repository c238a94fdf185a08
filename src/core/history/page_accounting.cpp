/*
 * Checks that a SQLite file uses every page exactly once, by going through the free list, the
 * trees and the overflow chains. walk_pages opens the file and drives an Accountant in small
 * batches; progress lives in the caller's Walk, so a stopped run can be taken up again. Each page
 * reached adds to a count and two sums, which at the end must equal those of all pages that should
 * be reached. An inconsistency found on the way throws Damaged, which walk_pages turns into a
 * verdict.
 */
#include "core/history/page_accounting.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <algorithm>

namespace pv::page_accounting {
namespace {

constexpr int HEADER_BYTES = 100;
// Pages read between two questions whether to stop.
constexpr int PAGES_PER_STEP = 64;
// Deeper than any tree SQLite builds: a path this long goes round in a loop.
constexpr size_t MAX_DEPTH = 40;
// SQLite takes its file locks on bytes from this offset on, and the page that holds them never
// stores data.
constexpr qint64 LOCK_BYTE_OFFSET = 0x40000000;

enum PageKind : unsigned char {
  INDEX_INTERIOR = 0x02,
  TABLE_INTERIOR = 0x05,
  INDEX_LEAF = 0x0a,
  TABLE_LEAF = 0x0d,
};
// Kinds of reference a pointer map records.
enum MapKind : unsigned char { ROOT = 1, FREE = 2, OVERFLOW_FIRST = 3, OVERFLOW_NEXT = 4, CHILD = 5 };

// Reads a big-endian unsigned number of up to 4 bytes; the caller keeps at + width within bytes.
std::uint32_t be(const QByteArray& bytes, qsizetype at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Scatters page numbers over 64 bits before they are summed. Plain sums would confuse sets such as
// {2, 5} and {3, 4}.
std::uint64_t mixed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Damaged {};

// Call open() first, then count_free_list() once per walk, then step() until it returns false, and
// balanced() last. Only the Walk outlasts a run; the members here are read or rebuilt from the
// file. The descriptor stays the caller's to close.
class Accountant {
 public:
  Accountant(int fd, Walk& walk) : _fd(fd), _walk(walk) {}

  bool open() {
    _header = read_at(0, HEADER_BYTES);
    // The NUL written in the literal counts, so 16 bytes are compared.
    if (_header.size() < HEADER_BYTES || !_header.startsWith(QByteArrayLiteral("SQLite format 3\0"))) return false;
    const std::uint32_t size_field = be(_header, 16, 2);
    // 65536 does not fit the two-byte field, and the format stores it as 1.
    _page_size = size_field == 1 ? 65536 : size_field;
    if (_page_size < 512 || (_page_size & (_page_size - 1)) != 0) return false;
    // Byte 20 is the space reserved at the end of each page, which no tree or list content may
    // use.
    _usable = _page_size - static_cast<unsigned char>(_header[20]);
    if (_usable < 480) return false;
    const off_t length = ::lseek(_fd, 0, SEEK_END);
    const auto in_file = static_cast<std::uint32_t>(std::min<qint64>(length / _page_size, 0xffffffffLL));
    // As SQLite reads it: the header's count while it is kept up to date.
    const std::uint32_t in_header = be(_header, 28, 4);
    // Equal counters at offsets 24 and 92 show that the page count was written with the latest
    // change. A count beyond the end of the file shows up later as a short read in page_at.
    _pages = in_header != 0 && be(_header, 24, 4) == be(_header, 92, 4) ? in_header : in_file;
    // Pages are numbered from 1: with 4096-byte pages this is 262145.
    _lock_page = static_cast<std::uint32_t>(LOCK_BYTE_OFFSET / _page_size + 1);
    // A value other than zero here means an auto-vacuum database, which carries pointer maps.
    _mapped = be(_header, 52, 4) != 0;
    return true;
  }

  void count_free_list() {
    std::uint32_t counted = 0;
    const std::uint32_t expected = be(_header, 36, 4);
    // A trunk page holds the number of the next trunk, its count of leaves and then the leaf
    // numbers. The leaves are counted but not read, as their content has no meaning.
    for (std::uint32_t trunk = be(_header, 32, 4); trunk != 0;) {
      reach(trunk, FREE, 0);
      ++counted;
      const QByteArray page = page_at(trunk);
      const std::uint32_t leaves = be(page, 4, 4);
      // Two 4-byte fields come before the entries, so a usable size of 4096 leaves room for 1022.
      if (leaves > static_cast<std::uint32_t>(_usable / 4 - 2)) throw Damaged{};
      for (std::uint32_t i = 0; i < leaves; ++i) reach(be(page, 8 + 4 * static_cast<qsizetype>(i), 4), FREE, 0);
      counted += leaves;
      // Each trunk adds at least one, so this also ends a list that loops.
      if (counted > expected) throw Damaged{};
      trunk = be(page, 0, 4);
    }
    if (counted != expected) throw Damaged{};
  }

  // One page of the walk; false once every tree has been gone through.
  bool step(const std::vector<std::uint32_t>& roots) {
    // An empty path means that the last tree is finished or none has begun.
    if (_walk.path.empty()) {
      if (_walk.root >= roots.size()) return false;
      const std::uint32_t root = roots[_walk.root];
      // Page 1 is left out of the count, and reach() would reject it.
      if (root != 1) reach(root, ROOT, 0);
      _walk.leaf_depth = -1;
      enter(root);
      // A root that is itself a leaf leaves the path empty, so the next step moves straight on to
      // the next tree.
      ++_walk.root;
      return true;
    }
    const std::vector<std::uint32_t>& children = children_of_top();
    std::uint32_t& next = _walk.path.back().second;
    if (next >= children.size()) {
      // The path and _children shrink together, since children_of_top relies on entries at the
      // same index belonging together.
      _walk.path.pop_back();
      _children.pop_back();
      return true;
    }
    // The child is copied and the index moved on before enter(), which may grow both vectors and
    // leave these references dangling.
    const std::uint32_t child = children[next++];
    enter(child);
    return true;
  }

  // Makes sense only once step() has returned false. A page reached twice in place of a missed one
  // leaves the count right but changes the sums; these wrap at 64 bits in the same way on both
  // sides.
  bool balanced() const {
    std::uint64_t count = 0, a = 0, b = 0;
    for (std::uint32_t page = 2; page <= _pages; ++page) {
      if (!expected(page)) continue;
      ++count;
      a += mixed(page);
      b += mixed(page ^ 0x5bd1e9955bd1e995ULL);
    }
    return count == _walk.count && a == _walk.sum_a && b == _walk.sum_b;
  }

 private:
  // Returns fewer bytes at the end of the file or on an error, so callers compare the size. An
  // interrupted read is tried again.
  QByteArray read_at(qint64 offset, qint64 length) {
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 got = 0;
    while (got < length) {
      const ssize_t n = ::pread(_fd, bytes.data() + got, static_cast<size_t>(length - got), offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    bytes.truncate(got);
    return bytes;
  }

  QByteArray page_at(std::uint32_t number) {
    if (number == 0 || number > _pages) throw Damaged{};
    QByteArray bytes = read_at(static_cast<qint64>(number - 1) * _page_size, _page_size);
    if (bytes.size() != _page_size) throw Damaged{};
    return bytes;
  }

  std::uint32_t map_page_of(std::uint32_t page) const {
    // A map page has one 5-byte entry for each page that follows it. With 4096 usable bytes that
    // is 819 entries, so maps lie at pages 2, 822 and so on. page must be at least 2, or the
    // subtraction below wraps.
    const std::uint32_t per_map = static_cast<std::uint32_t>(_usable / 5) + 1;
    std::uint32_t map = (page - 2) / per_map * per_map + 2;
    // A map that would fall on the lock page moves to the page after it.
    if (map == _lock_page) ++map;
    return map;
  }

  // Pages a sound file reaches: all but the first, the pointer maps and
  // the page that holds the lock bytes.
  bool expected(std::uint32_t page) const {
    return page >= 2 && page != _lock_page && !(_mapped && map_page_of(page) == page);
  }

  void reach(std::uint32_t page, MapKind kind, std::uint32_t parent) {
    // Runs before anything is counted; it also keeps pages 0 and 1 away from map_page_of.
    if (page > _pages || !expected(page)) throw Damaged{};
    ++_walk.count;
    _walk.sum_a += mixed(page);
    _walk.sum_b += mixed(page ^ 0x5bd1e9955bd1e995ULL);
    // More reached than there are pages: one is reached twice.
    if (_walk.count >= _pages) throw Damaged{};
    if (!_mapped) return;
    const std::uint32_t map = map_page_of(page);
    if (map != _map_number) {
      _map = page_at(map);
      _map_number = map;
    }
    // An entry is one byte of kind and four of parent: under the map at page 2, page 3 is at
    // offset 0 and page 5 at 10.
    const qsizetype at = 5 * static_cast<qsizetype>(page - map - 1);
    if (at + 5 > _usable || static_cast<unsigned char>(_map[at]) != kind || be(_map, at + 1, 4) != parent)
      throw Damaged{};
  }

  // Counts what the page reaches, and puts an inner page on the path.
  void enter(std::uint32_t number) {
    if (_walk.path.size() >= MAX_DEPTH) throw Damaged{};
    std::optional<std::vector<std::uint32_t>> children = read_tree_page(number, /*check=*/true);
    if (!children) {
      leaf_at(_walk.path.size());
      return;
    }
    // Children are counted when their parent is entered, not when they are visited, so a resumed
    // walk has them in its sums already. The path then needs only the index of the next child.
    for (const std::uint32_t child : *children) reach(child, CHILD, number);
    _walk.path.emplace_back(number, 0);
    _children.push_back(std::move(*children));
  }

  // The children of an inner page, nullopt for a leaf. With check, the
  // page's own bytes are accounted for too (cells, free blocks and the
  // fragments its header counts), its keys' order, and the overflow chains
  // of its cells counted on the way.
  std::optional<std::vector<std::uint32_t>> read_tree_page(std::uint32_t number, bool check) {
    const QByteArray page = page_at(number);
    // On page 1 the file header comes before the tree header, yet cell offsets still count from
    // the start of the page.
    const qsizetype header = number == 1 ? HEADER_BYTES : 0;
    const auto kind = static_cast<unsigned char>(page[header]);
    if (kind != INDEX_INTERIOR && kind != TABLE_INTERIOR && kind != INDEX_LEAF && kind != TABLE_LEAF) throw Damaged{};
    const bool inner = kind == INDEX_INTERIOR || kind == TABLE_INTERIOR;
    const bool table = kind == TABLE_INTERIOR || kind == TABLE_LEAF;
    const std::uint32_t cells = be(page, header + 3, 2);
    // An inner page's header is four bytes longer, as it ends with the right-most child.
    const qsizetype pointers = header + (inner ? 12 : 8);
    const qsizetype content = pointers + 2 * static_cast<qsizetype>(cells);
    if (content > _usable) throw Damaged{};
    // Zero stands for 65536, which two bytes cannot hold.
    const qsizetype content_start = be(page, header + 5, 2) == 0 ? 65536 : be(page, header + 5, 2);
    std::vector<std::pair<qsizetype, qsizetype>> used;  // [start, end) of cells and free blocks
    std::vector<std::uint32_t> children;
    std::optional<std::uint64_t> last_key;
    for (std::uint32_t cell = 0; cell < cells; ++cell) {
      const qsizetype start = be(page, pointers + 2 * static_cast<qsizetype>(cell), 2);
      // A cell may not reach into the pointer array, and needs four bytes for the reads below.
      if (start < content || start > _usable - 4) throw Damaged{};
      qsizetype at = start;
      if (inner) {
        children.push_back(be(page, at, 4));
        at += 4;
      }
      if (!check) continue;
      // These cells hold just a child and a rowid, with no payload that could overflow.
      if (kind == TABLE_INTERIOR) {
        const std::optional<std::uint64_t> key = varint(page, at, _usable);
        if (!key) throw Damaged{};
        order(last_key, *key);
        used.emplace_back(start, at);
        continue;
      }
      const std::optional<std::uint64_t> size = varint(page, at, _usable);
      if (!size) throw Damaged{};
      if (table) {
        const std::optional<std::uint64_t> key = varint(page, at, _usable);
        if (!key) throw Damaged{};
        order(last_key, *key);
      }
      const qsizetype local = count_overflow(page, number, at, *size, table);
      // A cell takes up at least four bytes, even if a tiny record fills only three.
      used.emplace_back(start, std::max(start + 4, at + local));
    }
    if (check) account_bytes(page, header, content_start, std::move(used));
    if (!inner) return std::nullopt;
    // The right-most child comes last, so an inner page with 3 cells has 4 children.
    children.push_back(be(page, header + 8, 4));
    return children;
  }

  // Every leaf of a tree lies at one depth.
  void leaf_at(size_t depth) {
    // -1 means that no leaf of this tree has been met; the first one sets the depth for the rest.
    if (_walk.leaf_depth >= 0 && static_cast<size_t>(_walk.leaf_depth) != depth) throw Damaged{};
    _walk.leaf_depth = static_cast<std::int64_t>(depth);
  }

  // Rowids rise along a table page.
  static void order(std::optional<std::uint64_t>& last, std::uint64_t key) {
    // Rowids are signed, so -1 has to sort before 0 although its unsigned form is the largest.
    // Equal keys are refused as well.
    const auto signed_key = static_cast<std::int64_t>(key);
    if (last && signed_key <= static_cast<std::int64_t>(*last)) throw Damaged{};
    last = key;
  }

  // Every byte of the content area is used once: by a cell, a free block
  // or a fragment the header counts.
  void account_bytes(const QByteArray& page, qsizetype header, qsizetype content_start,
                     std::vector<std::pair<qsizetype, qsizetype>> used) {
    for (qsizetype block = be(page, header + 1, 2); block != 0;) {
      if (block > _usable - 4) throw Damaged{};
      const qsizetype size = be(page, block + 2, 2);
      const qsizetype next = be(page, block, 2);
      // Blocks are linked in rising order with a gap between them, which also makes the loop end.
      if (block + size > _usable || (next != 0 && next <= block + size)) throw Damaged{};
      used.emplace_back(block, block + size);
      block = next;
    }
    if (content_start > _usable) throw Damaged{};
    // Cell pointers follow key order, not position, so the ranges are sorted before gaps and
    // overlaps can be seen.
    std::sort(used.begin(), used.end());
    qsizetype end = content_start, fragments = 0;
    for (const auto& [start, stop] : used) {
      if (start < end || stop > _usable) throw Damaged{};
      // With content from 4000, cells at 4000 to 4050 and 4053 to 4096 leave 3 fragment bytes.
      fragments += start - end;
      end = stop;
    }
    fragments += _usable - end;
    if (fragments != static_cast<unsigned char>(page[header + 7])) throw Damaged{};
  }

  // The overflow chain of a payload of `size` bytes starting at `at`;
  // returns the bytes the cell holds on its page.
  qsizetype count_overflow(const QByteArray& page, std::uint32_t number, qsizetype at, std::uint64_t size, bool table) {
    // The most payload a cell keeps on its page: with 4096 usable bytes, 4061 in a table leaf and
    // 1002 in an index.
    const qint64 max_local = table ? _usable - 35 : (_usable - 12) * 64 / 255 - 23;
    if (size <= static_cast<std::uint64_t>(max_local)) {
      if (at + static_cast<qint64>(size) > _usable) throw Damaged{};
      return static_cast<qsizetype>(size);
    }
    // No payload can exceed the whole file. Testing this first keeps the signed arithmetic below
    // from overflowing.
    if (size > static_cast<std::uint64_t>(_usable) * _pages) throw Damaged{};
    const auto total = static_cast<qint64>(size);
    const qint64 min_local = (_usable - 12) * 32 / 255 - 23;
    // Keeps the part that would leave the last overflow page full, if it fits. In a table with
    // 4096 usable bytes, a payload of 10000 keeps 1816, and the other 8184 fill two pages of 4092.
    const qint64 k = min_local + (total - min_local) % (_usable - 4);
    const qint64 local = k <= max_local ? k : min_local;
    if (at + local + 4 > _usable) throw Damaged{};
    const qint64 expected = (total - local + _usable - 5) / (_usable - 4);
    std::uint32_t next = be(page, at + local, 4);
    // The first page's parent is the tree page, each later one's the page before it, as the
    // pointer map records them.
    for (qint64 counted = 0, from = number; counted < expected; ++counted) {
      if (next == 0) throw Damaged{};  // cut short
      reach(next, counted == 0 ? OVERFLOW_FIRST : OVERFLOW_NEXT, static_cast<std::uint32_t>(from));
      from = next;
      next = be(page_at(next), 0, 4);
    }
    if (next != 0) throw Damaged{};  // longer than its payload
    // The extra four bytes are the number of the first overflow page.
    return local + 4;
  }

  const std::vector<std::uint32_t>& children_of_top() {
    // A walk carried on from a record reads the pages of its path again.
    while (_children.size() < _walk.path.size()) {
      // Read without check, because the overflow pages of these cells were counted when the page
      // was first entered.
      std::optional<std::vector<std::uint32_t>> children =
          read_tree_page(_walk.path[_children.size()].first, /*check=*/false);
      // Only inner pages go on a path, so a leaf here means that the record does not match the
      // file.
      if (!children) throw Damaged{};
      _children.push_back(std::move(*children));
    }
    return _children.back();
  }

  int _fd;
  Walk& _walk;
  QByteArray _header;
  qint64 _page_size = 0;
  qint64 _usable = 0;
  std::uint32_t _pages = 0;
  std::uint32_t _lock_page = 0;
  bool _mapped = false;
  QByteArray _map;
  // 0 means none loaded yet, as the first map is page 2.
  std::uint32_t _map_number = 0;
  std::vector<std::vector<std::uint32_t>> _children;  // of the pages on the path
};

}  // namespace

std::optional<std::uint64_t> varint(const QByteArray& bytes, qsizetype& at, qsizetype end) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    // Eight bytes give 7 bits each and the ninth all 8, which makes 64. In the short form, 0x81
    // 0x00 reads as 128.
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return value;
}

// Six fields and then one page:next pair per path entry, separated by spaces; a new Walk gives "0
// 0 0 0 0 -1". from_text depends on this order.
QByteArray Walk::to_text() const {
  QByteArray text = QByteArray::number(free_list_counted ? 1 : 0) + ' ' + QByteArray::number(count) + ' ' +
                    QByteArray::number(sum_a) + ' ' + QByteArray::number(sum_b) + ' ' + QByteArray::number(root) + ' ' +
                    QByteArray::number(static_cast<qint64>(leaf_depth));
  for (const auto& [page, next] : path) text += ' ' + QByteArray::number(page) + ':' + QByteArray::number(next);
  return text;
}

std::optional<Walk> Walk::from_text(const QByteArray& text) {
  const QList<QByteArray> fields = text.split(' ');
  constexpr qsizetype FIXED = 6;
  // A longer path could not have come from enter(), which stops at MAX_DEPTH.
  if (fields.size() < FIXED || fields.size() > FIXED + static_cast<qsizetype>(MAX_DEPTH)) return std::nullopt;
  Walk walk;
  bool ok[FIXED] = {};
  walk.free_list_counted = fields[0].toInt(&ok[0]) == 1;
  walk.count = fields[1].toULongLong(&ok[1]);
  walk.sum_a = fields[2].toULongLong(&ok[2]);
  walk.sum_b = fields[3].toULongLong(&ok[3]);
  walk.root = fields[4].toULongLong(&ok[4]);
  walk.leaf_depth = fields[5].toLongLong(&ok[5]);
  if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; })) return std::nullopt;
  for (qsizetype i = FIXED; i < fields.size(); ++i) {
    const QList<QByteArray> pair = fields[i].split(':');
    bool page_ok = false, next_ok = false;
    if (pair.size() != 2) return std::nullopt;
    walk.path.emplace_back(pair[0].toUInt(&page_ok), pair[1].toUInt(&next_ok));
    if (!page_ok || !next_ok) return std::nullopt;
  }
  return walk;
}

Verdict walk_pages(const QString& path, std::vector<std::uint32_t> roots, Walk& walk,
                   const std::function<bool()>& stopped) {
  // Walk::root is an index into this list, so sorting keeps it pointing at the same tree when a
  // later run passes the roots in another order.
  roots.push_back(1);
  std::sort(roots.begin(), roots.end());
  // With O_NOFOLLOW a path whose last part is a symbolic link fails to open, and so counts as
  // DAMAGED.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Verdict::DAMAGED;
  Verdict verdict = Verdict::STOPPED;
  try {
    Accountant accountant(fd, walk);
    // A file not written yet is an empty database.
    if (::lseek(fd, 0, SEEK_END) == 0) {
      ::close(fd);
      return Verdict::SOUND;
    }
    if (!accountant.open()) throw Damaged{};
    // The free list is counted in one go, without asking stopped(). The flag keeps a resumed walk
    // from adding its pages twice.
    if (!walk.free_list_counted) {
      accountant.count_free_list();
      walk.free_list_counted = true;
    }
    for (;;) {
      // Asked before the first batch too, and only between whole steps, so walk is always left at
      // a point it can go on from.
      if (stopped && stopped()) break;
      bool more = true;
      for (int i = 0; i < PAGES_PER_STEP && more; ++i) more = accountant.step(roots);
      if (!more) {
        verdict = accountant.balanced() ? Verdict::SOUND : Verdict::DAMAGED;
        break;
      }
    }
  } catch (const Damaged&) {
    verdict = Verdict::DAMAGED;
  }
  ::close(fd);
  return verdict;
}

}  // namespace pv::page_accounting
