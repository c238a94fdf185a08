#pragma once
// The thread wait policy a computing server's environment must end with:
// sleeping waits when the user chose none, the user's own choice otherwise.
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace pv::testing {

struct ThreadWaitPolicyCase {
  std::optional<QString> user_policy;  // nullopt: not set
  std::string expected;                // the child's only OMP_WAIT_POLICY entry
};

inline std::vector<ThreadWaitPolicyCase> thread_wait_policy_cases() {
  return {{std::nullopt, "OMP_WAIT_POLICY=PASSIVE"}, {QStringLiteral("active"), "OMP_WAIT_POLICY=active"}};
}

// Sets this process's environment as the case's user has it.
inline void apply_user_policy(ScopedEnv& env, const ThreadWaitPolicyCase& c) {
  if (c.user_policy)
    env.set("OMP_WAIT_POLICY", *c.user_policy);
  else
    env.unset("OMP_WAIT_POLICY");
}

}  // namespace pv::testing
