// Linux (POSIX) side of the platform layer.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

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

std::int64_t systemClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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

void shutdownSocket(long long socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

Result<std::unique_ptr<Waker>> Waker::open() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return Error{"socket: " + systemErrorText(errno)};
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  // Bound to a free loopback port and connected to itself: a datagram sent
  // on it arrives on it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    const int code = errno;
    ::close(s);
    return Error{"waker: " + systemErrorText(code)};
  }
  return std::unique_ptr<Waker>(new Waker(s));
}

Waker::~Waker() { ::close(static_cast<int>(socket_)); }

void Waker::wake() { (void)::send(static_cast<int>(socket_), "", 1, MSG_NOSIGNAL); }

void Waker::drain() {
  char byte[16];
  while (::recv(static_cast<int>(socket_), byte, sizeof byte, 0) > 0) {
  }
}

Result<bool> waitSocketOrWake(long long socket, bool forWrite, Waker& waker) {
  pollfd p[2]{};
  p[0].fd = static_cast<int>(socket);
  p[0].events = forWrite ? POLLOUT : POLLIN;
  p[1].fd = static_cast<int>(waker.socket());
  p[1].events = POLLIN;
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n >= 0) return p[0].revents == 0 && (p[1].revents & POLLIN) != 0;
    if (errno == EINTR) continue;
    const int code = errno;
    return Error{"poll: " + systemErrorText(code)};
  }
}

void Thread::release() {
  if (std::exchange(joinable_, false)) pthread_detach(static_cast<pthread_t>(handle_));
}

void Thread::join() {
  if (std::exchange(joinable_, false)) pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

Result<Thread> startThread(void (*run)(void*), void* argument, std::size_t stackBytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attributes, stackBytes < least ? least : stackBytes);
  struct Start {
    void (*run)(void*);
    void* argument;
  };
  auto* start = new Start{run, argument};
  pthread_t thread;
  int code = pthread_create(
      &thread, &attributes,
      [](void* p) -> void* {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.run(s.argument);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    delete start;
    return Error{"cannot start a thread: " + systemErrorText(code)};
  }
  Thread started;
  started.handle_ = static_cast<std::uintptr_t>(thread);
  started.joinable_ = true;
  return started;
}

namespace {
void (*stopHandler)() = nullptr;
}  // namespace

void onStopRequest(void (*handler)()) {
  stopHandler = handler;
  // Blocked here, so in every thread started later: only the waiting
  // thread below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)startThread(
      [](void*) {
        sigset_t wanted;
        sigemptyset(&wanted);
        sigaddset(&wanted, SIGINT);
        sigaddset(&wanted, SIGTERM);
        for (;;) {
          int received = 0;
          if (sigwait(&wanted, &received) == 0) stopHandler();
        }
      },
      nullptr, 64 * 1024);
}

std::size_t raiseOpenFileLimit(std::size_t wanted, std::size_t& hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    hard = 0;
    return 0;
  }
  hard = limit.rlim_max == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted < hard ? wanted : hard;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

void reserveDescriptors(std::size_t count) {
  if (count == 0 || count > static_cast<std::size_t>(INT_MAX)) return;
  // A descriptor at the top makes the kernel grow the table to hold it;
  // the table never shrinks.
  const int top = ::fcntl(2, F_DUPFD_CLOEXEC, static_cast<int>(count) - 1);
  if (top >= 0) ::close(top);
}

bool stderrIsTerminal() { return isatty(2) == 1; }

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

namespace {

// The process's start, read once: the kernel gives it in clock ticks since
// the machine booted, and the boot in seconds since the epoch.
double startTimeOfProcess() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: count from its end.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  std::ifstream proc("/proc/stat");
  std::string line;
  double boot = 0;
  while (std::getline(proc, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  return boot + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ProcessFigures processFigures(bool withOpenFiles) {
  static const double started = startTimeOfProcess();
  ProcessFigures f;
  f.startTime = started;
  rusage used{};
  if (getrusage(RUSAGE_SELF, &used) == 0) {
    f.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                   static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  }
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      f.residentBytes = resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  if (!withOpenFiles) return f;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++f.openFiles;
  }
  // The listing's own descriptor was open while it counted.
  if (f.openFiles > 0) --f.openFiles;
  return f;
}

}  // namespace tavrin::platform
