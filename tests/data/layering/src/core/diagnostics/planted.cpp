#include "core/diagnostics/diag_trace.h"
#include "core/common/json.h"
#include "core/crash/envelope_client.h"
