/*
 * Tests the per-thread session pool and the libcurl-backed session behind it. The pool tests use
 * fakes that count closes and provider calls, so ownership and thread lifetime can be checked
 * without a network. The session tests send real requests, mostly to a scripted HTTPS server on
 * loopback, and compare what the server saw with what the caller got back. Failures are checked by
 * the kind of HttpTransportError, and some are also passed to the connectivity classifier. Many of
 * these tests depend on the order in which threads end, sessions close and trust settings change.
 */
#include "core/net/http_sessions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <future>
#include <thread>

#include "core/net/connectivity.h"
#include "core/net/curl_library.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"
#include "support/mapped_library.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

// --- the pool, with sessions that only count ------------------------------

struct FakeSession : HttpSession {
  explicit FakeSession(int id) : id(id) {}
  HttpResponse send(const HttpRequest&) override { return {}; }
  void close() override {
    // Counted before the callback and the throw, so a close that fails still shows up as one
    // close.
    ++closes;
    if (on_close) on_close();
    if (throw_on_close) throw std::runtime_error("close failed");
  }
  int id;
  // Atomic because the pool may close a session on a thread other than the one running the test.
  std::atomic<int> closes{0};
  bool throw_on_close = false;
  std::function<void()> on_close;
};

struct FakeClient : HttpClient {
  bool has_session_factory() const override { return factory; }
  std::shared_ptr<HttpSession> create_session() override {
    // Ids start at 1 and follow creation order. The list shares ownership, so a test can still
    // inspect a session after the pool has dropped it.
    auto s = std::make_shared<FakeSession>(static_cast<int>(created.size()) + 1);
    created.push_back(s);
    return s;
  }
  HttpResponse send(const HttpRequest&) override { return {}; }
  void close() override { ++closes; }
  // Set to false to make the pool hand out the client itself instead of sessions created by it.
  bool factory = true;
  std::vector<std::shared_ptr<FakeSession>> created;
  int closes = 0;
};

struct PoolFixture : ::testing::Test {
  std::shared_ptr<FakeClient> entry = std::make_shared<FakeClient>();
  int provider_calls = 0;
  // Declared after entry and provider_calls, which the provider uses through this. Members are
  // destroyed in reverse order, so the pool goes first while both still exist.
  ThreadLocalRequestsSessionPool pool{[this] {
    ++provider_calls;
    return entry;
  }};

  // Asks for a session on a thread that has ended by the time this returns, so the result is a
  // session whose thread is already gone. An exception leaving a std::thread would end the
  // process, so it is carried over and thrown again in the caller.
  std::shared_ptr<HttpSession> client_on_new_thread() {
    std::shared_ptr<HttpSession> s;
    std::exception_ptr failure;
    std::thread([&] {
      try {
        s = pool.client();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return s;
  }
};

TEST_F(PoolFixture, OneSessionPerThreadCreatedOnFirstUse) {
  // Building the pool does not call the provider; the first client() call does.
  EXPECT_EQ(provider_calls, 0);
  const auto a = pool.client();
  EXPECT_EQ(pool.client(), a);
  EXPECT_EQ(provider_calls, 1);

  std::shared_ptr<HttpSession> b;
  std::promise<void> done;
  std::promise<void> finish;
  // The second thread is held on the finish promise until the checks are done. If it ended
  // earlier, its session would be closed and no longer reliably be part of the count of 2. Setting
  // done after writing b also makes b readable here without a race.
  std::thread other([&] {
    b = pool.client();
    done.set_value();
    finish.get_future().wait();
  });
  done.get_future().wait();
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.owned_client_count(), 2u);
  EXPECT_EQ(entry->created[0], a);
  EXPECT_EQ(entry->created[1], b);
  finish.set_value();
  other.join();
}

// A thread's session closes as the thread ends (its connections and libcurl
// do not wait for the pool's next use), outside the pool's lock, and only once.
TEST_F(PoolFixture, TheSessionOfAThreadClosesWhenTheThreadEnds) {
  std::shared_ptr<FakeSession> ended;
  // Starts at a value the pool cannot reach here, so a callback that never ran would fail the
  // check for 1 below.
  std::size_t owned_during_close = 99;
  std::thread([&] {
    ended = std::static_pointer_cast<FakeSession>(pool.client());
    ended->on_close = [&] {
      // Asked from another thread: this would hang if the lock were held.
      auto f = std::async(std::launch::async, [&] { return pool.owned_client_count(); });
      ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
      owned_during_close = f.get();
    };
  }).join();
  EXPECT_EQ(ended->closes, 1);
  // While it is being closed, the ending thread's session still counts as owned.
  EXPECT_EQ(owned_during_close, 1u);
  const auto mine = pool.client();
  EXPECT_EQ(pool.owned_client_count(), 1u);  // the ended thread's is dropped
  EXPECT_EQ(static_cast<FakeSession&>(*mine).closes, 0);
  pool.close();
  EXPECT_EQ(ended->closes, 1);
  EXPECT_EQ(static_cast<FakeSession&>(*mine).closes, 1);
}

TEST_F(PoolFixture, CloseClosesEverySessionOnceAndRefusesLaterCalls) {
  const auto a = std::static_pointer_cast<FakeSession>(pool.client());
  // This session's thread has already ended, so it was closed once before pool.close() runs. The
  // later count of 1 shows that the pool does not close it again.
  const auto b = std::static_pointer_cast<FakeSession>(client_on_new_thread());
  a->throw_on_close = true;  // a failing close does not stop the others
  pool.close();
  pool.close();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(pool.owned_client_count(), 0u);
  // The first round uses a thread that already had a session, the second a fresh one. Both must be
  // refused, so a cached session is no way around the closed state.
  for (int i = 0; i < 2; ++i) {
    try {
      i == 0 ? pool.client() : client_on_new_thread();
      ADD_FAILURE() << "expected the closed error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "HTTP session pool is closed");
    }
  }
  // One call for each of the two threads that got a session; the refused calls never asked the
  // provider.
  EXPECT_EQ(provider_calls, 2);
}

TEST_F(PoolFixture, ClosingAPoolThatNeverHandedOutASessionDoesNothingElse) {
  pool.close();
  EXPECT_EQ(provider_calls, 0);
  EXPECT_THROW(pool.client(), Error);
}

TEST_F(PoolFixture, AnEntryPointWithoutFactoryIsHandedOutAndNeverClosed) {
  entry->factory = false;
  EXPECT_EQ(pool.client(), entry);
  EXPECT_EQ(pool.client(), entry);
  // The client is remembered for the thread even though it is not owned, so the second call does
  // not ask the provider again.
  EXPECT_EQ(provider_calls, 1);
  EXPECT_EQ(pool.owned_client_count(), 0u);
  pool.close();
  EXPECT_EQ(entry->closes, 0);
}

TEST(PoolTest, AFailingProviderReachesTheCallerAndIsAskedAgain) {
  int calls = 0;
  ThreadLocalRequestsSessionPool pool([&]() -> std::shared_ptr<HttpClient> {
    // Only the first call fails. The same thread then succeeds on its second try, so a failure
    // must not be remembered as that thread's result.
    if (++calls == 1) throw std::runtime_error("no client");
    return std::make_shared<FakeClient>();
  });
  EXPECT_THROW(pool.client(), std::runtime_error);
  EXPECT_NE(pool.client(), nullptr);
  EXPECT_EQ(calls, 2);
}

// --- the libcurl client against a loopback HTTPS server -------------------

class CurlSessionTest : public ::testing::Test {
 protected:
  // Must come before session: a session takes its trusted certificates when it is created, and
  // members are initialized in this order.
  fakes::ScopedTrustTestCa trust;
  fakes::HttpsTestServer server;
  std::shared_ptr<HttpSession> session = http_sessions::default_requests()->create_session();

  // Some tests close the session themselves, so close() has to accept being called again.
  void TearDown() override { session->close(); }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url(path);
    return r;
  }

  // Returns a copy of the transport error so tests can check it after the catch block. Other
  // exception types pass through. If nothing is thrown, the test is marked as failed and a
  // placeholder error lets the caller carry on.
  HttpTransportError send_failing(const HttpRequest& r) {
    try {
      session->send(r);
    } catch (const HttpTransportError& e) {
      return e;
    }
    ADD_FAILURE() << "expected a transport error";
    return HttpTransportError(HttpTransportError::Kind::InvalidRequest, "none");
  }
};

// An idle process holds no libcurl: it comes with a thread's first request
// through the pool and goes with the thread's end.
TEST_F(CurlSessionTest, LibcurlIsLoadedForRequestsAndLetGoWithTheLastSession) {
  // The fixture's own session is closed first, so that it cannot be what keeps libcurl loaded.
  session->close();
  ASSERT_FALSE(curl_library::loaded());
  EXPECT_FALSE(testing::library_mapped("libcurl"));
  server.script("GET", "/a", {fakes::ScriptedReply::json(200, "{}"), fakes::ScriptedReply::json(200, "{}")});
  ThreadLocalRequestsSessionPool pool(http_sessions::default_requests_provider());
  std::atomic<bool> loaded_during = false;
  std::thread([&] {
    EXPECT_EQ(pool.client()->send(get("/a")).status, 200);
    EXPECT_EQ(pool.client()->send(get("/a")).status, 200);
    // Read inside the thread, because the session closes and libcurl is let go as soon as the
    // thread ends.
    loaded_during = curl_library::loaded() && testing::library_mapped("libcurl");
  }).join();
  EXPECT_TRUE(loaded_during);
  EXPECT_FALSE(curl_library::loaded());
  EXPECT_FALSE(testing::library_mapped("libcurl"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CurlSessionTest, SendsMethodHeadersAndBodyAndReusesTheConnection) {
  server.script("POST", "/echo", {fakes::ScriptedReply::json(201, R"({"ok":true})", {{"X-Quota-Used", "7"}})});
  HttpRequest r = get("/echo");
  r.method = "post";
  // Header names are compared without regard to case, so X-One and x-one are the same header and
  // the later value "b" is the one sent.
  r.headers = {{"Content-Type", "application/json"}, {"X-One", "a"}, {"x-one", "b"}};
  r.body = R"({"kind":"update"})";
  const HttpResponse first = session->send(r);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(first.header("x-quota-used"), "7");
  EXPECT_EQ(first.header("absent"), std::nullopt);
  session->send(r);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"kind":"update"})");
  EXPECT_EQ(seen[0].header("X-One"), "b");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // A client that sends Expect: 100-continue waits for an interim reply before the body, so none
  // may go out.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  // The client's port identifies its TCP connection. Another session has a connection of its own,
  // so its port below must differ while this one stays open.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the connection is reused";

  auto other = http_sessions::default_requests()->create_session();
  other->send(r);
  EXPECT_NE(server.requests()[2].remote_port, seen[0].remote_port);
}

TEST_F(CurlSessionTest, SendsAMultipartFormWithPartsInOrderAndBinaryDataIntact) {
  server.script("POST", "/upload", {fakes::ScriptedReply::json(200, "{}")});
  // The length is given because the literal contains a zero byte and would otherwise stop after
  // "RIFF". It is 4 letters, 3 binary bytes and the 7 characters of " binary", 14 in all.
  QByteArray audio("RIFF\0\x01\xff binary", 14);
  HttpRequest r = get("/upload");
  r.method = "POST";
  r.body = "ignored when a form is given";
  // Each part is name, content, file name and content type. The name granularity appears twice on
  // purpose: repeated names must stay separate parts and keep their order.
  r.form = {{"model", "whisper-1", "", ""},
            {"granularity", "word", "", ""},
            {"granularity", "segment", "", ""},
            {"file", audio, "audio.wav", "audio/wav"}};
  session->send(r);
  r.form.pop_back();
  session->send(r);  // the handle is reused after a form was freed

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].header("Content-Type").value_or("").find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_EQ(seen[0].form_names(), (std::vector<std::string>{"model", "granularity", "granularity", "file"}));
  EXPECT_EQ(seen[0].form_values("granularity"), (std::vector<std::string>{"word", "segment"}));
  EXPECT_EQ(seen[0].form[3].filename, "audio.wav");
  EXPECT_EQ(seen[0].form[3].content_type, "audio/wav");
  EXPECT_EQ(seen[0].form[3].content, audio.toStdString());
  EXPECT_EQ(seen[0].form[0].filename, "");
  EXPECT_EQ(seen[1].form.size(), 3u);
}

TEST_F(CurlSessionTest, TransportFailuresAreToldApart) {
  // Untrusted certificate: a connection failure.
  auto untrusted = [&] {
    // The extra certificate is absent only while this session is created and is back before it
    // sends. The failure therefore shows that trust is fixed at creation, not looked up for each
    // request.
    http_sessions::set_extra_trusted_ca_for_tests({});
    auto s = http_sessions::default_requests()->create_session();
    http_sessions::set_extra_trusted_ca_for_tests(fakes::TestTls::instance().ca_pem());
    return s;
  }();
  try {
    untrusted->send(get("/"));
    ADD_FAILURE();
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::ConnectionFailed) << e.what();
  }

  // Nothing listens: refused, which the classifier reads as offline.
  HttpRequest refused;
  {
    // Starting and then destroying a server yields a port that was just in use and now has no
    // listener.
    fakes::HttpsTestServer gone;
    refused.url = gone.url("/");
  }
  const auto e1 = send_failing(refused);
  EXPECT_EQ(e1.kind(), HttpTransportError::Kind::ConnectionFailed);
  EXPECT_EQ(connectivity::connectivity_issue("", &e1), "offline") << e1.what();
  EXPECT_EQ(network_failure(e1), "connection_refused") << e1.what();

  // A name that never resolves (".invalid" is reserved for that), also when
  // the failure is the cause of another error.
  HttpRequest unresolved;
  unresolved.url = "https://download.parlovance.invalid/model.bin";
  const auto e2 = send_failing(unresolved);
  EXPECT_EQ(network_failure(e2), "host_not_found") << e2.what();
  const Error wrapped("model_download_failed", "failed", Json::object(), std::make_exception_ptr(e2));
  EXPECT_EQ(network_failure(wrapped), "host_not_found");

  // The reply starts and the connection is cut.
  fakes::ScriptedReply drop;
  drop.drop_connection = true;
  server.script("GET", "/drop", {drop});
  const auto cut = send_failing(get("/drop"));
  EXPECT_EQ(cut.kind(), HttpTransportError::Kind::TransferFailed);
  // A cut transfer is a transport error, but it gets none of the names used for failures to reach
  // the host.
  EXPECT_EQ(network_failure(cut), "");

  HttpRequest bad;
  bad.url = "not a url";
  EXPECT_EQ(send_failing(bad).kind(), HttpTransportError::Kind::InvalidRequest);
}

TEST_F(CurlSessionTest, ConnectAndReadTimeOutsAreTimeouts) {
  // A socket that listens but never accepts: TCP connects, TLS never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, and getsockname writes it back into addr for
  // the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP handshakes for a listening socket without accept, so only the TLS
  // handshake is left hanging. The connect timeout has to cover that step too.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpRequest silent;
  silent.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  silent.connect_timeout = 300ms;
  const auto connect = send_failing(silent);
  ::close(fd);
  EXPECT_EQ(connect.kind(), HttpTransportError::Kind::Timeout) << connect.what();
  EXPECT_TRUE(connect.while_connecting());
  EXPECT_EQ(connectivity::connectivity_issue("", &connect), "offline");
  EXPECT_EQ(network_failure(connect), "timeout");

  fakes::ScriptedReply slow = fakes::ScriptedReply::json(200, "{}");
  // Far longer than the 300 ms read timeout. Finishing in under 5 seconds shows that the timeout
  // ended the wait and not the late reply.
  slow.delay = 10s;
  server.script("GET", "/slow", {slow});
  HttpRequest r = get("/slow");
  r.read_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto read = send_failing(r);
  EXPECT_EQ(read.kind(), HttpTransportError::Kind::Timeout) << read.what();
  // The connection was already up, so this flag is what tells a slow reply from a failed connect
  // of the same kind.
  EXPECT_FALSE(read.while_connecting());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CurlSessionTest, AnExceptionFromAHookReachesTheCallerAndTheSessionStaysUsable) {
  server.script("GET", "/ok", {fakes::ScriptedReply::json(200, R"({"ok":true})")});
  struct Hook {
    const char* name;
    std::function<void(HttpRequest&)> install;
  };
  // The hooks run as part of a transfer driven by a C library, which C++ exceptions must not
  // unwind through. The text is compared below so that a transport error raised in its place would
  // not pass.
  const auto fail = [] { throw std::runtime_error("hook failed"); };
  const Hook hooks[] = {
      {"is_cancelled",
       [&](HttpRequest& r) {
         r.is_cancelled = [&]() -> bool {
           fail();
           return false;
         };
       }},
      {"on_headers",
       [&](HttpRequest& r) {
         r.on_headers = [&](const HttpResponse&) -> bool {
           fail();
           return true;
         };
       }},
      {"on_body",
       [&](HttpRequest& r) {
         r.on_body = [&](const char*, size_t) -> bool {
           fail();
           return true;
         };
       }},
  };
  for (const auto& hook : hooks) {
    HttpRequest r = get("/ok");
    hook.install(r);
    try {
      session->send(r);
      ADD_FAILURE() << hook.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "hook failed") << hook.name;
    }
  }
  // The same session went through all three aborted transfers, so this request shows that none of
  // them left it in a broken state.
  EXPECT_EQ(session->send(get("/ok")).status, 200);
}

TEST_F(CurlSessionTest, ReplyBodiesKeepToTheirLimit) {
  constexpr size_t limit = 1024 * 1024;
  struct Case {
    const char* name;
    size_t body_bytes;
    bool chunked;
    bool accepted;
  };
  // The limit is inclusive: 1048576 bytes pass and 1048577 are refused. An announced length can be
  // checked before any body arrives, while a chunked body has to be counted as it comes in, so
  // both forms are tried at the edge.
  const Case cases[] = {
      {"length announced, body exactly at the limit", limit, false, true},
      {"chunked, body exactly at the limit", limit, true, true},
      {"length announced, body one byte over the limit", limit + 1, false, false},
      {"chunked, body one byte over the limit", limit + 1, true, false},
      {"chunked, body far over the limit", 16 * limit, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GET", "/big",
                  {fakes::ScriptedReply::oversized(fakes::ScriptedReply::json(200, "{}"), c.body_bytes, c.chunked)});
    HttpRequest r = get("/big");
    r.max_body_bytes = limit;
    if (c.accepted) {
      EXPECT_EQ(session->send(r).body.size(), static_cast<qsizetype>(c.body_bytes));
    } else {
      const auto e = send_failing(r);
      EXPECT_EQ(e.kind(), HttpTransportError::Kind::ResponseTooLarge) << e.what();
      EXPECT_EQ(e.code(), "http_response_too_large");
    }
  }
  // Streamed bodies count too, and without a limit nothing is refused.
  size_t streamed = 0;
  // The server still answers with the last scripted reply, the chunked one of 16 times the limit.
  HttpRequest r = get("/big");
  r.max_body_bytes = limit;
  r.on_body = [&](const char*, size_t n) {
    streamed += n;
    return true;
  };
  EXPECT_EQ(send_failing(r).kind(), HttpTransportError::Kind::ResponseTooLarge);
  // The callback may see data before the refusal, but never more than the limit in total.
  EXPECT_LE(streamed, limit);
  // Zero means no limit, so all 16777216 bytes must now reach the callback. The counter is reset
  // because the refused run may have added to it.
  r.max_body_bytes = 0;
  streamed = 0;
  session->send(r);
  EXPECT_EQ(streamed, 16 * limit);
}

TEST_F(CurlSessionTest, CancellationAndCloseFromAnotherThreadStopATransfer) {
  fakes::ScriptedReply slow = fakes::ScriptedReply::json(200, "{}");
  slow.delay = 10s;
  server.script("GET", "/slow", {slow});

  std::atomic<bool> cancel{false};
  HttpRequest r = get("/slow");
  // Has to be polled while no data arrives, since the server stays silent for 10 seconds and the
  // flag is set after 200 ms.
  r.is_cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  EXPECT_EQ(send_failing(r).kind(), HttpTransportError::Kind::Cancelled);
  canceller.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    // Closing from another thread has to interrupt the send in progress. The 5 second bound below
    // rules out that it simply waited for the reply.
    session->close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_failing(get("/slow")).kind(), HttpTransportError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
  // Closing is final: a later send is reported as cancelled and does not reopen the session.
  EXPECT_EQ(send_failing(get("/slow")).kind(), HttpTransportError::Kind::Cancelled);
}

}  // namespace
}  // namespace pv
