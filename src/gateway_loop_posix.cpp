#include "gateway_loop.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/stream_posix.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// An open's waits on the loop: a socket's readiness in epoll with the
// deadline as the loop's timer, a name's lookup on a worker. Watches one
// socket at a time, from its first wait until the open forgets it.
// Readiness is not acted on at once: the next step (finishing the connect,
// a TLS handshake's step, a fraction of a millisecond of CPU) is deferred
// behind the loop's timers and ready sessions, so that a ramp's handshakes
// make no running session late.
class LoopWaits final : public platform::OpenWaits,
                        private platform::EventLoop::Watcher,
                        private platform::EventLoop::Alarm,
                        private platform::EventLoop::Deferred,
                        private OpenStop::Waiting {
 public:
  LoopWaits(platform::EventLoop& loop, platform::Workers& workers, OpenStop& stop)
      : loop_(loop), workers_(workers), stop_(stop) {
    stop_.waiting_ = this;
  }
  ~LoopWaits() override {
    stop_.waiting_ = nullptr;
    if (deferred_) loop_.cancel(*deferred_);
    if (watched_ >= 0) loop_.forget(watched_);
  }
  LoopWaits(const LoopWaits&) = delete;
  LoopWaits& operator=(const LoopWaits&) = delete;

  bool startReady(Ready& ready, std::coroutine_handle<> waiter) override {
    ready.ready = false;
    if (stop_.stopped()) return true;
    if (watched_ != ready.socket) {
      if (watched_ >= 0) loop_.forget(watched_);
      watched_ = loop_.watch(ready.socket, this) ? ready.socket : -1;
      // A socket the loop cannot watch: the next step reports its failure.
      if (watched_ < 0) {
        ready.ready = true;
        return true;
      }
    }
    ready_ = &ready;
    waiter_ = waiter;
    timer_ = loop_.at(ready.deadline, this);
    return false;
  }

  bool startLookup(Lookup& lookup, std::coroutine_handle<> waiter) override {
    workers_.run(loop_, [&lookup] { lookup.run(); }, waiter);
    return false;
  }

  void forget(int socket) override {
    if (watched_ != socket) return;
    loop_.forget(watched_);
    watched_ = -1;
  }

  bool stopped() const override { return stop_.stopped(); }

 private:
  // Readiness, the deadline and a stop each end the wait; the first wins.
  void finish(bool ready) {
    if (!waiter_) return;
    if (timer_) loop_.cancel(*timer_);
    timer_.reset();
    if (deferred_) loop_.cancel(*deferred_);
    deferred_.reset();
    ready_->ready = ready;
    std::exchange(waiter_, {}).resume();
  }
  void ready() override {
    if (!waiter_ || deferred_) return;
    if (inlineSteps()) {
      finish(true);
      return;
    }
    deferred_ = loop_.defer(this);
  }
  void run() override {
    deferred_.reset();  // gone once run
    finish(true);
  }
  // TAVRIN_FLEET_HANDSHAKES=inline takes each step as its socket is ready,
  // before the loop's timers, for measuring.
  static bool inlineSteps() {
    static const bool inlined = [] {
      const char* how = std::getenv("TAVRIN_FLEET_HANDSHAKES");
      return how != nullptr && std::string_view(how) == "inline";
    }();
    return inlined;
  }
  void due() override {
    timer_.reset();  // gone once due
    finish(false);
  }
  void interrupt() override { finish(false); }

  platform::EventLoop& loop_;
  platform::Workers& workers_;
  OpenStop& stop_;
  int watched_ = -1;
  Ready* ready_ = nullptr;
  std::coroutine_handle<> waiter_;
  std::optional<platform::EventLoop::TimerId> timer_;
  std::optional<platform::EventLoop::DeferredId> deferred_;
};

Task<Result<std::unique_ptr<GatewayConnection>>> failed(Error error) { co_return error; }

Task<Result<std::unique_ptr<GatewayConnection>>> connection(
    Task<Result<platform::Stream>> opening) {
  Result<platform::Stream> opened = co_await opening;
  if (!opened) co_return opened.error();
  co_return std::make_unique<GatewayConnection>(std::move(opened).value());
}

}  // namespace

Task<Result<std::unique_ptr<GatewayConnection>>> openOnLoop(platform::EventLoop& loop,
                                                            platform::Workers& workers,
                                                            std::string host, std::string port,
                                                            bool tls, TlsSession resume,
                                                            OpenStop& stop) {
  Status checked = GatewayConnection::checkAddress(host, port);
  if (!checked) return failed(checked.error());
  return connection(platform::openStreamWith(std::make_unique<LoopWaits>(loop, workers, stop),
                                             std::move(host), std::move(port), tls,
                                             /*lean=*/true, std::move(resume)));
}

}  // namespace tavrin
