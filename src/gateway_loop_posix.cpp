#include "gateway_loop.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/gateway_posix.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using Step = NonBlockingStream::Step;

// Waits on the loop until a socket may be read or written again, or a
// deadline passes. Watches the socket from the first wait until destroyed.
class Readiness final : private platform::EventLoop::Watcher,
                        private platform::EventLoop::Alarm,
                        private OpenStop::Waiting {
 public:
  Readiness(platform::EventLoop& loop, int socket, OpenStop& stop)
      : loop_(loop), socket_(socket), stop_(stop) {
    stop_.waiting_ = this;
  }
  ~Readiness() {
    stop_.waiting_ = nullptr;
    if (watching_) loop_.forget(socket_);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  struct Wait {
    Readiness& readiness;
    Clock::time_point deadline;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) {
      return readiness.start(waiter, deadline);
    }
    // False when the deadline passed first or the open was stopped.
    bool await_resume() const noexcept { return !readiness.timedOut_ && !readiness.stop_.stopped(); }
  };
  // Await as a named variable.
  Wait until(Clock::time_point deadline) { return Wait{*this, deadline}; }

 private:
  bool start(std::coroutine_handle<> waiter, Clock::time_point deadline) {
    timedOut_ = false;
    if (stop_.stopped()) return false;
    if (!watching_) {
      watching_ = loop_.watch(socket_, this);
      // A socket the loop cannot watch: let the next step report it.
      if (!watching_) return false;
    }
    waiter_ = waiter;
    timer_ = loop_.at(deadline, this);
    return true;
  }
  void ready() override {
    if (!waiter_) return;
    loop_.cancel(*timer_);
    timer_.reset();
    std::exchange(waiter_, {}).resume();
  }
  void due() override {
    timer_.reset();
    timedOut_ = true;
    std::exchange(waiter_, {}).resume();
  }
  void interrupt() override {
    if (!waiter_) return;
    loop_.cancel(*timer_);
    timer_.reset();
    std::exchange(waiter_, {}).resume();
  }

  platform::EventLoop& loop_;
  int socket_;
  OpenStop& stop_;
  bool watching_ = false;
  bool timedOut_ = false;
  std::coroutine_handle<> waiter_;
  std::optional<platform::EventLoop::TimerId> timer_;
};

// Looks the handle's host up on a worker thread: the resolver may wait on
// the network.
struct Lookup {
  Workers& workers;
  platform::EventLoop& loop;
  const GatewayConnection::Handle& handle;
  std::optional<Result<gateway_posix::Addresses>> found;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    workers.run(loop, [this] { found.emplace(gateway_posix::resolve(handle)); }, waiter);
  }
  Result<gateway_posix::Addresses> await_resume() { return std::move(*found); }
};

// Connects the handle's socket to one of `addresses`, as the blocking
// connection does: in order, each with an equal share of the time left.
Error stoppedWhileOpening() { return Error{std::string(kStoppedWhileOpening)}; }

Task<Status> connectTcp(platform::EventLoop& loop, GatewayConnection::Handle& h,
                        const addrinfo* addresses, Clock::time_point deadline, OpenStop& stop) {
  std::size_t left = gateway_posix::count(addresses);
  Error last{"dial tcp " + h.address + ": no address", ErrorKind::NameNotResolved};
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next, --left) {
    const auto now = Clock::now();
    if (now >= deadline) co_return gateway_posix::timedOut(h, false);
    Result<Step> started = gateway_posix::startConnect(h, *a);
    if (!started) {
      last = started.error();
      continue;
    }
    if (started.value() == Step::WantWrite) {
      bool answered = false;
      {
        Readiness readiness(loop, h.socket, stop);
        auto wait = readiness.until(now + (deadline - now) / left);
        answered = co_await wait;
      }
      if (stop.stopped()) co_return stoppedWhileOpening();
      if (!answered) {
        last = gateway_posix::timedOut(h, false);
        continue;
      }
      Status finished = gateway_posix::finishConnect(h);
      if (!finished) {
        last = finished.error();
        continue;
      }
    }
    co_return Status{};
  }
  gateway_posix::dropSocket(h);
  co_return last;
}

}  // namespace

Task<Result<std::unique_ptr<GatewayConnection>>> openOnLoop(platform::EventLoop& loop,
                                                            Workers& workers, std::string host,
                                                            std::string port, bool tls,
                                                            TlsSession resume, OpenStop& stop) {
  Status checked = GatewayConnection::checkAddress(host, port);
  if (!checked) co_return checked.error();
  const auto deadline = Clock::now() + gateway_posix::kConnectTimeout;
  std::unique_ptr<GatewayConnection::Handle> handle = gateway_posix::newHandle(host, port);
  GatewayConnection::Handle& h = *handle;

  Result<gateway_posix::Addresses> found = gateway_posix::resolve(h, /*numericOnly=*/true);
  if (found && !found.value()) {
    Lookup lookup{workers, loop, h, {}};
    found = co_await lookup;
  }
  if (!found) co_return found.error();
  if (stop.stopped()) co_return stoppedWhileOpening();
  Task<Status> connecting = connectTcp(loop, h, found.value().get(), deadline, stop);
  Status connected = co_await connecting;
  if (!connected) co_return connected.error();

  if (tls) {
    Status started = gateway_posix::startTls(h, /*lean=*/true, resume);
    if (!started) co_return started.error();
    Readiness readiness(loop, h.socket, stop);
    for (;;) {
      Result<Step> step = gateway_posix::handshake(h);
      if (!step) co_return step.error();
      if (step.value() == Step::Done) break;
      auto wait = readiness.until(deadline);
      const bool ready = co_await wait;
      if (stop.stopped()) co_return stoppedWhileOpening();
      if (!ready) co_return gateway_posix::timedOut(h, true);
    }
  }
  co_return std::make_unique<GatewayConnection>(std::move(handle));
}

int GatewayStream::descriptor() const { return connection_.handle().socket; }

NonBlockingStream::Outcome GatewayStream::read(char* buffer, std::size_t size) {
  return gateway_posix::readSome(connection_.handle(), buffer, size);
}

NonBlockingStream::Outcome GatewayStream::write(const char* data, std::size_t size) {
  return gateway_posix::writeSome(connection_.handle(), data, size);
}

}  // namespace tavrin
