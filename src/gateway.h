// The one connection to the gateway: plain TCP or verified TLS, opened by
// start-up and lent to the session for its whole life.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/trace.h"
#include "support/result.h"

namespace tavrin {

// What a read returned: bytes, the end of the stream, or a failure.
struct ReadResult {
  std::size_t size = 0;  // bytes read; 0 with ok means the end of the stream
  bool ok = true;
  std::string error;     // text of the failure when !ok
};

class GatewayConnection {
 public:
  // Connects to "host:port". With `tls` the server's certificate chain is
  // verified against the trusted roots (SSL_CERT_FILE / SSL_CERT_DIR
  // override them) and its name against `host`. Keep-alive on, 15 s. A
  // `lean` connection, one of many in a process, loads the trusted roots
  // once for the whole process instead of once per connection (where the
  // TLS library allows it) and keeps no receive buffer of curl's, which
  // reads go around anyway.
  static Result<std::unique_ptr<GatewayConnection>> open(std::string_view host,
                                                         std::string_view port,
                                                         bool tls,
                                                         bool lean = false);
  ~GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Reads at most `size` bytes, waiting (asleep) until some arrive;
  // `trace` is flushed each time the read is about to wait.
  ReadResult read(char* buffer, std::size_t size, Trace* trace);

  // Writes all of `data`; returns the failure's text.
  Status write(std::string_view data);

  // Closes the connection now (TLS: with its closing message). Reads and
  // writes fail afterwards; closing twice does nothing.
  void close();

  // Ends a read that waits, from any thread: shuts the socket down in both
  // directions without closing it, so the read sees the end of the stream.
  void interrupt();

 private:
  struct Handle;
  explicit GatewayConnection(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tavrin
