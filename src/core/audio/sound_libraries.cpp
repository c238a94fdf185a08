#include "core/audio/sound_libraries.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/dynamic_library.h"

namespace pv::sound_libraries {
namespace {

// One library's table, filled once under its lock and then read without it.
template <class Table>
struct Slot {
  using Fill = void (*)(const DynamicLibrary&, const char* file, Table&);
  Slot(const char* file_name, Fill filler) : file(file_name), fill(filler) {}
  const char* file;
  Fill fill;
  std::mutex lock;
  std::atomic<const Table*> loaded{nullptr};
};

template <class F>
void resolve(const DynamicLibrary& library, const char* file, const char* name, F& slot) {
  void* found = library.symbol(name);
  if (!found) throw LibraryLoadError(std::string(file) + " has no " + name);
  slot = reinterpret_cast<F>(found);
}

template <class Table>
const Table& open(Slot<Table>& slot) {
  if (const Table* table = slot.loaded.load(std::memory_order_acquire)) return *table;
  std::lock_guard guard(slot.lock);
  if (const Table* table = slot.loaded.load(std::memory_order_acquire)) return *table;
  std::unique_ptr<DynamicLibrary> library = load_dynamic_library(QString::fromLatin1(slot.file));
  auto table = std::make_unique<Table>();
  slot.fill(*library, slot.file, *table);
  // Never closed: the library's threads and exit handlers outlive any owner.
  library.release();
  slot.loaded.store(table.release(), std::memory_order_release);
  return *slot.loaded.load(std::memory_order_relaxed);
}

#define PV_RESOLVE(name) resolve(library, file, #name, table.name);

Slot<PortAudio> g_portaudio{"libportaudio.so.2", [](const DynamicLibrary& library, const char* file, PortAudio& table) {
                              PV_PORTAUDIO_ENTRY_POINTS(PV_RESOLVE)
                            }};
Slot<Alsa> g_alsa{"libasound.so.2", [](const DynamicLibrary& library, const char* file, Alsa& table) {
                    PV_ALSA_ENTRY_POINTS(PV_RESOLVE)
                  }};
Slot<Jack> g_jack{"libjack.so.0", [](const DynamicLibrary& library, const char* file, Jack& table) {
                    PV_JACK_ENTRY_POINTS(PV_RESOLVE)
                  }};
Slot<Pulse> g_pulse{"libpulse.so.0", [](const DynamicLibrary& library, const char* file, Pulse& table) {
                      PV_PULSE_ENTRY_POINTS(PV_RESOLVE)
                    }};

#undef PV_RESOLVE

}  // namespace

const PortAudio& portaudio() { return open(g_portaudio); }
const Alsa& alsa() { return open(g_alsa); }
const Jack& jack() { return open(g_jack); }
const Pulse& pulse() { return open(g_pulse); }

const PortAudio* portaudio_if_loaded() { return g_portaudio.loaded.load(std::memory_order_acquire); }

}  // namespace pv::sound_libraries
