#pragma once
// The sound libraries, opened at their first use rather than by the loader at
// exec: PortAudio with ALSA and JACK under it, and libpulse. Once open, a
// library stays for the life of the process, since each keeps threads and
// exit handlers of its own. The headers give the types and signatures.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <pulse/version.h>

#include "core/common/library_table.h"

namespace pv::sound_libraries {

// clang-format off
#define PV_PORTAUDIO_ENTRY_POINTS(X) \
  X(Pa_GetVersion) X(Pa_GetErrorText) X(Pa_Initialize) \
  X(Pa_Terminate) X(Pa_GetHostApiCount) X(Pa_GetHostApiInfo) \
  X(Pa_HostApiTypeIdToHostApiIndex) X(Pa_GetLastHostErrorInfo) X(Pa_GetDeviceCount) \
  X(Pa_GetDeviceInfo) X(Pa_IsFormatSupported) X(Pa_OpenStream) \
  X(Pa_CloseStream) X(Pa_SetStreamFinishedCallback) X(Pa_StartStream) \
  X(Pa_AbortStream) X(Pa_IsStreamStopped)
// clang-format on

// snd_config: the global configuration tree (a variable, not a function).
#define PV_ALSA_ENTRY_POINTS(X) \
  X(snd_lib_error_set_handler) X(snd_strerror) X(snd_config_update) X(snd_config_update_free_global) \
  X(snd_config) X(snd_config_search) X(snd_config_delete)

#define PV_JACK_ENTRY_POINTS(X) X(jack_set_error_function) X(jack_set_info_function)

// clang-format off
#define PV_PULSE_ENTRY_POINTS(X) \
  X(pa_get_library_version) X(pa_strerror) X(pa_sample_size_of_format) \
  X(pa_rtclock_now) X(pa_mainloop_new) X(pa_mainloop_free) \
  X(pa_mainloop_get_api) X(pa_mainloop_prepare) X(pa_mainloop_poll) \
  X(pa_mainloop_dispatch) X(pa_mainloop_wakeup) X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) \
  X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_get_api) X(pa_context_new) \
  X(pa_context_unref) X(pa_context_connect) X(pa_context_disconnect) \
  X(pa_context_get_state) X(pa_context_errno) X(pa_context_set_state_callback) \
  X(pa_context_rttime_new) X(pa_context_get_server_info) X(pa_context_get_sink_info_list) \
  X(pa_context_get_source_info_list) X(pa_operation_get_state) X(pa_operation_cancel) \
  X(pa_operation_unref) X(pa_stream_new) X(pa_stream_unref) \
  X(pa_stream_connect_playback) X(pa_stream_connect_record) X(pa_stream_disconnect) \
  X(pa_stream_get_state) X(pa_stream_set_state_callback) X(pa_stream_set_read_callback) \
  X(pa_stream_writable_size) X(pa_stream_write) X(pa_stream_drain) \
  X(pa_stream_readable_size) X(pa_stream_peek) X(pa_stream_drop) \
  X(pa_stream_cork) X(pa_stream_get_sample_spec) X(pa_stream_get_time)
// clang-format on

// Each table holds the library's entry points under their own names.
struct PortAudio {
  PV_PORTAUDIO_ENTRY_POINTS(PV_LIBRARY_ENTRY)
};
struct Alsa {
  PV_ALSA_ENTRY_POINTS(PV_LIBRARY_ENTRY)
};
struct Jack {
  PV_JACK_ENTRY_POINTS(PV_LIBRARY_ENTRY)
};
struct Pulse {
  PV_PULSE_ENTRY_POINTS(PV_LIBRARY_ENTRY)
};

// The library, opened at the first call that finds it. Throws
// LibraryLoadError (with the loader's own words) when it is missing or lacks
// an entry point; a later call tries again.
const PortAudio& portaudio();
const Alsa& alsa();
const Jack& jack();
const Pulse& pulse();

// The table when the library is open already, null otherwise; never loads.
const PortAudio* portaudio_if_loaded();

}  // namespace pv::sound_libraries
