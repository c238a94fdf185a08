/*
 * Turns exported files back into plain values that tests can compare, and runs outside programs on
 * them. ZIP archives go through libzip and Word XML through a streaming reader, while subtitle
 * files are handed to ffmpeg, whose log is searched for its cue counts. Most readers report a
 * failure to GoogleTest themselves and then return an empty or partial result, so a caller's later
 * checks still run.
 */
#include "support/export_test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace pv::export_testing {

Json seg(const Json& start, const Json& end, const Json& text) {
  Json s = {{"text", text}};
  if (!start.is_null()) s["start"] = start;
  if (!end.is_null()) s["end"] = end;
  return s;
}

std::vector<ZipEntry> read_zip(const QByteArray& archive) {
  std::vector<ZipEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from archive, which must stay
  // unchanged until zip_close.
  zip_source_t* src = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (za == nullptr) {
    // An opened archive owns its source, but a failed open does not take it, so it is freed here
    // and only here.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    return out;
  }
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    ZipEntry e;
    e.name = QString::fromUtf8(st.name);
    e.method = st.comp_method;
    e.modified = QDateTime::fromSecsSinceEpoch(st.mtime);
    // st.size is the uncompressed size, so the read below must deliver exactly that many bytes; a
    // short read fails the test.
    e.data.resize(qsizetype(st.size));
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (f == nullptr || zip_fread(f, e.data.data(), st.size) != zip_int64_t(st.size)) {
      ADD_FAILURE() << "cannot read entry " << st.name;
    }
    if (f) zip_fclose(f);
    // An unreadable entry is still added, which keeps positions and the entry count in step with
    // the archive.
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

QByteArray zip_entry(const QByteArray& archive, const QString& name) {
  // Unpacks the whole archive on each call and returns the first entry with exactly this name.
  for (const ZipEntry& e : read_zip(archive)) {
    if (e.name == name) return e.data;
  }
  ADD_FAILURE() << "no entry " << name.toStdString();
  return {};
}

QString Paragraph::text() const {
  QString out;
  for (const Run& r : runs) out += r.text;
  return out;
}

std::vector<Paragraph> read_paragraphs(const QByteArray& document_xml) {
  std::vector<Paragraph> out;
  QXmlStreamReader xml(document_xml);
  // para and run point into the vectors being filled. Adding an element can move the others, so
  // each pointer is taken again right after its emplace_back; null means the reader is outside
  // such an element.
  Paragraph* para = nullptr;
  Run* run = nullptr;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      // Names are compared with their prefix, so the document must use the literal "w:".
      const auto name = xml.qualifiedName();
      const auto val = xml.attributes().value(QStringLiteral("w:val")).toString();
      if (name == u"w:p") {
        out.emplace_back();
        para = &out.back();
      } else if (name == u"w:r" && para) {
        para->runs.emplace_back();
        run = &para->runs.back();
      } else if (name == u"w:pStyle" && para) {
        para->style = val;
      } else if (name == u"w:spacing" && para) {
        para->after = xml.attributes().value(QStringLiteral("w:after")).toString();
      } else if (name == u"w:b" && run) {
        // Formatting counts only inside a run. The same elements in a paragraph's own properties
        // come while run is null and are passed over.
        run->bold = true;
      } else if (name == u"w:color" && run) {
        run->color = val;
      } else if (name == u"w:sz" && run) {
        run->size = val;
      } else if (name == u"w:t" && run) {
        // Reads up to and including the closing tag, so the loop never sees the end of w:t.
        run->text = xml.readElementText();
      }
    } else if (xml.isEndElement()) {
      if (xml.qualifiedName() == u"w:r") run = nullptr;
      if (xml.qualifiedName() == u"w:p") para = nullptr;
    }
  }
  if (xml.hasError()) {
    ADD_FAILURE() << "document.xml: " << xml.errorString().toStdString();
    // Paragraphs read before the error are dropped, so a broken document cannot pass for a short
    // one.
    return {};
  }
  return out;
}

bool well_formed(const QByteArray& xml) {
  QXmlStreamReader reader(xml);
  while (!reader.atEnd()) reader.readNext();
  // atEnd() is also true after an error, so only hasError() tells the two endings apart.
  return !reader.hasError();
}

std::optional<ProcessResult> run_program(const QString& program, const QStringList& args, int timeout_ms) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  // Starting has its own limit of 10 seconds, so a slow start does not use up timeout_ms.
  if (!process.waitForStarted(10000)) return std::nullopt;
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    // Gives the killed process time to end before the QProcess object is destroyed.
    process.waitForFinished(5000);
    return std::nullopt;
  }
  // A crashed process has no meaningful exit code, so it counts as no result.
  if (process.exitStatus() != QProcess::NormalExit) return std::nullopt;
  return ProcessResult{process.exitCode(), process.readAll()};
}

std::optional<int> ffmpeg_cue_count(const QString& path) {
  // Without a mapped stream the null muxer has nothing to write and ffmpeg
  // exits 1 for any subtitle file; decoding every cue into the null muxer
  // makes ffmpeg parse the whole file.
  const auto run = run_program("ffmpeg", {"-hide_banner", "-nostdin", "-v", "verbose", "-i", path, "-map", "0", "-c:s",
                                          "srt", "-f", "null", "-"});
  if (!run || run->exit_code != 0) {
    ADD_FAILURE() << "ffmpeg refused " << path.toStdString() << ":\n"
                  << (run ? run->output.toStdString() : std::string("(not run)"));
    return std::nullopt;
  }
  // For example, "(subtitle): 3 packets read (120 bytes); 3 frames decoded" captures 3 and 3, and
  // the result is 3. With 3 and 2 the result is nullopt, without a test failure from here.
  static const QRegularExpression counts(
      QStringLiteral("\\(subtitle\\): (\\d+) packets read \\(\\d+ bytes\\); (\\d+) frames decoded"));
  const auto match = counts.match(QString::fromUtf8(run->output));
  if (!match.hasMatch()) {
    ADD_FAILURE() << "no cue count from ffmpeg:\n" << run->output.toStdString();
    return std::nullopt;
  }
  // Every cue read must also decode.
  if (match.captured(1) != match.captured(2)) return std::nullopt;
  return match.captured(2).toInt();
}

}  // namespace pv::export_testing
