// The gateway connection opened and driven on an event loop (Linux): the
// same steps, failures and verification as GatewayConnection::open, with
// each wait a wait of the loop, so that a loop thread opens thousands of
// connections side by side.
#pragma once

#include <memory>
#include <string>

#include "gateway.h"
#include "platform/event_loop.h"
#include "platform/workers.h"
#include "support/task.h"

namespace tavrin {

// Ends an open in progress on the loop (connecting, the TLS handshake):
// its wait ends at once and the open fails ("stopped while connecting").
class OpenStop {
 public:
  class Waiting {
   public:
    virtual void interrupt() = 0;

   protected:
    ~Waiting() = default;
  };

  // On the loop's thread.
  void stop() {
    stopped_ = true;
    if (waiting_ != nullptr) waiting_->interrupt();
  }
  bool stopped() const { return stopped_; }

  // What the open waits on now; set by the open.
  Waiting* waiting_ = nullptr;

 private:
  bool stopped_ = false;
};

// Opens a connection as GatewayConnection::open(host, port, tls, lean:
// true, resume) does, on `loop`; a host name is looked up by `workers`, an
// address in figures at once. Runs on the loop's thread; `stop` (which
// must outlive it) ends it early. A lookup on a worker is not cut short:
// the open fails once it returns. The session's loop driver (LoopIo)
// drives the connection's stream().
Task<Result<std::unique_ptr<GatewayConnection>>> openOnLoop(platform::EventLoop& loop,
                                                            platform::Workers& workers,
                                                            std::string host, std::string port,
                                                            bool tls, TlsSession resume,
                                                            OpenStop& stop);

}  // namespace tavrin
