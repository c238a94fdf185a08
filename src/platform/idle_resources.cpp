#include "platform/idle_resources.h"

#include <malloc.h>

#include <QThreadPool>

namespace pv::idle_resources {

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void limit_pooled_threads() {
  // Qt cuts large image conversions into one piece per core; its default
  // keeps every one of those workers idling for 30 s afterwards.
  QThreadPool::globalInstance()->setExpiryTimeout(static_cast<int>(POOLED_THREAD_EXPIRY.count()));
}

bool release_free_heap() { return ::malloc_trim(0) != 0; }

}  // namespace pv::idle_resources
