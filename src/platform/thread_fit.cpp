#include "platform/thread_fit.h"

#include <sched.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace pv::thread_fit {
namespace {

// The runnable count jumps from one moment to the next as a build's
// compilers come and go: the middle of a few samples.
constexpr int LOAD_SAMPLES = 5;
constexpr auto SAMPLE_INTERVAL = std::chrono::milliseconds(10);

std::optional<QByteArray> read_proc_file(const QString& path) {
  QFile file(path);
  // /proc files report no size: read to the end.
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

int own_running_tasks() {
  int running = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (const auto stat = read_proc_file(tasks.filePath(tid) + QStringLiteral("/stat"));
        stat && task_stat_is_running(*stat))
      ++running;
  }
  // The reader runs while it reads.
  return std::max(1, running);
}

std::optional<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  return count > 0 ? std::optional<int>(count) : std::nullopt;
}

}  // namespace

std::optional<int> parse_loadavg_runnable(const QByteArray& text) {
  const QList<QByteArray> fields = text.simplified().split(' ');
  if (fields.size() < 4) return std::nullopt;
  const QList<QByteArray> counts = fields[3].split('/');
  if (counts.size() != 2) return std::nullopt;
  bool ok = false;
  const int runnable = counts[0].toInt(&ok);
  return ok && runnable >= 0 ? std::optional<int>(runnable) : std::nullopt;
}

std::optional<double> parse_pressure_some_avg10(const QByteArray& text) {
  for (const QByteArray& line : text.split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.isEmpty() || fields[0] != "some") continue;
    for (const QByteArray& field : fields) {
      if (!field.startsWith("avg10=")) continue;
      bool ok = false;
      const double value = field.mid(6).toDouble(&ok);
      if (ok && value >= 0 && value <= 100) return value;
    }
  }
  return std::nullopt;
}

bool task_stat_is_running(const QByteArray& text) {
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const qsizetype close = text.lastIndexOf(')');
  return close >= 0 && text.size() > close + 2 && text[close + 1] == ' ' && text[close + 2] == 'R';
}

MachineLoad read_machine_load() {
  MachineLoad load;
  load.processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  load.allowed = allowed_processors();
  if (const auto pressure = read_proc_file(QStringLiteral("/proc/pressure/cpu")))
    load.pressure_some_avg10 = parse_pressure_some_avg10(*pressure);
  std::vector<LoadSample> samples;
  for (int i = 0; i < LOAD_SAMPLES; ++i) {
    if (i > 0) std::this_thread::sleep_for(SAMPLE_INTERVAL);
    const auto text = read_proc_file(QStringLiteral("/proc/loadavg"));
    const auto runnable = text ? parse_loadavg_runnable(*text) : std::nullopt;
    if (!runnable) break;
    samples.push_back({*runnable, own_running_tasks()});
  }
  if (const auto middle = middle_sample(std::move(samples))) {
    load.runnable = middle->runnable;
    load.own_runnable = middle->own;
  }
  return load;
}

std::optional<LoadSample> middle_sample(std::vector<LoadSample> samples) {
  if (samples.empty()) return std::nullopt;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end(),
                   [](const LoadSample& a, const LoadSample& b) { return a.runnable - a.own < b.runnable - b.own; });
  return *middle;
}

ThreadChoice choose(const MachineLoad& load, int wanted, bool user_chose_threads, bool wide_model) {
  const int processors = std::max(1, load.processors);
  const int usable = load.allowed && *load.allowed > 0 ? std::min(processors, *load.allowed) : processors;
  int others = 0;
  if (load.runnable)
    others = std::max(0, *load.runnable - std::max(1, load.own_runnable));
  else if (load.pressure_some_avg10 && *load.pressure_some_avg10 >= BUSY_PRESSURE_PERCENT)
    others = usable;
  const int free = std::clamp(usable - others, 0, usable);
  const int want = user_chose_threads ? std::max(1, wanted) : std::clamp(wanted, 1, usable);
  if (wide_model && !user_chose_threads && free >= want) return ThreadChoice{free, Wait::spin, free, false};
  if (free >= want) return ThreadChoice{want, Wait::spin, free, false};
  // Others want processors the threads would need: spinning ones take turns
  // from each other and from them (even brief spins cost 1.8 times sleeping
  // waits with a build beside), so they sleep at once. The count stays, as a
  // busy processor is shared by threads and fewer would get less of it (one
  // thread of eight on a machine whose every core a build held took three
  // times as long).
  return ThreadChoice{want, Wait::passive, free, true};
}

bool still_fits(int threads, Wait wait, const ThreadChoice& now) {
  if (wait == Wait::spin) return now.wait == Wait::spin && now.free_processors >= threads;
  return now.wait == Wait::passive;
}

bool names_thread_wait(const QStringList& environment) {
  return std::any_of(environment.cbegin(), environment.cend(), [](const QString& entry) {
    return entry.startsWith(QLatin1String("OMP_WAIT_POLICY=")) || entry.startsWith(QLatin1String("GOMP_SPINCOUNT="));
  });
}

QStringList with_thread_wait(QStringList environment, Wait wait) {
  if (names_thread_wait(environment)) return environment;
  switch (wait) {
    case Wait::spin:
      environment.append(QStringLiteral("GOMP_SPINCOUNT=%1").arg(THREAD_WAIT_SPINS));
      break;
    case Wait::passive:
      environment.append(QStringLiteral("OMP_WAIT_POLICY=PASSIVE"));
      break;
  }
  return environment;
}

const char* wait_name(Wait wait) {
  switch (wait) {
    case Wait::spin:
      return "spin";
    case Wait::passive:
      return "passive";
  }
  return "spin";
}

}  // namespace pv::thread_fit
