#include "platform/workers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_exit.h"

namespace tavrin::platform {

struct Workers::State {
  std::mutex lock;
  std::condition_variable wake;  // work queued, or the pool closing
  std::condition_variable ended;
  struct Job {
    EventLoop* loop;
    std::function<void()> work;
    std::coroutine_handle<> waiter;
  };
  std::deque<Job> jobs;
  std::size_t threads = 0;  // that take work
  std::size_t idle = 0;
  std::size_t ending = 0;   // that take no more work and run the exit hooks
  bool closing = false;
};

namespace {

// How long a worker waits for more work before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);

void work(std::shared_ptr<Workers::State> state) {
  std::unique_lock<std::mutex> lock(state->lock);
  for (;;) {
    if (state->jobs.empty()) {
      ++state->idle;
      const bool more = state->wake.wait_for(
          lock, kWorkerIdle, [&] { return !state->jobs.empty() || state->closing; });
      --state->idle;
      if (!more || state->jobs.empty()) break;
    }
    Workers::State::Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job.work();
    job.loop->post([waiter = job.waiter] { waiter.resume(); });
    lock.lock();
  }
  --state->threads;
  ++state->ending;
  lock.unlock();
  runThreadExitHooks();
  lock.lock();
  --state->ending;
  state->ended.notify_all();
}

}  // namespace

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() {
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->closing = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0 && state_->ending == 0; });
}

void Workers::run(EventLoop& loop, std::function<void()> work, std::coroutine_handle<> waiter) {
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->jobs.push_back(State::Job{&loop, std::move(work), waiter});
  if (state_->idle >= state_->jobs.size()) {
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread(platform::work, state_).detach();
    ++state_->threads;
    return;
  } catch (const std::system_error&) {
    // No thread to be had: a thread of the pool takes it when one is free.
    if (state_->threads > 0) return;
  }
  // With none, it runs here, holding up the loop but not lost.
  State::Job job = std::move(state_->jobs.back());
  state_->jobs.pop_back();
  lock.unlock();
  job.work();
  loop.post([waiter] { waiter.resume(); });
}

}  // namespace tavrin::platform
