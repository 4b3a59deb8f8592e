// How the fleet counts a failed connection: by the kind the connection gave
// the error, whatever its text says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fleet/runner.h"
#include "gateway.h"

namespace tavrin::fleet {
namespace {

TEST(ConnectFailureTest, CountsByKindNotByText) {
  struct Case {
    Error error;
    Outcome outcome;
  };
  const Case cases[] = {
      {{"dial tcp 127.0.0.1:1: Connection refused", ErrorKind::ConnectionRefused},
       Outcome::Refused},
      {{"TLS handshake with localhost:1: certificate rejected: certificate has expired",
        ErrorKind::CertificateRejected},
       Outcome::TlsCertificate},
      {{"TLS handshake with localhost:1: tlsv1 alert protocol version", ErrorKind::TlsHandshake},
       Outcome::TlsHandshake},
      {{"dial tcp nowhere.invalid:1: cannot resolve the host name: Name or service not known",
        ErrorKind::NameNotResolved},
       Outcome::ConnectOther},
      {{"dial tcp 10.0.0.1:1: timed out", ErrorKind::ConnectFailed}, Outcome::ConnectOther},
      {{"dial tcp 127.0.0.1:x: invalid port"}, Outcome::ConnectOther},
      // Texts that name a certificate, TLS or a refusal only through the
      // host: the kind decides.
      {{"dial tcp certificate.invalid:443: cannot resolve the host name",
        ErrorKind::NameNotResolved},
       Outcome::ConnectOther},
      {{"dial tcp tls-certificate.example:443: Connection refused", ErrorKind::ConnectionRefused},
       Outcome::Refused},
      {{"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to "
        "get local issuer certificate"},
       Outcome::ConnectOther},
  };
  for (const auto& [error, outcome] : cases) {
    SCOPED_TRACE(error.message);
    EXPECT_EQ(classifyConnectFailure(error), outcome);
  }
}

// A loopback port that refuses connections for as long as the value lives:
// bound, so that nothing else takes it, but not listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = std::to_string(ntohs(address.sin_port));
    }
  }
  ~RefusingPort() { ::close(socket_); }
  const std::string& port() const { return port_; }

 private:
  int socket_;
  std::string port_;
};

TEST(ConnectFailureTest, CountsWhatTheConnectionReports) {
  RefusingPort refusing;
  ASSERT_FALSE(refusing.port().empty());
  struct Case {
    std::string host;
    std::string port;
    bool tls;
    ErrorKind kind;
    Outcome outcome;
  };
  const Case cases[] = {
      {"127.0.0.1", refusing.port(), false, ErrorKind::ConnectionRefused, Outcome::Refused},
      {"127.0.0.1", refusing.port(), true, ErrorKind::ConnectionRefused, Outcome::Refused},
      // A name that cannot resolve is no certificate problem, whatever it
      // is called.
      {"certificate.invalid", "443", true, ErrorKind::NameNotResolved, Outcome::ConnectOther},
      {"tls.invalid", "443", false, ErrorKind::NameNotResolved, Outcome::ConnectOther},
      {"127.0.0.1", "0", true, ErrorKind::None, Outcome::ConnectOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    auto opened = GatewayConnection::open(c.host, c.port, c.tls, /*lean=*/true);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
    EXPECT_EQ(classifyConnectFailure(opened.error()), c.outcome);
  }
}

}  // namespace
}  // namespace tavrin::fleet
