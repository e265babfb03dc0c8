// Sockets on Winsock: a TCP exchange with a real loopback peer, the I/O
// deadline, a refused connection, and Unix-domain addresses, which the
// Windows build does not use (Apple's service listens on TCP there).
#include <winsock2.h>
// After winsock2.h:
#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/socket.h"
#include "usbmux/usbmux.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

// A loopback listener that accepts one connection, reads `expect` bytes and
// answers with `reply` (or keeps silent when `reply` is empty) until closed.
class OneShotPeer {
 public:
  OneShotPeer(size_t expect, std::string reply)
      : expect_(expect), reply_(std::move(reply)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotPeer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() const { return received_; }

 private:
  void serve() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    char buf[4096];
    while (received_.size() < expect_) {
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) {
      send(s, reply_.data(), static_cast<int>(reply_.size()), 0);
    } else {
      recv(s, buf, sizeof buf, 0);  // silent until the client closes
    }
    closesocket(s);
  }
  size_t expect_;
  std::string reply_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(SocketWindowsTest, ExchangesBytesOverTcp) {
  OneShotPeer peer(5, "world");
  Result<Socket> s = Socket::Dial(Context::Background(), "tcp", peer.address(),
                                  std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->WriteAll("hello").ok());
  char buf[5];
  Status read = s->ReadExact(buf, 5);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(s->ReadExact(buf, 1).error().message(), "EOF");
  s->Close();
  EXPECT_EQ(peer.received(), "hello");
}

TEST(SocketWindowsTest, DeadlineEndsASilentRead) {
  OneShotPeer peer(1, "");
  Result<Socket> s = Socket::Dial(Context::Background(), "tcp", peer.address(),
                                  std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->WriteAll("x").ok());
  s->SetDeadline(Socket::Clock::now() + milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  char buf[1];
  Status read = s->ReadExact(buf, 1);
  EXPECT_EQ(read.error().message(),
            "read tcp " + peer.address() + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  s->Close();
}

TEST(SocketWindowsTest, DialFailures) {
  Result<Socket> unix_socket =
      Socket::Dial(Context::Background(), "unix", "/var/run/usbmuxd",
                   std::chrono::seconds(1));
  ASSERT_FALSE(unix_socket.ok());
  EXPECT_EQ(unix_socket.error().message(),
            "dial unix /var/run/usbmuxd: Unix-domain sockets are not supported "
            "on Windows");

  Result<Socket> refused = Socket::Dial(Context::Background(), "tcp",
                                        "127.0.0.1:1", std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u)
      << refused.error().message();
}

TEST(UsbmuxWindowsTest, DefaultEndpointIsAppleServiceOnTcp) {
  UsbmuxEndpoint endpoint = DefaultUsbmuxEndpoint();
  EXPECT_EQ(endpoint.Network, "tcp");
  EXPECT_EQ(endpoint.Address, "127.0.0.1:27015");
}

}  // namespace
}  // namespace velmora
