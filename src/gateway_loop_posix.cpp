#include "gateway_loop.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/stream_posix.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// An open's waits on the loop: a socket's readiness in epoll with the
// deadline as the loop's timer, a name's lookup on a worker. Watches one
// socket at a time, from its first wait until the open forgets it.
class LoopWaits final : public platform::OpenWaits,
                        private platform::EventLoop::Watcher,
                        private platform::EventLoop::Alarm,
                        private OpenStop::Waiting {
 public:
  LoopWaits(platform::EventLoop& loop, platform::Workers& workers, OpenStop& stop)
      : loop_(loop), workers_(workers), stop_(stop) {
    stop_.waiting_ = this;
  }
  ~LoopWaits() override {
    stop_.waiting_ = nullptr;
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
    ready_->ready = ready;
    std::exchange(waiter_, {}).resume();
  }
  void ready() override { finish(true); }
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
