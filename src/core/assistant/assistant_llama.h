#pragma once
// The local assistant runtime: where its models, downloads, licences and
// registry live.
#include <QString>

namespace pv::assistant_llama {

// <runtime base>/runtime/assistant-dev on a development instance, else
// <local per-user data>/assistant. Computed on every call; not created.
QString assistant_data_dir();

}  // namespace pv::assistant_llama
