#pragma once
// Readers for what the export writers produce: ZIP entries, the paragraphs
// of a Word main document, and outside programs (ffmpeg, LibreOffice).
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <ostream>
#include <vector>

#include "core/common/json.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pv::export_testing {

// A normalised segment; a null start or end leaves that member out.
Json seg(const Json& start, const Json& end, const Json& text);

struct ZipEntry {
  QString name;
  int method = -1;  // 8 is Deflate
  QDateTime modified;
  QByteArray data;
};
// Every entry of a ZIP archive in archive order; fails the test on a bad archive.
std::vector<ZipEntry> read_zip(const QByteArray& archive);
QByteArray zip_entry(const QByteArray& archive, const QString& name);

struct Run {
  QString text;
  bool bold = false;
  QString color;
  QString size;
};
struct Paragraph {
  QString style;
  QString after;
  std::vector<Run> runs;
  QString text() const;
};
// Paragraphs of word/document.xml in order; empty plus a test failure when
// the XML is not well formed.
std::vector<Paragraph> read_paragraphs(const QByteArray& document_xml);
// True when the XML text parses without error.
bool well_formed(const QByteArray& xml);

// An outside program's exit code and merged output; nullopt when it could
// not be started or did not finish within timeout_ms.
struct ProcessResult {
  int exit_code = -1;
  QByteArray output;
};
std::optional<ProcessResult> run_program(const QString& program, const QStringList& args, int timeout_ms = 60000);

// The number of subtitle cues ffmpeg reads and decodes from a file, or
// nullopt (and a test failure) when ffmpeg does not exit 0.
std::optional<int> ffmpeg_cue_count(const QString& path);

}  // namespace pv::export_testing
