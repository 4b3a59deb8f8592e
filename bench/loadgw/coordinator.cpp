/*
 * Runs one benchmark from set-up to report on the main thread, while the event loops work on
 * threads of their own. Listeners, signal blocking and the starting phase come before the threads,
 * which rely on all three. Each turn of the main loop reads the shared counters, decides on a
 * phase change, and sleeps until the next time limit or a wake-up. A change goes out by storing
 * the phase and then waking the loops. The loops' own figures are merged after their threads are
 * joined, and the rates are worked out from those sums and the times noted here.
 */
#include "coordinator.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "clock.h"
#include "fatal.h"
#include "listen.h"
#include "loop.h"
#include "report.h"
#include "resources.h"
#include "shared.h"
#include "terminals.h"
#include "tls.h"

namespace loadgw {

int run(Options o) {
  // Writing to a connection that the peer has closed raises SIGPIPE, which by default ends the
  // process. Ignored, the write fails instead and costs that one connection.
  signal(SIGPIPE, SIG_IGN);
  const rlim_t files = raiseFileLimit(o.connections);
  // 64 descriptors stay free for what is not a terminal, such as listeners and epoll. With 2,000
  // terminals and a limit of 1,024, 2,064 exceeds the limit and 960 terminals run.
  if (o.selfTest && rlim_t(o.connections) + 64 > files) {
    // Both ends live on this machine: a count beyond the limit would only
    // wait out the ramp.
    o.connections = long(files) - 64;
    std::printf("loadgw: self-test with %ld terminals, what the open-file limit allows\n",
                o.connections);
  }
  Shared shared(o);
  shared.pauseNs = int64_t(o.pauseMs * 1e6);
  shared.thinkNs = int64_t(o.thinkMs * 1e6);
  const bool tls = !o.cert.empty() || (o.selfTest && o.tls);
  if (tls) shared.tls = makeTlsContext(o);
  shared.coordinator = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  // Port 0 lets the kernel choose, so the first listener must be bound before its number can be
  // given to the others.
  std::vector<int> listeners = {listenOn(o.port)};
  const int port = boundPort(listeners[0]);
  for (int i = 1; i < o.threads; ++i) listeners.push_back(listenOn(port));
  // Written after all the listeners are up, so whoever reads the number can connect.
  if (!o.portFile.empty()) {
    FILE* f = std::fopen(o.portFile.c_str(), "w");
    if (!f) fail(o.portFile.c_str());
    std::fprintf(f, "%d\n", port);
    std::fclose(f);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  // Blocked before the first thread starts, because threads inherit the mask: a loop thread with
  // SIGTERM open would take its default action and end the process before signalfd could report
  // it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

  std::printf("loadgw: listening on 127.0.0.1:%d (%s), %d event-loop thread%s, "
              "open-file limit %lu\n",
              port, tls ? "TLS" : "plain TCP", o.threads, o.threads == 1 ? "" : "s",
              static_cast<unsigned long>(files));
  std::fflush(stdout);

  // The terminals start once the port is listening, so early connects wait in the backlog instead
  // of being refused. Zero means there is no child to wait for.
  pid_t terminals = o.selfTest ? startTerminals(o, port) : 0;

  const int64_t started = nowNs();
  // With no terminal count to wait for there is no ramp. The phase is set before the loops start,
  // as they load it once on starting and get no wake-up for it.
  if (o.connections == 0) {
    shared.phase = kPaying;
    shared.phaseStart = started;
  }
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < o.threads; ++i)
    loops.push_back(std::make_unique<Loop>(shared, i, listeners[size_t(i)]));
  std::vector<std::thread> threads;
  // The lambda refers to the element inside the vector, so `loops` must not grow or shrink while
  // the threads run.
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  // The phase is stored before the wake-up, so that a woken loop finds the new one.
  auto enter = [&](Phase phase) {
    shared.phase = phase;
    for (auto& loop : loops) loop->wake();
  };
  const int64_t deadline = started + int64_t(o.maxTime * double(kSecond));
  int64_t settleUntil = 0, drainUntil = 0, holdUntil = 0, nextProgress = started + kSecond;
  long lastCompleted = 0, upAtStart = 0;
  const double cpuAtLaunch = cpuSeconds(RUSAGE_SELF);
  double cpuAtStart = 0, cpuAtEnd = 0, cpuAtAllUp = 0;
  bool allUp = false;
  // Zero stands for a paying phase that has not begun, and leaves the report without a rate
  // window.
  int64_t windowStart = o.connections ? 0 : started, windowEnd = 0;
  // In the first payment cycle no payment can complete yet: the rate is
  // taken from the end of it on.
  const int64_t cycle = o.payments ? 0
                        : o.spread >= 0 ? int64_t(o.spread * double(kSecond))
                                        : 2 * shared.pauseNs + shared.thinkNs;
  // These two lines do what startPaying does after a ramp, since a run without one never calls it.
  if (!o.connections) shared.steadyFrom = started + cycle;
  if (!o.connections) cpuAtStart = cpuSeconds(RUSAGE_SELF);

  // The start times are stored before the phase changes, so a loop that begins to pay already
  // finds the `steadyFrom` that its completions are compared with.
  auto startPaying = [&](int64_t now) {
    upAtStart = shared.authenticated.load();
    windowStart = now;
    shared.steadyFrom = now + cycle;
    shared.phaseStart = now;
    cpuAtStart = cpuSeconds(RUSAGE_SELF);
    if (o.payments) std::printf("loadgw: paying %ld terminals for %ld payments\n", upAtStart,
                                o.payments);
    else std::printf("loadgw: paying %ld terminals for %.1f s\n", upAtStart, o.duration);
    std::fflush(stdout);
    enter(kPaying);
  };
  auto startDraining = [&](int64_t now) {
    // A run of a payment count ends with its last advice, not here.
    windowEnd = now;
    // With a payment count the loops get no window end, so advices that arrive during the drain
    // still count as completed.
    if (!o.payments) {
      shared.windowEnd = now;
      cpuAtEnd = cpuSeconds(RUSAGE_SELF);
    }
    drainUntil = now + int64_t(o.grace * double(kSecond));
    std::printf("loadgw: draining: waiting up to %.0f s for %ld outstanding replies\n", o.grace,
                shared.outstanding.load());
    std::fflush(stdout);
    enter(kDraining);
  };

  while (shared.phase != kDone) {
    const int64_t now = nowNs();
    const int phase = shared.phase;
    // A run cut short before draining passes through startDraining first, which gives the window
    // its end; kDone then follows without waiting for replies.
    if (now >= deadline) {
      std::printf("loadgw: --max-time reached\n");
      if (phase < kDraining) startDraining(now);
      enter(kDone);
      break;
    }
    if (phase == kRamp) {
      // `allUp` is set once and stays set, so a terminal that leaves while the rest settle does
      // not restart the wait.
      if (!allUp && shared.authenticated.load() >= o.connections) {
        allUp = true;
        // The settling time runs from the AUTH that completed the count, as the loop stamped it,
        // not from when this thread woke up to see it.
        const int64_t first = shared.allUpAt.load() ? shared.allUpAt.load() : now;
        cpuAtAllUp = cpuSeconds(RUSAGE_SELF);
        std::printf("loadgw: all up: %ld terminals authenticated\n", o.connections);
        std::fflush(stdout);
        settleUntil = first + int64_t(o.settle * double(kSecond));
      }
      if (allUp && now >= settleUntil) startPaying(now);
      else if (!allUp && now >= started + int64_t(o.rampTimeout * double(kSecond))) {
        std::printf("loadgw: ramp timed out: %ld of %ld terminals up\n",
                    shared.authenticated.load(), o.connections);
        // The run goes on with the terminals that did come up.
        startPaying(now);
      }
    } else if (phase == kPaying) {
      // A duration of 0 sets no time limit. When both a duration and a count are given, whichever
      // is reached first ends the paying.
      const bool timeUp = o.duration > 0 && now >= shared.phaseStart.load() +
                                                       int64_t(o.duration * double(kSecond));
      const bool countUp = o.payments && shared.paysSent.load() >= o.payments;
      if (timeUp || countUp) startDraining(now);
    } else if (phase == kDraining && !holdUntil) {
      if (shared.outstanding.load() <= 0 || now >= drainUntil) {
        if (o.hold <= 0) {
          enter(kDone);
          break;
        }
        // A non-zero `holdUntil` also marks the second half of draining, in which closed
        // connections are awaited rather than replies.
        holdUntil = now + int64_t(o.hold * double(kSecond));
        std::printf("loadgw: drained: holding %ld connections up to %.0f s until the "
                    "terminals close them\n", shared.open.load(), o.hold);
        std::fflush(stdout);
      }
    } else if (phase == kDraining) {
      if (shared.open.load() <= 0 || now >= holdUntil) {
        enter(kDone);
        break;
      }
    }
    if (o.progress && now >= nextProgress) {
      const long completed = shared.completed.load();
      std::fprintf(stderr,
                   "loadgw: %6.1f s: %ld open, %ld up, %ld payments/s, %ld outstanding, "
                   "%ld AUTH in all\n",
                   double(now - started) / 1e9, shared.open.load(), shared.authenticated.load(),
                   completed - lastCompleted, shared.outstanding.load(), shared.auths.load());
      lastCompleted = completed;
      // Stepping from the last due time, not from now, keeps late wake-ups from adding up.
      nextProgress += kSecond;
    }

    int64_t next = std::min(deadline, o.progress ? nextProgress : deadline);
    if (shared.phase == kRamp)
      next = std::min(next, allUp ? settleUntil
                                  : started + int64_t(o.rampTimeout * double(kSecond)));
    if (shared.phase == kPaying && o.duration > 0)
      next = std::min(next, shared.phaseStart.load() + int64_t(o.duration * double(kSecond)));
    if (shared.phase == kDraining) next = std::min(next, holdUntil ? holdUntil : drainUntil);
    // Rounded up to whole milliseconds, so that poll does not return just short of the time and
    // spin: 0.4 ms becomes 1 ms, and an overdue time becomes 0. The cap of one second matters for
    // changes that send no wake-up, such as the last connection closing during the hold.
    const int waitMs = int(std::clamp<int64_t>((next - nowNs() + 999'999) / 1'000'000, 0, 1000));
    pollfd fds[2] = {{shared.coordinator, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0 && errno != EINTR) fail("poll");
    // Reading sets the eventfd back to zero. Nothing more is needed, as the next turn looks at all
    // the counters afresh.
    if (fds[0].revents) {
      uint64_t ignored;
      (void)!read(shared.coordinator, &ignored, sizeof ignored);
    }
    if (fds[1].revents) {
      signalfd_siginfo info{};
      while (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          // Clearing the pid once the child is reaped keeps the end of the run from waiting for it
          // again.
          if (terminals && waitpid(terminals, &status, WNOHANG) == terminals) {
            terminals = 0;
            if (shared.phase < kDraining) {
              std::printf("loadgw: the terminals ended first (status %d)\n", status);
              startDraining(nowNs());
            }
          }
        } else if (shared.phase < kDraining) {
          std::printf("loadgw: signal %u: draining\n", info.ssi_signo);
          startDraining(nowNs());
        } else {
          // A second signal, or one that comes while draining, ends the run without waiting for
          // replies.
          enter(kDone);
        }
      }
    }
  }
  // The loops count without locks, so their stats may be read only after the join.
  for (auto& t : threads) t.join();
  if (!windowEnd) windowEnd = nowNs();
  // A run of a payment count took no reading at the start of its drain; its CPU time extends to
  // here.
  if (cpuAtEnd == 0) cpuAtEnd = cpuSeconds(RUSAGE_SELF);

  Stats total;
  for (auto& loop : loops) total.merge(loop->stats());
  for (int fd : listeners) close(fd);

  double terminalsCpu = 0;
  if (terminals) {
    // The terminals see every connection closed and end by themselves.
    int status = 0;
    // Waits up to 100 times 100 ms, or 10 s. If the child was reaped in this loop, the next
    // waitpid returns -1 rather than 0, and no signal goes to a pid that is no longer the child's.
    for (int i = 0; i < 100 && waitpid(terminals, &status, WNOHANG) == 0; ++i) usleep(100'000);
    if (waitpid(terminals, &status, WNOHANG) == 0) {
      kill(terminals, SIGTERM);
      waitpid(terminals, &status, 0);
    }
  }
  // RUSAGE_CHILDREN covers only children that have been waited for, so this must follow the waits
  // above.
  if (o.selfTest) terminalsCpu = cpuSeconds(RUSAGE_CHILDREN);

  Report r{o, total, tls, port};
  r.allUp = allUp;
  r.upAtStart = upAtStart;
  if (o.connections && total.firstAccept) {
    // A ramp that timed out ends with its last AUTH, not with the timeout.
    const int64_t upAt = shared.allUpAt.load() ? shared.allUpAt.load()
                         : total.lastRampAuth ? total.lastRampAuth
                                              : windowStart;
    r.rampSeconds = double(upAt - total.firstAccept) / 1e9;
    if (r.rampSeconds > 0) {
      // Handshakes after the end of the ramp are left out: 1,000 finished within a ramp of 4 s
      // give 250 a second, whatever reconnects later.
      const long handshakes = std::count_if(total.handshakeTimes.begin(),
                                            total.handshakeTimes.end(),
                                            [&](int64_t t) { return t <= upAt; });
      r.handshakeRate = double(handshakes) / r.rampSeconds;
      r.authRate = double(r.upAtStart ? r.upAtStart : o.connections) / r.rampSeconds;
    }
  }
  const int64_t end = o.payments && total.lastCompletion ? total.lastCompletion : windowEnd;
  const int64_t from = windowStart ? windowStart + cycle : 0;
  // With a cycle of 2 s, a paying phase of 30 s leaves a window of 28 s; 2,800 steady completions
  // then make 100 a second. A run that ends within its first cycle gets a window of 0 and no rate.
  r.window = from && end > from ? double(end - from) / 1e9 : 0;
  if (r.window > 0) {
    r.paymentRate = double(total.completedSteady) / r.window;
    // Four messages make up a payment: PAY, PAYACK, PAYADV and PAYADVACK.
    r.messageRate = r.paymentRate * 4;
  }
  r.cpu = cpuAtEnd - cpuAtStart;
  r.rampCpu = (cpuAtAllUp ? cpuAtAllUp : cpuAtStart) - cpuAtLaunch;
  // The CPU time includes the first cycle, so it is divided by all completions while paying, not
  // by the steady ones.
  if (total.completedWhilePaying)
    r.cpuPerPayment = r.cpu / double(total.completedWhilePaying);
  r.terminalsCpu = terminalsCpu;
  r.peakKb = statusKb("VmHWM");
  printReport(r);
  if (!o.json.empty()) writeJson(r, o.json);
  if (shared.tls) SSL_CTX_free(shared.tls);
  return 0;
}

}  // namespace loadgw
