/*
 * Each accessor keeps its table in a function-local static, so concurrent first callers wait for
 * one load and later calls get the same table. Only PortAudio's address is also published, for a
 * look that must not load.
 */
#include "core/audio/sound_libraries.h"

#include <atomic>

namespace pv::sound_libraries {
namespace {

std::atomic<const PortAudio*> g_portaudio_loaded{nullptr};

}  // namespace

// A table that failed to fill throws out of its initialiser, so the next
// call tries again.
const PortAudio& portaudio() {
  static const PortAudio table = library_table::load_table<PortAudio>(
      QStringLiteral("libportaudio.so.2"),
      [](PortAudio& table, const DynamicLibrary& library) { PV_PORTAUDIO_ENTRY_POINTS(PV_LIBRARY_RESOLVE) });
  // Reached only with a filled table; later calls store the same address again. Release pairs with
  // the acquire in portaudio_if_loaded, so whoever sees the pointer sees the entries too.
  g_portaudio_loaded.store(&table, std::memory_order_release);
  return table;
}

const Alsa& alsa() {
  static const Alsa table = library_table::load_table<Alsa>(
      QStringLiteral("libasound.so.2"),
      [](Alsa& table, const DynamicLibrary& library) { PV_ALSA_ENTRY_POINTS(PV_LIBRARY_RESOLVE) });
  return table;
}

const Jack& jack() {
  static const Jack table = library_table::load_table<Jack>(
      QStringLiteral("libjack.so.0"),
      [](Jack& table, const DynamicLibrary& library) { PV_JACK_ENTRY_POINTS(PV_LIBRARY_RESOLVE) });
  return table;
}

const Pulse& pulse() {
  static const Pulse table = library_table::load_table<Pulse>(
      QStringLiteral("libpulse.so.0"),
      [](Pulse& table, const DynamicLibrary& library) { PV_PULSE_ENTRY_POINTS(PV_LIBRARY_RESOLVE) });
  return table;
}

// Also null while a first load is still running or after one that threw.
const PortAudio* portaudio_if_loaded() { return g_portaudio_loaded.load(std::memory_order_acquire); }

}  // namespace pv::sound_libraries
