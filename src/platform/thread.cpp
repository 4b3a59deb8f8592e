// What a thread's handle does the same on every system: it moves, and a
// handle not joined lets its thread go (release(), each system's own).
#include <utility>

#include "platform/platform.h"

namespace tavrin::platform {

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { release(); }

}  // namespace tavrin::platform
