#pragma once
// multipart/form-data bodies for requests that are not sent through libcurl
// (the loopback client): the parts in order, each with its name and, for a
// file part, its file name and media type.
#include <QByteArray>
#include <vector>

#include "core/net/http_sessions.h"

namespace pv::multipart_form {

struct EncodedForm {
  QByteArray boundary;
  QByteArray content_type;  // "multipart/form-data; boundary=<boundary>"
  QByteArray body;
};

// A fresh random boundary for every body.
EncodedForm encode(const std::vector<HttpFormPart>& parts);
// With a given boundary (tests).
EncodedForm encode(const std::vector<HttpFormPart>& parts, const QByteArray& boundary);

}  // namespace pv::multipart_form
