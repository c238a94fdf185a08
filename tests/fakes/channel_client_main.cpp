// A bare client of the local request channel for tests that must connect as
// another user. Usage: channel_client <socket path> <message>
// Writes the message, prints whatever comes back until the server closes,
// and exits 0 when the server closed the connection, 3 when it could not
// connect, 4 when the server kept the connection open for 5 s.
#include <QCoreApplication>
#include <QLocalSocket>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 64;
  QLocalSocket socket;
  socket.connectToServer(QString::fromLocal8Bit(argv[1]));
  if (!socket.waitForConnected(2000)) return 3;
  socket.write(QByteArray(argv[2]));
  socket.flush();
  QByteArray reply;
  while (socket.state() != QLocalSocket::UnconnectedState) {
    if (!socket.waitForReadyRead(5000) && socket.state() != QLocalSocket::UnconnectedState) return 4;
    reply += socket.readAll();
  }
  reply += socket.readAll();
  std::fwrite(reply.constData(), 1, static_cast<size_t>(reply.size()), stdout);
  return 0;
}
