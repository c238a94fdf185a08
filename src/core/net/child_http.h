#pragma once
// HTTP requests run in a short-lived child process of the program: libcurl's
// TLS libraries cannot be unloaded once opened, so a request made at rest
// (the update check) would otherwise keep them mapped for the whole run.
// The child reads one request on its standard input and streams its reply
// on its standard output as it comes: the headers, the body's pieces, and
// last the outcome or the transport failure.
#include <QString>
#include <chrono>
#include <functional>

#include "core/net/http_sessions.h"

namespace pv {
class ChildProcess;
}

namespace pv::child_http {

// How one run of a helper mode of the program ended.
struct HelperRun {
  enum class End { Exited, Stopped, TimedOut };
  End end = End::Exited;
  int status = -1;    // the exit status when it exited
  QByteArray output;  // its standard output
};

// Runs `program mode` with input on its standard input until it exits, for
// at most limit; should_stop is asked every few milliseconds and a yes kills
// it. running, when set, is told the child while it runs and nullptr after,
// so that another thread can kill it. Throws std::system_error when the
// child cannot start.
HelperRun run_helper(const QString& program, const char* mode, const QByteArray& input,
                     std::chrono::steady_clock::duration limit, const std::function<bool()>& should_stop,
                     const std::function<void(ChildProcess*)>& running = {});
// A helper's side: all of its standard input, and its answer written whole
// to standard output (false when that failed).
QByteArray read_all_stdin();
bool write_all_stdout(const QByteArray& bytes);

// The switch that makes the program run one request and end.
inline constexpr const char* CHILD_SWITCH = "--http-request-child";

// A client whose every request runs in `program CHILD_SWITCH`. The hooks
// (on_headers, on_body, is_cancelled) run on the calling thread as with the
// in-process client; a false from a hook, a cancel or a session's close()
// ends the child of a request in progress, and a child that ends before its
// last word is a transfer failure. A child silent for longer than the
// request's own bounds and quiet_margin (its start and its exit) is taken
// for wedged: the request times out.
//
// A reply the caller takes whole (no on_body) and gives no bound of its own
// is held to HELD_REPLY_MAX_BYTES; past the request's bound, whichever it is,
// the request fails with Kind::ResponseTooLarge, never a reply cut short.
inline constexpr std::chrono::milliseconds CHILD_QUIET_MARGIN{10000};
inline constexpr qsizetype HELD_REPLY_MAX_BYTES = 16 << 20;
std::shared_ptr<HttpClient> client(const QString& program,
                                   std::chrono::milliseconds quiet_margin = CHILD_QUIET_MARGIN);
// A provider of client(program); program defaults to this process's own.
RequestsProvider requests_provider(const QString& program = QStringLiteral("/proc/self/exe"));

// The child's side: reads the request from standard input, sends it through
// the in-process client and writes the outcome; the process's exit code: 0
// for a reply, REQUEST_FAILED_EXIT for a failure told in the outcome, 1 when
// the outcome could not be written.
inline constexpr int REQUEST_FAILED_EXIT = 3;
int run_child();

// The wire form, for tests.
QByteArray _encode_request(const HttpRequest& request);
HttpRequest _decode_request(const QByteArray& text);

}  // namespace pv::child_http
