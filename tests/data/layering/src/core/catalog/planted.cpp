#include "core/catalog/model_catalog.h"
#include "platform/keyboard_layout.h"
  #  include "core/config/settings.h"
