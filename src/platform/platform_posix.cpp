// Linux (POSIX) side of the platform layer.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void initProcess() {
  // A gateway that has gone away must show as a failed write, not end the
  // process by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The pauses between sends end when they are due, not up to the kernel's
  // default 50 us later: that slack would add to every reply's latency.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void writeStdout(std::string_view data) { writeAll(1, data); }
void writeStderr(std::string_view data) { writeAll(2, data); }

Result<std::size_t> readStdin(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    int code = errno;
    return Error{"read /dev/stdin: " + systemErrorText(code)};
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

Status waitSocket(long long socket, bool forWrite) {
  pollfd p{};
  p.fd = static_cast<int>(socket);
  p.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    int code = errno;
    return Error{"poll: " + systemErrorText(code)};
  }
}

bool peerClosedCleanly(long long) {
  // OpenSSL already reads a close without the TLS closing message as the end
  // of the stream. And after a reset has been reported once, Linux reads the
  // socket as closed, so looking at it here would hide the reset.
  return false;
}

long tlsOptions() { return 0; }

std::string systemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text;
}

}  // namespace tavrin::platform
