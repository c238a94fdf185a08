/*
 * Turns a list of picture files into images, either in the calling process or in a child that gets
 * the paths as a JSON array on its standard input. The child answers with a JSON array of base64
 * PNG strings, with null for a picture it could not read. Paths and pictures are matched by
 * position alone, so both sides keep one entry for each file, failures included. Both ways decode
 * with the same function, so the size rule is the same.
 */
#include "ui/app_picker/icon_read_child.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <chrono>
#include <mutex>

#include "core/common/json.h"
#include "core/common/json_writer.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/child_http.h"

namespace pv::icon_read_child {
namespace {

// Pictures are kept no larger than this; rows show them at 24 to 26 px.
constexpr int MAX_ICON_SIDE = 64;
// Far beyond a desktop's few hundred pictures, the child's start included.
constexpr auto READ_LIMIT = std::chrono::seconds(20);

QImage read_icon_file(const QString& path) {
  QImageReader reader(path);
  const QSize size = reader.size();
  // An SVG is scaled even when it is small, since it can be drawn sharply at the full 64 px; a
  // 48x48 PNG is read as it is. A 128x64 picture becomes 64x32.
  if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) || !size.isValid() || size.width() > MAX_ICON_SIDE ||
      size.height() > MAX_ICON_SIDE) {
    QSize scaled = size.isValid() ? size : QSize(MAX_ICON_SIDE, MAX_ICON_SIDE);
    scaled.scale(MAX_ICON_SIDE, MAX_ICON_SIDE, Qt::KeepAspectRatio);
    reader.setScaledSize(scaled);
  }
  return reader.read();
}

std::mutex program_lock;  // guards child_program
QString child_program;

}  // namespace

void read_in_children_of(const QString& program) {
  std::lock_guard guard(program_lock);
  child_program = program;
}

std::vector<QImage> read(const QStringList& files) {
  QString program;
  {
    // The name is copied under the lock and the lock released, so a child that runs for seconds
    // does not block other callers.
    std::lock_guard guard(program_lock);
    program = child_program;
  }
  if (!program.isEmpty()) return read_in_child(files, program);
  std::vector<QImage> images;
  for (const QString& file : files) images.push_back(read_icon_file(file));
  return images;
}

std::vector<QImage> read_in_child(const QStringList& files, const QString& program) {
  // Sized before anything can fail: each early return then still gives one null image per file.
  std::vector<QImage> images(static_cast<size_t>(files.size()));
  if (files.isEmpty()) return images;
  Json request = Json::array();
  for (const QString& file : files) request.push_back(file.toStdString());
  try {
    const child_http::HelperRun run =
        child_http::run_helper(program, CHILD_SWITCH, json_writer::dump_bytes(request) + '\n', READ_LIMIT, {});
    const std::optional<Json> reply = json::try_parse(run.output.toStdString());
    // An answer of another length cannot be matched to the files by position, so the whole of it
    // is dropped.
    if (run.end != child_http::HelperRun::End::Exited || run.status != 0 || !reply || !reply->is_array() ||
        reply->size() != images.size()) {
      diag_trace::trace_event("application_catalog", "icon_read_child.no_answer");
      return images;
    }
    for (size_t i = 0; i < images.size(); ++i)
      if ((*reply)[i].is_string())
        images[i] = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString((*reply)[i].get<std::string>())),
                                     "PNG");
  } catch (const std::exception& e) {
    diag_trace::trace_exception("application_catalog", "icon_read_child.failed", "icon_read_child_failed", &e);
  }
  return images;
}

int run_child(int argc, char** argv) {
  // A picture may hold text, which needs the font database of an
  // application; no window is ever shown.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Its answer is its output: Qt's notes (no runtime folder, say) would
  // only reach the program's log as noise.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // The platform variable and the message handler must be set before this line, because the
  // constructor loads the platform plugin.
  QGuiApplication app(argc, argv);
  const std::optional<Json> request = json::try_parse(child_http::read_all_stdin().toStdString());
  if (!request || !request->is_array()) return 1;
  Json reply = Json::array();
  for (const Json& file : *request) {
    const QImage image = file.is_string() ? read_icon_file(QString::fromStdString(file.get<std::string>())) : QImage();
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
      // The null holds the place of the unreadable file; leaving it out would shift the pictures
      // after it.
      reply.push_back(nullptr);
      continue;
    }
    reply.push_back(png.toBase64().toStdString());
  }
  return child_http::write_all_stdout(json_writer::dump_bytes(reply) + '\n') ? 0 : 1;
}

}  // namespace pv::icon_read_child
