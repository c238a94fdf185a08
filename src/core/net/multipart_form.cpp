#include "core/net/multipart_form.h"

#include "core/common/digest.h"

namespace pv::multipart_form {
namespace {

// A header parameter value: quotes and line breaks cannot end it early.
QByteArray quoted(const std::string& value) {
  QByteArray out = QByteArray::fromStdString(value);
  out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
  return '"' + out + '"';
}

}  // namespace

EncodedForm encode(const std::vector<HttpFormPart>& parts) {
  return encode(parts, "----parlovance" + digest::random_bytes(16).toHex());
}

EncodedForm encode(const std::vector<HttpFormPart>& parts, const QByteArray& boundary) {
  EncodedForm form;
  form.boundary = boundary;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  qsizetype size = 0;
  for (const auto& part : parts) size += part.data.size() + 160;
  form.body.reserve(size + boundary.size() + 8);
  for (const auto& part : parts) {
    form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
    if (!part.filename.empty()) form.body += "; filename=" + quoted(part.filename);
    form.body += "\r\n";
    if (!part.content_type.empty())
      form.body += "Content-Type: " + QByteArray::fromStdString(part.content_type) + "\r\n";
    form.body += "\r\n";
    form.body += part.data;
    form.body += "\r\n";
  }
  form.body += "--" + boundary + "--\r\n";
  return form;
}

}  // namespace pv::multipart_form
