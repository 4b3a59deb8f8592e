// Linux's socket reads with the kernel's receive time stamps, and the BIO
// through which OpenSSL reads a TLS stream's socket that way.
#include "platform/receive_stamps_posix.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <openssl/bio.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/stream_state_posix.h"

namespace tavrin::platform {
namespace {

// Where a stamp cannot arrive, the read's bytes arrived no later than the
// read: the clock right after it.
std::int64_t stampOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at;
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    }
  }
  return systemClockNow();
}

Stream::State& stateOf(BIO* bio) { return *static_cast<Stream::State*>(BIO_get_data(bio)); }

// The BIO's calls, each as OpenSSL's own socket BIO makes it: errno
// cleared first, so that a return of 0 (the end of the stream) is told
// from a failure, and a failure that may pass (EAGAIN, EINTR, ...) marked
// for a retry by OpenSSL's own rule.
int readSocket(BIO* bio, char* buffer, int size) {
  if (buffer == nullptr) return 0;
  Stream::State& s = stateOf(bio);
  errno = 0;
  const ssize_t n = receiveStamped(s.socket, buffer, static_cast<std::size_t>(size), s.received);
  BIO_clear_retry_flags(bio);
  if (n <= 0) {
    if (BIO_sock_should_retry(static_cast<int>(n))) {
      BIO_set_retry_read(bio);
    } else if (n == 0) {
      // What SSL_OP_IGNORE_UNEXPECTED_EOF asks of the BIO (BIO_eof).
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    }
  }
  return static_cast<int>(n);
}

int writeSocket(BIO* bio, const char* data, int size) {
  Stream::State& s = stateOf(bio);
  errno = 0;
  const ssize_t n = ::send(s.socket, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

long controlSocket(BIO* bio, int command, long, void* argument) {
  switch (command) {
    case BIO_C_GET_FD: {
      const int socket = stateOf(bio).socket;
      if (argument != nullptr) *static_cast<int*>(argument) = socket;
      return socket;
    }
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

// Made once for the process and never changed: a descriptor BIO, so that
// SSL_get_fd finds its socket.
const BIO_METHOD* stampedSocketMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "stamped socket");
    if (made == nullptr) return made;
    if (BIO_meth_set_read(made, readSocket) != 1 || BIO_meth_set_write(made, writeSocket) != 1 ||
        BIO_meth_set_ctrl(made, controlSocket) != 1) {
      BIO_meth_free(made);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
}

}  // namespace

void enableReceiveStamps(int socket) {
  const int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

ssize_t receiveStamped(int socket, char* buffer, std::size_t size, std::int64_t& received) {
  iovec bytes{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &message, 0);
  if (n > 0) received = stampOf(message);
  return n;
}

bool useStampedSocket(SSL* ssl, Stream::State& state) {
  const BIO_METHOD* method = stampedSocketMethod();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, &state);
  BIO_set_init(bio, 1);
  // One reference, for both directions, now the TLS object's.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace tavrin::platform
