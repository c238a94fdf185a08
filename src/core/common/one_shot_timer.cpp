/*
 * Runs delayed callbacks one at a time on a single background thread. make creates an idle entry,
 * start arms it, lists it in the shared State and starts the thread if there is none, and
 * State::run takes the entry due first, marks it done and calls it with the lock released. Since
 * done is never cleared, a timer fires at most once and cannot be started again. Timers hold the
 * State weakly and the thread holds it strongly, so start and cancel do nothing once the State is
 * gone.
 */
#include "core/common/one_shot_timer.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "core/common/failure_report.h"
#include "core/common/thread_name.h"

namespace pv {

using SteadyClock = std::chrono::steady_clock;

struct TimerThread::State {
  struct Entry {
    SteadyClock::time_point due;
    std::function<void()> callback;
    bool armed = false;
    bool done = false;  // fired or cancelled
  };

  // Set before the thread exists and not changed later, so run reads it without the lock.
  QString thread_name;
  std::mutex lock;
  std::condition_variable changed;
  // Armed entries still waiting, in the order they were started, not by due time.
  std::list<std::shared_ptr<Entry>> entries;
  bool stopping = false;
  std::thread thread;

  void run();
  // self keeps the state alive for the thread's whole life.
  void start_thread_locked(const std::shared_ptr<State>& self);
};

namespace {

class Timer : public OneShotTimer {
 public:
  Timer(std::weak_ptr<TimerThread::State> state, std::shared_ptr<TimerThread::State::Entry> entry, double delay)
      : _state(std::move(state)), _entry(std::move(entry)), _delay(delay) {}

  void start() override {
    const auto state = _state.lock();
    if (!state) return;
    std::lock_guard guard(state->lock);
    if (state->stopping || _entry->armed || _entry->done) return;
    _entry->armed = true;
    _entry->due =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(_delay));
    state->entries.push_back(_entry);
    state->start_thread_locked(state);
    // run may be asleep until a later due time: with one timer 10 s away, a new one of 1 s must
    // wake it to be seen.
    state->changed.notify_all();
  }

  void cancel() override {
    const auto state = _state.lock();
    if (!state) return;
    std::lock_guard guard(state->lock);
    // run sets done before it calls back, so a cancel during the callback returns at once and does
    // not wait.
    if (_entry->done) return;
    _entry->done = true;
    _entry->callback = nullptr;
    state->entries.remove(_entry);
    state->changed.notify_all();
  }

 private:
  std::weak_ptr<TimerThread::State> _state;
  std::shared_ptr<TimerThread::State::Entry> _entry;
  double _delay;
};

}  // namespace

void TimerThread::State::start_thread_locked(const std::shared_ptr<State>& self) {
  if (thread.joinable()) return;
  thread = std::thread([self] { self->run(); });
}

void TimerThread::State::run() {
  thread_name::set_current_thread_name(thread_name);
  std::unique_lock guard(lock);
  while (!stopping) {
    if (entries.empty()) {
      changed.wait(guard);
      continue;
    }
    auto next = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if ((*it)->due < (*next)->due) next = it;
    if (SteadyClock::now() < (*next)->due) {
      changed.wait_until(guard, (*next)->due);
      continue;
    }
    std::shared_ptr<Entry> entry = *next;
    entries.erase(next);
    entry->done = true;
    std::function<void()> callback = std::move(entry->callback);
    // The mutex is not recursive, and the callback may start or cancel timers of this thread.
    guard.unlock();
    try {
      if (callback) callback();
    } catch (const std::exception& error) {
      failure_report::report("timer", "callback_failed", "TIMER_CALLBACK_FAILED", &error);
    } catch (...) {
      failure_report::report("timer", "callback_failed", "TIMER_CALLBACK_FAILED");
    }
    // Released before the lock is taken again: what the callback captured
    // may cancel a timer of this thread when it is destroyed.
    callback = nullptr;
    guard.lock();
  }
}

TimerThread::TimerThread(QString thread_name) : _state(std::make_shared<State>()) {
  _state->thread_name = std::move(thread_name);
}

TimerThread::~TimerThread() {
  std::thread thread;
  {
    std::lock_guard guard(_state->lock);
    _state->stopping = true;
    for (const auto& entry : _state->entries) {
      entry->done = true;
      entry->callback = nullptr;
    }
    _state->entries.clear();
    // Taken out under the lock but joined after it: run needs the lock to see stopping and leave.
    thread = std::move(_state->thread);
  }
  _state->changed.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from one of its own callbacks: the loop ends as soon as that
    // callback returns, and the state outlives it through the shared pointer.
    thread.detach();
    return;
  }
  thread.join();
}

std::shared_ptr<OneShotTimer> TimerThread::make(double delay_seconds, std::function<void()> callback) {
  auto entry = std::make_shared<State::Entry>();
  entry->callback = std::move(callback);
  return std::make_shared<Timer>(_state, std::move(entry), delay_seconds < 0 ? 0.0 : delay_seconds);
}

OneShotTimerFactory TimerThread::factory() {
  // Captures this, so the returned function must not be called after the TimerThread is gone.
  return
      [this](double delay_seconds, std::function<void()> callback) { return make(delay_seconds, std::move(callback)); };
}

}  // namespace pv
