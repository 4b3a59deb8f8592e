// An event loop for Linux (epoll): descriptors that become ready, timers,
// and work posted from other threads, all run on the one thread that calls
// run(). A fleet runs many sessions on each loop; what one loop runs needs
// no lock, since nothing of it runs anywhere else. Windows has no such
// loop: its fleet runs a thread per terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "support/histogram.h"

struct epoll_event;

namespace tavrin::platform {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Told when its descriptor may be read or written again; edge-triggered,
  // so a watcher waits only after a read or write said it would block.
  class Watcher {
   public:
    virtual void ready() = 0;

   protected:
    ~Watcher() = default;
  };

  // Told when its timer is due.
  class Alarm {
   public:
    virtual void due() = 0;

   protected:
    ~Alarm() = default;
  };

  // Work that may wait behind the loop's timers and ready descriptors (a
  // TLS handshake's next step): run after them.
  class Deferred {
   public:
    virtual void run() = 0;

   protected:
    ~Deferred() = default;
  };

  struct TimerId {
    std::multimap<Clock::time_point, Alarm*>::iterator at;
  };
  struct DeferredId {
    std::list<Deferred*>::iterator at;
  };

  // Deferred work a turn may run: as much as fits in this, at least one.
  static constexpr auto kDeferredBudget = std::chrono::microseconds(500);

  // Counts how late its timers fire in `lag` when given (several loops may
  // share one), otherwise in its own.
  explicit EventLoop(LatencyHistogram* lag = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Whether the loop could be set up (epoll and its wake-up descriptor).
  bool ok() const { return epoll_ >= 0 && wake_ >= 0; }

  // Watches `fd` for readiness in both directions until forget(fd), which
  // must come before the descriptor is closed. A watcher may be destroyed
  // by its own ready() or outside run(), not by another's.
  bool watch(int fd, Watcher* watcher);
  void forget(int fd);

  // Tells `alarm` at `deadline` unless cancelled first; a timer that is
  // due is gone and must not be cancelled.
  TimerId at(Clock::time_point deadline, Alarm* alarm);
  void cancel(TimerId timer);

  // Runs `work` in a later part of this turn, or of a later one: after the
  // ready descriptors and the due timers, in order of deferring, at most
  // kDeferredBudget of it a turn, so that one terminal's expensive step
  // makes no other late. On the loop's thread; cancelled (before it ran)
  // by cancel(), which must come before `work` is destroyed.
  DeferredId defer(Deferred* work);
  void cancel(DeferredId work);

  // From any thread: runs `work` on the loop's thread soon.
  void post(std::function<void()> work);

  // Runs until stop() is called, then returns. stop() works from any
  // thread, or from the loop's own work: it wakes a loop that waits in
  // epoll, which returns at the end of that turn. A stop while the loop is
  // not running ends the next run() at once.
  void run();
  void stop();

  // How late timers fired, in nanoseconds: the loop's own lag, counted
  // from when run() began for timers set before (a fleet making its
  // terminals sets them before it runs the loop).
  const LatencyHistogram& lag() const { return *lag_; }

 private:
  void runPosted();
  void fireTimers();
  void runDeferred();
  // Waits for events until the first timer is due; as epoll_wait.
  int wait(::epoll_event* events, int size);
  // Sets the timer descriptor to fire at `at`, unless it is set so.
  bool armTimer(Clock::time_point at);

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that wakes epoll_wait for posted work and stop()
  int timer_ = -1;  // a timerfd that ends the waits longer than epoll's are exact
  std::optional<Clock::time_point> armed_;  // when timer_ fires, if it is set
  std::atomic<bool> stopping_{false};
  bool nanosecondWaits_ = true;  // until the kernel says it has none
  Clock::time_point running_;     // when run() began
  std::multimap<Clock::time_point, Alarm*> timers_;
  std::list<Deferred*> deferred_;
  std::mutex postedLock_;
  std::vector<std::function<void()>> posted_;
  LatencyHistogram ownLag_;
  LatencyHistogram* lag_;
};

}  // namespace tavrin::platform
