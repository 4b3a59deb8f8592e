// The gateway connection over plain TCP against a peer on loopback: what it
// refuses to dial, the ends of the stream, and an interrupt from another
// thread. TLS is exercised end to end (tests/e2e/test_tls_refusals.py).
#include "gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace tavrin {
namespace {

// A listening socket on a loopback address, and the connection it accepts.
class Peer {
 public:
  // Leaves port_ empty if any step fails, instead of failing the test; the IPv6 test relies on
  // this to skip itself. Once listen has succeeded the kernel completes connections by itself, so
  // a test can connect first and call accept afterwards on the same thread.
  explicit Peer(int family = AF_INET) : listener_(::socket(family, SOCK_STREAM, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads
    // back which.
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      const in_port_t port = family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
      port_ = std::to_string(ntohs(port));
    }
  }
  ~Peer() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listener_);
  }

  const std::string& port() const { return port_; }

  // Waits until a connection is there. The previous descriptor is overwritten, not closed, so
  // closeConnection comes before a second accept, as in the loop over host names.
  int accept() {
    accepted_ = ::accept(listener_, nullptr, nullptr);
    return accepted_;
  }

  // A failed assertion here leaves only this helper; the calling test runs on.
  void send(const std::string& data) {
    ASSERT_EQ(::send(accepted_, data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
  }

  // Gathers pieces until size bytes are there, since TCP may split a message. It returns fewer
  // when the connection ends or fails, and can return more, as each recv takes up to 256 bytes.
  std::string receive(std::size_t size) {
    std::string data;
    while (data.size() < size) {
      char buffer[256];
      const ssize_t n = ::recv(accepted_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset.
    linger hard{1, 0};
    ::setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeConnection();
  }

  void closeConnection() {
    ::close(accepted_);
    // Keeps the destructor from closing this number again, which might belong to another
    // descriptor by then.
    accepted_ = -1;
  }

 private:
  int listener_;
  int accepted_ = -1;
  std::string port_;
};

// Records a failure and returns null if the open fails, so callers assert on the pointer before
// they use it.
std::unique_ptr<GatewayConnection> connectTo(const std::string& host, const Peer& peer) {
  auto opened = GatewayConnection::open(host, peer.port(), /*tls=*/false);
  if (!opened) ADD_FAILURE() << opened.error().message;
  return opened ? std::move(opened).value() : nullptr;
}

TEST(GatewayConnectionTest, DialsNothingForAMalformedAddress) {
  Peer peer;
  const std::string port = peer.port();
  struct Case {
    std::string host;
    std::string port;
    std::string error;
  };
  // The error repeats host and port exactly as given, joined by a colon, which is why an empty
  // port ends in "::" with the message's own colon. 65536 is one above the highest port, and the
  // last case has a valid number followed by other text.
  const Case cases[] = {
      {"", port, "dial tcp :" + port + ": invalid host"},
      {"localhost:" + port, port, "dial tcp localhost:" + port + ":" + port + ": invalid host"},
      {"[::1", port, "dial tcp [::1:" + port + ": invalid host"},
      {"[]", port, "dial tcp []:" + port + ": invalid host"},
      {"user@127.0.0.1", port, "dial tcp user@127.0.0.1:" + port + ": invalid host"},
      {"127.0.0.1", "", "dial tcp 127.0.0.1:: invalid port"},
      {"127.0.0.1", "0", "dial tcp 127.0.0.1:0: invalid port"},
      {"127.0.0.1", "65536", "dial tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", port + "/x", "dial tcp 127.0.0.1:" + port + "/x: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.port);
    // The message must be the same with and without TLS, as the address is refused before either
    // is begun.
    for (bool tls : {false, true}) {
      auto opened = GatewayConnection::open(c.host, c.port, tls);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message, c.error);
      EXPECT_EQ(opened.error().kind, ErrorKind::None);
    }
  }
  // Nothing reached the listening peer.
  auto opened = GatewayConnection::open("127.0.0.1", port, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Connections are accepted in the order they arrived. Had one of the cases above connected,
  // accept would return that one and the "x" would not reach the read below.
  ASSERT_GE(peer.accept(), 0);
  peer.send("x");
  char byte = 0;
  IoResult r = opened.value()->read(&byte, 1, nullptr);
  EXPECT_TRUE(r.step == IoResult::Step::Done && r.size == 1 && byte == 'x');
}

TEST(GatewayConnectionTest, CarriesBytesBothWaysUntilThePeerCloses) {
  Peer peer;
  // "localhost" may name ::1 first, where nothing listens: the next
  // address is tried.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto connection = connectTo(host, peer);
    ASSERT_TRUE(connection);
    ASSERT_GE(peer.accept(), 0);
    EXPECT_FALSE(connection->resumed());
    // Plain TCP has no TLS session to keep or resume.
    EXPECT_EQ(connection->tlsSession(), nullptr);

    ASSERT_TRUE(connection->write("{\"type\":\"AUTH\"}").has_value());
    EXPECT_EQ(peer.receive(15), "{\"type\":\"AUTH\"}");
    peer.send("{\"type\":\"PAY\"}");
    std::string got;
    char buffer[64];
    // One read may bring only part of the 14 bytes sent.
    while (got.size() < 14) {
      IoResult r = connection->read(buffer, sizeof buffer, nullptr);
      ASSERT_TRUE(r.step == IoResult::Step::Done && r.size > 0) << r.error;
      got.append(buffer, r.size);
    }
    EXPECT_EQ(got, "{\"type\":\"PAY\"}");

    peer.closeConnection();
    // An orderly close by the peer is End with no bytes, not a failure; a reset, tested below, is
    // Failed.
    IoResult end = connection->read(buffer, sizeof buffer, nullptr);
    EXPECT_EQ(end.step, IoResult::Step::End) << end.error;
    EXPECT_EQ(end.size, 0u);

    connection->close();
    // Closing twice is allowed. After a close on this side a read is Failed rather than End, and a
    // write is refused too.
    connection->close();
    IoResult closed = connection->read(buffer, sizeof buffer, nullptr);
    EXPECT_EQ(closed.step, IoResult::Step::Failed);
    EXPECT_EQ(closed.error, "connection closed");
    EXPECT_FALSE(connection->write("x").has_value());
  }
}

TEST(GatewayConnectionTest, AResetIsAFailedRead) {
  Peer peer;
  auto connection = connectTo("127.0.0.1", peer);
  ASSERT_TRUE(connection);
  ASSERT_GE(peer.accept(), 0);
  peer.reset();
  char buffer[16];
  IoResult r = connection->read(buffer, sizeof buffer, nullptr);
  EXPECT_EQ(r.step, IoResult::Step::Failed);
  // Looks for the system's wording inside the message, so text around it does not matter.
  EXPECT_NE(r.error.find("Connection reset by peer"), std::string::npos) << r.error;
}

TEST(GatewayConnectionTest, AnInterruptEndsAWaitingReadAsTheEndOfTheStream) {
  Peer peer;
  auto connection = connectTo("127.0.0.1", peer);
  ASSERT_TRUE(connection);
  ASSERT_GE(peer.accept(), 0);
  // Starts as a failure, so the checks below pass only if the reader stored a result of its own.
  IoResult r = IoResult::failed("not read");
  std::thread reader([&] {
    char buffer[16];
    r = connection->read(buffer, sizeof buffer, nullptr);
  });
  // Whether the read waits already or starts after it, it ends.
  connection->interrupt();
  // The join must come before r is looked at: the reader writes it without a lock. A read that the
  // interrupt did not end would hang the test here.
  reader.join();
  EXPECT_EQ(r.step, IoResult::Step::End) << r.error;
  EXPECT_EQ(r.size, 0u);
  // The peer sees the connection end too.
  EXPECT_EQ(peer.receive(1), "");
}

TEST(GatewayConnectionTest, ReachesAnIpv6AddressInBrackets) {
  Peer peer(AF_INET6);
  // Must come before connecting, since an empty port would be refused as invalid and fail the test
  // on a machine without IPv6.
  if (peer.port().empty()) GTEST_SKIP() << "no IPv6 loopback here";
  auto connection = connectTo("[::1]", peer);
  ASSERT_TRUE(connection);
  ASSERT_GE(peer.accept(), 0);
  ASSERT_TRUE(connection->write("ok").has_value());
  EXPECT_EQ(peer.receive(2), "ok");
}

}  // namespace
}  // namespace tavrin
