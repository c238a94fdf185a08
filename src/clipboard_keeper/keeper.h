#pragma once
// The clipboard keeper: a small process without Qt that offers what the
// program handed it until the user copies anew or the display goes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kept_clipboard_wire.h"

namespace pv::keeper {

using kept_clipboard::Stored;
using kept_clipboard::StoredSelections;

// The kept formats' bytes stay in the file they came in; each reader is
// served from it a piece at a time.
struct KeptFile {
  int fd = -1;
  StoredSelections selections;
  // size bytes of format from offset into buffer; false when the file
  // holds fewer.
  bool read(const Stored& format, std::size_t offset, std::size_t size, std::string& buffer) const;
};

// Each serves until done; the exit code: 0 when the user copied anew,
// others took over or the display went, 1 when it could offer nothing.
// x_names: the formats are named as an X owner named them, offered so;
// otherwise the text goes by X's names too.
int serve_x11(const char* display, const KeptFile& kept, bool x_names);
int serve_wayland(const char* display, const KeptFile& kept);

// Milliseconds of a monotonic clock.
long long now_ms();

}  // namespace pv::keeper
