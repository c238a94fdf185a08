#pragma once
// The thread waits a computing server's environment must end with: a short
// spin, then sleep, when the user chose nothing; the user's own wait policy
// or spin count otherwise.
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace pv::testing {

struct ThreadWaitPolicyCase {
  const char* variable = nullptr;      // what the user set; nullptr: nothing
  QString value;
  std::string expected;                // the child's OMP_WAIT_POLICY and GOMP_SPINCOUNT entries
};

inline std::vector<ThreadWaitPolicyCase> thread_wait_policy_cases() {
  return {{nullptr, {}, "GOMP_SPINCOUNT=10000"},
          {"OMP_WAIT_POLICY", QStringLiteral("active"), "OMP_WAIT_POLICY=active"},
          {"GOMP_SPINCOUNT", QStringLiteral("infinity"), "GOMP_SPINCOUNT=infinity"}};
}

// Whether NAME=value is one of the entries a case compares.
inline bool is_thread_wait_entry(const QString& entry) {
  return entry.startsWith(QLatin1String("OMP_WAIT_POLICY=")) || entry.startsWith(QLatin1String("GOMP_SPINCOUNT="));
}

// Sets this process's environment as the case's user has it.
inline void apply_user_policy(ScopedEnv& env, const ThreadWaitPolicyCase& c) {
  env.unset("OMP_WAIT_POLICY");
  env.unset("GOMP_SPINCOUNT");
  if (c.variable) env.set(c.variable, c.value);
}

}  // namespace pv::testing
