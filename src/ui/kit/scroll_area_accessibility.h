// Scroll areas shown to assistive technologies with a fixed set of children.
#pragma once

namespace pv::scroll_area_accessibility {

// Installs, once, the accessibility factory that gives every QScrollArea a
// plain widget interface. Qt 6.4's own one counts a scroll bar's container
// only while the bar shows and does not check the index it is asked for, so
// a screen reader that still counts a bar that went (a page whose rows were
// removed) reads past its list and crashes the program. Needs a QApplication.
void install();

}  // namespace pv::scroll_area_accessibility
