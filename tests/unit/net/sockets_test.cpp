// The socket exports over loopback: refused and unanswered connects, an echo,
// closing twice and numbers that outlive a reused descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "net/exports_net.h"
#include "net/sockets.h"
#include "net_test_support.h"

using namespace qm::net;
using qm::test::TempLauncherTree;

namespace {

// A loopback port where nothing listens (bound, never listening).
struct ClosedPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd); }
};

uint16_t PortOf(uint32_t id) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(SocketDescriptor(id), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits (bounded) until `check` holds.
template <typename F>
bool Eventually(F check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    open_before_ = OpenSocketCount();
  }
  void TearDown() override {
    SetConnectTimeout(0);
    EXPECT_EQ(OpenSocketCount(), open_before_) << "a test left a socket open";
  }
  TempLauncherTree tree_;
  size_t open_before_ = 0;
};

TEST_F(SocketTest, RefusedConnectLogsTheCodeAndKeepsNothing) {
  ClosedPort closed;
  uint32_t s = 12345;
  EXPECT_FALSE(qm_connect("127.0.0.1", closed.port, &s));
  EXPECT_EQ(s, 12345u);
  EXPECT_EQ(tree_.CountInLog("socket error in connect: " + std::to_string(ECONNREFUSED)), 1);
  // The stream-with-UDP socket never exists, and says nothing.
  const int lines = tree_.CountInLog("socket error");
  EXPECT_FALSE(qm_connect_udp("127.0.0.1", closed.port, &s));
  EXPECT_FALSE(qm_connect("not an ip", 80, &s));
  EXPECT_EQ(tree_.CountInLog("socket error"), lines + 1);
}

TEST_F(SocketTest, ConnectToAPeerThatNeverAnswersEndsAtTheTimeOut) {
  // A listener with a full queue: further handshakes go unanswered.
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 0), 0);
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  SetConnectTimeout(300);
  uint32_t s = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qm_connect("127.0.0.1", ntohs(a.sin_port), &s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(tree_.CountInLog("socket error in connect: " + std::to_string(ETIMEDOUT)), 1);
  for (int c : fillers) close(c);
  close(server);
}

TEST_F(SocketTest, EchoOverLoopback) {
  uint32_t server = 0, client = 0, incoming = 0;
  ASSERT_TRUE(qm_listen("127.0.0.1", 0, &server));
  EXPECT_FALSE(qm_accept(server, &incoming));  // nothing pending: false, nothing logged
  EXPECT_FALSE(qm_select_read(server));
  ASSERT_TRUE(qm_connect("127.0.0.1", PortOf(server), &client));
  ASSERT_TRUE(Eventually([&] { return qm_select_read(server); }));
  ASSERT_TRUE(qm_accept(server, &incoming));
  EXPECT_NE(incoming, client);
  EXPECT_TRUE(qm_select_write(client));
  EXPECT_FALSE(qm_select_read(incoming));
  ASSERT_EQ(write(SocketDescriptor(client), "ping", 4), 4);
  ASSERT_TRUE(Eventually([&] { return qm_select_read(incoming); }));
  char buf[8] = {};
  ASSERT_EQ(read(SocketDescriptor(incoming), buf, sizeof buf), 4);
  ASSERT_EQ(write(SocketDescriptor(incoming), buf, 4), 4);
  ASSERT_TRUE(Eventually([&] { return qm_select_read(client); }));
  char back[8] = {};
  EXPECT_EQ(read(SocketDescriptor(client), back, sizeof back), 4);
  EXPECT_STREQ(back, "ping");
  // Shutting the sending side: the peer reads the end of the stream.
  EXPECT_TRUE(qm_shutdown(client, 1));
  ASSERT_TRUE(Eventually([&] { return qm_select_read(incoming); }));
  EXPECT_EQ(read(SocketDescriptor(incoming), buf, sizeof buf), 0);
  EXPECT_FALSE(qm_shutdown(client, 3));
  for (uint32_t s : {incoming, client, server}) EXPECT_TRUE(qm_closesocket(s));
  EXPECT_EQ(tree_.CountInLog("socket error in select"), 0);
  EXPECT_EQ(tree_.CountInLog("socket error in shutdown: " + std::to_string(EINVAL)), 1);
}

// Without a place for the socket's number no socket is made (one nobody
// holds could never be closed), and a pending connection stays queued.
TEST_F(SocketTest, NoSocketWithoutAPlaceForItsNumber) {
  uint32_t server = 0, client = 0, incoming = 0;
  ASSERT_TRUE(qm_listen("127.0.0.1", 0, &server));
  const size_t open = OpenSocketCount();
  EXPECT_FALSE(qm_listen("127.0.0.1", 0, nullptr));
  EXPECT_FALSE(qm_connect("127.0.0.1", PortOf(server), nullptr));
  EXPECT_EQ(OpenSocketCount(), open);
  ASSERT_TRUE(qm_connect("127.0.0.1", PortOf(server), &client));
  ASSERT_TRUE(Eventually([&] { return qm_select_read(server); }));
  EXPECT_FALSE(qm_accept(server, nullptr));
  EXPECT_EQ(OpenSocketCount(), open + 1);
  EXPECT_TRUE(qm_accept(server, &incoming));  // the connection was left for a real accept
  // No log line: the network exports refuse a null without one.
  EXPECT_EQ(tree_.CountInLog("socket error"), 0);
  for (uint32_t s : {incoming, client, server}) EXPECT_TRUE(qm_closesocket(s));
}

TEST_F(SocketTest, ListenOnAPortInUse) {
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(qm_listen("127.0.0.1", 0, &first));
  EXPECT_FALSE(qm_listen("127.0.0.1", PortOf(first), &second));
  EXPECT_EQ(tree_.CountInLog("socket error in bind: " + std::to_string(EADDRINUSE)), 1);
  EXPECT_TRUE(qm_closesocket(first));
}

TEST_F(SocketTest, ClosingTwiceAndReusedDescriptorsNeverReachAnotherSocket) {
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(qm_listen("127.0.0.1", 0, &a));
  const int fd_a = SocketDescriptor(a);
  EXPECT_TRUE(qm_closesocket(a));
  EXPECT_FALSE(qm_closesocket(a));
  EXPECT_EQ(tree_.CountInLog("socket error in closesocket: " + std::to_string(EBADF)), 1);
  // The next socket gets the same descriptor, under a number of its own.
  ASSERT_TRUE(qm_listen("127.0.0.1", 0, &b));
  EXPECT_EQ(SocketDescriptor(b), fd_a);
  EXPECT_NE(a, b);
  EXPECT_FALSE(qm_closesocket(a));
  EXPECT_FALSE(qm_shutdown(a, 2));
  EXPECT_FALSE(qm_select_write(a));
  EXPECT_EQ(fcntl(fd_a, F_GETFD), FD_CLOEXEC) << "the old number closed the new socket";
  EXPECT_TRUE(qm_closesocket(b));
  // A script's own report.
  qm_net_error("send", 0);
  EXPECT_EQ(tree_.CountInLog("socket error in send"), 0);
  errno = EPIPE;
  qm_net_error("send", -1);
  EXPECT_EQ(tree_.CountInLog("socket error in send: " + std::to_string(EPIPE)), 1);
}

}  // namespace
