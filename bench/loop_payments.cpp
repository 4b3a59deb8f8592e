// CPU per payment of sessions run two ways: all on one event loop (the
// loop driver), and a thread per session with blocking waits (what a fleet
// terminal's thread does). A gateway thread of its own, over socket pairs,
// sends each terminal a PAY, and the next as soon as the PAYADV is in; the
// figure is the CPU the terminals' side used (process CPU less the
// gateway thread's) divided by the payments completed.
//
//   loop_payments [--terminals N] [--seconds S]
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "platform/stream_posix.h"
#include "session_loop.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// Sums user and system time. RUSAGE_SELF covers the whole process, RUSAGE_THREAD only the calling
// thread, so a thread's own share has to be read from inside that thread.
double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  // For 1.25 s user and 0.5 s system the whole seconds give 1 and the microseconds 750000, so the
  // result is 1.75.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The gateway's side: one epoll thread over every pair's other end.
struct Gateway {
  // The scanner is kept per connection because a message may be cut by the end of one read and
  // finished in the next.
  struct End {
    int fd;
    FrameScanner scanner;
    std::size_t paid = 0;
  };
  std::vector<End> ends;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> payments{0};
  // Written once as run() ends; read it only after joining the gateway thread.
  double cpu = 0;

  // The count of finished payments makes the id, so ids differ within a connection: p0 first, then
  // p1 once one PAYADV is in.
  void pay(End& e) {
    const std::string pay = R"({"type":"PAY","id":"p)" + std::to_string(e.paid) +
                            R"(","amount":"1.00"})";
    (void)!::send(e.fd, pay.data(), pay.size(), MSG_NOSIGNAL);
  }

  void run() {
    const int ep = ::epoll_create1(0);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index finds the End again when the event arrives, so ends must be complete before
      // run() starts and not change after.
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, ends[i].fd, &ev);
      pay(ends[i]);
    }
    epoll_event events[256];
    char buffer[4096];
    while (!stop) {
      // The 100 ms timeout lets the loop see stop even when no terminal sends anything.
      const int n = ::epoll_wait(ep, events, 256, 100);
      for (int k = 0; k < n; ++k) {
        End& e = ends[events[k].data.u64];
        // Polling is level-triggered, so bytes beyond these 4096 are reported again by the next
        // wait.
        const ssize_t got = ::recv(e.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string_view rest(buffer, static_cast<std::size_t>(got));
        while (!rest.empty()) {
          const std::size_t end = e.scanner.scan(rest);
          const bool whole = end != std::string_view::npos;
          const std::string_view piece = rest.substr(0, whole ? end : rest.size());
          // The closing quote is part of the search, so a longer type such as PAYADVACK does not
          // match.
          if (piece.find("\"PAYADV\"") != std::string_view::npos) {
            ++e.paid;
            payments.fetch_add(1, std::memory_order_relaxed);
            pay(e);
          }
          if (!whole) break;
          rest.remove_prefix(end);
        }
      }
    }
    cpu = cpuSeconds(RUSAGE_THREAD);
    ::close(ep);
  }
};

// A thread's blocking waits over a socket, as a fleet terminal's thread
// waits on its connection.
class ThreadIo final : public SessionIo {
 public:
  explicit ThreadIo(int fd) : fd_(fd) {}
  // The handle goes unused: recv blocks until there is data, end of stream or an error, and the
  // result is set before returning, so nothing is left to resume later.
  bool startRead(Read& read, std::coroutine_handle<>) override {
    const ssize_t n = ::recv(fd_, read.buffer, read.size, 0);
    read.result = n > 0    ? IoResult::done(static_cast<std::size_t>(n))
                  : n == 0 ? IoResult::end()
                           : IoResult::failed(std::strerror(errno));
    return true;
  }
  bool startWrite(Write& write, std::coroutine_handle<>) override {
    (void)!::send(fd_, write.data.data(), write.data.size(), MSG_NOSIGNAL);
    write.result = Status{};
    return true;
  }
  bool startPause(Pause& pause, std::coroutine_handle<>) override {
    std::this_thread::sleep_for(pause.duration);
    return true;
  }
  void close() override {}
  bool stopped() override { return false; }
  std::chrono::steady_clock::time_point now() override { return Clock::now(); }
  std::time_t calendarTime() override { return std::time(nullptr); }

 private:
  int fd_;
};

struct Figures {
  std::uint64_t payments;
  double terminalCpu;
};

Figures runLoop(std::size_t terminals, double seconds, const domain::Config& config,
                const Argument& arguments) {
  Gateway gateway;
  platform::EventLoop loop;
  // Held by pointer so that the addresses handed from stream to LoopIo to Session stay put while
  // the vectors grow.
  std::vector<std::unique_ptr<platform::Stream>> streams;
  std::vector<std::unique_ptr<LoopIo>> ios;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<Task<Result<SessionOutcome>>> tasks;
  for (std::size_t i = 0; i < terminals; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    gateway.ends.push_back({fds[0], {}, 0});
    streams.push_back(std::make_unique<platform::Stream>(platform::streamOverSocket(fds[1])));
    ios.push_back(std::make_unique<LoopIo>(loop, *streams.back()));
    sessions.push_back(
        std::make_unique<Session>(config, arguments, Trace::File(nullptr), *ios.back()));
  }
  // Taken after the set-up, so making sockets and sessions is not charged to the payments.
  const double before = cpuSeconds(RUSAGE_SELF);
  std::thread gw([&] { gateway.run(); });
  for (auto& s : sessions) {
    tasks.push_back(runSession(*s));
    tasks.back().start();
  }
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Posted so that stop() runs on the loop's own thread, not on the timer's.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  timer.join();
  // Read before the gateway is told to stop, so advices it handles while winding down are not
  // counted.
  const std::uint64_t paid = gateway.payments;
  gateway.stop = true;
  gw.join();
  // Needs the join above, which makes gateway.cpu final. With 12 s for the process and 4 s for the
  // gateway, 8 s remain.
  const double used = cpuSeconds(RUSAGE_SELF) - before - gateway.cpu;
  // The sessions stay suspended; their frames go with the process.
  for (auto& t : tasks) (void)new Task<Result<SessionOutcome>>(std::move(t));
  return {paid, used};
}

Figures runThreads(std::size_t terminals, double seconds, const domain::Config& config,
                   const Argument& arguments) {
  Gateway gateway;
  std::vector<int> terminalFds;
  for (std::size_t i = 0; i < terminals; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    gateway.ends.push_back({fds[0], {}, 0});
    terminalFds.push_back(fds[1]);
  }
  const double before = cpuSeconds(RUSAGE_SELF);
  std::thread gw([&] { gateway.run(); });
  for (int fd : terminalFds) {
    // The descriptor is copied, but config and arguments are references: the detached threads
    // outlive this function, so both must belong to the caller and last until the process ends.
    std::thread([fd, &config, &arguments] {
      ThreadIo io(fd);
      Session session(config, arguments, Trace::File(nullptr), io);
      Task<Result<SessionOutcome>> run = runSession(session);
      // Waits block inside ThreadIo, so the session runs on this thread within start().
      run.start();
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t paid = gateway.payments;
  const double used = cpuSeconds(RUSAGE_SELF) - before;
  gateway.stop = true;
  gw.join();
  return {paid, used - gateway.cpu};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t terminals = 1000;
  double seconds = 10;
  // Options are read in pairs: a last option without a value is ignored, and so is an unknown
  // pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--terminals") == 0) {
      terminals = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtod(argv[i + 1], nullptr);
  }
  domain::Config config;
  config.Tid = "T1";
  config.Mid = "M1";
  config.Card = "4111";
  Argument arguments;
  const Figures loop = runLoop(terminals, seconds, config, arguments);
  // Seconds per payment times 1e6: 8 s over 400000 payments prints 20.0. No payments prints 0.0
  // instead of dividing by zero.
  std::printf("event loop:          %zu terminals, %llu payments, %.1f us CPU per payment\n",
              terminals, static_cast<unsigned long long>(loop.payments),
              loop.payments ? loop.terminalCpu / static_cast<double>(loop.payments) * 1e6 : 0.0);
  // Has to run second, since its threads live on and their CPU would count in a later RUSAGE_SELF
  // reading.
  const Figures threads = runThreads(terminals, seconds, config, arguments);
  std::printf("thread per terminal: %zu terminals, %llu payments, %.1f us CPU per payment\n",
              terminals, static_cast<unsigned long long>(threads.payments),
              threads.payments ? threads.terminalCpu / static_cast<double>(threads.payments) * 1e6
                               : 0.0);
  // _Exit does not flush stdio, so output still buffered for a pipe or file would be lost.
  std::fflush(stdout);
  // The thread-per-terminal sessions are still waiting: end the process.
  std::_Exit(0);
}
