// The stream's reads say when their bytes reached this machine, from the
// kernel's receive time stamps, not when they were read: a peer on
// loopback writes, the stream reads well after, over plain TCP and over
// TLS (an in-process server with a certificate made here), one write or
// two apart that one read may return together. The bounds are loose, for
// a busy machine: the stamp must be no earlier than the write of the last
// byte the read returned, and well before the read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/stream.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kApart = 100ms;  // between two writes of the peer
constexpr auto kLate = 300ms;   // from the peer's last write to the read

// A self-signed certificate for 127.0.0.1 and its key, in a file named by
// SSL_CERT_FILE so that the stream trusts it. The process's trusted roots
// are loaded at its first TLS connection: no other test may connect over
// TLS before this one.
struct Certificate {
  Certificate() {
    key = EVP_EC_gen("P-256");
    X509* made = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(made), 1);
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made), 3600);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(made, name);
    X509_set_pubkey(made, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, made, made, nullptr, nullptr, 0);
    X509_EXTENSION* altName =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(made, altName, -1);
    X509_EXTENSION_free(altName);
    X509_sign(made, key, EVP_sha256());
    certificate = made;
    file = std::filesystem::temp_directory_path() /
           ("tavrin-stamps-" + std::to_string(::getpid()) + ".pem");
    if (std::FILE* out = std::fopen(file.c_str(), "w")) {
      PEM_write_X509(out, certificate);
      std::fclose(out);
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~Certificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
    std::filesystem::remove(file);
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::filesystem::path file;
};

// A peer on 127.0.0.1 that accepts one connection, over TLS when asked,
// and writes to it.
class Peer {
 public:
  Peer(bool tls, const Certificate& certificate) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener_, any, size), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, any, &size), 0);
    port_ = std::to_string(ntohs(address.sin_port));
    if (tls) {
      context_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(context_, certificate.certificate);
      SSL_CTX_use_PrivateKey(context_, certificate.key);
    }
  }
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listener_);
  }

  const std::string& port() const { return port_; }

  // Accepts the connection and, over TLS, runs the server's handshake.
  void accept() {
    accepted_ = ::accept(listener_, nullptr, nullptr);
    if (context_ == nullptr) return;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, accepted_);
    EXPECT_EQ(SSL_accept(ssl_), 1);
  }

  // Writes `data` (over TLS as one record); returns the system clock just
  // before.
  std::int64_t write(const std::string& data) {
    const std::int64_t at = systemClockNow();
    const int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : static_cast<int>(::send(accepted_, data.data(), data.size(), 0));
    EXPECT_EQ(n, static_cast<int>(data.size()));
    return at;
  }

 private:
  int listener_;
  int accepted_ = -1;
  std::string port_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

Certificate& certificate() {
  static Certificate made;
  return made;
}

std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

// The kernel stamps packets only while some socket asks for stamps, and
// turns that on a little after the first one does (deferred work, late on
// a busy machine): a TCP read of bytes that came before then carries no
// stamp, and gives the clock after the read instead. This connection asks
// from the start of the test to its end, and waits until a byte sent over
// it comes back stamped with its arrival, so that every case below meets
// stamping already on.
class StampingOn {
 public:
  StampingOn() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    reader_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    EXPECT_EQ(::setsockopt(reader_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    EXPECT_EQ(::connect(reader_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    writer_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    for (int tries = 0; tries < 100; ++tries) {
      if (stamped()) break;
    }
  }
  ~StampingOn() {
    ::close(reader_);
    ::close(writer_);
  }
  StampingOn(const StampingOn&) = delete;
  StampingOn& operator=(const StampingOn&) = delete;

 private:
  // Whether a byte read 20 ms after it was sent says when it came.
  bool stamped() {
    char byte = 'x';
    if (::send(writer_, &byte, 1, 0) != 1) return false;
    std::this_thread::sleep_for(20ms);
    const std::int64_t readAt = systemClockNow();
    char control[CMSG_SPACE(3 * sizeof(timespec))];
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(reader_, &message, 0) != 1) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const std::int64_t came = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
      return came != 0 && came <= readAt - nanoseconds(10ms);
    }
    return false;
  }

  int reader_ = -1;
  int writer_ = -1;
};

TEST(ReceiveStampsTest, AReadSaysWhenItsBytesArrivedNotWhenItCame) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> writes;  // kApart one from the next
  };
  const Case cases[] = {
      {"plain TCP, one write", false, {"hello"}},
      // The kernel stamps one read of two segments with the later's time.
      {"plain TCP, two writes read at once", false, {"first", "second"}},
      {"TLS, one record", true, {"hello"}},
      // Each record is a read of its own; the socket's bytes came at once.
      {"TLS, two records", true, {"first", "second"}},
  };
  const StampingOn stamping;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.tls, certificate());
    std::thread accepting([&peer] { peer.accept(); });
    Result<Stream> opened = openStream("127.0.0.1", peer.port(), c.tls, false, {});
    accepting.join();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    Stream& stream = opened.value();

    // Where each write's bytes end in the stream, and when it was made.
    std::vector<std::pair<std::size_t, std::int64_t>> ends;
    std::string expected;
    for (const std::string& piece : c.writes) {
      if (!ends.empty()) std::this_thread::sleep_for(kApart);
      const std::int64_t at = peer.write(piece);
      expected += piece;
      ends.emplace_back(expected.size(), at);
    }
    std::this_thread::sleep_for(kLate);

    const std::int64_t readStart = systemClockNow();
    std::string got;
    while (got.size() < expected.size()) {
      char buffer[64];
      const IoResult read = stream.read(buffer, sizeof buffer);
      if (read.mustWait()) {
        pollfd p{static_cast<int>(stream.socket()), POLLIN, 0};
        (void)::poll(&p, 1, 5000);
        continue;
      }
      ASSERT_EQ(read.step, IoResult::Step::Done) << read.error;
      got.append(buffer, read.size);
      std::int64_t lastByteWritten = 0;
      for (const auto& [end, at] : ends) {
        lastByteWritten = at;
        if (end >= got.size()) break;
      }
      EXPECT_GE(read.received, lastByteWritten) << "after " << got;
      EXPECT_LE(read.received, readStart - nanoseconds(kLate) / 2) << "after " << got;
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tavrin::platform
