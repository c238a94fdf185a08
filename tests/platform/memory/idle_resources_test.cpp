#include "platform/idle_resources.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSemaphore>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/proc_query.h"

namespace pv {
namespace {

// Live threads of this process.
std::size_t thread_count() { return proc_query::process_threads(static_cast<pid_t>(::getpid())).size(); }

// Anonymous resident memory of this process, in kB.
long resident_anon_kb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').first().toLong();
  return -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QThread::msleep(20);
  }
  return true;
}

// Malloc arenas in use, as glibc reports them.
int heap_arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (!out) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const QByteArray info(text, static_cast<qsizetype>(size));
  std::free(text);
  return static_cast<int>(info.count("<heap nr="));
}

// First in this binary: glibc fixes the cap when it makes the first arena
// beyond the main one.
TEST(IdleResourcesTest, WorkerThreadsShareTheMainHeap) {
  idle_resources::limit_heap_arenas();
  constexpr int THREADS = 8;
  std::vector<std::unique_ptr<char[]>> kept(THREADS);
  std::vector<std::thread> threads;
  std::latch all_allocated(THREADS);
  std::latch release(1);
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      kept[static_cast<std::size_t>(i)].reset(new char[4096]);
      all_allocated.count_down();
      release.wait();  // all alive at once, so none can hand its arena on
    });
  all_allocated.wait();
  const int arenas = heap_arena_count();
  release.count_down();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(arenas, 1);
}

TEST(IdleResourcesTest, PooledWorkersEndSoonAfterTheirLastTask) {
  idle_resources::limit_pooled_threads();
  QThreadPool* pool = QThreadPool::globalInstance();
  EXPECT_EQ(pool->expiryTimeout(), idle_resources::POOLED_THREAD_EXPIRY.count());
  const std::size_t before = thread_count();
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
  // A large conversion is cut into pieces for the pool's workers. (Newer Qt
  // gives them to a pool of its own, out of the program's reach, whose idle
  // workers end after Qt's 30 s.)
  QImage image(2048, 2048, QImage::Format_RGB32);
  image.fill(Qt::red);
  for (int i = 0; i < 4 && pool->activeThreadCount() == 0 && thread_count() == before; ++i)
    image = image.convertToFormat(i % 2 ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
  // Cut into 64 pieces, it still ran on one worker: each worker that ever
  // ran leaves its stack's top pages resident.
  EXPECT_LE(thread_count(), before + idle_resources::POOLED_THREADS);
#endif
  // One worker at least, whatever Qt cuts into pieces. (waitForDone would
  // end the workers itself.)
  QSemaphore ran;
  pool->start([&ran] { ran.release(); });
  ran.acquire();
  ASSERT_GT(thread_count(), before) << "no pooled worker started";
  EXPECT_TRUE(wait_until([&] { return thread_count() <= before; }, idle_resources::POOLED_THREAD_EXPIRY * 4))
      << thread_count() << " threads still live, " << before << " before";
}

TEST(IdleResourcesTest, FreedHeapGoesBackToTheSystem) {
  // Many small blocks, all freed but the last, which pins the heap's top so
  // that free() alone cannot shrink it.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64 * 1024; ++i) {
    blocks.emplace_back(new char[1000]);
    std::fill_n(blocks.back().get(), 1000, static_cast<char>(i));
  }
  std::unique_ptr<char[]> last = std::move(blocks.back());
  blocks.pop_back();
  blocks.clear();
  blocks.shrink_to_fit();
  const long held = resident_anon_kb();
  EXPECT_TRUE(idle_resources::release_free_heap());
  const long after = resident_anon_kb();
  EXPECT_LT(after, held - 32 * 1024) << "held " << held << " kB, after " << after << " kB";
  EXPECT_EQ(last[0], static_cast<char>(64 * 1024 - 1));
}

// What a worker thread freed goes back too, also once glibc has raised its
// trim threshold (it does so when a large mapped block is freed), which
// keeps free() from shrinking a heap on its own.
// A thread's last freed small blocks wait in its own cache, counted as used
// by the heap: each small block here sits alone among large ones, so once
// all are freed only such a cached block can keep its page resident. The
// blocks so placed and freed by the calling thread.
std::vector<void*> free_blocks_alone_among_large_ones() {
  // As many of each size as glibc 2.43's cache keeps (older ones: 7).
  constexpr int SIZES = 64, EACH = 16;
  const auto size_of = [](int index) { return static_cast<std::size_t>(24 + 16 * index); };
  std::vector<void*> drained, small, large, alone;
  drained.reserve(SIZES * EACH);
  alone.reserve(SIZES * EACH);
  small.reserve(SIZES * EACH);
  large.reserve(SIZES * EACH + 1);
  // What earlier tests left cached goes back first, so that the blocks below
  // come from free memory of their own; then what the cache holds now is
  // taken out, so that it keeps the blocks freed below.
  idle_resources::release_free_heap();
  for (int i = 0; i < SIZES; ++i)
    for (int n = 0; n < EACH; ++n) drained.push_back(std::malloc(size_of(i)));
  for (int i = 0; i < SIZES; ++i)
    for (int n = 0; n < EACH; ++n) {
      large.push_back(std::malloc(3 * 4096));
      small.push_back(std::malloc(size_of(i)));
      std::memset(small.back(), 1, size_of(i));
    }
  large.push_back(std::malloc(3 * 4096));

  // Blocks that free memory left by earlier tests gave elsewhere may share
  // a page with live ones: only those between their two large neighbours
  // count.
  const auto at = [](void* block) { return reinterpret_cast<quintptr>(block); };
  for (std::size_t i = 0; i < small.size(); ++i)
    if (at(small[i]) == at(large[i]) + 3 * 4096 + 16 && at(large[i + 1]) > at(small[i]) &&
        at(large[i + 1]) - at(small[i]) <= size_of(SIZES - 1) + 32)
      alone.push_back(small[i]);
  for (void* block : large) std::free(block);
  for (void* block : small) std::free(block);
  for (void* block : drained) std::free(block);
  EXPECT_GT(alone.size(), small.size() / 4);
  return alone;
}

std::size_t resident_pages_under(const std::vector<void*>& blocks) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::size_t resident = 0;
  for (void* block : blocks) {
    unsigned char in_memory = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<quintptr>(block) & ~static_cast<quintptr>(page - 1));
    if (::mincore(start, static_cast<std::size_t>(page), &in_memory) == 0 && (in_memory & 1)) ++resident;
  }
  return resident;
}

TEST(IdleResourcesTest, PagesUnderTheThreadsLastFreedSmallBlocksGoBackToo) {
  const std::vector<void*> alone = free_blocks_alone_among_large_ones();
  idle_resources::release_free_heap();
  const std::size_t resident = resident_pages_under(alone);
  EXPECT_LT(resident, alone.size() / 8) << resident << " of " << alone.size() << " pages still resident";
}

// A worker that goes idle sends its cache back while it lives on, so that
// the trim another thread makes later gives those pages back.
TEST(IdleResourcesTest, AnIdleWorkersLastFreedSmallBlocksGoBackAtAnotherThreadsTrim) {
  std::vector<void*> alone;
  std::latch freed(1), checked(1);
  std::thread worker([&] {
    alone = free_blocks_alone_among_large_ones();
    idle_resources::release_thread_cache();
    freed.count_down();
    checked.wait();  // alive, its cache its own, while the trim runs
  });
  freed.wait();
  idle_resources::release_free_heap();
  const std::size_t resident = resident_pages_under(alone);
  checked.count_down();
  worker.join();
  EXPECT_LT(resident, alone.size() / 8) << resident << " of " << alone.size() << " pages still resident";
}

// With no thread to be had (no room for its stack), the blocks taken out of
// the cache are freed on the calling thread: none stays taken. Run in a
// child, whose address space is capped just above what it holds.
TEST(IdleResourcesTest, TheCachesBlocksAreFreedHereWhenNoThreadCanBeHad) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room in the heap for every block, kept there, and this thread's cache
    // full, so that a call that frees what it took leaves the heap as it was.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::vector<void*> room;
    for (int i = 0; i < 4096; ++i) room.push_back(std::malloc(1100));
    for (void* block : room) std::free(block);
    std::vector<void*> cached;
    for (std::size_t size = 24; size <= 1032; size += 16)
      for (int n = 0; n < 16; ++n) cached.push_back(std::malloc(size));
    for (void* block : cached) std::free(block);
    long vm_kb = -1;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
      for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:")) vm_kb = line.mid(7).trimmed().split(' ').first().toLong();
    const rlimit cap{static_cast<rlim_t>(vm_kb + 128) * 1024, static_cast<rlim_t>(vm_kb + 128) * 1024};
    if (vm_kb < 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    // The passing thread's stack cannot be mapped now.
    if (idle_resources::run_on_passing_thread([](void*) {}, nullptr)) ::_exit(3);
    const std::size_t before = ::mallinfo2().uordblks;
    idle_resources::release_thread_cache();
    const std::size_t after = ::mallinfo2().uordblks;
    std::fprintf(stderr, "in use before %zu, after %zu\n", before, after);
    ::_exit(after < before + 64 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: blocks left taken; 2: no cap; 3: a thread was had";
}

// The thread that takes a cache's blocks leaves no stack behind: glibc
// keeps the stacks of its own threads mapped, their top pages resident.
TEST(IdleResourcesTest, APassingThreadsStackIsUnmappedOnceItHasEnded) {
  quintptr frame = 0;
  ASSERT_TRUE(idle_resources::run_on_passing_thread(
      [](void* out) { *static_cast<quintptr*>(out) = reinterpret_cast<quintptr>(__builtin_frame_address(0)); },
      &frame));
  ASSERT_NE(frame, 0u);
  const auto page = static_cast<quintptr>(::sysconf(_SC_PAGESIZE));
  unsigned char in_memory = 0;
  errno = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(frame & ~(page - 1)), page, &in_memory), -1);
  EXPECT_EQ(errno, ENOMEM) << "the passing thread's stack is still mapped";
}

// glibc keeps an ended thread's stack mapped for the next thread, its top
// pages resident, until it is asked to let go.
TEST(IdleResourcesTest, TheStacksOfEndedThreadsAreUnmapped) {
  quintptr frame = 0;
  std::thread([&frame] { frame = reinterpret_cast<quintptr>(__builtin_frame_address(0)); }).join();
  const auto page = static_cast<quintptr>(::sysconf(_SC_PAGESIZE));
  void* in_stack = reinterpret_cast<void*>(frame & ~(page - 1));
  unsigned char in_memory = 0;
  ASSERT_EQ(::mincore(in_stack, page, &in_memory), 0) << "glibc kept no stack of its own to let go";
  idle_resources::release_cached_thread_stacks();
  errno = 0;
  EXPECT_EQ(::mincore(in_stack, page, &in_memory), -1);
  EXPECT_EQ(errno, ENOMEM) << "the ended thread's stack is still mapped";
}

TEST(IdleResourcesTest, AWorkersFreedHeapGoesBackToTheSystem) {
  idle_resources::limit_heap_arenas();
  {
    constexpr std::size_t LARGE = 8 * 1024 * 1024;
    auto* large = static_cast<char*>(std::malloc(LARGE));
    ASSERT_NE(large, nullptr);
    std::fill_n(large, LARGE, 'x');
    std::free(large);
  }
  // What the worker held at its peak: glibc 2.43 may give some back at the
  // frees already, older ones keep it all until the trim.
  long held = 0;
  std::thread worker([&held] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 16 * 1024; ++i) {
      blocks.emplace_back(new char[1000]);
      std::fill_n(blocks.back().get(), 1000, static_cast<char>(i));
    }
    held = resident_anon_kb();
    while (!blocks.empty()) blocks.pop_back();
  });
  worker.join();
  idle_resources::release_free_heap();
  const long after = resident_anon_kb();
  EXPECT_LT(after, held - 8 * 1024) << "held " << held << " kB, after " << after << " kB";
}

// Resident kB of this program's own mappings with these permissions.
long program_resident_kb(const QByteArray& perms) {
  const QByteArray program = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return -1;
  long total = 0;
  bool ours = false;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 6 && fields[0].contains('-'))
      ours = fields[1] == perms && fields.mid(5).join(' ') == program;
    else if (ours && line.startsWith("Rss:"))
      total += fields.value(1).toLong();
  }
  return total;
}

// Written at run time, in the program's data: never let go with its code.
int g_counted = 0;
[[gnu::noinline]] int count_up(int n) {
  for (int i = 0; i < n; ++i) g_counted += i % 7;
  return g_counted;
}

// Resident kB of the mapping that starts at `start`.
long mapping_resident_kb(quintptr start) {
  QFile smaps(QStringLiteral("/proc/self/smaps"));
  if (!smaps.open(QIODevice::ReadOnly)) return -1;
  const QByteArray head = QByteArray::number(static_cast<qulonglong>(start), 16) + '-';
  bool ours = false;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    if (line.contains('-') && !line.startsWith("VmFlags") && line.indexOf(' ') > line.indexOf('-'))
      ours = line.startsWith(head);
    else if (ours && line.startsWith("Rss:"))
      return line.simplified().split(' ').value(1).toLong();
  }
  return -1;
}

// Reached through a vtable, which sits in the relocated read-only data.
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square final : Shape {
  int sides() const override { return 4; }
};
[[gnu::noinline]] const Shape& some_shape() {
  static const Square square;
  return square;
}

// A file of PAGES pages, each filled with its own number.
constexpr int PAGES = 64;
char page_mark(int page) { return static_cast<char>('a' + page % 26); }

// One mapping of that file or of anonymous memory, as the loader and the
// libraries leave them. Nothing runs from these mappings, so no fault
// brings their pages back after the release.
struct MappingCase {
  const char* name;
  int protection;  // at the release
  int flags;       // MAP_PRIVATE or MAP_SHARED; MAP_ANONYMOUS for no file
  bool written;    // a page written before the protection was set
  bool let_go;
};

TEST(IdleResourcesTest, PagesOfFilesNeverWrittenAreLetGoAndWrittenPagesKept) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = static_cast<std::size_t>(PAGES * page);
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  for (int i = 0; i < PAGES; ++i) file.write(QByteArray(static_cast<qsizetype>(page), page_mark(i)));
  ASSERT_TRUE(file.flush());
  const MappingCase cases[] = {
      {"code", PROT_READ | PROT_EXEC, MAP_PRIVATE, false, true},
      {"read-only data", PROT_READ, MAP_PRIVATE, false, true},
      {"read-only shared file", PROT_READ, MAP_SHARED, false, true},
      // The relocated read-only data: written by the loader, then sealed.
      {"relocated read-only data", PROT_READ, MAP_PRIVATE, true, false},
      {"writable, never written", PROT_READ | PROT_WRITE, MAP_PRIVATE, false, false},
      {"anonymous, sealed", PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, true, false},
  };
  struct Mapped {
    const MappingCase* c;
    char* at;
    long resident_kb;
  };
  std::vector<Mapped> mapped;
  for (const MappingCase& c : cases) {
    const bool anonymous = c.flags & MAP_ANONYMOUS;
    void* at =
        ::mmap(nullptr, size, PROT_READ | (c.written ? PROT_WRITE : 0), c.flags, anonymous ? -1 : file.handle(), 0);
    ASSERT_NE(at, MAP_FAILED) << c.name;
    auto* bytes = static_cast<char*>(at);
    // Every page resident: read from the file, or filled as the file is.
    for (int i = 0; i < PAGES; ++i) {
      volatile char* last = bytes + static_cast<std::size_t>((i + 1) * page - 1);
      if (anonymous)
        *last = page_mark(i);
      else
        (void)*last;
    }
    if (c.written) bytes[page] = 'W';
    ASSERT_EQ(::mprotect(at, size, c.protection), 0) << c.name;
    mapped.push_back({&c, bytes, mapping_resident_kb(reinterpret_cast<quintptr>(at))});
    ASSERT_GT(mapped.back().resident_kb, static_cast<long>(size / 1024 / 2)) << c.name;
  }
  const long data_kb = program_resident_kb("rw-p");
  const int before_count = count_up(1000);

  EXPECT_GT(idle_resources::release_unwritten_file_pages(), 0);

  for (const Mapped& m : mapped) {
    const long after_kb = mapping_resident_kb(reinterpret_cast<quintptr>(m.at));
    if (m.c->let_go)
      EXPECT_LT(after_kb, m.resident_kb / 4)
          << m.c->name << ": resident " << m.resident_kb << " kB, after " << after_kb;
    else
      EXPECT_EQ(after_kb, m.resident_kb) << m.c->name;
    // What was there reads back the same, from the file or as written.
    for (int i = 0; i < PAGES; ++i) {
      const char expected = m.c->written && i == 1 ? 'W' : page_mark(i);
      ASSERT_EQ(m.at[static_cast<std::size_t>(i * page) + (i == 1 ? 0 : page - 1)], expected)
          << m.c->name << " page " << i;
    }
    ::munmap(m.at, size);
  }
  // The program's data and its relocated read-only data stay as written,
  // and its code runs on from the page cache.
  EXPECT_EQ(program_resident_kb("rw-p"), data_kb);
  EXPECT_EQ(count_up(1000), 2 * before_count);
  EXPECT_EQ(some_shape().sides(), 4);
}

// Pages of the calling thread's stack that are resident, below limit.
std::size_t resident_stack_pages_below(std::uintptr_t limit) {
  pthread_attr_t attributes;
  void* low = nullptr;
  std::size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(low);
  const std::uintptr_t end = limit & ~(page - 1);
  std::vector<unsigned char> pages((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

// Touches about depth * 4 KiB of the stack below the caller.
__attribute__((noinline)) int go_deep(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  for (std::size_t i = 0; i < sizeof frame; i += 512) frame[i] = frame[0];
  return depth > 0 ? go_deep(depth - 1) + frame[0] : 0;
}

// A thread that once went deep (the sound libraries' start) keeps only the
// stack it uses from then on, and can go deep again.
TEST(IdleResourcesTest, AThreadsStackBelowItsFrameIsLetGoAndComesBackAtItsNextUse) {
  std::size_t touched = 0, kept = 0;
  long long released = 0;
  int again = -1;
  std::thread([&] {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    go_deep(64);
    // Below the frames the next calls push.
    const std::uintptr_t deep = here - 16 * 1024;
    touched = resident_stack_pages_below(deep);
    released = idle_resources::release_unused_stack();
    kept = resident_stack_pages_below(deep);
    again = go_deep(64);
  }).join();
  EXPECT_GE(touched, 48u);
  EXPECT_GE(released, 48 * 4096);
  EXPECT_LE(kept, 2u);
  EXPECT_EQ(again, go_deep(64));
}

// The pages the caller's next calls push stay: what is let go ends a
// margin below its frame, as the release's own calls run right below it.
TEST(IdleResourcesTest, TheFramesBelowTheCallerKeepTheirPages) {
  std::uintptr_t here = 0, end = 0;
  std::thread([&] {
    here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    go_deep(16);
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ASSERT_EQ(::pthread_attr_getstack(&attributes, &low, &size), 0);
    ::pthread_attr_destroy(&attributes);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
    const long long released = idle_resources::release_unused_stack();
    ASSERT_GT(released, 0);
    end = begin + static_cast<std::uintptr_t>(released);
  }).join();
  EXPECT_GE(here - end, 8u * 1024) << "let go up to " << here - end << " bytes below the caller's frame";
}

}  // namespace
}  // namespace pv
