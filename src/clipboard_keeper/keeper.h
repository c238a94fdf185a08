#pragma once
// The clipboard keeper: a small process without Qt that offers what the
// program handed it until other clients hold every selection it offers or
// the display goes.
#include "platform/kept_clipboard_wire.h"

namespace pv::keeper {

using kept_clipboard::Formats;
using kept_clipboard::Selections;

// Each serves until done; the exit code: 0 when others took over or the
// display went, 1 when it could offer nothing.
int serve_x11(const char* display, const Selections& kept);
int serve_wayland(const char* display, const Selections& kept);

// Milliseconds of a monotonic clock.
long long now_ms();

}  // namespace pv::keeper
