#include "ui/setup/setup_page_factories.h"

namespace pv {

SetupPageFactories default_setup_page_factories() {
  SetupPageFactories factories;
  return factories;
}

}  // namespace pv
