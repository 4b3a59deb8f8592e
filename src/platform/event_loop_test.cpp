// The event loop's stop: from another thread it ends a loop that waits in
// epoll (or is about to), and a stop before a run ends that run.
#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {
namespace {

// Whether thread `tid` of this process sleeps in the kernel (state S).
bool asleep(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name = line.rfind(')');
  return name != std::string::npos && line.compare(name, 3, ") S") == 0;
}

// Counts the timers that came due.
struct Counter final : EventLoop::Alarm {
  void due() override { ++fired; }
  int fired = 0;
};

TEST(EventLoopTest, AStopFromAnotherThreadEndsARunThatWaits) {
  // Nothing to wait for, or a timer far off.
  enum class Waiting { Forever, FarTimer };
  for (Waiting waiting : {Waiting::Forever, Waiting::FarTimer}) {
    SCOPED_TRACE(static_cast<int>(waiting));
    EventLoop loop;
    ASSERT_TRUE(loop.ok());
    Counter counter;
    if (waiting == Waiting::FarTimer) {
      (void)loop.at(EventLoop::Clock::now() + std::chrono::hours(1), &counter);
    }
    std::atomic<long> tid{0};
    loop.post([&] { tid = static_cast<long>(::syscall(SYS_gettid)); });
    std::promise<void> ended;
    std::thread runner([&] {
      loop.run();
      ended.set_value();
    });
    while (tid == 0) std::this_thread::yield();
    // Once its posted work has run, the loop sleeps only in epoll.
    while (!asleep(tid)) std::this_thread::yield();
    loop.stop();
    // Generous, only so that a loop that never ends fails instead of
    // hanging the tests.
    const bool returned =
        ended.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) loop.post([] {});  // lets a loop blind to stop() end only now
    runner.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(counter.fired, 0);
  }
}

TEST(EventLoopTest, AStopBeforeRunEndsTheNextRunAtOnce) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  loop.stop();
  loop.run();
  // The loop runs again afterwards, until its next stop.
  bool ran = false;
  loop.post([&] {
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}

// Deferred work: after the turn's due timers, in order, as much as fits in
// the budget; the rest waits behind the next turn's timers.
TEST(EventLoopTest, DeferredWorkRunsAfterDueTimersWithinItsBudgetATurn) {
  struct Step final : EventLoop::Deferred, EventLoop::Alarm {
    std::function<void()> work;
    void run() override { work(); }
    void due() override { work(); }
  };
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  std::vector<std::string> order;
  Step first, second, cancelled, early, late;
  early.work = [&] { order.push_back("timer due before"); };
  first.work = [&] {
    order.push_back("first deferred, past the budget");
    (void)loop.at(EventLoop::Clock::now(), &late);
    const auto until = EventLoop::Clock::now() + 2 * EventLoop::kDeferredBudget;
    while (EventLoop::Clock::now() < until) {
    }
  };
  late.work = [&] { order.push_back("timer due meanwhile"); };
  second.work = [&] {
    order.push_back("second deferred");
    loop.stop();
  };
  cancelled.work = [&] { order.push_back("cancelled"); };
  (void)loop.defer(&first);
  const EventLoop::DeferredId dropped = loop.defer(&cancelled);
  (void)loop.defer(&second);
  loop.cancel(dropped);
  (void)loop.at(EventLoop::Clock::now(), &early);
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"timer due before", "first deferred, past the budget",
                                             "timer due meanwhile", "second deferred"}));
}

// Timers set before the loop runs (a fleet's terminals, made before their
// loop) are late only by the loop's own time since it began: the hour
// they were due before it is no lag of the loop's.
TEST(EventLoopTest, TimersDueBeforeTheRunAreLateFromItsStart) {
  LatencyHistogram lag;
  EventLoop loop(&lag);
  ASSERT_TRUE(loop.ok());
  struct Stopper final : EventLoop::Alarm {
    EventLoop* loop = nullptr;
    void due() override { loop->stop(); }
  } stopper;
  stopper.loop = &loop;
  Counter counter;
  const auto now = EventLoop::Clock::now();
  (void)loop.at(now - std::chrono::hours(1), &counter);
  (void)loop.at(now + std::chrono::milliseconds(1), &stopper);
  loop.run();
  const LatencyHistogram::Snapshot fired = lag.snapshot();
  EXPECT_EQ(counter.fired, 1);
  EXPECT_EQ(fired.total, 2u);
  EXPECT_LT(fired.max, std::uint64_t{60'000'000'000});
}

// Waits longer than epoll's own are ended by the loop's timer descriptor,
// set again for each wait: long timers set from a timer's work still fire,
// in order, once each, and one cancelled before its time fires nothing.
TEST(EventLoopTest, LongTimersFireInOrderAndACancelledOneNever) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  std::vector<std::string> fired;
  struct Named final : EventLoop::Alarm {
    std::vector<std::string>* fired = nullptr;
    std::string name;
    EventLoop* stopping = nullptr;
    void due() override {
      fired->push_back(name);
      if (stopping != nullptr) stopping->stop();
    }
  };
  Named first, cancelled, last;
  first.fired = cancelled.fired = last.fired = &fired;
  first.name = "first";
  cancelled.name = "cancelled";
  last.name = "last";
  last.stopping = &loop;
  const auto now = EventLoop::Clock::now();
  const EventLoop::TimerId dropped = loop.at(now + std::chrono::milliseconds(80), &cancelled);
  // Set once the loop has waited 60 ms.
  struct Later final : EventLoop::Alarm {
    EventLoop* loop = nullptr;
    EventLoop::TimerId dropped;
    Named* first = nullptr;
    Named* last = nullptr;
    EventLoop::Clock::time_point now;
    void due() override {
      loop->cancel(dropped);
      (void)loop->at(now + std::chrono::milliseconds(300), last);
      (void)loop->at(now + std::chrono::milliseconds(200), first);
    }
  } later;
  later.loop = &loop;
  later.dropped = dropped;
  later.first = &first;
  later.last = &last;
  later.now = now;
  (void)loop.at(now + std::chrono::milliseconds(60), &later);
  // Only so that a loop whose long waits never end fails instead of
  // hanging the tests.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop.stop();
  });
  loop.run();
  done = true;
  watchdog.join();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace tavrin::platform
