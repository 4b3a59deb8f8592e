#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cerrno>

#include "platform/event_loop.h"

namespace tavrin::platform {
namespace {

constexpr int kEventsPerWait = 256;

// The kernel lets a wait in epoll end late by a thousandth of its timeout
// (up to 100 ms): a terminal's pause of 30 s before it connects again would
// end 30 ms late, and count as the loop's lag. A wait longer than this is
// ended instead by the loop's timer descriptor, which the kernel fires on
// time; a shorter one is late by no more than the thread's usual slack.
constexpr auto kLongestEpollWait = std::chrono::milliseconds(50);

// What a ready event's data names besides a watcher.
char timerMark;

}  // namespace

EventLoop::EventLoop(LatencyHistogram* lag) : lag_(lag != nullptr ? lag : &ownLag_) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wake_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up descriptor
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
      ::close(wake_);
      wake_ = -1;
    }
  }
  // Without it, long waits are epoll's own, a little late.
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ >= 0 && timer_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &timerMark;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &event) != 0) {
      ::close(timer_);
      timer_ = -1;
    }
  }
}

EventLoop::~EventLoop() {
  if (timer_ >= 0) ::close(timer_);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool EventLoop::watch(int fd, Watcher* watcher) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = watcher;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::forget(int fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

EventLoop::TimerId EventLoop::at(Clock::time_point deadline, Alarm* alarm) {
  return TimerId{timers_.emplace(deadline, alarm)};
}

void EventLoop::cancel(TimerId timer) { timers_.erase(timer.at); }

EventLoop::DeferredId EventLoop::defer(Deferred* work) {
  return DeferredId{deferred_.insert(deferred_.end(), work)};
}

void EventLoop::cancel(DeferredId work) { deferred_.erase(work.at); }

namespace {

// Makes the loop's eventfd readable; a full counter still wakes the loop,
// so nothing is lost.
void wakeUp(int wake) {
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

}  // namespace

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(postedLock_);
    posted_.push_back(std::move(work));
  }
  wakeUp(wake_);
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  wakeUp(wake_);
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> guard(postedLock_);
    // Swapped out so that the work runs without the lock and may itself post; what it posts runs
    // on the next turn.
    work.swap(posted_);
  }
  for (auto& w : work) w();
}

void EventLoop::fireTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now && !stopping_) {
    auto first = timers_.begin();
    // A timer due before the loop ran is late by the loop's time since.
    const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          now - std::max(first->first, running_)).count();
    lag_->add(static_cast<std::uint64_t>(late));
    Alarm* alarm = first->second;
    timers_.erase(first);
    alarm->due();
  }
}

void EventLoop::runDeferred() {
  const Clock::time_point start = Clock::now();
  do {
    if (deferred_.empty() || stopping_) return;
    Deferred* work = deferred_.front();
    deferred_.pop_front();
    work->run();
  } while (Clock::now() - start < kDeferredBudget);
}

bool EventLoop::armTimer(Clock::time_point at) {
  if (armed_ == at) return true;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // The steady clock is CLOCK_MONOTONIC.
  itimerspec when{};
  when.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
  armed_ = at;
  return true;
}

int EventLoop::wait(epoll_event* events, int size) {
  // Deferred work left over: only a look at what is ready, no wait.
  bool timed = !timers_.empty() || !deferred_.empty();
  const auto left =
      !deferred_.empty() ? Clock::duration::zero()
      : timed            ? std::max(Clock::duration::zero(), timers_.begin()->first - Clock::now())
                         : Clock::duration::zero();
  // A long wait ends when the timer descriptor fires: epoll waits for
  // events only.
  if (left > kLongestEpollWait && timer_ >= 0 && armTimer(timers_.begin()->first)) {
    timed = false;
  }
  if (nanosecondWaits_) {
    // To the nanosecond, so that a timer fires when it is due, not at the
    // next whole millisecond.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int n = ::epoll_pwait2(epoll_, events, size, timed ? &timeout : nullptr, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    nanosecondWaits_ = false;  // a kernel before 5.11
  }
  // Rounded up, so that a timer is never woken for before it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int timeout = timed ? static_cast<int>(std::min<long long>(ms, 60'000)) : -1;
  return ::epoll_wait(epoll_, events, size, timeout);
}

void EventLoop::run() {
  running_ = Clock::now();
  epoll_event events[kEventsPerWait];
  while (!stopping_) {
    const int n = wait(events, kEventsPerWait);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping_; ++i) {
      if (events[i].data.ptr == nullptr || events[i].data.ptr == &timerMark) {
        // Read, so that it is not ready again; a timer's expiry is then
        // the due timers' to handle, as after any wait.
        const int fd = events[i].data.ptr == nullptr ? wake_ : timer_;
        if (fd == timer_) armed_.reset();
        std::uint64_t count;
        (void)!::read(fd, &count, sizeof count);
        continue;
      }
      static_cast<Watcher*>(events[i].data.ptr)->ready();
    }
    runPosted();
    fireTimers();
    runDeferred();
  }
  stopping_ = false;
}

}  // namespace tavrin::platform
