/*
 * Drives native_audio_runtime with a fake backend and checks what it promises: the body runs as
 * owner, get_sounddevice initializes the backend on demand, and the end of the outermost scope
 * terminates it and frees the lock. The snapshot refresh, the host error filter and the recursive
 * mutex beneath are tested as well. Questions about other threads go through on_other_thread,
 * which blocks until the answer is there, so the asking thread still holds its scope or lock
 * meanwhile.
 */
#include "core/audio/audio_backend_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_audio.h"

namespace pv {
namespace {

namespace runtime = audio_backend_runtime;
using testing::FakeAudioBackend;
using testing::ScopedFakeAudio;

// Runs f on another thread and returns its result.
template <class F>
auto on_other_thread(F f) {
  // launch::async forces a real second thread; a deferred task would run inside get() on the
  // caller, and the ownership checks would then answer for the owner. get() also rethrows what f
  // threw, which the EXPECT_THROW around a call from another thread relies on.
  return std::async(std::launch::async, std::move(f)).get();
}

TEST(NativeAudioRuntimeTest, OnlyTheOwnerThreadReachesNativeAudio) {
  ScopedFakeAudio audio;
  EXPECT_THROW(
      {
        try {
          runtime::get_sounddevice();
        } catch (const std::runtime_error& e) {
          // The inner catch compares the message, then rethrows so that EXPECT_THROW can check the
          // type as well.
          EXPECT_STREQ(e.what(), runtime::NATIVE_AUDIO_OWNER_ERROR);
          throw;
        }
      },
      std::runtime_error);
  runtime::native_audio_runtime([&] {
    EXPECT_EQ(runtime::get_sounddevice(), audio.backend);
    EXPECT_TRUE(audio.backend->is_initialized());
    // Another thread is refused while this scope is open (it does not wait).
    EXPECT_FALSE(on_other_thread([] { return runtime::is_audio_owner(); }));
    EXPECT_THROW(on_other_thread([] { runtime::get_soundcard(); }), std::runtime_error);
  });
  // Back outside the scope the same thread is no longer owner: the backend was terminated once,
  // and asking for it is refused as before.
  EXPECT_FALSE(audio.backend->is_initialized());
  EXPECT_EQ(audio.backend->terminate_calls(), 1);
  EXPECT_THROW(runtime::get_sounddevice(), std::runtime_error);
}

TEST(NativeAudioRuntimeTest, NestedScopeKeepsOwnerAndPortAudioUntilOutermostEnds) {
  ScopedFakeAudio audio;
  int apartments = 0;
  runtime::NativeAudioProviders providers;
  providers.load_sounddevice = [b = audio.backend] { return std::static_pointer_cast<AudioBackend>(b); };
  // Counts how often a scope enters the apartment: the nested scope must not enter it a second
  // time, so the count ends at 1.
  providers.enter_apartment = [&] { ++apartments; };
  runtime::set_native_audio_providers(providers);
  runtime::native_audio_runtime([&] {
    runtime::get_sounddevice();
    // Both scopes take the same lock, hence depth 2. The end of the inner one only lowers the
    // depth; the checks after it would fail if it also terminated the backend or gave up
    // ownership.
    runtime::native_audio_runtime([&] { EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 2); });
    EXPECT_TRUE(audio.backend->is_initialized());
    EXPECT_TRUE(runtime::is_audio_owner());
  });
  EXPECT_EQ(apartments, 1);
  EXPECT_EQ(audio.backend->terminate_calls(), 1);
  // A new owner scope starts from fresh device lists.
  runtime::native_audio_runtime([&] { runtime::get_sounddevice(); });
  // One initialize for each outermost scope that asked for the backend: the first scope and this
  // one make 2.
  EXPECT_EQ(audio.backend->initialize_calls(), 2);
}

TEST(NativeAudioRuntimeTest, FailuresOnEntryAndExitLeaveTheLockFree) {
  {
    ScopedFakeAudio audio;
    audio.fail_apartment("no apartment");
    bool ran = false;
    EXPECT_THROW(runtime::native_audio_runtime([&] { ran = true; }), std::runtime_error);
    // A failure on entry comes before the body, so the body must not have run at all.
    EXPECT_FALSE(ran);
    // The lock has to be tried from another thread: it is recursive, so this thread could take it
    // again even if the failed entry had left it held.
    EXPECT_TRUE(on_other_thread([] {
      const bool got = runtime::SOUNDDEVICE_RUNTIME_LOCK.try_lock();
      if (got) runtime::SOUNDDEVICE_RUNTIME_LOCK.unlock();
      return got;
    }));
  }
  {
    ScopedFakeAudio audio;
    audio.backend->set_terminate_error("terminate failed");
    // The failing terminate is reported to the caller, but ownership and the lock must be gone by
    // then, or later scopes on other threads would be shut out.
    EXPECT_THROW(runtime::native_audio_runtime([] { runtime::get_sounddevice(); }), AudioBackendError);
    EXPECT_FALSE(runtime::is_audio_owner());
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 0);
    // The body's own error wins over a failing terminate.
    EXPECT_THROW(runtime::native_audio_runtime([] {
                   runtime::get_sounddevice();
                   throw std::logic_error("body");
                 }),
                 std::logic_error);
  }
}

TEST(NativeAudioRuntimeTest, SnapshotRefreshNeverWaitsAndRestoresTheLock) {
  ScopedFakeAudio audio;
  runtime::native_audio_runtime([&] {
    auto backend = runtime::get_sounddevice();
    // The lock is held by this thread, which is itself blocked until the other one answers. A
    // refresh that waited for the lock would therefore hang the test instead of returning false.
    EXPECT_FALSE(on_other_thread([&] { return runtime::refresh_sounddevice_snapshot(backend.get()); }));
    EXPECT_TRUE(runtime::refresh_sounddevice_snapshot(backend.get()));
    // One initialize came from get_sounddevice and one from the successful refresh; the refused
    // attempt added none.
    EXPECT_EQ(audio.backend->initialize_calls(), 2);
    audio.backend->set_terminate_error("busy");
    const int depth = runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread();
    // A terminate that fails during a refresh gives false rather than an exception, and the lock
    // must come back at the depth it had, or the enclosing scope would release it wrongly.
    EXPECT_FALSE(runtime::refresh_sounddevice_snapshot(backend.get()));
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), depth);
    // Taken away before the scope ends, since the terminate at its end would otherwise throw out
    // of the test.
    audio.backend->set_terminate_error("");
  });
}

TEST(NativeAudioRuntimeTest, HostErrorIsTheCaptureApisNegativeCodeOnly) {
  FakeAudioBackend backend;
  struct Case {
    std::optional<AudioBackend::HostError> error;
    std::optional<long> expected;
  };
  // A code counts when it is below zero and comes from the capture host API: -16 is passed on, 0
  // and 5 give nothing, and -3 from JACK gives nothing because of its origin.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {AudioBackend::HostError{CAPTURE_HOST_API_NAME, -16}, -16},
      {AudioBackend::HostError{CAPTURE_HOST_API_NAME, 0}, std::nullopt},
      {AudioBackend::HostError{CAPTURE_HOST_API_NAME, 5}, std::nullopt},
      {AudioBackend::HostError{"JACK Audio Connection Kit", -3}, std::nullopt},
  };
  for (const Case& c : cases) {
    backend.set_host_error(c.error);
    EXPECT_EQ(runtime::wasapi_host_error(&backend), c.expected);
  }
}

TEST(OwnedRecursiveMutexTest, ReleaseOnceRefusesOtherThreadsAndCountsRecursion) {
  OwnedRecursiveMutex lock;
  lock.lock();
  lock.lock();
  // A thread that does not hold the lock gets false and changes nothing: the depth is still 2, so
  // the release below brings it to 1 and the unlock to 0.
  EXPECT_FALSE(on_other_thread([&] { return lock.release_once(); }));
  EXPECT_FALSE(on_other_thread([&] { return lock.try_lock(); }));
  EXPECT_TRUE(lock.release_once());
  EXPECT_EQ(lock.depth_of_current_thread(), 1);
  lock.unlock();
  // With nothing held, release_once answers false where unlock throws; neither may disturb the
  // count, as the other thread taking the lock afterwards shows.
  EXPECT_FALSE(lock.release_once());
  EXPECT_THROW(lock.unlock(), std::logic_error);
  EXPECT_TRUE(on_other_thread([&] {
    const bool got = lock.try_lock();
    lock.unlock();
    return got;
  }));
}

}  // namespace
}  // namespace pv
