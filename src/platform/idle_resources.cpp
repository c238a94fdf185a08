#include "platform/idle_resources.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

namespace pv::idle_resources {

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void limit_pooled_threads() {
  // Qt cuts large image conversions into one piece per core; its default
  // keeps every one of those workers idling for 30 s afterwards.
  QThreadPool::globalInstance()->setExpiryTimeout(static_cast<int>(POOLED_THREAD_EXPIRY.count()));
}

bool release_free_heap() { return ::malloc_trim(0) != 0; }

namespace {

struct Range {
  quintptr start = 0, end = 0;
};

// The program's RELRO: read-only in the maps, but its pages were written by
// the loader's relocations, so letting them go would lose those writes.
Range program_relro() {
  Range relro;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // The program itself comes first, with an empty name.
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            auto* found = static_cast<Range*>(data);
            found->start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            found->end = found->start + info->dlpi_phdr[i].p_memsz;
          }
        return 1;
      },
      &relro);
  return relro;
}

}  // namespace

long long release_program_code() {
  const QByteArray program = QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (program.isEmpty() || !maps.open(QIODevice::ReadOnly)) return 0;
  const Range relro = program_relro();
  long long released = 0;
  // "start-end perms offset dev inode path"
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || (fields[1] != "r-xp" && fields[1] != "r--p") || fields.mid(5).join(' ') != program)
      continue;
    const QList<QByteArray> range = fields[0].split('-');
    bool ok_start = false, ok_end = false;
    const quintptr start = range.value(0).toULongLong(&ok_start, 16);
    const quintptr end = range.value(1).toULongLong(&ok_end, 16);
    if (!ok_start || !ok_end || end <= start) continue;
    if (start < relro.end && relro.start < end) continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
      released += static_cast<long long>(end - start);
  }
  return released;
}

}  // namespace pv::idle_resources
