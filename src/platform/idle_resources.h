#pragma once
// What an idle desktop program gives back: Qt's shared worker threads end
// soon after their last task instead of idling for half a minute, and heap
// pages freed after start-up go back to the system.
#include <chrono>

namespace pv::idle_resources {

// Malloc arenas at most: one, the main heap, which every thread shares.
// glibc's default gives each new thread its own, up to eight per core, and
// each keeps the memory its thread freed; a second arena's free end is not
// handed back by malloc_trim, while the main heap's is. Each thread's own
// cache of small blocks keeps the lock out of most calls.
inline constexpr int HEAP_ARENAS = 1;

// How long a worker of Qt's global thread pool (image conversions, scaling,
// large fills) waits for more work before it ends.
inline constexpr std::chrono::milliseconds POOLED_THREAD_EXPIRY{1000};
// The workers that pool runs at once.
inline constexpr int POOLED_THREADS = 1;

// Caps the malloc arenas at HEAP_ARENAS; call first thing in main, before
// any thread exists (glibc fixes the cap when the first extra arena is made).
void limit_heap_arenas();
// Lets idle workers of Qt's global thread pool end after
// POOLED_THREAD_EXPIRY and caps them at POOLED_THREADS; call once a Qt
// application object exists.
void limit_pooled_threads();
// Sends the calling thread's cached freed blocks (glibc's tcache) back to
// the heap's free lists, where the next trim can hand their pages back: a
// worker calls it as it goes idle, since each block it keeps pins a page
// of the heap, often one that is free but for it.
void release_thread_cache();
// Runs body(argument) on a thread of its own and waits for it to end. Its
// stack is mapped for it and unmapped once it has ended, where glibc would
// keep it in its cache, the thread's TLS and last frames resident. False,
// with body not run, when no thread could be had.
bool run_on_passing_thread(void (*body)(void*), void* argument);
// Unmaps the stacks glibc keeps of threads that have ended, each with its
// top pages resident (the thread's TLS and last frames); the next threads
// map their own.
void release_cached_thread_stacks();
// Hands free heap pages back to the system (every malloc arena), the pages
// under the calling thread's cached freed blocks too, and the stacks of
// ended threads; true when some heap memory was released.
bool release_free_heap();
// Lets go of the calling thread's stack pages below its current frame
// (less a margin for the calls it makes next): what a deep call once
// touched stays resident for the life of the thread. They come back zeroed
// at their next use. The bytes let go.
long long release_unused_stack();
// Lets go of the pages of mapped files that the process never wrote: the
// code and read-only data of the program and its libraries, fonts. Most of
// what the start ran and read is not needed again, and what is comes back
// from the page cache on its next use (a minor fault). A mapping with a
// page the process wrote (the relocated read-only data) is kept whole. The
// resident bytes let go.
long long release_unwritten_file_pages();

}  // namespace pv::idle_resources
