/*
 * Dates received bytes by the kernel's time stamp, converted from the realtime clock to the one
 * nowNs() reads. The BIO routes OpenSSL's reads through the same function, so a TLS read updates
 * the Conn's arrival as a side effect, while writes go straight to send().
 */
#include "receive.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace loadgw {

ssize_t receive(Conn& c, char* into, size_t size) {
  iovec io{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t r = recvmsg(c.fd, &m, 0);
  if (r <= 0) return r;
  timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  c.arrival = nowNs();
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(h), sizeof stamp);
      const int64_t age = (int64_t(real.tv_sec) - stamp.tv_sec) * kSecond +
                          (real.tv_nsec - stamp.tv_nsec);
      // Bytes stamped 3 ms ago move arrival 3 ms back. A negative age or one of a second or more
      // is not believed, as the realtime clock can be stepped, and arrival stays at now.
      if (age >= 0 && age < kSecond) c.arrival -= age;
    }
  }
  return r;
}

namespace {

int bioRead(BIO* b, char* into, int size) {
  BIO_clear_retry_flags(b);
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  const ssize_t r = receive(*c, into, size_t(size));
  // Without the retry flag OpenSSL would take an empty socket for a failed connection.
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
  return int(r);
}

int bioWrite(BIO* b, const char* from, int size) {
  BIO_clear_retry_flags(b);
  const auto* c = static_cast<Conn*>(BIO_get_data(b));
  // A peer that has closed then yields an error instead of a SIGPIPE that ends the process.
  const ssize_t r = send(c->fd, from, size_t(size), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
  return int(r);
}

// OpenSSL flushes during a handshake and needs success; nothing is buffered here.
long bioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

const BIO_METHOD* stampedSocketBio() {
  // Initialized once even when several threads arrive together, then kept for the life of the
  // process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stamped socket");
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace loadgw
