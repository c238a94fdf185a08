#include "core/common/json.h"
#include "core/diagnostics/diag_trace.h"
