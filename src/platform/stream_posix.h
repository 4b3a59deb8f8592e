// What Linux's stream offers beyond the shared header: the open written
// once as a coroutine that waits with what its caller gives it (poll for
// openStream, an event loop's readiness and timers for a fleet), and a
// stream over a socket that is already connected.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "support/result.h"
#include "support/task.h"

namespace tavrin::platform {

// What an open waits with. Each start returns true when it finished at
// once, its result in the operation, or false when it resumes `waiter`
// once it has.
class OpenWaits {
 public:
  using Clock = std::chrono::steady_clock;

  // Until `socket` may be written (`forWrite`) or read, or `deadline`.
  struct Ready {
    int socket;
    bool forWrite;
    Clock::time_point deadline;
    bool ready = false;  // false: the time ran out, or the open was stopped
  };
  // The host name looked up: run() may wait on the network, so a loop
  // runs it on another thread.
  struct Lookup {
    struct Work;  // the open's own
    Work* work;
    void run();
  };

  virtual bool startReady(Ready& ready, std::coroutine_handle<> waiter) = 0;
  virtual bool startLookup(Lookup& lookup, std::coroutine_handle<> waiter) = 0;
  // The open is done waiting on `socket`: it is closed next, or handed on.
  virtual void forget(int socket) { (void)socket; }
  // Whether the open must give up now.
  virtual bool stopped() const { return false; }

  virtual ~OpenWaits() = default;
};

// The failure of an open given up because `stopped()` said so.
inline constexpr std::string_view kStoppedWhileOpening = "stopped while connecting";

// Opens a stream as openStream does: looks the host up, connects to its
// addresses in turn, each with an equal share of the time left, then runs
// the TLS handshake; all within 300 s (as long as the back office's curl
// waits to connect), waiting with `waits`, which it keeps until it ends.
Task<Result<Stream>> openStreamWith(std::unique_ptr<OpenWaits> waits, std::string host,
                                    std::string port, bool tls, bool lean, TlsSession resume);

// A plain stream over `socket`, a connected stream socket (TCP, or one of
// a socket pair), which it owns and makes non-blocking.
Stream streamOverSocket(int socket);

}  // namespace tavrin::platform
