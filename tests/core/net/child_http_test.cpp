/*
 * Checks the HTTP client that runs each request in a child process. Most tests send through the
 * built program to a local plain HTTP server and compare what comes back; others put a stub
 * program in the child's place. Failures are collected by failure_of, which turns the exception
 * into a value. Tests that stop a request also look through /proc for children and threads left
 * behind, which ties them to Linux. The last test needs neither server nor child and only encodes
 * and decodes a request.
 */
#include "core/net/child_http.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/digest.h"
#include "core/net/curl_library.h"
#include "support/mapped_library.h"
#include "support/plain_http_server.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using Kind = HttpTransportError::Kind;

using PlainServer = testing::PlainHttpServer;

// The program built with the tests runs each request.
std::shared_ptr<HttpSession> program_session() {
  // The client is a temporary here; the caller keeps the session alone.
  return child_http::client(QStringLiteral(PV_PARLOVANCE_EXE))->create_session();
}

// Returns the error so that a test can check its kind and text. Any other exception type passes
// through and fails the test by itself.
HttpTransportError failure_of(HttpSession& session, const HttpRequest& request) {
  try {
    session.send(request);
  } catch (const HttpTransportError& e) {
    return e;
  }
  // Reached when send returns normally. The failure is recorded here, so a case that expects
  // InvalidRequest cannot pass by the placeholder returned below.
  ADD_FAILURE() << "expected a transport error";
  return HttpTransportError(Kind::InvalidRequest, "none");
}

TEST(ChildHttpTest, TheProgramSendsTheRequestAndThisProcessLoadsNoLibcurl) {
  PlainServer s;
  std::string seen_method, seen_body, seen_header;
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_header = req.get_header_value("X-Kind");
    res.status = 201;
    res.set_header("X-Answer", "42");
    // The length is given because the body starts with a zero byte: three bytes that are not text
    // and five of "reply" make 8.
    res.set_content(std::string("\0\xff\x80reply", 8), "application/octet-stream");
  });
  HttpRequest request;
  request.method = "POST";
  request.url = s.url("/echo");
  request.headers = {{"X-Kind", "update"}, {"Content-Type", "application/json"}};
  // Ten bytes of JSON, a newline, a zero byte, "tail" and the literal's own closing zero make 17.
  // Without the length the body would end at the first zero.
  request.body = QByteArray("{\"a\":\"\xc3\xa9\"}\n\0tail", 17);
  const HttpResponse response = program_session()->send(request);

  EXPECT_EQ(response.status, 201);
  // Asked for in lower case though sent as X-Answer: header names are looked up regardless of
  // case.
  EXPECT_EQ(response.header("x-answer").value_or(""), "42");
  EXPECT_EQ(response.body, QByteArray("\0\xff\x80reply", 8));
  EXPECT_EQ(response.url, s.url("/echo"));
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_header, "update");
  EXPECT_EQ(seen_body, std::string("{\"a\":\"\xc3\xa9\"}\n\0tail", 17));
  // Two separate looks: the wrapper's own state, and the libraries mapped into this process, which
  // would also show libcurl if something else had loaded it.
  EXPECT_FALSE(curl_library::loaded());
  EXPECT_FALSE(testing::library_mapped("libcurl"));
}

// The child's failures reach the caller as the in-process client gives them:
// the kind, and the cause a user can act on.
TEST(ChildHttpTest, TransportFailuresKeepTheirKindAndCause) {
  PlainServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  // The server lives only inside the lambda. Once it is destroyed nothing listens on its port, so
  // a connection is refused.
  const int closed_port = [] {
    PlainServer gone;
    return gone.port;
  }();
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds read_timeout;
    Kind kind;
    std::string cause;
  };
  // The slow reply takes 3 s against a limit of 500 ms. A malformed address is the request's own
  // fault and not the network's, so its cause is empty.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", 30s, Kind::ConnectionFailed,
       "connection_refused"},
      {"read time-out", s.url("/slow"), 500ms, Kind::Timeout, "timeout"},
      {"malformed address", "notaurl://x", 30s, Kind::InvalidRequest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.read_timeout = c.read_timeout;
    const HttpTransportError e = failure_of(*program_session(), request);
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_EQ(network_failure(e), c.cause);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(ChildHttpTest, CloseAndCancellationEndTheChildOfARequestInProgress) {
  PlainServer s;
  s.server.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(5s);
    res.set_content("late", "text/plain");
  });
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "is_cancelled");
    auto session = program_session();
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = s.url("/hang");
    // Set in the second round only, so that the first shows close() working without any help from
    // the cancel check.
    if (!by_close) request.is_cancelled = [&] { return cancel.load(); };
    // The 300 ms let the request get under way, so that it is stopped from another thread while
    // send is still waiting.
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (by_close)
        session->close();
      else
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const HttpTransportError e = failure_of(*session, request);
    // Joined before the session and the flag go out of scope, as the thread uses both by
    // reference.
    stopper.join();
    EXPECT_EQ(e.kind(), Kind::Cancelled);
    // Well before the server's answer would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  }
}

// A helper that cannot start or gives no reply fails the request clearly,
// streamed or not.
TEST(ChildHttpTest, AHelperThatGivesNoReplyIsATransferFailure) {
  struct Case {
    const char* name;
    QString program;
    const char* message;  // the start of the failure's text
  };
  // The first program exits with success but writes nothing, the second exits with 1, and the
  // third cannot be started. None of them sends the request, so nothing has to listen at the
  // address used below.
  const Case cases[] = {
      {"a program without the mode", QStringLiteral("/bin/true"), "The request helper gave no readable reply"},
      {"a program that fails", QStringLiteral("/bin/false"), "The request helper ended with status 1"},
      {"no program", QStringLiteral("/nonexistent/parlovance"), "The request helper did not start: "},
  };
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
      HttpRequest request;
      request.url = "http://127.0.0.1:9/";
      if (streamed) request.on_body = [](const char*, size_t) { return true; };
      auto session = child_http::client(c.program)->create_session();
      const HttpTransportError e = failure_of(*session, request);
      EXPECT_EQ(e.kind(), Kind::TransferFailed);
      // Only the start is compared, because the system's own error text may follow it.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

// Run by hand, the child's status says how the request ended.
TEST(ChildHttpTest, TheChildsExitSaysWhetherTheRequestFailed) {
  PlainServer s;
  s.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  HttpRequest request;
  request.url = s.url("/ok");
  struct Case {
    const char* name;
    QByteArray input;
    int code;
  };
  // The first row feeds the child exactly what the client would write to it, so the format has a
  // single source.
  const Case cases[] = {
      {"a reply", child_http::_encode_request(request), 0},
      {"not a request", "garbage\n", child_http::REQUEST_FAILED_EXIT},
  };
  for (const Case& c : cases) {
    QProcess child;
    child.start(QStringLiteral(PV_PARLOVANCE_EXE), {QString::fromLatin1(child_http::CHILD_SWITCH)});
    ASSERT_TRUE(child.waitForStarted()) << c.name;
    child.write(c.input);
    // Gives the child the end of its input. A child that reads on to the end would otherwise sit
    // there until the 30 s run out.
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(30'000)) << c.name;
    EXPECT_EQ(child.exitCode(), c.code) << c.name;
  }
}

// size bytes that differ along the body, so a lost or repeated piece shows.
std::string generated_body(size_t size) {
  std::string body(size, '\0');
  std::uint32_t state = 7;
  // The fixed start value gives the same bytes on each run, and unsigned arithmetic wraps without
  // error. The top 8 bits are used because the low bits of such a generator repeat after a short
  // cycle.
  for (char& c : body) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  return body;
}

// Serves body at path in pieces of `piece` bytes, `pause` apart.
void serve_in_pieces(PlainServer& s, const std::string& path, std::shared_ptr<const std::string> body, size_t piece,
                     std::chrono::milliseconds pause) {
  // The inner function runs after the handler has returned, so it holds its own share of the body
  // instead of a reference.
  s.server.Get(path, [body, piece, pause](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, piece, pause](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first piece goes out at once; the pause comes before each
                               // later one.
                               if (offset > 0) std::this_thread::sleep_for(pause);
                               // The last piece may be shorter: 6 MiB in pieces of 100'000 bytes
                               // are 62 full ones and one of 91'456.
                               return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                             });
  });
}

// The request children this process runs now.
std::vector<pid_t> request_children() {
  std::vector<pid_t> out;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = name.toInt(&number);
    // /proc also holds folders that are not processes; only names that are numbers are.
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // A process may end between the listing and this point, so one that cannot be opened is passed
    // over.
    if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) continue;
    const QByteArray fields = stat.readAll();
    // The program's name stands in parentheses and may itself contain blanks or parentheses, so
    // the split starts behind the last one. From "12 (a b) S 7 ..." it gives "S" and "7": the
    // state, then the parent's id.
    const QList<QByteArray> after_name = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
    // Being a child of this process is not enough, as a test may start other programs; the switch
    // on the command line marks a request child.
    if (after_name.size() > 1 && after_name[1].toInt() == ::getpid() &&
        cmdline.readAll().contains(child_http::CHILD_SWITCH))
      out.push_back(pid);
  }
  return out;
}

// Neither running nor left unreaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

int thread_count() {
  // Linux shows one folder per thread here. The entries "." and ".." would add two to the count.
  return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The reply streams through the child into the hooks, on the calling thread
// and in order: the headers first, then every byte of the body once.
TEST(ChildHttpTest, AStreamedReplyReachesTheHooksWholeAndInOrder) {
  PlainServer s;
  const auto body = std::make_shared<const std::string>(generated_body(6 << 20));
  serve_in_pieces(s, "/model", body, 100'000, 0ms);
  const std::thread::id caller = std::this_thread::get_id();
  int status = 0;
  std::string answer, received;
  // Gathered with |= over all the calls, so one bad call among many is remembered until the checks
  // at the end.
  bool other_thread = false, body_before_headers = false;
  HttpRequest request;
  request.url = s.url("/model");
  request.on_headers = [&](const HttpResponse& response) {
    other_thread |= std::this_thread::get_id() != caller;
    status = response.status;
    answer = response.header("X-Answer").value_or("");
    return true;
  };
  request.on_body = [&](const char* data, size_t size) {
    other_thread |= std::this_thread::get_id() != caller;
    // The status stays 0 until on_headers has run, so a 0 here means that the body came first.
    body_before_headers |= status == 0;
    received.append(data, size);
    return true;
  };
  const HttpResponse response = program_session()->send(request);

  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, "42");
  EXPECT_FALSE(body_before_headers);
  EXPECT_FALSE(other_thread);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.url, s.url("/model"));
  EXPECT_TRUE(response.body.isEmpty()) << "a streamed body goes to the hook only";
  EXPECT_EQ(received.size(), body->size());
  // Digests are compared and not the bodies, so a failure does not print 6 MiB of bytes.
  EXPECT_EQ(digest::sha256_hex(QByteArray::fromStdString(received)),
            digest::sha256_hex(QByteArray::fromStdString(*body)));
  EXPECT_FALSE(curl_library::loaded());
  EXPECT_FALSE(testing::library_mapped("libcurl"));
}

// What arrived before the line goes quiet reaches the hook at once, not
// once more comes: a download's bar and its stall detection read it.
TEST(ChildHttpTest, BytesBeforeAStallReachTheHookWhileItLasts) {
  PlainServer s;
  s.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1 MiB, sends 1000 bytes, stays silent for 3 s and then gives up. The reply is
    // therefore incomplete from the start and can only end by cancellation or failure.
    res.set_content_provider(1 << 20, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        std::this_thread::sleep_for(3s);
        return false;
      }
      return sink.write(std::string(1000, 'x').data(), 1000);
    });
  });
  HttpRequest request;
  request.url = s.url("/stall");
  size_t received = 0;
  request.on_body = [&](const char*, size_t size) {
    received += size;
    return true;
  };
  const auto begun = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  // The cancel check doubles as the clock: the first time it runs after bytes have arrived, it
  // notes the time and cancels. Had the bytes been kept back until the stall was over, about 3 s
  // would be measured instead of less than 800 ms.
  request.is_cancelled = [&] {
    if (received == 0) return false;
    took = std::chrono::steady_clock::now() - begun;
    return true;
  };
  EXPECT_EQ(failure_of(*program_session(), request).kind(), Kind::Cancelled);
  // Exactly what was sent before the stall, neither lost nor delivered twice.
  EXPECT_EQ(received, 1000u);
  EXPECT_LT(took, 800ms) << "the bytes were held back for the stall";
}

// However a streamed request is stopped mid-body, its child ends at once,
// reaped, and no thread of the request is left; the caller is told as a
// cancel, a child killed from outside is a failure, never a short body
// taken for the whole, and one stopped (SIGSTOP) is a time-out once it has
// been silent past the request's bounds.
TEST(ChildHttpTest, AStreamStoppedMidBodyEndsItsChild) {
  PlainServer s;
  // Minutes of body at this pace.
  serve_in_pieces(s, "/slow", std::make_shared<const std::string>(generated_body(64 << 20)), 64 << 10, 20ms);
  s.server.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  HttpRequest warm_up;
  warm_up.url = s.url("/small");
  program_session()->send(warm_up);  // the spawner's thread is up
  enum class Stop { Refuse, Cancel, Close, Kill, Freeze };
  struct Case {
    const char* name;
    Stop stop;
    Kind kind;
  };
  const Case cases[] = {{"on_body says no", Stop::Refuse, Kind::Cancelled},
                        {"is_cancelled", Stop::Cancel, Kind::Cancelled},
                        {"the session closed", Stop::Close, Kind::Cancelled},
                        {"the child killed", Stop::Kill, Kind::TransferFailed},
                        {"the child stopped", Stop::Freeze, Kind::Timeout}};
  // For the stopped child: silent 2 s, it is given up.
  constexpr auto quiet_margin = 1000ms, read_timeout = 1000ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken after the warm-up request, so a helper thread that stays for the whole process is not
    // mistaken for a leak.
    const int threads_before = thread_count();
    // Only the stopped child needs the short margin. The other cases keep the client's own
    // setting, which shows that they do not depend on it.
    auto session = c.stop == Stop::Freeze
                       ? child_http::client(QStringLiteral(PV_PARLOVANCE_EXE), quiet_margin)->create_session()
                       : program_session();
    std::atomic<bool> stop{false};
    std::mutex watch_lock;  // guards children and request_ended
    std::condition_variable watch_wake;
    bool request_ended = false;
    std::vector<pid_t> children;
    size_t received = 0;
    std::chrono::steady_clock::time_point stopped_at;
    HttpRequest request;
    request.url = s.url("/slow");
    if (c.stop == Stop::Freeze) request.read_timeout = read_timeout;
    // Answers yes in its own case only; otherwise the other ways of stopping would all look like a
    // cancel.
    request.is_cancelled = [&] { return c.stop == Stop::Cancel && stop.load(); };
    request.on_body = [&](const char*, size_t size) {
      received += size;
      // Waits for 1 MiB of the 64, so the stop falls in the middle of the body. Pieces that still
      // arrive after the stop are let through without acting a second time.
      if (received < (1 << 20) || stop) return true;
      {
        std::lock_guard guard(watch_lock);
        // Looked up before the stop, while the child is sure to exist, and under the lock because
        // the watchdog reads the list.
        children = request_children();
      }
      stop = true;
      stopped_at = std::chrono::steady_clock::now();
      // Closes the session from inside its own hook, while send is still running on this thread;
      // that must not deadlock.
      if (c.stop == Stop::Close) session->close();
      if (c.stop == Stop::Kill || c.stop == Stop::Freeze)
        for (pid_t pid : children) ::kill(pid, c.stop == Stop::Kill ? SIGKILL : SIGSTOP);
      // Only the refusing case returns false, so the others have to end by their own means.
      return c.stop != Stop::Refuse;
    };
    // A request that waits on the stopped child for ever is ended here.
    std::thread watchdog([&] {
      std::unique_lock guard(watch_lock);
      // The condition is also checked before waiting, so a request that ended earlier is not
      // missed. After 10 s without an end the children are killed; SIGKILL works on a stopped
      // process too.
      if (watch_wake.wait_for(guard, 10s, [&] { return request_ended; })) return;
      for (pid_t pid : children) ::kill(pid, SIGKILL);
    });
    const HttpTransportError e = failure_of(*session, request);
    {
      // The flag is set under the lock, then the watchdog is woken and joined, all before the
      // locals it refers to disappear.
      std::lock_guard guard(watch_lock);
      request_ended = true;
    }
    watch_wake.notify_all();
    watchdog.join();
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    // If the body never reached the stop, stopped_at would hold no real time and the checks below
    // would mean nothing.
    ASSERT_TRUE(stop);
    // For the stopped child 1 s + 1 s + 4 s = 6 s. This is less than the watchdog's 10 s, so a
    // request that only the watchdog could end fails here.
    const auto bound = c.stop == Stop::Freeze ? read_timeout + quiet_margin + 4s : 2s;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, bound);
    ASSERT_EQ(children.size(), 1u);
    // A child that has ended but was not waited for still answers to its id, so this also proves
    // that it was reaped.
    EXPECT_TRUE(gone(children[0]));
    EXPECT_EQ(thread_count(), threads_before);
  }
}

// A reply held whole stops at its bound, the caller's or the child's own,
// and fails as too large: never a success cut short. A streamed reply the
// caller bounds nowhere is not held, so it takes no bound.
TEST(ChildHttpTest, AReplyPastItsBoundFailsAsTooLarge) {
  PlainServer s;
  // The length comes from the path: /sized/1000 gives 1000 times the letter x.
  const auto body = [](const httplib::Request& req) { return std::string(std::stoul(req.matches[1].str()), 'x'); };
  s.server.Get(R"(/sized/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(body(req), "text/plain");
  });
  // No length announced: only the bytes as they come can tell.
  s.server.Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Shared with the provider, which still runs after this handler has returned.
    const std::shared_ptr<const std::string> text = std::make_shared<std::string>(body(req));
    res.set_chunked_content_provider("text/plain", [text](size_t offset, httplib::DataSink& sink) {
      // Without an announced length the end has to be signalled, once all bytes are out. 300000
      // bytes go out as four pieces of 65536 and one of 37856.
      if (offset >= text->size()) {
        sink.done();
        return true;
      }
      return sink.write(text->data() + offset, std::min<size_t>(65536, text->size() - offset));
    });
  });
  constexpr qsizetype held = child_http::HELD_REPLY_MAX_BYTES;
  struct Case {
    const char* name;
    std::string path;
    qsizetype bound;  // the caller's; 0: none
    bool streamed;
    bool too_large;
  };
  // The bound itself is still allowed: 1000 bytes pass a bound of 1000 and 1001 do not. The same
  // pair is repeated one byte around the child's own bound, and the larger size then passes when
  // streamed without a bound.
  const Case cases[] = {
      {"at the caller's bound", "/sized/1000", 1000, false, false},
      {"past the caller's bound", "/sized/1001", 1000, false, true},
      {"past the caller's bound, unannounced", "/chunked/300000", 200000, false, true},
      {"held without a bound, at the child's", "/chunked/" + std::to_string(held), 0, false, false},
      {"held without a bound, past the child's", "/chunked/" + std::to_string(held + 1), 0, false, true},
      {"streamed without a bound", "/chunked/" + std::to_string(held + 1), 0, true, false},
      {"streamed past the caller's bound", "/chunked/300000", 200000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = s.url(c.path);
    request.max_body_bytes = c.bound;
    qsizetype streamed = 0;
    // The comma expression adds the piece and then returns true, so the stream goes on.
    if (c.streamed) request.on_body = [&](const char*, size_t size) { return streamed += size, true; };
    if (c.too_large) {
      EXPECT_EQ(failure_of(*program_session(), request).kind(), Kind::ResponseTooLarge);
      continue;
    }
    const HttpResponse response = program_session()->send(request);
    const qsizetype size = c.streamed ? streamed : response.body.size();
    // The expected size is the number behind the last slash of the path, so the table does not
    // state it twice.
    EXPECT_EQ(size, static_cast<qsizetype>(std::stoul(c.path.substr(c.path.rfind('/') + 1))));
  }
}

// The requester keeps the bound whatever the child sends: a child that goes
// on past it fails the request instead of filling memory.
TEST(ChildHttpTest, ABodyPastTheBoundFromTheChildFailsAsTooLarge) {
  // The stub below writes frames made of a letter, a length in four bytes with the lowest first,
  // and the content. \002\000\000\000 announces the two bytes of "{}", and \000\004\000\000
  // announces 4 × 256 = 1024. It first reads its input to the end, so the request can be written
  // in full.
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("chatty-child"));
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Headers, four body frames of 1 KiB, and a successful end.
  script.write(
      "#!/bin/sh\ncat >/dev/null\nprintf 'H\\002\\000\\000\\000{}'\n"
      "for i in 1 2 3 4; do printf 'B\\000\\004\\000\\000'; head -c 1024 /dev/zero; done\n"
      "printf 'E\\002\\000\\000\\000{}'\n");
  // Closed before it is run: the text has to be on disk, and Linux refuses to execute a file that
  // is still open for writing.
  script.close();
  ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "held");
    // The stub sends 4 × 1024 = 4096 bytes, twice this bound, and ends with success all the same.
    // The failure can thus come only from the requester's own count.
    request.max_body_bytes = 2048;
    if (streamed) request.on_body = [](const char*, size_t) { return true; };
    EXPECT_EQ(failure_of(*child_http::client(program)->create_session(), request).kind(), Kind::ResponseTooLarge);
    // Exactly the amount sent. It has to pass, which shows that the failure above was due to the
    // bound and not to the stub's frames.
    request.max_body_bytes = 4096;
    EXPECT_NO_THROW(child_http::client(program)->create_session()->send(request));
  }
}

TEST(ChildHttpTest, TheRequestCrossesWhole) {
  HttpRequest request;
  request.method = "PUT";
  request.url = "https://example.test/a?b=c";
  // The same name twice with different values: both must arrive, in this order, so headers cannot
  // be stored as a map with one value per name.
  request.headers = {{"A", "1"}, {"A", "2"}};
  request.body = QByteArray("\0\x01\xfe", 3);
  // One part is a file whose content starts with a zero byte, the other a plain field without file
  // name or type, so both kinds cross.
  request.form = {{"file", QByteArray("\0data", 5), "a.ogg", "audio/ogg"}, {"field", "v", "", ""}};
  // Two different odd values, so that swapped or rounded time limits would show.
  request.connect_timeout = 1234ms;
  request.read_timeout = 5678ms;
  request.follow_redirects = false;
  request.max_body_bytes = 99;
  const HttpRequest back = child_http::_decode_request(child_http::_encode_request(request));
  EXPECT_EQ(back.method, request.method);
  EXPECT_EQ(back.url, request.url);
  EXPECT_EQ(back.headers, request.headers);
  EXPECT_EQ(back.body, request.body);
  ASSERT_EQ(back.form.size(), 2u);
  EXPECT_EQ(back.form[0].data, request.form[0].data);
  EXPECT_EQ(back.form[0].filename, "a.ogg");
  EXPECT_EQ(back.form[0].content_type, "audio/ogg");
  EXPECT_EQ(back.form[1].name, "field");
  EXPECT_EQ(back.connect_timeout, request.connect_timeout);
  EXPECT_EQ(back.read_timeout, request.read_timeout);
  EXPECT_FALSE(back.follow_redirects);
  EXPECT_EQ(back.max_body_bytes, 99);
}

}  // namespace
}  // namespace pv
