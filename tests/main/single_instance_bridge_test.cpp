#include "main/single_instance_bridge.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>

#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "support/planted_kinds.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

// A listening socket closed by the next send() of this process, just before
// it goes out: its server ends between our connect and our write.
std::atomic<int> close_before_next_send{-1};

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  if (const int listener = close_before_next_send.exchange(-1); listener >= 0) ::close(listener);
  return real(fd, buffer, size, flags);
}

namespace pv {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    QDir().mkpath(path("channel"));
    options.server_path = path("channel/server");
    options.lock_path = path("channel/instance.lock");
  }

  // Runs f on another thread while this one serves the event loop.
  template <class F>
  auto off_thread(F f) {
    auto future = std::async(std::launch::async, std::move(f));
    EXPECT_TRUE(testing::wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 15000));
    return future.get();
  }

  // One exchange as a raw client: the bytes (in pieces), then whatever comes
  // back until the server closes; "<open>" when it stays open past wait_ms.
  QByteArray exchange(const QList<QByteArray>& pieces, int wait_ms = 3000) {
    const QString server = options.server_path;
    return off_thread([server, pieces, wait_ms] {
      QLocalSocket socket;
      socket.connectToServer(server);
      if (!socket.waitForConnected(2000)) return QByteArray("<no connection>");
      for (const QByteArray& piece : pieces) {
        socket.write(piece);
        socket.flush();
        socket.waitForBytesWritten(1000);
        QThread::msleep(50);  // lets the server see the pieces apart
      }
      QByteArray reply;
      while (socket.state() != QLocalSocket::UnconnectedState) {
        if (!socket.waitForReadyRead(wait_ms) && socket.state() != QLocalSocket::UnconnectedState)
          return QByteArray("<open>");
        reply += socket.readAll();
      }
      return reply + socket.readAll();
    });
  }

  std::unique_ptr<SingleInstanceBridge> primary(SingleInstanceBridge::RequestHandler handler = {}) {
    auto bridge = std::make_unique<SingleInstanceBridge>([this] { ++activations; }, [this] { ++shutdowns; },
                                                         std::move(handler), options);
    EXPECT_TRUE(bridge->ensure_primary_instance());
    return bridge;
  }

  SingleInstanceBridge::Options options;
  int activations = 0;
  int shutdowns = 0;
};

TEST_F(BridgeTest, ASecondStartYieldsAndBringsThePrimaryForward) {
  auto bridge = primary();
  const bool second_is_primary = off_thread([this] {
    SingleInstanceBridge second([] {}, {}, {}, options);
    return second.ensure_primary_instance();
  });
  EXPECT_FALSE(second_is_primary);
  EXPECT_TRUE(testing::wait_until([&] { return activations == 1; }));
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(BridgeTest, ALockHolderThatDoesNotAnswerIsNeverTakenOver) {
  FileLock holder(options.lock_path);
  ASSERT_TRUE(holder.try_lock());
  SingleInstanceBridge bridge([] {}, {}, {}, options);
  EXPECT_FALSE(bridge.ensure_primary_instance());
  EXPECT_FALSE(bridge.listening());
}

TEST_F(BridgeTest, PlainWordsAreTrimmedAndCaseInsensitive) {
  auto bridge = primary();
  struct Case {
    QByteArray sent;
    int activations;
    int shutdowns;
  };
  const Case cases[] = {{" Quit\r\n", 0, 1}, {"SHOW_SETUP", 1, 1}, {"hello", 1, 1}, {" {\"mcp\": \"x\"}\n", 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(exchange({c.sent}), "ok\n") << c.sent.constData();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(testing::wait_until([&] { return activations == c.activations && shutdowns == c.shutdowns; }))
        << c.sent.constData();
  }
}

TEST_F(BridgeTest, RequestLinesGetOneReplyLine) {
  auto bridge = primary([](const Json& request) {
    if (request.value("mcp", "") == "bad") throw InvalidRequestError("invalid", "bad");
    return Json{{"ok", true}, {"data", request.value("mcp", "")}};
  });
  struct Case {
    QList<QByteArray> pieces;
    QByteArray reply;
  };
  const Case cases[] = {
      {{"{\"mcp\": \"dictate\"}\n"}, "{\"ok\": true, \"data\": \"dictate\"}\n"},
      {{"{\"mcp\": ", "\"caf\xc3\xa9\"}\n"}, "{\"ok\": true, \"data\": \"caf\\u00e9\"}\n"},
      {{"{not json\n"}, "{\"ok\": false, \"error\": \"Invalid request.\"}\n"},
      {{"{\"mcp\": \"\xff\"}\n"}, "{\"ok\": false, \"error\": \"Invalid request.\"}\n"},
      {{"{\"mcp\": \"bad\"}\n"}, "{\"ok\": false, \"error\": \"Invalid request.\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.pieces), c.reply) << c.pieces.join().constData();
}

TEST_F(BridgeTest, ARequestAnsweredLaterGetsItsOneReplyPastTheIdleLimit) {
  options.idle_timeout_ms = 200;
  auto bridge = primary([](const Json&) { return Json{{"ok", true}, {"data", "now"}}; });
  bridge->set_later_handler([](const Json& request, SingleInstanceBridge::Answer answer) {
    if (request.value("mcp", "") != "dictate") return false;
    QTimer::singleShot(500, [answer] {
      answer(Json{{"ok", true}, {"data", "later"}});
      answer(Json{{"ok", true}, {"data", "twice"}});
    });
    return true;
  });
  EXPECT_EQ(exchange({"{\"mcp\": \"dictate\"}\n"}), "{\"ok\": true, \"data\": \"later\"}\n");
  EXPECT_EQ(exchange({"{\"mcp\": \"other\"}\n"}), "{\"ok\": true, \"data\": \"now\"}\n");
}

// A client that shuts its side down once its line is out (as `nc -N` or a
// desktop's binding does) still reads its answer, now or later.
TEST_F(BridgeTest, AClientThatHalfClosesAfterItsLineGetsItsAnswer) {
  auto bridge = primary([](const Json&) { return Json{{"ok", true}, {"data", "now"}}; });
  bridge->set_later_handler([](const Json& request, SingleInstanceBridge::Answer answer) {
    if (request.value("mcp", "") != "press") return false;
    QTimer::singleShot(300, [answer] { answer(Json{{"ok", true}, {"data", "later"}}); });
    return true;
  });
  const QByteArray server = QFile::encodeName(options.server_path);
  const auto half_closed_exchange = [&](const QByteArray& line) {
    return off_thread([server, line] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, server.constData(), std::min<std::size_t>(server.size(), sizeof address.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::write(fd, line.constData(), line.size()) != line.size() || ::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        return QByteArray("<no exchange>");
      }
      QByteArray reply;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
          reply += "<open>";
          break;
        }
        char block[256];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0) break;
        reply.append(block, n);
      }
      ::close(fd);
      return reply;
    });
  };
  const struct {
    QByteArray line;
    QByteArray reply;
  } cases[] = {
      {"{\"mcp\": \"press\"}\n", "{\"ok\": true, \"data\": \"later\"}\n"},
      {"{\"mcp\": \"status\"}\n", "{\"ok\": true, \"data\": \"now\"}\n"},
      {"show_setup", "ok\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(half_closed_exchange(c.line), c.reply) << c.line.constData();
}

TEST_F(BridgeTest, WithoutAHandlerEveryRequestIsToldToRetry) {
  auto bridge = primary();
  EXPECT_EQ(exchange({"{\"mcp\": \"dictate\"}\n"}), "{\"ok\": false, \"retry\": true}\n");
}

TEST_F(BridgeTest, AnOversizeLineIsRefusedAndAnIdleConnectionClosed) {
  options.max_request_bytes = 4096;
  options.idle_timeout_ms = 300;
  bool handled = false;
  auto bridge = primary([&](const Json&) {
    handled = true;
    return Json{{"ok", true}};
  });
  EXPECT_EQ(exchange({"{" + QByteArray(5000, 'a')}), "{\"ok\": false, \"error\": \"Invalid request.\"}\n");
  EXPECT_EQ(exchange({"{\"mcp\": " + QByteArray(5000, ' ') + "1}\n"}),
            "{\"ok\": false, \"error\": \"Invalid request.\"}\n");
  // Nothing at all, or half a line: closed without a reply.
  EXPECT_EQ(exchange({}), QByteArray());
  EXPECT_EQ(exchange({"{\"mcp\""}), QByteArray());
  EXPECT_FALSE(handled);
}

TEST_F(BridgeTest, AnEmptyWordIsNeverConfirmed) {
  auto bridge = primary();
  const QString server = options.server_path;
  const bool timed_out = off_thread([server] {
    try {
      entry::_send_activation_to_existing_instance(QString(), 200, server);
      return false;
    } catch (const InstanceMessageTimeoutError& e) {
      return std::string(e.what()) == INSTANCE_MESSAGE_NOT_CONFIRMED;
    }
  });
  EXPECT_TRUE(timed_out);
}

TEST_F(BridgeTest, NoServerMeansNotDelivered) {
  EXPECT_FALSE(entry::_send_activation_to_existing_instance("show_setup", 200, path("channel/none")));
}

TEST_F(BridgeTest, ClosingGivesTheNamesBackForTheNextInstance) {
  auto bridge = primary();
  bridge->close();
  EXPECT_FALSE(QFileInfo::exists(options.server_path));
  SingleInstanceBridge next([] {}, {}, {}, options);
  EXPECT_TRUE(next.ensure_primary_instance());
}

TEST_F(BridgeTest, AStaleSocketIsReplacedByTheLockHolder) {
  {
    QLocalServer stale;
    ASSERT_TRUE(stale.listen(options.server_path));
  }
  write_file("channel/server", "");  // a leftover file under the name
  auto bridge = primary();
  EXPECT_TRUE(bridge->listening());
}

// Something planted at the lock's or the socket's name is moved aside for
// the user's notice and the start goes on as the primary, with or without
// the early claim.
TEST_F(BridgeTest, WhatIsPlantedAtTheInstanceNamesIsSetAsideAndTheStartGoesOn) {
  using testing::Planted;
  struct Case {
    bool at_lock;  // else at the socket
    Planted kind;
  };
  const Case cases[] = {{true, Planted::FIFO}, {true, Planted::ZERO_LINK}, {true, Planted::FOLDER},
                        {false, Planted::FOLDER}};
  for (const bool early_claim : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.at_lock ? "the lock" : "the socket") + " as " + testing::planted_name(c.kind) +
                   (early_claim ? ", claimed early" : ""));
      QDir(path("channel")).removeRecursively();
      QDir().mkpath(path("channel"));
      posix_file::take_set_aside();
      const QString name = c.at_lock ? options.lock_path : options.server_path;
      ASSERT_TRUE(testing::plant(name, c.kind));
      if (early_claim) {
        EXPECT_TRUE(entry::_claim_instance_name(options));
      }
      activations = 0;
      auto bridge = primary();
      EXPECT_TRUE(bridge->listening());
      EXPECT_EQ(exchange({"show_setup"}), "ok\n");
      testing::expect_set_aside_as_planted(name, c.kind);
      bridge.reset();
      entry::_release_instance_name_claim();
    }
  }
}

// The program claims the name before it builds anything; the bridge then
// serves that claim. A server that already answers the name without the
// lock gets the start handed over instead.
TEST_F(BridgeTest, AnEarlyClaimIsServedByTheBridge) {
  for (const bool stale_socket : {false, true}) {
    SCOPED_TRACE(stale_socket);
    if (stale_socket) {
      QLocalServer stale;
      ASSERT_TRUE(stale.listen(options.server_path));
      stale.close();
      write_file("channel/server", "");
    }
    ASSERT_TRUE(entry::_claim_instance_name(options));
    EXPECT_TRUE(QFileInfo(options.server_path).exists());
    activations = 0;
    auto bridge = primary();
    EXPECT_EQ(exchange({"show_setup"}), "ok\n");
    EXPECT_TRUE(testing::wait_until([&] { return activations == 1; }));
    bridge.reset();
    EXPECT_FALSE(QFileInfo::exists(options.server_path));
  }
}

// Work only the first start may do begins before the bridge decides, on
// the claim's word: only a claim that holds the lock and listens keeps the
// start; a server that answers without the lock gets it handed over.
TEST_F(BridgeTest, OnlyAClaimThatHoldsTheLockAndListensCountsAsPrimary) {
  EXPECT_FALSE(entry::_claimed_as_primary());
  {
    FileLock holder(options.lock_path);
    ASSERT_TRUE(holder.try_lock());
    EXPECT_FALSE(entry::_claim_instance_name(options));
    EXPECT_FALSE(entry::_claimed_as_primary());
  }
  {
    QLocalServer other;
    ASSERT_TRUE(other.listen(options.server_path));
    ASSERT_TRUE(entry::_claim_instance_name(options));
    EXPECT_FALSE(entry::_claimed_as_primary());
    entry::_release_instance_name_claim();
  }
  QFile::remove(options.server_path);
  ASSERT_TRUE(entry::_claim_instance_name(options));
  EXPECT_TRUE(entry::_claimed_as_primary());
  // The bridge takes the claim over: from then on it decides.
  auto bridge = primary();
  EXPECT_FALSE(entry::_claimed_as_primary());
}

// Other users must not reach the channel, whatever the umask: the socket
// is made the owner's alone, by the early claim and by the bridge.
TEST_F(BridgeTest, TheSocketIsTheOwnersAlone) {
  for (const bool early_claim : {true, false}) {
    SCOPED_TRACE(early_claim);
    const mode_t umask_before = ::umask(0);
    if (early_claim) {
      EXPECT_TRUE(entry::_claim_instance_name(options));
    }
    auto bridge = primary();
    ::umask(umask_before);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(options.server_path).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 07777);
  }
}

// The activation and quit callbacks run from the event loop: whatever they
// throw is traced there, and the channel goes on serving.
TEST_F(BridgeTest, ACallbackThatThrowsIsTracedAndTheChannelServesOn) {
  testing::TraceCapture trace;
  int runs = 0;
  const auto activate = [&] {
    ++runs;
    throw 42;
  };
  const auto quit = [&] {
    ++runs;
    throw std::runtime_error("quit failed");
  };
  SingleInstanceBridge bridge(activate, quit, {}, options);
  ASSERT_TRUE(bridge.ensure_primary_instance());
  int sent = 0;
  for (const char* word : {"show_setup", "quit", "show_setup"}) {
    EXPECT_EQ(exchange({word}), "ok\n") << word;
    ++sent;
    EXPECT_TRUE(testing::wait_until([&] { return runs == sent; })) << word;
  }
  EXPECT_EQ(trace.named("instance.activate_failed").size(), 2u);
  const auto quit_failures = trace.named("instance.shutdown_failed");
  ASSERT_EQ(quit_failures.size(), 1u);
  EXPECT_FALSE(quit_failures[0].error_type.empty());
}

TEST_F(BridgeTest, AnEarlyClaimLeavesAServerThatAnswersTheNameAlone) {
  QLocalServer other;
  ASSERT_TRUE(other.listen(options.server_path));
  QByteArray heard;
  QObject::connect(&other, &QLocalServer::newConnection, [&] {
    QLocalSocket* socket = other.nextPendingConnection();
    QObject::connect(socket, &QLocalSocket::readyRead, [&heard, socket] {
      heard += socket->readAll();
      socket->write("ok\n");
      socket->disconnectFromServer();
    });
  });
  ASSERT_TRUE(entry::_claim_instance_name(options));
  SingleInstanceBridge bridge([] {}, {}, {}, options);
  const bool primary = off_thread([&] { return bridge.ensure_primary_instance(); });
  EXPECT_FALSE(primary);
  EXPECT_EQ(heard, "show_setup");
}

TEST_F(BridgeTest, AClaimNoBridgeTookOverIsGivenBack) {
  ASSERT_TRUE(entry::_claim_instance_name(options));
  entry::_release_instance_name_claim();
  EXPECT_FALSE(QFileInfo::exists(options.server_path));
  FileLock lock(options.lock_path);
  EXPECT_TRUE(lock.try_lock());
}

// The lock is taken but nothing listens yet: the second start tries again
// until the first listens, and its word arrives once.
TEST_F(BridgeTest, ASecondStartWaitsForAFirstThatListensLate) {
  FileLock first_lock(options.lock_path);
  ASSERT_TRUE(first_lock.try_lock());
  const SingleInstanceBridge::Options second_options = options;
  auto second = std::async(std::launch::async, [second_options] {
    SingleInstanceBridge bridge([] {}, {}, {}, second_options);
    return bridge.ensure_primary_instance();
  });
  QThread::msleep(700);
  QLocalServer late;
  ASSERT_TRUE(late.listen(options.server_path));
  QByteArray heard;
  QObject::connect(&late, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* socket = late.nextPendingConnection())
      QObject::connect(socket, &QLocalSocket::readyRead, [&heard, socket] {
        heard += socket->readAll() + '|';
        socket->write("ok\n");
        socket->disconnectFromServer();
      });
  });
  ASSERT_TRUE(testing::wait_until([&] { return second.wait_for(0s) == std::future_status::ready; }, 10000));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(heard, "show_setup|");
}

// The holder of the lock ends while a second start waits for it: the
// second takes the name over rather than leave nobody running.
TEST_F(BridgeTest, ALockWhoseHolderEndedDuringTheWaitIsTakenOver) {
  ChildProcess holder;
  holder.start({PV_FAKES_DIR "/lease_holder", options.lock_path});
  ASSERT_TRUE(testing::wait_until([&] { return holder.stdout_data() == "held\n"; }, 10000));
  const SingleInstanceBridge::Options second_options = options;
  auto second = std::async(std::launch::async, [second_options] {
    SingleInstanceBridge bridge([] {}, {}, {}, second_options);
    const bool primary = bridge.ensure_primary_instance();
    return primary && bridge.listening();
  });
  QThread::msleep(500);
  holder.close_stdin();
  EXPECT_EQ(holder.wait_for(5.0), 0);
  EXPECT_TRUE(second.get());
}

// The first start holds the lock and its connection queue but ends before
// it reads the word: the closed connection is no answer, and the second
// start becomes the instance.
TEST_F(BridgeTest, AFirstThatEndsBeforeReadingTheWordIsTakenOver) {
  auto first_lock = std::make_unique<FileLock>(options.lock_path);
  ASSERT_TRUE(first_lock->try_lock());
  auto first = std::make_unique<QLocalServer>();
  ASSERT_TRUE(first->listen(options.server_path));
  const SingleInstanceBridge::Options second_options = options;
  auto second = std::async(std::launch::async, [second_options] {
    SingleInstanceBridge bridge([] {}, {}, {}, second_options);
    const bool primary = bridge.ensure_primary_instance();
    return primary && bridge.listening();
  });
  ASSERT_TRUE(first->waitForNewConnection(10000));
  QLocalSocket* queued = first->nextPendingConnection();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(queued->waitForReadyRead(5000));
  // Its end gives everything back at once, the word still unread.
  first_lock.reset();
  queued->abort();
  first.reset();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until([&] { return second.wait_for(0s) == std::future_status::ready; }, 10000));
  // At once, not after the word's whole time-out: the user sees no window meanwhile.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(1000));
  EXPECT_TRUE(second.get());
}

// A server that closes the connection without an acknowledgement did not
// take the word.
TEST_F(BridgeTest, AClosedConnectionIsNotADelivery) {
  QLocalServer closer;
  ASSERT_TRUE(closer.listen(options.server_path));
  QObject::connect(&closer, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* socket = closer.nextPendingConnection())
      QObject::connect(socket, &QLocalSocket::readyRead, [socket] { socket->disconnectFromServer(); });
  });
  const QString server = options.server_path;
  EXPECT_FALSE(
      off_thread([server] { return entry::_send_activation_to_existing_instance("show_setup", 1000, server); }));
}

// A server that ended as it took the connection, before the word was
// written (a first start ending as the second takes over): the write ends
// the connection, and the word counts as dropped, not as an error the
// second start would fail with.
TEST_F(BridgeTest, AServerGoneBeforeTheWordIsWrittenEndsTheConnection) {
  QLocalServer server;
  ASSERT_TRUE(server.listen(options.server_path));
  unix_socket::Client client;
  ASSERT_EQ(client.connect(options.server_path, 2000), unix_socket::Client::Connect::CONNECTED);
  ASSERT_TRUE(server.waitForNewConnection(2000));
  server.nextPendingConnection()->abort();
  server.close();
  EXPECT_FALSE(client.write_all("show_setup\n", 1000));
  EXPECT_TRUE(client.at_end()) << client.error_text().toStdString();
}

// The same through the second start's word: its server ended between the
// connection and the word. That word was dropped, and the start goes on to
// take over, without an error.
TEST_F(BridgeTest, AWordWhoseServerEndedBeforeItWasWrittenIsDropped) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = options.server_path.toLocal8Bit();
  ASSERT_LT(static_cast<std::size_t>(name.size()), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  close_before_next_send = listener;
  const QString server = options.server_path;
  bool taken = true;
  EXPECT_NO_THROW(taken = entry::_send_activation_to_existing_instance("show_setup", 1000, server));
  EXPECT_FALSE(taken);
  EXPECT_EQ(close_before_next_send.exchange(-1), -1) << "the word was never written";
}

// An instance of an earlier release reads the word and closes without a
// word back: it has it, and gets it once, not once for every retry.
TEST_F(BridgeTest, AnOlderInstanceThatNeverAcknowledgesGetsTheWordOnce) {
  FileLock holder(options.lock_path);
  ASSERT_TRUE(holder.try_lock());
  QLocalServer older;
  ASSERT_TRUE(older.listen(options.server_path));
  QStringList words;
  QObject::connect(&older, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* socket = older.nextPendingConnection())
      QObject::connect(socket, &QLocalSocket::readyRead, [socket, &words] {
        words << QString::fromUtf8(socket->readAll());
        socket->disconnectFromServer();
      });
  });
  const SingleInstanceBridge::Options second_options = options;
  const bool second_is_primary = off_thread([second_options] {
    SingleInstanceBridge second([] {}, {}, {}, second_options);
    return second.ensure_primary_instance();
  });
  EXPECT_FALSE(second_is_primary);
  EXPECT_EQ(words, QStringList{"show_setup"});
}

TEST_F(BridgeTest, APeerOfAnotherUserIsNotServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const QString client = QStringLiteral(PV_FAKES_DIR "/channel_client");
  // A folder and socket that nobody could reach, so only the uid check stops it.
  options.server_path = QStringLiteral("/tmp/pv-bridge-%1/server").arg(::getpid());
  QDir().mkpath(QFileInfo(options.server_path).path());
  ::chmod(QFile::encodeName(QFileInfo(options.server_path).path()).constData(), 0777);
  auto bridge = primary();
  ::chmod(QFile::encodeName(options.server_path).constData(), 0777);
  ChildProcess child;
  child.start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", client, options.server_path, "quit"});
  ASSERT_TRUE(testing::wait_until([&] { return child.poll().has_value(); }, 10000));
  EXPECT_EQ(child.poll(), 0) << child.stderr_data().constData();  // the server closed it
  EXPECT_EQ(child.stdout_data(), QByteArray());                   // with no answer at all
  // Our own word comes after it: once that has run, only ours counts.
  EXPECT_EQ(exchange({"quit"}), "ok\n");
  EXPECT_TRUE(testing::wait_until([&] { return shutdowns >= 1; }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shutdowns, 1);
  bridge.reset();
  QDir(QFileInfo(options.server_path).path()).removeRecursively();
}

}  // namespace
}  // namespace pv
