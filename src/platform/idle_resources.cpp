#include "platform/idle_resources.h"

#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QThreadPool>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pv::idle_resources {

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void limit_pooled_threads() {
  // Qt cuts large image conversions and every fill taller than about 100
  // lines into pieces for the pool; its default keeps every one of those
  // workers idling for 30 s afterwards. Each worker that ever ran leaves its
  // stack's top pages resident in glibc's cache of thread stacks: the first
  // window's shadow alone started one per core.
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setExpiryTimeout(static_cast<int>(POOLED_THREAD_EXPIRY.count()));
  pool->setMaxThreadCount(POOLED_THREADS);
}

namespace {

// glibc keeps each thread's last freed small blocks, up to this many of each
// of its small sizes, in a cache of the thread's own (its tcache), out of
// the heap's free lists: those blocks count as used, so the pages under them
// stay resident after a trim. After a window's pages are freed they lie
// scattered over the memory the window used, one page held for each.
// glibc 2.43 keeps 16 (Debian 12 and 13: 7); taking out more than the cache
// holds only moves heap blocks through the freeing thread.
constexpr int THREAD_CACHED_PER_SIZE = 16;
constexpr int THREAD_CACHED_SIZES = 64;
constexpr std::size_t smallest_cached(int index) { return 24 + 16 * static_cast<std::size_t>(index); }

struct Passing {
  void (*body)(void*);
  void* argument;
};

void* run_passing(void* passing) {
  const auto* p = static_cast<const Passing*>(passing);
  p->body(p->argument);
  return nullptr;
}

}  // namespace

bool run_on_passing_thread(void (*body)(void*), void* argument) {
  // Room for every library's static TLS, which sits at the top of the stack.
  constexpr std::size_t STACK_BYTES = 512 * 1024;
  void* stack = ::mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  Passing passing{body, argument};
  pthread_attr_t attributes;
  bool ran = false;
  if (::pthread_attr_init(&attributes) == 0) {
    pthread_t thread;
    ran = ::pthread_attr_setstack(&attributes, stack, STACK_BYTES) == 0 &&
          ::pthread_create(&thread, &attributes, run_passing, &passing) == 0;
    ::pthread_attr_destroy(&attributes);
    // The join returns once the thread is off its stack.
    if (ran) ::pthread_join(thread, nullptr);
  }
  ::munmap(stack, STACK_BYTES);
  return ran;
}

void release_thread_cache() {
  constexpr std::size_t COUNT = THREAD_CACHED_PER_SIZE * THREAD_CACHED_SIZES;
  std::array<void*, COUNT> cached{};
  for (int size = 0; size < THREAD_CACHED_SIZES; ++size)
    for (int n = 0; n < THREAD_CACHED_PER_SIZE; ++n)
      cached[static_cast<std::size_t>(size * THREAD_CACHED_PER_SIZE + n)] = std::malloc(smallest_cached(size));
  // Freed on a thread whose cache, ended with it, hands them to the heap:
  // the caller's cache is left empty rather than filled with other blocks.
  const auto free_all = [](void* blocks) {
    for (void* block : *static_cast<std::array<void*, COUNT>*>(blocks)) std::free(block);
  };
  // No thread to be had: the blocks go back to this thread's cache.
  if (!run_on_passing_thread(free_all, &cached)) free_all(&cached);
}

void release_cached_thread_stacks() {
  // glibc keeps the stacks of ended threads for its next ones, up to 40 MiB
  // of them (five of the usual 8 MiB), and once a stack queued there takes
  // the cache past that, it unmaps the oldest until it is under again. A
  // stack larger than the whole cache, of a thread that does nothing, takes
  // every other one with it, and then goes itself.
  constexpr std::size_t LARGER_THAN_THE_CACHE = 41 * 1024 * 1024;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  pthread_t thread;
  if (::pthread_attr_setstacksize(&attributes, LARGER_THAN_THE_CACHE) == 0 &&
      ::pthread_create(
          &thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr) == 0)
    ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
}

bool release_free_heap() {
  release_thread_cache();
  release_cached_thread_stacks();
  return ::malloc_trim(0) != 0;
}

long long release_unused_stack() {
  // The frames the caller's next calls push (a wait, a trace) stay.
  constexpr std::uintptr_t MARGIN = 8 * 1024;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  if (got != 0 || low == nullptr) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  if (here < begin + MARGIN) return 0;
  const std::uintptr_t end = (here - MARGIN) & ~(page - 1);
  if (end <= begin || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return static_cast<long long>(end - begin);
}

namespace {

// One line of /proc/self/smaps that opens a mapping:
// "start-end perms offset dev inode path".
struct Mapping {
  quintptr start = 0, end = 0;
  bool releasable = false;
};

Mapping parse_mapping_head(const char* line) {
  Mapping mapping;
  unsigned long long start = 0, end = 0, inode = 0;
  char perms[8] = {};
  int path_at = 0;
  if (std::sscanf(line, "%llx-%llx %7s %*s %*s %llu %n", &start, &end, perms, &inode, &path_at) < 4) return mapping;
  mapping.start = static_cast<quintptr>(start);
  mapping.end = static_cast<quintptr>(end);
  // A file's own pages only: never the heap, stacks or the kernel's
  // mappings (no inode), nor a device's or the kernel's files, nor anything
  // the process may write.
  const char* path = line + path_at;
  const bool kernel_file = std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "/proc/", 6) == 0 ||
                           std::strncmp(path, "/sys/", 5) == 0;
  mapping.releasable = inode != 0 && perms[1] != 'w' && path[0] == '/' && !kernel_file;
  return mapping;
}

// The header line of a mapping, as against its "Name: value" fields.
bool is_mapping_head(const char* line) {
  const std::size_t digits = std::strspn(line, "0123456789abcdef");
  return digits > 0 && line[digits] == '-';
}

long long field_kb(const char* line, const char* name) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(line, name, length) != 0) return -1;
  return std::strtoll(line + length, nullptr, 10);
}

}  // namespace

long long release_unwritten_file_pages() {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return 0;
  struct Candidate {
    Mapping mapping;
    long long resident_kb = 0, written_kb = -1, swapped_kb = -1;
  };
  std::vector<Candidate> found;
  Candidate* current = nullptr;  // the mapping whose fields follow, when releasable
  char line[PATH_MAX + 256];
  while (std::fgets(line, sizeof line, smaps)) {
    if (is_mapping_head(line)) {
      const Mapping mapping = parse_mapping_head(line);
      current = mapping.releasable ? &found.emplace_back(Candidate{mapping}) : nullptr;
    } else if (current) {
      if (const long long kb = field_kb(line, "Rss:"); kb >= 0) current->resident_kb = kb;
      // Pages the process wrote into a private mapping (the loader's
      // relocations of read-only data) exist nowhere else: such a mapping
      // is kept whole, and so is one with pages in swap (written ones too).
      if (const long long kb = field_kb(line, "Anonymous:"); kb >= 0) current->written_kb = kb;
      if (const long long kb = field_kb(line, "Swap:"); kb >= 0) current->swapped_kb = kb;
    }
  }
  std::fclose(smaps);
  long long released = 0;
  for (const Candidate& c : found) {
    if (c.written_kb != 0 || c.swapped_kb != 0 || c.resident_kb <= 0) continue;
    if (::madvise(reinterpret_cast<void*>(c.mapping.start), c.mapping.end - c.mapping.start, MADV_DONTNEED) == 0)
      released += c.resident_kb * 1024;
  }
  return released;
}

}  // namespace pv::idle_resources
