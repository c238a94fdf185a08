#include "core/config/settings.h"
#include "core/common/json.h"
#include "core/catalog/model_catalog.h"
#include "core/input/hotkey_utils.h"
#include <QString>
