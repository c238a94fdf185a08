/*
 * Compares what the process, port and affinity queries report with real children, real sockets and
 * this process itself. Most tests start a small command such as sleep through a shared helper,
 * query it by pid, and then end it or wait for its end to see how the answers change. Where
 * another process has to make progress first, the tests poll with a limit. In the port tests the
 * order of binding, connecting, accepting and closing matters, because each step changes the rows
 * the kernel keeps for the sockets.
 */
#include "platform/proc_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "platform/cpu_affinity.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using proc_query::SignalOutcome;

std::shared_ptr<ChildProcess> start(const QStringList& argv) {
  // The object is shared so that a test can go on asking it for the pid and exit status after the
  // process has ended.
  auto child = std::make_shared<ChildProcess>();
  child->start(argv);
  return child;
}

TEST(ProcQueryTest, ReadsImageCommandLineAndParentOfARunningChild) {
  // " 1" adds a second to the sleep, so the child keeps running.
  auto child = start({"sleep", "30", " 1"});
  // Right after the spawn returns, the kernel may not have laid out the new
  // image's arguments yet.
  std::optional<proc_query::ProcessInfo> info;
  ASSERT_TRUE(testing::wait_until([&] {
    info = proc_query::read_process_info(child->pid());
    return info && !info->command_line.isEmpty();
  }));
  EXPECT_EQ(info->pid, child->pid());
  EXPECT_EQ(info->name, "sleep");
  EXPECT_TRUE(info->executable_path.endsWith("/sleep")) << info->executable_path.toStdString();
  // The argument with a leading space comes back in quotes, which tells it apart from the
  // separators; plain arguments stay bare.
  EXPECT_EQ(info->command_line, "sleep 30 \" 1\"");
  EXPECT_EQ(info->parent_pid, ::getpid());
  EXPECT_EQ(info->uid, ::getuid());
  const auto pids = proc_query::list_process_ids();
  // A binary search finds the pid reliably only in an ascending list, so this relies on the order
  // as well as on the presence.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), child->pid()));
}

TEST(ProcQueryTest, AnEndedProcessDoesNotExistWhileAProcessWeMayNotSignalDoes) {
  auto child = start({"true"});
  // The exit status has to be collected first: a zombie still occupies its pid.
  ASSERT_EQ(child->wait_for(10), 0);
  EXPECT_FALSE(proc_query::process_exists(child->pid()));
  EXPECT_FALSE(proc_query::read_process_info(child->pid()).has_value());
  // For kill(), pid 0 means the caller's whole process group and would succeed, so zero needs an
  // answer of its own.
  EXPECT_FALSE(proc_query::process_exists(0));
  // Root may signal pid 1, so the refusal this looks for can only arise for other users.
  if (::getuid() != 0) {
    EXPECT_TRUE(proc_query::process_exists(1));  // EPERM is not "gone"
  }
}

TEST(ProcQueryTest, ProcessorTimeGrowsWhileAProcessComputesAndEndsWithIt) {
  const std::optional<double> before = proc_query::process_cpu_seconds(::getpid());
  ASSERT_TRUE(before);
  // Volatile keeps the compiler from removing the loop that burns the time.
  volatile unsigned long spin = 0;
  // The work is done inside the condition, so each poll adds processor time; waiting alone would
  // add next to none.
  EXPECT_TRUE(testing::wait_until([&] {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;
    const auto now = proc_query::process_cpu_seconds(::getpid());
    return now && *now >= *before + 0.05;
  }));
  auto child = start({"true"});
  ASSERT_EQ(child->wait_for(10), 0);
  EXPECT_FALSE(proc_query::process_cpu_seconds(child->pid()));
  EXPECT_FALSE(proc_query::process_cpu_seconds(0));
}

TEST(ProcQueryTest, SignalsOnlyAProcessThatStillRunsTheExpectedImage) {
  auto child = start({"sleep", "30"});
  // The image is read while the child runs and later serves as the expected one. Comparing it
  // before signalling protects a stranger that has been given a reused pid.
  const QString image = proc_query::process_image(child->pid());
  ASSERT_FALSE(image.isEmpty());
  EXPECT_EQ(proc_query::signal_process(child->pid(), SIGTERM, "/usr/lib/not-this").outcome,
            SignalOutcome::image_changed);
  // No exit within this wait shows that the mismatch kept the signal from being sent, not just
  // that it was reported.
  EXPECT_FALSE(child->wait_for(0.2).has_value());
  EXPECT_EQ(proc_query::signal_process(child->pid(), SIGTERM, image).outcome, SignalOutcome::sent);
  EXPECT_EQ(child->wait_for(10), -SIGTERM);
  EXPECT_EQ(proc_query::signal_process(child->pid(), SIGTERM, image).outcome, SignalOutcome::gone);
}

TEST(ProcQueryTest, TellsWhichProcessOwnsAListeningPort) {
  QTcpServer mine;
  ASSERT_TRUE(mine.listen(QHostAddress::LocalHost, 0));
  const int port = mine.serverPort();
  EXPECT_TRUE(proc_query::process_listens_on_port(::getpid(), port));
  auto child = start({"sleep", "30"});
  EXPECT_FALSE(proc_query::process_listens_on_port(child->pid(), port));
  // A connected (not listening) socket on the port does not count.
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, other.serverPort());
  ASSERT_TRUE(client.waitForConnected(2000));
  other.close();
  EXPECT_FALSE(proc_query::process_listens_on_port(::getpid(), other.serverPort()));
}

// A socket listening on 127.0.0.1:port (0: any free port) with
// SO_REUSEPORT, as the recognition server binds; its port is written back.
int reuse_port_listener(int& port) {
  // Close-on-exec matters here: a child that inherited this descriptor could count as a listener
  // too, and would keep the port bound after the test closes its own copy.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The option must be set before bind, and on both sockets, or the second bind to the port is
  // refused.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof address;
  // getsockname comes last because a requested port of 0 is replaced by a real one only at the
  // bind. A failure anywhere in the chain closes the socket and leaves the caller's port
  // unchanged.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The check before every request to the recognition server: a second
// process bound to the same port with SO_REUSEPORT is seen from either side,
// with the stand-in and with whisper.cpp's own server.
TEST(ProcQueryTest, TellsWhetherAProcessListensAloneOnItsPort) {
  using proc_query::PortListeners;
  QTemporaryDir folder;
  const QString stand_in_model = folder.filePath("model.bin");
  QFile file(stand_in_model);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("m") == 1);
  file.close();
  struct Server {
    QString program;
    QString model;
  };
  std::vector<Server> servers{{QStringLiteral(PV_FAKES_DIR "/recognition_server"), stand_in_model}};
#ifdef PV_REAL_WHISPER_SERVER
  servers.push_back({QStringLiteral(PV_REAL_WHISPER_SERVER), QStringLiteral(PV_REAL_WHISPER_MODEL)});
#endif
  for (const Server& s : servers) {
    SCOPED_TRACE(s.program.toStdString());
    int port = 0;
    // Port 0 in each round lets the kernel pick a free port, which is then passed to the server.
    // The server can join it only by setting SO_REUSEPORT as well.
    const int ours = reuse_port_listener(port);
    ASSERT_GE(ours, 0);
    EXPECT_EQ(proc_query::port_listeners(::getpid(), port), PortListeners::only_this_process);
    auto idle = start({"sleep", "30"});
    EXPECT_EQ(proc_query::port_listeners(idle->pid(), port), PortListeners::not_listening);
    auto server = start({s.program, "-m", s.model, "--host", "127.0.0.1", "--port", QString::number(port), "-t", "1",
                         "-bs", "5", "-bo", "5"});
    // Wait for any answer but not_listening and leave the verdict to the next check, so that a
    // wrong answer shows up as such and not as a timeout.
    ASSERT_TRUE(testing::wait_until(
        [&] { return proc_query::port_listeners(server->pid(), port) != PortListeners::not_listening; }, 30000));
    EXPECT_EQ(proc_query::port_listeners(server->pid(), port), PortListeners::shared);
    EXPECT_EQ(proc_query::port_listeners(::getpid(), port), PortListeners::shared);
    ::close(ours);
    // With our socket closed the same server counts as alone, so the answer follows the present
    // sockets and not an earlier result.
    EXPECT_EQ(proc_query::port_listeners(server->pid(), port), PortListeners::only_this_process);
    EXPECT_EQ(proc_query::port_listeners(::getpid(), port), PortListeners::not_listening);
    EXPECT_EQ(proc_query::port_listeners(server->pid(), 0), PortListeners::not_listening);
    server->stop(5.0);
  }
}

TEST(ProcQueryTest, OwnersOfTheServerSideOfAConnection) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const int port = server.serverPort();
  // A listening socket has no peer, hence no second port. The later calls name one connection by
  // its local and its remote port.
  EXPECT_EQ(proc_query::tcp_socket_owner_pids(port, std::nullopt, true), std::set<pid_t>{::getpid()});
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, port);
  // The kernel completes the handshake from the listen backlog, so the client is connected before
  // the server accepts.
  ASSERT_TRUE(client.waitForConnected(2000));
  const int client_port = client.localPort();
  // Not accepted yet: the row has no owner.
  EXPECT_TRUE(proc_query::tcp_socket_owner_pids(port, client_port, false).empty());
  ASSERT_TRUE(server.waitForNewConnection(2000));
  // The accepted socket is a child of the server object. Declared after it, this pointer deletes
  // the socket first, so it is not deleted twice.
  std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
  EXPECT_EQ(proc_query::tcp_socket_owner_pids(port, client_port, false), std::set<pid_t>{::getpid()});
  // The client's own row (local port = client port) is another query.
  EXPECT_EQ(proc_query::tcp_socket_owner_pids(client_port, port, false), std::set<pid_t>{::getpid()});
  // The server's port does have owners, but no connection with this remote port, so both ports
  // have to match.
  EXPECT_TRUE(proc_query::tcp_socket_owner_pids(port, client_port + 1, false).empty());
}

TEST(CpuAffinityTest, NarrowsAndRestoresEveryThreadOfAProcess) {
  auto child = start({"sleep", "30"});
  const auto launch = cpu_affinity::process_mask(child->pid());
  ASSERT_TRUE(launch.has_value());
  ASSERT_NE(*launch, 0u);
  // Keeps the lowest set bit: for a mask of 1100 the negation ends in 0100, and the two share only
  // 0100. Taking a processor from the launch mask ensures that the child may run on it.
  const std::uint64_t lowest = *launch & (~*launch + 1);
  ASSERT_TRUE(cpu_affinity::set_process_mask(child->pid(), lowest));
  EXPECT_EQ(cpu_affinity::process_mask(child->pid()), lowest);
  ASSERT_TRUE(cpu_affinity::set_process_mask(child->pid(), *launch));
  EXPECT_EQ(cpu_affinity::process_mask(child->pid()), *launch);
  // An empty mask would leave the process nowhere to run and is refused.
  EXPECT_FALSE(cpu_affinity::set_process_mask(child->pid(), 0));
  child->kill();
  child->wait_for(10);
  EXPECT_FALSE(cpu_affinity::process_mask(child->pid()).has_value());
  EXPECT_FALSE(cpu_affinity::set_process_mask(child->pid(), lowest));
}

}  // namespace
}  // namespace pv
