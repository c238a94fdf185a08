#pragma once
// HTTP requests run in a short-lived child process of the program: libcurl's
// TLS libraries cannot be unloaded once opened, so a request made at rest
// (the update check) would otherwise keep them mapped for the whole run.
// The child reads one request on its standard input and writes its reply
// or its transport failure on its standard output, as one JSON object.
#include <QString>

#include "core/net/http_sessions.h"

namespace pv::child_http {

// The switch that makes the program run one request and end.
inline constexpr const char* CHILD_SWITCH = "--http-request-child";

// A client whose every request runs in `program CHILD_SWITCH`; a session's
// close() ends the child of a request in progress. Streaming hooks
// (on_headers, on_body) are refused as an invalid request.
std::shared_ptr<HttpClient> client(const QString& program);
// A provider of client(program); program defaults to this process's own.
RequestsProvider requests_provider(const QString& program = QStringLiteral("/proc/self/exe"));

// The child's side: reads the request from standard input, sends it through
// the in-process client and writes the outcome; the process's exit code.
int run_child();

// The wire form, for tests.
QByteArray _encode_request(const HttpRequest& request);
HttpRequest _decode_request(const QByteArray& text);

}  // namespace pv::child_http
