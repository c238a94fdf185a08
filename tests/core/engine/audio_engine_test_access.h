/*
 * Wraps a live engine in an object whose members carry the engine's own names, so a test can read,
 * change or call them from outside. Three macros generate those members: references for fields,
 * forwarding templates for methods, and static forwarders for static functions. A test goes
 * through internals(), which builds the wrapper afresh around the engine it is given. The wrapper
 * keeps no state of its own, so a write through it lands in the engine at once. A separate helper
 * fills a ServerTimings with small values.
 */
#pragma once
// The engine's private state and steps, for tests: internals(engine).name
// reads or calls what engine.name would inside the engine.
#include <utility>

#include "core/engine/audio_engine.h"

namespace pv {

// Where a listed member is private, this struct needs friendship from AudioEngine, and the test
// bodies themselves do not. A member renamed in the engine must be renamed in the lists below too,
// or the header stops compiling.
struct AudioEngineTestAccess {
  explicit AudioEngineTestAccess(AudioEngine& engine) : e(engine) {}
  // Must stay declared before the generated references: members are initialized in declaration
  // order, and each reference binds through e.
  AudioEngine& e;

// Binds to the field itself, so locks and other types that cannot be copied work as well. It takes
// no lock: a test that reads a field shared with engine threads must hold the matching lock, as
// the shutdown test holds _live_inference_priority_lock while it looks at
// _local_audio_file_request.
#define PV_ENGINE_FIELD(name) decltype(AudioEngine::name)& name = e.name;
// decltype(auto) hands back exactly what the engine's method returns, so a returned reference
// stays a reference. Arguments left out still get the method's defaults. A bare braced list cannot
// be deduced by Args, so name its type at the call.
#define PV_ENGINE_CALL(name)                    \
  template <class... Args>                      \
  decltype(auto) name(Args&&... args) {         \
    return e.name(std::forward<Args>(args)...); \
  }
// Needs no engine: AudioEngineTestAccess::_acoustic_rms(...) works as well as the call through
// internals().
#define PV_ENGINE_STATIC(name)                             \
  template <class... Args>                                 \
  static decltype(auto) name(Args&&... args) {             \
    return AudioEngine::name(std::forward<Args>(args)...); \
  }

  PV_ENGINE_FIELD(_capture_request_in_progress_session_id)
  PV_ENGINE_FIELD(_capture_requests)
  PV_ENGINE_FIELD(_capture_session_id)
  PV_ENGINE_FIELD(_capture_setup_failure)
  PV_ENGINE_FIELD(_cloud_speech_detector)
  PV_ENGINE_FIELD(_discarded_capture_session_ids)
  PV_ENGINE_FIELD(_gpu_detector)
  PV_ENGINE_FIELD(_inference_clock)
  PV_ENGINE_FIELD(_last_server_start_error)
  PV_ENGINE_FIELD(_live_delivery_deciding)
  PV_ENGINE_FIELD(_live_inference_priority_count)
  PV_ENGINE_FIELD(_live_inference_priority_lock)
  PV_ENGINE_FIELD(_live_transcription_current_task)
  PV_ENGINE_FIELD(_live_transcription_queue)
  PV_ENGINE_FIELD(_live_transcription_stop_event)
  PV_ENGINE_FIELD(_live_transcription_worker)
  PV_ENGINE_FIELD(_local_audio_file_request)
  PV_ENGINE_FIELD(_local_read_timeout_cap)
  PV_ENGINE_FIELD(_machine_load_reader)
  PV_ENGINE_FIELD(_meeting_capture_active)
  PV_ENGINE_FIELD(_meeting_capture_session_ids)
  PV_ENGINE_FIELD(_model_load_lease_failure_reason)
  PV_ENGINE_FIELD(_model_load_lease_handle)
  PV_ENGINE_FIELD(_model_load_lease_path)
  PV_ENGINE_FIELD(_pending_capture_session_ids)
  PV_ENGINE_FIELD(_recording_state_lock)
  PV_ENGINE_FIELD(_remote_segment_retry_wait)
  PV_ENGINE_FIELD(_server_clock)
  PV_ENGINE_FIELD(_server_confirmation)
  PV_ENGINE_FIELD(_server_confirmation_lock)
  PV_ENGINE_FIELD(_server_job_pid)
  PV_ENGINE_FIELD(_server_lifecycle_lock)
  PV_ENGINE_FIELD(_server_lock)
  PV_ENGINE_FIELD(_server_qos_ops)
  PV_ENGINE_FIELD(_server_timings)
  PV_ENGINE_FIELD(_started_server_threads)
  PV_ENGINE_FIELD(_system_audio_microphone_backlog)
  PV_ENGINE_FIELD(_system_audio_microphone_requested)
  PV_ENGINE_FIELD(_system_audio_microphone_stream)
  PV_ENGINE_FIELD(_translation_preload_exclusions)
  PV_ENGINE_FIELD(_voice_engine_bootstrap_lock)
  PV_ENGINE_FIELD(_voice_engine_bootstrap_started)
  PV_ENGINE_FIELD(_voice_engine_state)
  PV_ENGINE_FIELD(_whisper_supervisor)
  PV_ENGINE_FIELD(loopback_recorder)
  PV_ENGINE_FIELD(server_inference_path)
  PV_ENGINE_FIELD(server_lock_path)
  PV_ENGINE_FIELD(server_port)
  PV_ENGINE_FIELD(server_process)
  PV_ENGINE_FIELD(server_request_path)
  PV_ENGINE_FIELD(stream)

  PV_ENGINE_CALL(_acquire_inference_slot)
  PV_ENGINE_CALL(_fit_server_threads)
  PV_ENGINE_CALL(_acquire_model_load_lease)
  PV_ENGINE_CALL(_apply_server_startup_qos)
  PV_ENGINE_CALL(_assign_process_to_kill_on_close_job)
  PV_ENGINE_CALL(_awake_time)
  PV_ENGINE_CALL(_build_inference_files)
  PV_ENGINE_CALL(_build_runtime_prompt)
  PV_ENGINE_CALL(_build_server_cmd)
  PV_ENGINE_CALL(_server_environment)
  PV_ENGINE_CALL(_cached_wasapi_microphone_entry)
  PV_ENGINE_CALL(_capture_request_is_active)
  PV_ENGINE_CALL(_check_server_at_press)
  PV_ENGINE_CALL(_close_input_stream)
  PV_ENGINE_CALL(_close_server_job)
  PV_ENGINE_CALL(_close_system_audio_loopback)
  PV_ENGINE_CALL(_close_system_audio_microphone)
  PV_ENGINE_CALL(_cloud_speech_only_capture)
  PV_ENGINE_CALL(_confirm_server_for_press)
  PV_ENGINE_CALL(_consume_discard_flag)
  PV_ENGINE_CALL(_emit_cloud_quota)
  PV_ENGINE_CALL(_emit_live_transcription_result)
  PV_ENGINE_CALL(_ensure_gpu_detected)
  PV_ENGINE_CALL(_ensure_server_available)
  PV_ENGINE_CALL(_finalize_server_startup_qos)
  PV_ENGINE_CALL(_find_wasapi_device)
  PV_ENGINE_CALL(_finish_capture_request)
  PV_ENGINE_CALL(_finish_live_inference_priority)
  PV_ENGINE_CALL(_get_cached_wasapi_microphone)
  PV_ENGINE_CALL(_live_transcription_stopping)
  PV_ENGINE_CALL(_log_server_lifecycle)
  PV_ENGINE_CALL(_mix_system_audio_microphone)
  PV_ENGINE_CALL(_open_wasapi_input_stream)
  PV_ENGINE_CALL(_private_inference_endpoint)
  PV_ENGINE_CALL(_queue_live_inference_priority)
  PV_ENGINE_CALL(_read_input_stream_chunk)
  PV_ENGINE_CALL(_release_inference_slot)
  PV_ENGINE_CALL(_release_model_load_lease)
  PV_ENGINE_CALL(_request_local_live_capture_path)
  PV_ENGINE_CALL(_request_remote_live_capture_path)
  PV_ENGINE_CALL(_resolve_system_audio_speaker)
  PV_ENGINE_CALL(_restart_server)
  PV_ENGINE_CALL(_restore_server_runtime_qos)
  PV_ENGINE_CALL(_select_live_response_format)
  PV_ENGINE_CALL(_select_model_path)
  PV_ENGINE_CALL(_server_startup_diagnostics)
  PV_ENGINE_CALL(_set_inference_clock)
  PV_ENGINE_CALL(_server_snapshot)
  PV_ENGINE_CALL(_setup_audio_resilience)
  PV_ENGINE_CALL(_setup_system_audio_loopback)
  PV_ENGINE_CALL(_start_server)
  PV_ENGINE_CALL(_sync_system_audio_microphone)
  PV_ENGINE_CALL(_trace_and_recover_local_request_failure)
  PV_ENGINE_CALL(_translation_preload_blocking_reason)
  PV_ENGINE_CALL(_verify_local_backend)
  PV_ENGINE_CALL(_wait_for_press_check)
  PV_ENGINE_CALL(_wait_until_server_ready_sync)

  PV_ENGINE_STATIC(_acoustic_rms)
  PV_ENGINE_STATIC(_build_audio_file_inference_files)
  PV_ENGINE_STATIC(_build_private_http_path)
  PV_ENGINE_STATIC(_float_block_to_pcm16)
  PV_ENGINE_STATIC(_is_server_ready_status)
  PV_ENGINE_STATIC(_startup_affinity_mask)
  PV_ENGINE_STATIC(_write_capture_chunk)

#undef PV_ENGINE_FIELD
#undef PV_ENGINE_CALL
#undef PV_ENGINE_STATIC
};

// The engine must outlive the result. Call this again after an engine is replaced, as when a test
// loops over make_engine(), since a kept wrapper would still refer to the destroyed one.
inline AudioEngineTestAccess internals(AudioEngine& engine) { return AudioEngineTestAccess(engine); }

// Server waits short enough for tests, with the readiness wait the test
// chooses.
inline ServerTimings quick_server_timings(double startup_timeout) {
  // Fields not assigned below keep whatever ServerTimings gives them by default.
  ServerTimings t;
  // Passed on unchecked, so zero or a negative number arrives as given.
  t.startup_timeout = startup_timeout;
  t.self_heal_wait = 10;
  t.ready_poll = 0.02;
  t.stop_wait = 3;
  t.forced_stop_wait = 1;
  t.previous_stop_wait = 3;
  t.lease_wait = 5;
  // Small against lease_wait: 5 / 0.02 = 250.
  t.lease_poll = 0.02;
  return t;
}

}  // namespace pv
