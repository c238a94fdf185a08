#pragma once
// The signed-policy signature check run in a short-lived child process of
// the program: libcrypto cannot be unloaded once opened, so a check made at
// rest (after each update check, and at start over a stored bundle) would
// otherwise keep it mapped for the whole run. The child reads the key, the
// signed bytes and the signature on its standard input and writes whether
// they verify, or that the check itself failed, as one JSON object.
#include <QString>

#include "core/updates/signed_policy.h"

namespace pv::signature_child {

// The switch that makes the program run one check and end.
inline constexpr const char* CHILD_SWITCH = "--signature-check-child";

// A check run in `program CHILD_SWITCH`. A helper that does not start, ends
// without an answer or takes longer than a few seconds is a failure of the
// facility, as a missing libcrypto is in process. Answers are kept for the
// checker's life, so a bundle read again is not checked again.
signed_policy::SignatureCheck checker(const QString& program = QStringLiteral("/proc/self/exe"));

// The child's side: reads the check from standard input, runs it in this
// process and writes the outcome; the process's exit code.
int run_child();

}  // namespace pv::signature_child
