#pragma once
// Command-line modes that check the installation and end the process:
// the runtime dependency self-test (0, or 5 with a trace record naming the
// failed stage), the history playback self-test (0 or 4) and the assistant
// model provisioning (0, 2 or 3).
#include <QString>
#include <QStringList>

namespace pv::entry {

inline constexpr int DEPENDENCY_SMOKE_FAILED = 5;
inline constexpr int PLAYBACK_SMOKE_FAILED = 4;

int _run_runtime_dependencies_smoke();
// timeout_ms: how long the player may take to report a final status.
int _run_history_playback_smoke(int timeout_ms = 5000);
// arguments: the process arguments after the program path.
int _run_assistant_model_provisioning(const QStringList& arguments);

// The 16-bit mono 16 kHz WAV of 8000 silent frames the playback test plays.
QByteArray playback_test_wav();

}  // namespace pv::entry
