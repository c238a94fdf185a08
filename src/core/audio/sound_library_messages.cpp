/*
 * Collects the diagnostics of ALSA and JACK in one process-wide string that holds just the newest
 * line. install() registers the callbacks, each callback formats its text and passes it to keep(),
 * and last() returns a copy. keep() and last() share one mutex, since reports may come from other
 * threads.
 */
#include "core/audio/sound_library_messages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/audio/sound_libraries.h"

namespace pv::sound_library_messages {
namespace {

std::mutex& last_lock() {
  static std::mutex lock;
  return lock;
}

std::string& last_line() {
  static std::string line;
  return line;
}

void keep(std::string line) {
  std::lock_guard guard(last_lock());
  last_line() = std::move(line);
}

// Called by ALSA on whatever thread failed; never throws into C.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) noexcept {
  try {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // Text beyond 511 characters is cut off here, leaving room for the terminating zero.
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    std::string message = std::string("ALSA ") + (file ? file : "") + ":" + std::to_string(line) + " (" +
                          (function ? function : "") + ") " + text;
    if (err) message += std::string(": ") + sound_libraries::alsa().snd_strerror(err);
    keep(std::move(message));
  } catch (...) {
  }
}

void jack_message(const char* text) noexcept {
  try {
    keep(std::string("JACK ") + (text ? text : ""));
  } catch (...) {
  }
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Either may be missing; PortAudio then says so itself when it starts.
    try {
      sound_libraries::alsa().snd_lib_error_set_handler(&alsa_message);
    } catch (const std::exception&) {
    }
    // A try block of its own, so that a failure with ALSA does not keep the JACK handlers from
    // being set.
    try {
      const sound_libraries::Jack& jack = sound_libraries::jack();
      jack.jack_set_error_function(&jack_message);
      jack.jack_set_info_function(&jack_message);
    } catch (const std::exception&) {
    }
  });
}

std::string last() {
  std::lock_guard guard(last_lock());
  return last_line();
}

}  // namespace pv::sound_library_messages
