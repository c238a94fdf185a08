#pragma once
// Finds texts that do not fit their widgets in what is on screen: labels,
// buttons, check boxes, combo boxes, tabs, menu entries, read-only line edits
// and text views, and painted texts; and chosen entries of menus, lists,
// radio-like buttons and cards drawn without their mark; texts of labels
// and buttons that read below 4.5:1 against what they stand on; and shown
// texts that speak of the README, a checksum or the program's own files,
// or show one of its raw codes.
#include <QString>
#include <QStringList>

namespace pv::screenshots {

// Starts collecting painted-text reports; call before the entry is shown.
void begin_fit_check();
// Walks every visible top-level window and returns one line per cut text.
QStringList finish_fit_check();

}  // namespace pv::screenshots
