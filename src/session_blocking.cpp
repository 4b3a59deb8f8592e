// The blocking driver of a session: every wait is a blocking call on the
// caller's thread (a read or write on the connection, a sleep), so each
// operation finishes before the session goes on and no coroutine is ever
// left suspended.
#include <chrono>
#include <thread>

#include "gateway.h"
#include "platform/platform.h"
#include "session.h"

namespace tavrin {
namespace {

class BlockingIo final : public SessionIo {
 public:
  BlockingIo(GatewayConnection& conn, Stopper* stopper) : conn_(conn), stopper_(stopper) {}

  bool startRead(Read& read, std::coroutine_handle<>) override {
    read.result = conn_.read(read.buffer, read.size, read.trace);
    return true;
  }
  bool startWrite(Write& write, std::coroutine_handle<>) override {
    write.result = conn_.write(write.data);
    // The connection returns right after the call that handed the last
    // byte to the kernel.
    if (write.result) write.written = platform::systemClockNow();
    return true;
  }
  bool startPause(Pause& pause, std::coroutine_handle<>) override {
    if (stopper_ != nullptr) {
      (void)stopper_->pause(pause.duration);
    } else {
      std::this_thread::sleep_for(pause.duration);
    }
    return true;
  }
  void close() override { conn_.close(); }
  bool stopped() override { return stopper_ != nullptr && stopper_->stopped(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::time_t calendarTime() override { return std::time(nullptr); }

 private:
  GatewayConnection& conn_;
  Stopper* stopper_;
};

}  // namespace

bool Stopper::pause(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void Stopper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

Result<SessionOutcome> listen(GatewayConnection& conn, const domain::Config& config,
                              const Argument& arguments, Trace trace,
                              SessionObserver* observer, Stopper* stopper,
                              SessionControl* control) {
  BlockingIo io(conn, stopper);
  Session session(config, arguments, trace, io);
  session.observer = observer;
  session.control = control;
  Task<Result<SessionOutcome>> run = runSession(session);
  run.start();
  // Every operation finished at once, so the session has run to its end.
  return run.result();
}

}  // namespace tavrin
