#pragma once
// How many threads a computing child (recognition or language-model server,
// built with GCC's OpenMP) gets and how they wait at their barriers, from
// what the machine has free when the child starts. Spinning threads are
// what make a request fast on a quiet machine; on one whose processors
// other work holds they starve each other, and fewer threads that sleep at
// once are several times faster.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace pv::thread_fit {

// Spins at each barrier before a thread sleeps, on a quiet machine.
inline constexpr int THREAD_WAIT_SPINS = 10000;
// With no count of runnable tasks: processes waited for a processor this
// share of the last ten seconds (percent) or more, so none is free.
inline constexpr double BUSY_PRESSURE_PERCENT = 25.0;
// A model file this large or larger (every small, medium and large one; no
// base or tiny one): its encoder's matrices split well over every
// processor, so it gets every one that is free. A smaller model's
// barriers cost more than the processors past the default count gain.
inline constexpr qint64 WIDE_MODEL_BYTES = 160'000'000;

// What was read of the machine; nullopt where it could not be read.
struct MachineLoad {
  int processors = 1;                         // online
  std::optional<int> allowed;                 // in this process's affinity
  std::optional<int> runnable;                // runnable tasks of the whole machine, ours included
  int own_runnable = 1;                       // of them, this process's (the reader at least)
  std::optional<double> pressure_some_avg10;  // percent of time some task waited for a processor
};

enum class Wait { spin, passive };

struct ThreadChoice {
  int threads = 1;
  Wait wait = Wait::spin;
  int free_processors = 1;
  bool fitted = false;  // the machine was busy: not the count and wait of a quiet one
};

// The runnable count of /proc/loadavg's text ("0.5 0.4 0.3 17/453 15287").
std::optional<int> parse_loadavg_runnable(const QByteArray& text);
// "some avg10" of /proc/pressure/cpu's text.
std::optional<double> parse_pressure_some_avg10(const QByteArray& text);
// Whether a /proc/<pid>/task/<tid>/stat text is of a running task.
bool task_stat_is_running(const QByteArray& text);

// One reading of the machine's runnable tasks and of this process's among them.
struct LoadSample {
  int runnable = 0;
  int own = 1;
};
// The middle sample by the others' count (runnable less ours), so a moment
// between a build's compilers is not taken for a quiet machine; nullopt for
// none.
std::optional<LoadSample> middle_sample(std::vector<LoadSample> samples);

// This machine now; a few samples of the runnable count, the middle one.
MachineLoad read_machine_load();

// wanted threads (1 or more) on load: kept, with spins, while the free
// processors hold them; else kept, with sleeping waits. Never more
// threads than the affinity allows, unless the user chose. A wide model
// (WIDE_MODEL_BYTES) gets every free processor where they hold the count,
// unless the user chose one.
ThreadChoice choose(const MachineLoad& load, int wanted, bool user_chose_threads, bool wide_model = false);

// Whether a child started with threads and wait still suits a machine
// whose choice is now: spinning threads while each has a free processor,
// sleeping ones while others still want the processors.
bool still_fits(int threads, Wait wait, const ThreadChoice& now);

// Whether environment ("NAME=value") names a wait policy or spin count.
bool names_thread_wait(const QStringList& environment);
// environment with the wait's variable added, unless it names one itself.
QStringList with_thread_wait(QStringList environment, Wait wait);

// "spin", "passive": for traces.
const char* wait_name(Wait wait);

}  // namespace pv::thread_fit
