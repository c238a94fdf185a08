#include "core/input/keyboard_hook.h"
#include "core/input/mouse_hook.h"

namespace pv {
namespace {

class X11KeyboardHook final : public KeyboardHookDispatcher {
 public:
  bool available() override { return false; }
  void send(std::int64_t) override {}
};

}  // namespace

std::shared_ptr<KeyboardHookFacility> make_x11_keyboard_hook(std::shared_ptr<MouseButtonBackend>,
                                                             std::function<void()>) {
  return std::make_shared<X11KeyboardHook>();
}

}  // namespace pv
