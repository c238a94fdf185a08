#pragma once
// Whether a desktop window can be shown at all: told before Qt is asked,
// since Qt aborts when it cannot open the display.
#include <QString>
#include <QStringList>
#include <optional>

namespace pv::graphical_session {

// The exit code of a start that found no usable display, so that whoever
// started the program can tell this cause from other failures.
inline constexpr int NO_DISPLAY_EXIT_CODE = 69;

// Why no window can be shown (one line for standard error), or nullopt when
// a display answers or a platform other than X11 was chosen. arguments are
// the program's own, for Qt's "-display" and "-platform" options.
std::optional<QString> unusable_reason(const QStringList& arguments = {});

}  // namespace pv::graphical_session
