// The .docx package (an OPC package in a ZIP archive) and inline pictures.
#include <ctime>
#include <memory>
#include <vector>

#include "core/export/docx_export.h"
#include "core/export/zip_library.h"
#include "core/transcript/transcript_values.h"

namespace pv::docx_export {

// Wraps a finished main document and its pictures into a .docx file held in memory. _package_docx
// assembles the parts in order, with the fixed ones taken from the constants below, and write_zip
// compresses them through the libzip functions that zip_library supplies. _image_paragraph writes
// the XML that shows a picture. Picture numbers tie the pieces together: picture n must have the
// same n in the paragraph, in the relationship id "rIdImg" and in the file name "chart".
const char* const DRAWING_NAMESPACES =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

const QByteArray PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

namespace {

constexpr char XML_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
// Must equal the pic namespace in DRAWING_NAMESPACES: a:graphicData names its content by this URI.
constexpr char PICTURE_NS[] = "http://schemas.openxmlformats.org/drawingml/2006/picture";
// Prefix of the relationship types; document_rels appends "/styles" or "/image".
constexpr char REL_NS[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// zlib's default level; libzip would otherwise pick the best compression.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

// A part without an Override gets its type from its extension, so a new XML part with a type of
// its own needs an entry here. This and the other fixed parts are arrays, not pointers, because
// _package_docx takes their length with sizeof.
const char CONTENT_TYPES[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

// Targets are relative to the package root. A reader finds the main document through the
// officeDocument relationship, so its target must match the entry name used in _package_docx.
const char PACKAGE_RELS[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "</Relationships>";

// The ids "Title" and "Heading1" are the ones _document_xml passes as paragraph style. These
// styles carry no formatting of their own, so the look of headings comes from their runs; other
// text takes the defaults, where size 22 is 11 points.
const char STYLES[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Aptos\" w:hAnsi=\"Aptos\" w:cs=\"Aptos\"/>"
    "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:color w:val=\"4A2A1F\"/>"
    "</w:rPr></w:rPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
    "</w:styles>";

const char APP_PROPS[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
    "<Application>Parlovance</Application></Properties>";

// Targets are relative to the word folder: picture 2 gets the id "rIdImg2" and the target
// "media/chart2.png", stored as "word/media/chart2.png". The "rIdImg" prefix keeps picture ids
// apart from "rId1", the styles.
QByteArray document_rels(qsizetype image_count) {
  QByteArray out = XML_HEAD;
  out +=
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"";
  out += REL_NS;
  out += "/styles\" Target=\"styles.xml\"/>";
  for (qsizetype n = 1; n <= image_count; ++n) {
    const QByteArray num = QByteArray::number(n);
    out +=
        "<Relationship Id=\"rIdImg" + num + "\" Type=\"" + REL_NS + "/image\" Target=\"media/chart" + num + ".png\"/>";
  }
  out += "</Relationships>";
  return out;
}

// The title goes into element text, so escaping the markup characters is enough and quotes may
// stay. Control characters are not removed here; the caller passes a title that has been through
// _clean_text.
QByteArray core_props(const QString& title, const QString& timestamp) {
  const QByteArray ts = timestamp.toUtf8();
  QByteArray out = XML_HEAD;
  out +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  out += "<dc:title>" + export_common::escape_markup(title).toUtf8() + "</dc:title>";
  out += "<dc:creator>Parlovance</dc:creator>";
  out += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + ts + "</dcterms:created>";
  out += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + ts + "</dcterms:modified>";
  out += "</cp:coreProperties>";
  return out;
}

// Copies the libzip message into a string before throwing, because the message belongs to an error
// object that may go away with its archive or source during unwinding. A null error gives
// "unknown".
[[noreturn]] void zip_failure(const char* step, zip_error_t* error) {
  const std::string detail = error ? zip_library::api().zip_error_strerror(error) : "unknown";
  throw Error("docx_package_failed", std::string("Could not build the Word package (") + step + "): " + detail);
}

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_library::api().zip_source_free(s); }
};
// Discarding drops the archive without writing it, which is what a failure before or during
// zip_close calls for.
struct ArchiveDeleter {
  void operator()(zip_t* z) const { zip_library::api().zip_discard(z); }
};

// Writes the entries, in order, into a ZIP archive held in memory.
QByteArray write_zip(const std::vector<std::pair<const char*, QByteArray>>& entries) {
  const zip_library::Api* loaded = nullptr;
  try {
    loaded = &zip_library::api();
  } catch (const LibraryLoadError& e) {
    // Turns a missing library into the same error code as a failed packaging step, so callers
    // handle one code for both.
    throw Error("docx_package_failed", std::string("Could not build the Word package: ") + e.what());
  }
  const zip_library::Api& zip = *loaded;
  zip_error_t error;
  zip.zip_error_init(&error);
  // Declared before archive and therefore destroyed after it. Until zip_open_from_source succeeds,
  // this pointer holds the only reference and frees the source on failure.
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip.zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) zip_failure("buffer", &error);
  std::unique_ptr<zip_t, ArchiveDeleter> archive(zip.zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) zip_failure("open", &error);
  // Without this extra reference the buffer would be gone after zip_close and the finished bytes
  // could not be read.
  zip.zip_source_keep(buffer.get());  // the archive drops its reference on close; ours reads the bytes
  const time_t now = std::time(nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument 0 means that libzip neither copies nor frees the data. It reads the bytes
    // during zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* source = zip.zip_source_buffer(archive.get(), data.constData(), zip_uint64_t(data.size()), 0);
    if (!source) zip_failure("entry", zip.zip_get_error(archive.get()));
    const zip_int64_t index = zip.zip_file_add(archive.get(), name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it still has to
      // be freed here.
      zip.zip_source_free(source);
      zip_failure("entry", zip.zip_get_error(archive.get()));
    }
    const auto idx = zip_uint64_t(index);
    if (zip.zip_set_file_compression(archive.get(), idx, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
        zip.zip_file_set_mtime(archive.get(), idx, now, 0) != 0) {
      zip_failure("entry", zip.zip_get_error(archive.get()));
    }
  }
  // Compression and writing happen in this call. On failure the archive still exists, so its error
  // can be read and the deleter discards it.
  if (zip.zip_close(archive.get()) != 0) zip_failure("close", zip.zip_get_error(archive.get()));
  // A successful zip_close has already freed the archive; releasing the pointer stops the deleter
  // from discarding it a second time.
  archive.release();

  zip_stat_t st;
  zip.zip_stat_init(&st);
  // The source now holds the finished archive. It has to be opened before reading, and its size
  // sets the length of the result.
  if (zip.zip_source_stat(buffer.get(), &st) != 0 || zip.zip_source_open(buffer.get()) != 0) {
    zip_failure("read", zip.zip_source_error(buffer.get()));
  }
  QByteArray out(qsizetype(st.size), Qt::Uninitialized);
  const zip_int64_t got = zip.zip_source_read(buffer.get(), out.data(), st.size);
  zip.zip_source_close(buffer.get());
  // The array was created uninitialised, so a short read must count as a failure or the tail would
  // hold arbitrary bytes.
  if (got < 0 || zip_uint64_t(got) != st.size) zip_failure("read", zip.zip_source_error(buffer.get()));
  return out;
}

}  // namespace

QByteArray _package_docx(const QString& document_xml, const QString& title, const QDateTime& export_time,
                         const QList<QByteArray>& images) {
  // Converted to the local clock together with its offset, so the properties may show another
  // clock reading than the document's "exported" line, though for the same instant.
  const QString timestamp = export_common::iso_seconds_with_offset(export_common::with_zone(export_time).toLocalTime());

  std::vector<std::pair<const char*, QByteArray>> entries;
  entries.reserve(size_t(7 + images.size()));
  // fromRawData does not copy; that works because the constants live as long as the program. The -
  // 1 leaves out the terminating NUL.
  entries.emplace_back("[Content_Types].xml", QByteArray::fromRawData(CONTENT_TYPES, sizeof CONTENT_TYPES - 1));
  entries.emplace_back("_rels/.rels", QByteArray::fromRawData(PACKAGE_RELS, sizeof PACKAGE_RELS - 1));
  entries.emplace_back("word/document.xml", document_xml.toUtf8());
  entries.emplace_back("word/_rels/document.xml.rels", document_rels(images.size()));
  entries.emplace_back("word/styles.xml", QByteArray::fromRawData(STYLES, sizeof STYLES - 1));
  entries.emplace_back("docProps/core.xml", core_props(title, timestamp));
  entries.emplace_back("docProps/app.xml", QByteArray::fromRawData(APP_PROPS, sizeof APP_PROPS - 1));
  // The entries keep bare pointers into these names, so the list is filled completely before the
  // first pointer is taken and must live until write_zip returns.
  std::vector<QByteArray> names;
  names.reserve(size_t(images.size()));
  for (qsizetype n = 1; n <= images.size(); ++n) names.push_back("word/media/chart" + QByteArray::number(n) + ".png");
  for (qsizetype n = 0; n < images.size(); ++n) entries.emplace_back(names[size_t(n)].constData(), images[n]);
  return write_zip(entries);
}

// The header chunk follows the 8 signature bytes with 4 bytes of length and 4 of type, which puts
// the width at offset 16 and the height at 20. Both are big-endian: 00 00 02 80 gives 640. A file
// that ends after the signature gives 0 by 0.
std::pair<quint32, quint32> _png_size(const QByteArray& data) {
  if (!data.startsWith(PNG_SIGNATURE)) throw DocxImageError("invalid_png", "chart image is not a PNG");
  // A field cut short reads as the bytes that are present.
  auto field = [&](qsizetype from) {
    quint32 value = 0;
    // The quint8 cast keeps bytes from 0x80 upwards from being sign-extended into the higher bits.
    for (qsizetype i = from; i < from + 4 && i < data.size(); ++i) value = (value << 8) | quint8(data.at(i));
    return value;
  };
  return {field(16), field(20)};
}

// The index must be the picture's position, counted from 1, in the list given to _package_docx,
// and the root element of the document must carry DRAWING_NAMESPACES, or the prefixes and the
// picture reference do not resolve.
QString _image_paragraph(int index, const QByteArray& data, const QString& alt) {
  const auto [width, height] = _png_size(data);
  // Scales the height to the fixed width: 640 by 480 pixels gives 5760000 * 480 / 640 = 4320000
  // EMU, or 12 cm. The product fits qint64 for any 32-bit height, and a width of 0 is taken as 1
  // to avoid dividing by zero.
  const long double exact = static_cast<long double>(CHART_WIDTH_EMU * qint64(height)) /
                            static_cast<long double>(std::max<quint32>(1, width));
  const auto height_emu = static_cast<qint64>(std::nearbyint(static_cast<double>(exact)));

  QString descr = export_common::escape_markup(_clean_text(alt));
  // The text goes into a quoted attribute and escape_markup leaves quotes alone, so a quote would
  // otherwise end the attribute early.
  descr.replace(QLatin1Char('"'), QLatin1String("&quot;"));
  const QString n = QString::number(index);
  const QString cx = QString::number(CHART_WIDTH_EMU);
  const QString cy = QString::number(height_emu);
  // Each arg call works on its own literal, and the two-argument form fills both places in one
  // pass, so a "%1" inside the alt text is not replaced.
  return QStringLiteral(
             "<w:p><w:pPr><w:spacing w:after=\"200\"/></w:pPr><w:r><w:drawing>"
             "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">") +
         QStringLiteral("<wp:extent cx=\"%1\" cy=\"%2\"/>").arg(cx, cy) +
         QStringLiteral("<wp:docPr id=\"%1\" name=\"Chart %1\" descr=\"%2\"/>").arg(n, descr) +
         QStringLiteral("<a:graphic><a:graphicData uri=\"%1\"><pic:pic><pic:nvPicPr>").arg(QLatin1String(PICTURE_NS)) +
         QStringLiteral("<pic:cNvPr id=\"%1\" name=\"chart%1.png\" descr=\"%2\"/><pic:cNvPicPr/></pic:nvPicPr>")
             .arg(n, descr) +
         QStringLiteral(
             "<pic:blipFill><a:blip r:embed=\"rIdImg%1\"/><a:stretch><a:fillRect/></a:stretch>"
             "</pic:blipFill>")
             .arg(n) +
         QStringLiteral(
             "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"%1\" cy=\"%2\"/></a:xfrm>"
             "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>")
             .arg(cx, cy) +
         QStringLiteral("</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>");
}

}  // namespace pv::docx_export
