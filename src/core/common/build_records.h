// The records a build checks its files against, fixed when it was
// configured. The core library only declares them: every program links the
// definitions of its own build (cmake/build_records.cmake).
#pragma once

namespace pv::build_records {

// The model list record as JSON text (checked at configure time), or "".
const char* model_list_record();

// SHA-256 of the voice activity model the build accepts, lower-case hex, or "".
const char* silero_vad_sha256();

}  // namespace pv::build_records
