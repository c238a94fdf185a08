#pragma once
// libopus, opened at run time for the first recording sent to a cloud
// service: no local dictation or start needs it.
#include <opus/opus.h>

#include "core/common/library_table.h"

namespace pv::opus_library {

#define PV_OPUS_ENTRIES(X) \
  X(opus_encoder_create)   \
  X(opus_encoder_destroy)  \
  X(opus_encoder_ctl)      \
  X(opus_encode_float)     \
  X(opus_strerror)         \
  X(opus_get_version_string)

struct Api {
  PV_OPUS_ENTRIES(PV_LIBRARY_ENTRY)
};

// The table, loaded on the first call and kept; throws LibraryLoadError
// when the library or an entry point is missing (a later call tries again).
const Api& api();

}  // namespace pv::opus_library
