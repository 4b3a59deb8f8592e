// A small embedded HTTP/1.1 server for the programs' own pages and APIs:
// every request goes to one handler, on the server's own threads, so a
// slow client never holds up whoever serves the figures. Request bodies
// beyond a bound are refused (413) before the handler sees them.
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

class HttpServer {
 public:
  struct Options {
    std::size_t maxBody = 64 * 1024;
    std::size_t threads = 8;
  };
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
