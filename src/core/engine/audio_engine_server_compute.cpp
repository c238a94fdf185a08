// The engine's server side, continued: start-up priority and affinity of a
// launched server, the model-load lease shared by every process of the
// user, the compute mode and GPU detection, and the local transcription
// choice.
#include <sys/stat.h>

#include <QFile>
#include <QRegularExpression>
#include <bit>
#include <cmath>
#include <thread>

#include "core/catalog/model_catalog.h"
#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/cpu_runtime.h"
#include "core/engine/vulkan_probe_child.h"
#include "core/engine/whisper_server_process.h"
#include "core/runtime/runtime_access.h"
#include "platform/file_lock.h"
#include "platform/user_runtime_dir.h"

namespace pv {

using namespace audio_engine_server;

namespace {

// Characters of the GPU name that enter the signature below; two names that differ only after the
// 96th count as the same device there.
constexpr int GPU_NAME_SIGNATURE_LIMIT = 96;

// Mask as trace text: 255 gives "0xff". Zero stands for "no mask known" and gives an empty string
// rather than "0x0".
QString hex_mask(std::uint64_t mask) {
  return mask == 0 ? QString() : QStringLiteral("0x") + QString::number(mask, 16);
}

// Negative spans count as zero and the fraction is cut, not rounded: 0.0019 s gives 1.
std::int64_t whole_milliseconds(double seconds) { return static_cast<std::int64_t>(std::max(0.0, seconds) * 1000.0); }

// Turns a failure code into the kind of way out to offer. "local_gpu_confirmation_required" with
// the stored mode "auto" gives "cpu"; with "cpu" stored, the processor is already in use, so it
// gives "model". The memory and time-out codes give "model" whatever the mode, and a code in
// neither list gives an empty string.
QString choice_kind(const QString& code, const QString& stored_mode) {
  static const char* const PROCESSOR_OFFER[] = {"local_transcription_unavailable", "local_gpu_confirmation_required",
                                                "transcription_engine_unavailable"};
  static const char* const MODEL_OFFER[] = {"gpu_out_of_memory",
                                            "out_of_memory",
                                            "local_transcription_timeout",
                                            "local_model_too_slow",
                                            "local_transcription_connect_timeout",
                                            "local_transcription_connection_failed"};
  for (const char* c : PROCESSOR_OFFER)
    if (code == QLatin1String(c))
      return stored_mode != QLatin1String("cpu") ? QStringLiteral("cpu") : QStringLiteral("model");
  for (const char* c : MODEL_OFFER)
    if (code == QLatin1String(c)) return QStringLiteral("model");
  return {};
}

}  // namespace

// ---------------------------------------------------------------- start-up priority and affinity

std::uint64_t AudioEngine::_startup_affinity_mask(std::uint64_t launch_mask) {
  // Counts the processors the mask allows, not those of the machine. 0xff holds 8, so 2 are left
  // free, 6 are kept and the result is 0x3f.
  const int processors = std::popcount(launch_mask);
  // At least one processor is kept: of two, one is left free; of one, none. An empty mask gives 0
  // for both counts, and the result is 0.
  const int reserved = std::min(2, std::max(0, processors - 1));
  int keep = processors - reserved;
  std::uint64_t startup = 0;
  // Fills from the lowest bit up, so the highest allowed processors are the ones left free. Gaps
  // are skipped: 0xf0 becomes 0x30.
  for (int bit = 0; bit < 64 && keep > 0; ++bit) {
    const std::uint64_t flag = std::uint64_t{1} << bit;
    if (launch_mask & flag) {
      startup |= flag;
      --keep;
    }
  }
  return startup;
}

// Holds a starting server back so that the rest of the machine stays responsive;
// _restore_server_runtime_qos undoes it. A thrown error is only traced, and the server goes on
// starting.
void AudioEngine::_apply_server_startup_qos(const std::shared_ptr<WhisperServerProcess>& process) {
  if (!process || process->pid() <= 0) return;
  const pid_t pid = process->pid();
  {
    // The system reuses pids, so marks of an earlier process must go first: a leftover "restored"
    // mark would make the later restore return at once and leave this server limited. A saved mask
    // of 0 means there is none to give back.
    std::lock_guard guard(_server_qos_lock);
    _server_startup_affinity_masks[pid] = 0;
    _server_runtime_qos_restored_pids.erase(pid);
  }
  try {
    _server_qos_ops.set_priority_class(pid, BELOW_NORMAL_PRIORITY_CLASS);
    std::uint64_t launch_mask = 0;
    std::uint64_t startup_mask = 0;
    if (const auto mask = _server_qos_ops.get_affinity(pid)) {
      launch_mask = *mask;
      {
        // The launch mask is saved before the affinity is narrowed, so that a restore can still
        // find it if set_affinity throws.
        std::lock_guard guard(_server_qos_lock);
        _server_startup_affinity_masks[pid] = launch_mask;
      }
      startup_mask = _startup_affinity_mask(launch_mask);
      // With a single allowed processor the start-up mask equals the launch mask, and no call is
      // made.
      if (startup_mask != 0 && startup_mask != launch_mask) _server_qos_ops.set_affinity(pid, startup_mask);
    }
    _log_server_lifecycle(QStringLiteral("startup_qos_applied"), {{"pid", pid},
                                                                  {"priority", "below_normal"},
                                                                  {"original_affinity", hex_mask(launch_mask)},
                                                                  {"startup_affinity", hex_mask(startup_mask)}});
  } catch (...) {
    const auto error = std::current_exception();
    _log_server_lifecycle(QStringLiteral("startup_qos_unavailable"), {{"pid", pid}, {"error_type", error_type(error)}},
                          error);
  }
}

// Gives the server its normal priority and its launch affinity back. True means nothing is left to
// undo; on false, _finalize_server_startup_qos ends the server. The lock covers only the records,
// not the operating-system calls.
bool AudioEngine::_restore_server_runtime_qos(const std::shared_ptr<WhisperServerProcess>& process) {
  if (!process) return true;
  const pid_t pid = process->pid();
  std::uint64_t saved_mask = 0;
  {
    std::lock_guard guard(_server_qos_lock);
    // Makes a repeated call harmless: once a pid is marked, neither priority nor affinity is set
    // again.
    if (_server_runtime_qos_restored_pids.count(pid)) return true;
    if (auto it = _server_startup_affinity_masks.find(pid); it != _server_startup_affinity_masks.end())
      saved_mask = it->second;
  }
  // Linux priority and affinity calls take pid 0 as the caller itself, so a process without a real
  // pid must not reach them.
  if (pid <= 0) return false;
  try {
    const bool priority_restored = _server_qos_ops.set_priority_class(pid, NORMAL_PRIORITY_CLASS);
    // A saved mask of 0 was never read or recorded, so there is nothing to set and the affinity
    // counts as restored. This is a statement of its own, so it is tried even when the priority
    // call reported failure.
    const bool affinity_restored = saved_mask == 0 || _server_qos_ops.set_affinity(pid, saved_mask);
    if (priority_restored && affinity_restored) {
      {
        // Dropping the mask and setting the mark belong together under one lock. When either call
        // failed, neither happens, and a later call can try both again with the mask still at
        // hand.
        std::lock_guard guard(_server_qos_lock);
        _server_startup_affinity_masks.erase(pid);
        _server_runtime_qos_restored_pids.insert(pid);
      }
      _log_server_lifecycle(QStringLiteral("runtime_qos_restored"),
                            {{"pid", pid}, {"priority_restored", true}, {"affinity_restored", true}});
      return true;
    }
    _log_server_lifecycle(
        QStringLiteral("runtime_qos_restore_incomplete"),
        {{"pid", pid}, {"priority_restored", priority_restored}, {"affinity_restored", affinity_restored}});
    return false;
  } catch (...) {
    const auto error = std::current_exception();
    _log_server_lifecycle(QStringLiteral("runtime_qos_restore_failed"),
                          {{"pid", pid}, {"error_type", error_type(error)}}, error);
    return false;
  }
}

// Closes the start-up phase of a server. True means that it runs with its normal settings or has
// ended; false means that it could neither be restored nor stopped. The check for a stopped
// process comes first, because there is nothing to restore on it and its records only need
// clearing.
bool AudioEngine::_finalize_server_startup_qos(const std::shared_ptr<WhisperServerProcess>& process,
                                               const QString& reason) {
  if (!process) return true;
  if (_server_process_has_stopped(process.get())) {
    _forget_server_startup_qos(process->pid());
    return true;
  }
  if (_restore_server_runtime_qos(process)) return true;
  return _terminate_server_after_qos_restore_failure(process, reason);
}

// Ends a server that would otherwise keep its start-up limits. It escalates from the engine's own
// stop to terminate and then kill, and reports whether the process is really gone.
bool AudioEngine::_terminate_server_after_qos_restore_failure(const std::shared_ptr<WhisperServerProcess>& process,
                                                              const QString& reason) {
  if (_server_process_has_stopped(process.get())) return true;
  const std::int64_t pid = process->pid();
  // _stop_server takes no process argument, so it is used only while this process is the engine's
  // current server. One that has been replaced is ended directly below.
  const bool current = _server_snapshot().process == process;
  _log_server_lifecycle(
      QStringLiteral("startup_qos_forced_stop"),
      {{"pid", pid}, {"reason", reason.isEmpty() ? QStringLiteral("readiness_exit") : reason}, {"current", current}});
  if (current) {
    // An error here is caught so that the direct terminate and kill below still get their turn.
    try {
      _stop_server();
    } catch (...) {
      const auto error = std::current_exception();
      _log_server_lifecycle(QStringLiteral("startup_qos_forced_stop_failed"),
                            {{"pid", pid}, {"error_type", error_type(error)}}, error);
    }
  }
  if (!_server_process_has_stopped(process.get())) {
    // The same wait applies after terminate and again after kill: with the default of 2.0 s, this
    // part takes up to about 4 s.
    const double wait = _server_timings.forced_stop_wait;
    process->terminate();
    if (!process->wait_for(wait)) {
      process->kill();
      if (!process->wait_for(wait)) {
        const auto error = std::make_exception_ptr(Error("forced_kill_failed", "the server survived its kill"));
        _log_server_lifecycle(QStringLiteral("startup_qos_forced_kill_failed"),
                              {{"pid", pid}, {"error_type", error_type(error)}}, error);
      }
    }
  }
  // Asked afresh, since any of the steps above may have ended the process. The records of a
  // survivor are kept, saved mask included.
  const bool stopped = _server_process_has_stopped(process.get());
  if (stopped) _forget_server_startup_qos(pid);
  return stopped;
}

// A value from poll() means that the process has ended; a null process counts as stopped, so
// callers have nothing to wait for.
bool AudioEngine::_server_process_has_stopped(const WhisperServerProcess* process) {
  return !process || process->poll().has_value();
}

// Without a pid the key is 0, for which no entry is made, since both recording methods turn away
// pids of zero or less.
void AudioEngine::_forget_server_startup_qos(std::optional<std::int64_t> pid) {
  const std::int64_t key = pid.value_or(0);
  std::lock_guard guard(_server_qos_lock);
  _server_startup_affinity_masks.erase(key);
  _server_runtime_qos_restored_pids.erase(key);
}

// ---------------------------------------------------------------- model-load lease

bool AudioEngine::_acquire_model_load_lease(std::optional<double> timeout_seconds) {
  {
    // A lease already held by this engine is simply confirmed. Holds are not counted, so one
    // release ends the lease however often it was acquired.
    std::lock_guard guard(_model_load_lease_lock);
    if (_model_load_lease_handle) return true;
  }
  const Clock& clock = *_server_clock;
  // Without an argument the configured lease wait applies. A negative or zero budget still gets
  // one attempt, because the deadline is tested only after trying the lock.
  const double budget = std::max(0.0, timeout_seconds.value_or(_server_timings.lease_wait));
  const double started = clock.monotonic_seconds();
  const double deadline = started + budget;
  auto waited_ms = [&] { return whole_milliseconds(clock.monotonic_seconds() - started); };
  try {
    // Processes exclude each other only if they lock the same file, so the default path is derived
    // from one fixed name. A path set on the engine replaces it.
    const QString path = _model_load_lease_path.isEmpty()
                             ? user_runtime_dir::lock_file_path(QString::fromLatin1(MODEL_LOAD_SEMAPHORE_NAME))
                             : _model_load_lease_path;
    auto lease = std::make_unique<FileLock>(path);
    bool waiting_traced = false;
    for (;;) {
      // Tested at the start of each round, so a stopping engine gives up after about one poll
      // instead of waiting out the whole budget.
      if (!is_running.load()) {
        _model_load_lease_failure_reason.set(QStringLiteral("engine_stopped"));
        _log_server_lifecycle(QStringLiteral("model_load_lease_canceled"), {{"waited_ms", waited_ms()}});
        return false;
      }
      // One wait of at most one poll: a free slot is taken at once, a busy
      // one is tried again every few milliseconds until the poll is over.
      const double remaining = std::max(0.0, deadline - clock.monotonic_seconds());
      // The time left is cut to whole milliseconds and capped by the poll. With a poll of 0.1 s, 5
      // s left gives 0.1, and 0.0347 s left gives 0.034. Below one millisecond the window is 0 and
      // the round makes a single try.
      const double window = std::min(_server_timings.lease_poll, std::floor(remaining * 1000.0) / 1000.0);
      const double window_end = clock.monotonic_seconds() + window;
      bool taken = lease->try_lock();
      while (!taken && clock.monotonic_seconds() < window_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        taken = lease->try_lock();
      }
      if (taken) {
        {
          // The lock is taken only for the hand-over. Holding it during the wait would block a
          // release or a second caller for the whole budget.
          std::lock_guard guard(_model_load_lease_lock);
          _model_load_lease_handle = std::move(lease);
        }
        _model_load_lease_failure_reason.set(QString());
        _log_server_lifecycle(QStringLiteral("model_load_lease_acquired"), {{"waited_ms", waited_ms()}});
        return true;
      }
      // Traced in the first unsuccessful round only; otherwise a long wait would write an entry
      // for each poll.
      if (!waiting_traced) {
        waiting_traced = true;
        _log_server_lifecycle(QStringLiteral("model_load_lease_waiting"), {{"timeout_seconds", budget}});
      }
      if (clock.monotonic_seconds() >= deadline) {
        _model_load_lease_failure_reason.set(QStringLiteral("model_load_timeout"));
        _log_server_lifecycle(QStringLiteral("model_load_lease_timeout"), {{"waited_ms", waited_ms()}});
        return false;
      }
    }
  } catch (...) {
    const auto error = std::current_exception();
    // Keeps a lock that cannot be used apart from one held elsewhere for too long, which is
    // "model_load_timeout"; the return value is false for both.
    _model_load_lease_failure_reason.set(QStringLiteral("model_load_lease_unavailable"));
    _log_server_lifecycle(QStringLiteral("model_load_lease_unavailable"), {{"error_type", error_type(error)}}, error);
    return false;
  }
}

// Takes the handle out under the lock and unlocks the file outside it. Of two releases at the same
// time, one finds the handle and the other returns without doing anything.
void AudioEngine::_release_model_load_lease() {
  std::unique_ptr<FileLock> lease;
  {
    std::lock_guard guard(_model_load_lease_lock);
    lease = std::move(_model_load_lease_handle);
    _model_load_lease_handle.reset();
  }
  if (!lease) return;
  try {
    // The member is already empty here, so even if unlocking throws, the next acquire begins with
    // a new lock object.
    lease->unlock();
    _log_server_lifecycle(QStringLiteral("model_load_lease_released"));
  } catch (...) {
    const auto error = std::current_exception();
    _log_server_lifecycle(QStringLiteral("model_load_lease_release_failed"), {{"error_type", error_type(error)}},
                          error);
  }
}

// ---------------------------------------------------------------- compute mode and GPU

GpuDetector& AudioEngine::_gpu_detector_instance() {
  // Made on first use, under the detection lock; its probe's child is ended
  // as soon as the engine stops.
  if (!_gpu_detector)
    _gpu_detector = std::make_unique<GpuDetector>(
        [this](const QString& event, const Json& fields) { _log_server_lifecycle(event, fields); },
        [this] {
          // /proc/self/exe is Linux's link to the running program, so no installed path is needed
          // to name the probe's executable. The last argument tells the probe when to give up.
          return vulkan_probe_child::probe(QStringLiteral("/proc/self/exe"),
                                           vulkan_probe_child::accept_cpu_device_from_environment(),
                                           [this] { return !is_running.load(); });
        });
  return *_gpu_detector;
}

// Runs the detector and stores what it found. The caller must hold the detection lock, as the
// detector is created and read here without one of its own. An empty result means the engine
// stopped meanwhile, which differs from "no GPU".
std::optional<bool> AudioEngine::_detect_gpu() {
  GpuDetector& detector = _gpu_detector_instance();
  const bool found = detector.detect();
  // A probe ended by the shutdown found nothing: its answer is not kept.
  if (!is_running.load()) return std::nullopt;
  // All three values are rewritten together, so nothing of an earlier answer remains: a usable GPU
  // clears the software device's name, and finding none clears the GPU name and sets the index to
  // -1.
  gpu_name.set(found ? detector.device_name.trimmed() : QString());
  gpu_device_index.store(found ? detector.device_index : -1);
  software_gpu_name.set(found ? QString() : detector.software_device_name.trimmed());
  return found;
}

// Answers from the stored result, or probes and blocks until the result is there. False during
// shutdown is not stored and so does not mean that no GPU exists.
bool AudioEngine::_ensure_gpu_detected() {
  if (const auto known = has_gpu.get()) return *known;
  // The background probe and a starting server may ask first at the same
  // time: one of them probes, the other takes its answer.
  std::lock_guard detection(_gpu_detection_lock);
  // Asked again under the lock, because another thread may have finished the probe while this one
  // waited for it.
  if (const auto known = has_gpu.get()) return *known;
  if (!is_running.load()) return false;
  const std::optional<bool> answer = _detect_gpu();
  if (!answer) return false;
  const bool found = *answer;
  // Published last, after _detect_gpu has set name and index, so a reader that sees an answer also
  // finds the details belonging to it.
  has_gpu.set(found);
  const bool gpu_mode = cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) != QLatin1String("cpu");
  _log_server_lifecycle(QStringLiteral("compute_mode_selected"), {{"has_gpu", found},
                                                                  {"mode", found && gpu_mode ? "gpu" : "cpu"},
                                                                  {"threads", server_threads.load()},
                                                                  {"logical_cores", cpu_cores.load()},
                                                                  {"thread_policy", "user_selected"}});
  return found;
}

// Starts the probe on a thread of its own. True means that a probe is under way, started here or
// earlier; false means that the answer is known, the engine has stopped or no thread could be
// started.
bool AudioEngine::request_gpu_detection() {
  if (has_gpu.get().has_value() || !is_running.load()) return false;
  // The exchange sets the flag and reads its old value in one step, so only one of several
  // simultaneous callers starts a thread.
  if (_gpu_probe_in_flight.exchange(true)) return true;
  const auto started = _server_control_threads.start(QStringLiteral("ParlovanceGpuProbe"), [this] {
    // Errors must not leave this thread's body: the flag below would stay set, and later requests
    // would report a running probe that no longer exists.
    try {
      _ensure_gpu_detected();
    } catch (...) {
      const auto error = std::current_exception();
      _log_server_lifecycle(QStringLiteral("gpu_probe_failed"), {{"error_type", error_type(error)}}, error);
    }
    // Cleared before the signal, so that a receiver asking again after a failed probe can start a
    // new one.
    _gpu_probe_in_flight.store(false);
    if (is_running.load()) emit gpu_detection_finished();
  });
  // No thread means that the body above never runs, so the flag has to be cleared here.
  if (started == 0) _gpu_probe_in_flight.store(false);
  return started != 0;
}

// True only on definite knowledge: while detection has no answer yet, the result is false.
bool AudioEngine::server_cannot_use_gpu() const {
  if (server_cpu_only.load()) return true;
  const std::optional<bool> known = has_gpu.get();
  return known.has_value() && !*known;
}

// Fingerprint of the server path, its file size and the GPU name; a change in any of them gives
// another digest. The GPU name is empty before detection, so the value can change once a device is
// found.
QString AudioEngine::local_processor_configuration() const {
  const QString exe = server_exe.get();
  QString size = QStringLiteral("unknown");
  struct stat st {};
  if (::stat(QFile::encodeName(exe).constData(), &st) == 0) size = QString::number(static_cast<long long>(st.st_size));
  // The installed path names the runtime bundle by its digest; the digest of
  // the whole keeps the settings entry short whatever the home folder is.
  return digest::sha256_hex(QStringList{exe, size, gpu_name.get()}.join(u'\n').toUtf8());
}

// Without detect this never probes, and an unknown answer counts as unusable. An earlier failed
// start on the GPU overrides whatever detection says.
bool AudioEngine::_gpu_usable(bool detect) {
  if (gpu_failed_at_start.load()) return false;
  if (!detect && !has_gpu.get().has_value()) return false;
  return _ensure_gpu_detected();
}

// _gpu_usable comes first on purpose: with detect set, the probe is reached even when the server
// is processor-only, unless the GPU has already failed at a start.
bool AudioEngine::_server_can_use_gpu(bool detect) { return _gpu_usable(detect) && !server_cpu_only.load(); }

// An empty result means starting on the processor. This may run the probe and wait for it, so it
// does not belong on a thread that must stay responsive.
std::optional<int> AudioEngine::gpu_device_for_start() {
  if (cpu_runtime::normalize_local_compute_mode(local_compute_mode.get()) == QLatin1String("cpu") ||
      !_gpu_usable(true))
    return std::nullopt;
  // An index of -1 stands for no device and must not reach the launch; it becomes 0, the first
  // device.
  return std::max(0, gpu_device_index.load());
}

// Once the flag is set, _gpu_usable answers false, so gpu_device_for_start sends later starts to
// the processor.
void AudioEngine::gpu_failed_at_a_start(const Json& diagnostics) {
  // Told once: a second server failing there changes nothing more.
  if (gpu_failed_at_start.exchange(true)) return;
  _log_server_lifecycle(QStringLiteral("gpu_start_failed_processor_used"), diagnostics);
}

// Resolves only "auto". An explicit "gpu" stays "gpu" even when none is usable;
// configure_local_compute reports that case through "accepted".
QString AudioEngine::_effective_compute_mode(const QString& requested) {
  const QString mode = cpu_runtime::normalize_local_compute_mode(requested);
  if (mode == QLatin1String("cpu")) return QStringLiteral("cpu");
  // "auto" on a server that cannot use a graphics processor is the processor.
  if (mode == QLatin1String("auto") && !_server_can_use_gpu()) return QStringLiteral("cpu");
  return QStringLiteral("gpu");
}

// Reports the compute settings without waiting for detection. While the answer is missing, the
// stored mode is returned as it is, with "gpu_available" false and "gpu_detecting" true. It also
// writes: the thread count is stored normalized, and a stored "auto" may be replaced.
Json AudioEngine::local_compute_capabilities() {
  // The probe runs in a child for a tenth of a second or more: never here.
  const std::optional<bool> known = has_gpu.get();
  if (!known) request_gpu_detection();
  const bool gpu = known.value_or(false) && !server_cpu_only.load() && !gpu_failed_at_start.load();
  const QString mode = cpu_runtime::normalize_local_compute_mode(local_compute_mode.get());
  const QString effective = known ? _effective_compute_mode(mode) : mode;
  // Once the answer is known, "auto" is settled for good as "gpu" or "cpu", and later readers such
  // as the signature see the settled mode.
  if (known && mode == QLatin1String("auto")) local_compute_mode.set(effective);
  const int cores = std::max(1, cpu_cores.load());
  const int threads = cpu_runtime::normalize_cpu_thread_count(server_threads.load(), cores);
  server_threads.store(threads);
  // Where the running server computes, as its log says; "" before it says.
  const std::shared_ptr<WhisperServerProcess> running = _server_snapshot().process;
  // What the server really uses can differ from the mode: "vulkan" is shown as "gpu", any other
  // reported backend as "cpu".
  const std::optional<QString> backend = running ? running->backend() : std::nullopt;
  return Json{{"mode", effective},
              {"running_on", !backend ? "" : *backend == QLatin1String("vulkan") ? "gpu" : "cpu"},
              {"gpu_available", gpu},
              {"gpu_detecting", !known.has_value()},
              {"gpu_name", known ? gpu_name.get() : QString()},
              {"logical_cores", cores},
              {"cpu_threads", threads},
              {"software_gpu_name", known ? software_gpu_name.get() : QString()},
              {"gpu_failed", gpu_failed_at_start.load()}};
}

// Stores a new mode and thread count and tells the caller what came of them. With detect_now it
// may block on the probe.
Json AudioEngine::configure_local_compute(const QString& mode, const Json& cpu_threads, bool detect_now) {
  const QString requested = cpu_runtime::normalize_local_compute_mode(mode);
  // Not known yet and not to be asked now: the mode is kept as asked, and
  // the first server start resolves it.
  const bool undecided = !detect_now && !has_gpu.get().has_value() && requested != QLatin1String("cpu");
  // Must come before the effective mode is worked out: with detect_now, this call obtains the
  // answer by which "auto" is resolved.
  const bool gpu = _server_can_use_gpu(detect_now);
  const QString effective = undecided ? requested : _effective_compute_mode(requested);
  const int cores = std::max(1, cpu_cores.load());
  const int threads = cpu_runtime::normalize_cpu_thread_count(cpu_threads, cores);
  const QString previous_mode = cpu_runtime::normalize_local_compute_mode(local_compute_mode.get());
  // The old count goes through the same normalization as the new one, so "changed" reflects a real
  // difference and not an unnormalized stored value.
  const int previous_threads = cpu_runtime::normalize_cpu_thread_count(server_threads.load(), cores);
  const bool changed = effective != previous_mode || threads != previous_threads;
  local_compute_mode.set(effective);
  server_threads.store(threads);
  // Only a number above zero counts as the user's own choice; zero or a value that cannot be read
  // as a number does not.
  server_threads_chosen.store(loose_value::integer_reading(cpu_threads).value_or(0) > 0);
  // A failure recorded under the old settings says nothing about the new ones, so the pending
  // choice is dropped.
  _local_compute_failure.set(Json::object());
  _log_server_lifecycle(QStringLiteral("local_compute_updated"), {{"requested_mode", requested},
                                                                  {"effective_mode", effective},
                                                                  {"gpu_available", gpu},
                                                                  {"threads", threads},
                                                                  {"logical_cores", cores},
                                                                  {"changed", changed}});
  // Refused only when "gpu" was asked for and is known to be unusable. An undecided request is
  // accepted, because the first start settles it.
  return Json{{"accepted", undecided || !(requested == QLatin1String("gpu") && !gpu)},
              {"changed", changed},
              {"mode", effective},
              {"gpu_available", gpu},
              {"logical_cores", cores},
              {"cpu_threads", threads}};
}

// ---------------------------------------------------------------- local transcription choice

QString AudioEngine::local_transcription_signature(const QString& mode) const {
  // Identifies the setup a failure belongs to, so that a recorded one can be recognized as
  // outdated. A model file not in the catalog gives an empty signature.
  const QString model_path = transcription_model_path.get();
  // Splits at both slash kinds and takes the last part: "models/a.bin" and "models\a.bin" both
  // give "a.bin".
  const QString file_name = model_path.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
  const auto* spec = model_catalog::get_transcription_model_spec(file_name);
  if (!spec) return {};
  QString stamp = QStringLiteral("unknown");
  struct stat st {};
  if (::stat(QFile::encodeName(server_exe.get()).constData(), &st) == 0) {
    // Size and modification time together reveal a replaced server even when its size is
    // unchanged. 2 s and 5 ns become 2000000005.
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp = QStringLiteral("%1:%2").arg(static_cast<long long>(st.st_size)).arg(mtime_ns);
  }
  return QStringList{QStringLiteral(PARLOVANCE_VERSION),
                     stamp,
                     spec->id,
                     mode.isEmpty() ? local_compute_mode.get() : mode,
                     QString::number(server_threads.load()),
                     gpu_name.get().left(GPU_NAME_SIGNATURE_LIMIT)}
      .join(u':');
}

// Picks the answer to a failure in order: a missing server first, then the choice recorded for
// this same setup, and only then one derived from the code. A recorded choice thus wins over the
// code passed in.
Json AudioEngine::local_transcription_choice(const QString& code) const {
  if (code == QLatin1String("local_transcription_unavailable") && _local_server_missing())
    return Json{{"kind", ""},
                {"signature", local_transcription_signature()},
                {"model_path", transcription_model_path.get()},
                {"code", LOCAL_SERVER_MISSING}};
  Json recorded = _local_compute_failure.get();
  if (!recorded.is_object()) recorded = Json::object();
  const QString current = local_transcription_signature();
  // An empty signature identifies no setup, so it must not match a record that also carries an
  // empty one.
  if (!current.isEmpty() && recorded.contains("signature") && recorded["signature"] == Json(current)) return recorded;
  return Json{{"kind", choice_kind(code, local_compute_mode.get())},
              {"signature", current},
              {"model_path", transcription_model_path.get()},
              {"code", code}};
}

bool AudioEngine::_local_server_missing() const {
  // The installed bundle's check before the launch found the server gone.
  const std::exception_ptr runtime = local_runtime_error.get();
  if (!runtime) return false;
  try {
    // An exception_ptr reveals its type only when rethrown. Errors of other types end in the
    // catch-all and count as "not missing".
    std::rethrow_exception(runtime);
  } catch (const RuntimeAccessError& e) {
    return e.reason() == "runtime_missing";
  } catch (...) {
  }
  return false;
}

// Returns the recorded choice only while its signature equals the present one; after a change of
// model, mode, threads or server file, the result is an empty object.
Json AudioEngine::pending_local_transcription_choice() const {
  Json recorded = _local_compute_failure.get();
  if (!recorded.is_object() || !recorded.contains("signature")) return Json::object();
  return recorded["signature"] == Json(local_transcription_signature()) ? recorded : Json::object();
}

}  // namespace pv
