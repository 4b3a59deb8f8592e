// For tests: a session driver over a script of bytes and a virtual clock,
// with no socket and no sleep. Reads take the script's chunks in order (a
// chunk larger than the read's buffer is split), then the end of the
// stream or a scripted failure; writes and pauses are recorded with the
// virtual time at which they happen; the clock moves only by pauses.
//
// With `deferred`, every operation suspends the session and finishes only
// when the test's loop calls `step`, as an event loop would resume it, so
// that both ways of driving a session are tested.
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session.h"

namespace tavrin::testing {

class ScriptedIo final : public SessionIo {
 public:
  // 2024-02-12 19:32:52 UTC, the calendar time at virtual time zero.
  static constexpr std::time_t kEpoch = 1707766372;

  std::deque<std::string> input;
  std::optional<std::string> failure;  // after the input instead of its end
  bool deferred = false;

  // What happened, in order: "write <bytes>", "pause <ms>", "close".
  std::vector<std::string> events;
  std::string written;
  std::chrono::nanoseconds elapsed{0};
  bool stopRequested = false;
  // The time stamp every read and write gives (IoResult::received,
  // Write::written); 0 gives none.
  std::int64_t stamp = 0;

  bool startRead(Read& read, std::coroutine_handle<> waiter) override {
    return begin(waiter, [this, &read] {
      if (!input.empty()) {
        std::string& chunk = input.front();
        const std::size_t n = std::min(chunk.size(), read.size);
        std::memcpy(read.buffer, chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty()) input.pop_front();
        read.result = IoResult::done(n);
        read.result.received = stamp;
      } else if (failure) {
        read.result = IoResult::failed(*failure);
      } else {
        read.result = IoResult::end();
      }
    });
  }
  bool startWrite(Write& write, std::coroutine_handle<> waiter) override {
    return begin(waiter, [this, &write] {
      events.push_back("write " + std::string(write.data));
      written.append(write.data);
      write.result = Status{};
      write.written = stamp;
    });
  }
  bool startPause(Pause& pause, std::coroutine_handle<> waiter) override {
    return begin(waiter, [this, &pause] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause.duration);
      events.push_back("pause " + std::to_string(ms.count()));
      elapsed += pause.duration;
    });
  }
  void close() override { events.push_back("close"); }
  bool stopped() override { return stopRequested; }
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed));
  }
  std::time_t calendarTime() override {
    return kEpoch +
           static_cast<std::time_t>(
               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }

  // Deferred mode: finishes the waiting operation and resumes the session.
  // Returns false when nothing waits.
  bool step() {
    if (!waiting_) return false;
    auto [finish, waiter] = std::move(*waiting_);
    waiting_.reset();
    finish();
    waiter.resume();
    return true;
  }

 private:
  template <class Finish>
  bool begin(std::coroutine_handle<> waiter, Finish finish) {
    if (!deferred) {
      finish();
      return true;
    }
    waiting_.emplace(std::function<void()>(std::move(finish)), waiter);
    return false;
  }

  std::optional<std::pair<std::function<void()>, std::coroutine_handle<>>> waiting_;
};

// A random source that gives `values` in turn, then zeros.
inline RandomSource scriptedRandom(std::vector<std::uint64_t> values) {
  return [values = std::move(values), next = std::size_t{0}]() mutable -> std::uint64_t {
    return next < values.size() ? values[next++] : 0;
  };
}

// Runs `task` to its end on `io`, stepping its deferred operations.
template <class T>
T runToEnd(ScriptedIo& io, Task<T> task) {
  task.start();
  while (!task.done()) {
    if (!io.step()) throw std::logic_error("the session waits on nothing");
  }
  return task.result();
}

}  // namespace tavrin::testing
