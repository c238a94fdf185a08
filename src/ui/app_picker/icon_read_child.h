#pragma once
// Application pictures read in a short-lived child process of the program.
// Drawing an SVG's gradients fills Qt's process-wide table of gradient
// colours (about 12 KiB for each gradient seen, up to 60), which nothing can
// empty: read in the program, the app picker's icons would keep it full for
// the whole run after the window has closed. The child reads the files named
// on its standard input and writes each picture back as PNG.
#include <QImage>
#include <QString>
#include <QStringList>
#include <vector>

namespace pv::icon_read_child {

// The switch that makes the program read pictures and end.
inline constexpr const char* CHILD_SWITCH = "--icon-read-child";

// The pictures of files, in their order, read in `program CHILD_SWITCH`; a
// file without a readable picture gives a null image, and so does every file
// when the child does not start, fails or takes too long.
std::vector<QImage> read_in_child(const QStringList& files, const QString& program);

// Makes read() use children of program: the program's main names itself.
// Tools that embed the windows without answering CHILD_SWITCH read in their
// own process.
void read_in_children_of(const QString& program);
// The pictures of files: in a child of the program named, else here.
std::vector<QImage> read(const QStringList& files);

// The child's side; the process's exit code.
int run_child(int argc, char** argv);

}  // namespace pv::icon_read_child
