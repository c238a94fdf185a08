#pragma once
#include <QString>

namespace pv::thread_name {
// Names the calling thread for the OS (first 15 bytes) and for QThread.
void set_current_thread_name(const QString& name);
}  // namespace pv::thread_name
