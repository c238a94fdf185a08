// Every reader of JSON that another process writes, fed a document nested
// 100,000 levels deep: each answers with its error and the process lives.
// Copying or writing such a value recurses once per level, so a reader that
// took it whole would overflow the stack.
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <functional>
#include <future>

#include "core/mcp/app_relay.h"
#include "core/mcp/mcp_server.h"
#include "core/updates/signed_policy_client.h"
#include "fakes/fake_signed_policy_endpoint.h"
#include "fakes/mcp_app_stand_in.h"
#include "main/single_instance_bridge.h"
#include "support/deep_json.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using testing::HOSTILE_DEPTH;
using testing::nested_arrays;

// A relay that must never be reached: the document is refused before.
class UnreachedRelay : public RelayClient {
 public:
  Json ask(const QString&, const Json&) override { return Json{{"reached", true}}; }
  void cancel() override {}
};

class OutsideJsonReadersTest : public testing::TempEnvTest {
 public:
  // The local channel: one request line on the instance socket; the handler
  // takes the request apart as the real one does.
  QByteArray local_channel(const QByteArray& line) {
    SingleInstanceBridge::Options options;
    options.server_path = path("server");
    options.lock_path = path("instance.lock");
    SingleInstanceBridge bridge([] {}, {},
                                [](const Json& request) {
                                  const Json copy = request;
                                  return Json{{"ok", true}, {"data", copy.size()}};
                                },
                                options);
    EXPECT_TRUE(bridge.ensure_primary_instance());
    auto reply = std::async(std::launch::async, [&] {
      QLocalSocket socket;
      socket.connectToServer(options.server_path);
      if (!socket.waitForConnected(5000)) return QByteArray("<no connection>");
      socket.write(line + '\n');
      socket.waitForBytesWritten(5000);
      QByteArray answer;
      while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
      return answer + socket.readAll();
    });
    EXPECT_TRUE(testing::wait_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 20000));
    return reply.get().trimmed();
  }

  // The MCP server: one message line on its input, the first line it writes.
  QByteArray mcp_stdio(const QByteArray& line) {
    int input[2], output[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    UnreachedRelay relay;
    QByteArray written;
    {
      mcp_server::McpStdioServer server(relay, "1.0");
      auto served = std::async(std::launch::async, [&] { return server.serve(input[0], output[1]); });
      const QByteArray bytes = line + '\n';
      for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(input[1], bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n <= 0) break;
        done += n;
      }
      ::close(input[1]);
      EXPECT_EQ(served.get(), 0);
    }
    ::close(output[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read(output[0], chunk, sizeof chunk)) > 0;) written.append(chunk, n);
    ::close(input[0]);
    ::close(output[0]);
    return written.left(written.indexOf('\n'));
  }

  // The relay: the application's reply line is the document.
  QByteArray relay_reply(const QByteArray& line) {
    fakes::McpAppStandIn app(path("app.sock"), {fakes::StandInAnswer::raw(line + '\n')});
    app.listen();
    AppRelay relay(path("app.sock"), {});
    try {
      relay.ask("list_meetings");
      return "<taken>";
    } catch (const Error& e) {
      return QByteArray::fromStdString(e.code());
    }
  }

  // The update check: the signed-policy endpoint's reply body is the document.
  QByteArray update_check(const QByteArray& body) {
    fakes::ScopedTrustTestCa trust;
    fakes::FakeSignedPolicyEndpoint endpoint;
    endpoint.script("POST", fakes::FakeSignedPolicyEndpoint::PATH,
                    {fakes::ScriptedReply::json(200, body.toStdString())});
    SignedPolicyClient client(endpoint.settings());
    try {
      client.get_signed_policy("update");
      return "<taken>";
    } catch (const BackendError& e) {
      return QByteArray::fromStdString(e.reason());
    }
  }
};

TEST_F(OutsideJsonReadersTest, ADocumentNestedTooDeepIsAnsweredAsInvalid) {
  const QByteArray deep = nested_arrays(HOSTILE_DEPTH);
  const QByteArray mcp_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  struct Case {
    const char* reader;
    std::function<QByteArray(OutsideJsonReadersTest&, const QByteArray&)> read;
    QByteArray document;
    QByteArray answer;
  };
  const Case cases[] = {
      {"local channel", &OutsideJsonReadersTest::local_channel,
       R"({"mcp": "search_dictations", "arguments": )" + deep + "}", R"({"ok": false, "error": "Invalid request."})"},
      {"local channel", &OutsideJsonReadersTest::local_channel, R"({"mcp": )" + deep + "}",
       R"({"ok": false, "error": "Invalid request."})"},
      {"MCP stdio", &OutsideJsonReadersTest::mcp_stdio,
       R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "search_dictations", "arguments": )" +
           deep + "}}",
       mcp_error},
      {"MCP stdio", &OutsideJsonReadersTest::mcp_stdio,
       R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": )" + deep + "}", mcp_error},
      {"MCP stdio", &OutsideJsonReadersTest::mcp_stdio, R"({"jsonrpc": "2.0", "method": "ping", "id": )" + deep + "}",
       mcp_error},
      {"MCP stdio", &OutsideJsonReadersTest::mcp_stdio, deep, mcp_error},
      {"relay reply", &OutsideJsonReadersTest::relay_reply, R"({"ok": true, "data": )" + deep + "}",
       "relay_reply_not_json"},
      {"update check", &OutsideJsonReadersTest::update_check, nested_arrays(HOSTILE_DEPTH, "payload"),
       "invalid_json_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(c.read(*this, c.document), c.answer);
  }
}

}  // namespace
}  // namespace pv
