// A small embedded HTTP/1.1 server for the programs' own pages and APIs:
// every request goes to one handler, on the server's own threads, so a
// slow client never holds up whoever serves the figures.
//
// What a client can make it hold is bounded before the handler sees a
// request: at most `connections` open at once, each on a thread of its
// own. One more is never queued: it takes the place of the connection that
// has waited longest for a request (idle, or still sending one), which is
// closed; when all are being answered, it is answered 503 and closed. The
// request line and headers are bounded to kMostHeaderBytes and
// kMostHeaderLines (431);
// a request to kRequestDeadline from its first byte, or from the
// connection's start for the first (408); bodies, chunked or not, to
// maxBody (413). After each of these refusals the connection is closed.
// An idle kept-alive connection is closed after kIdleTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/endpoint.h"
#include "support/result.h"

namespace tavrin::web {

struct Request {
  std::string method;  // GET, HEAD, POST, ...
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first query parameter or header of that name (headers: any case).
  std::optional<std::string> parameter(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// Writes one piece of a streamed body; false once the client has gone.
using StreamWrite = std::function<bool(std::string_view)>;

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body sent piece by piece (an event stream, say): called again and
  // again, each time with the writer, until it returns false, the client
  // has gone or the server stops. Each call should return within a
  // second, so that a stop does not wait for it.
  std::function<bool(const StreamWrite&)> stream;
};

using Handler = std::function<Response(const Request&)>;

// The answer of a page served whole, its script and style inlined: `html`
// as text/html, with the Content-Security-Policy that lets it load nothing
// from elsewhere, ask nothing but its own server, and be framed by no page.
Response pageResponse(std::string_view html);

class HttpServer {
 public:
  struct Options {
    std::size_t maxBody = 64 * 1024;
    // The most connections open at once, and so the most threads.
    std::size_t connections = 16;
  };
  static constexpr std::size_t kMostHeaderBytes = 8 * 1024;  // the request line included
  static constexpr std::size_t kMostHeaderLines = 100;
  static constexpr std::chrono::seconds kRequestDeadline{5};
  static constexpr std::chrono::seconds kIdleTimeout{5};

  // The most descriptors a server so configured ever holds: its listening
  // socket, its connections, one let in while the connection whose place
  // it takes is closing, and one accepted only to be refused.
  static std::size_t descriptorsAtMost(const Options& options) { return options.connections + 3; }
  // Binds `at` (port 0: a free port) and serves `handler` until stopped.
  static Result<std::unique_ptr<HttpServer>> start(const Endpoint& at, Handler handler,
                                                   Options options);
  static Result<std::unique_ptr<HttpServer>> start(const Endpoint& at, Handler handler) {
    return start(at, std::move(handler), Options{});
  }
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address it listens on, with the port it was given.
  Endpoint bound() const;
  // Stops listening and ends every connection; returns once its threads
  // have ended.
  void stop();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::web
