#include "web/http_server.h"

// The one file that compiles the server library: its header is large, and
// everything else sees only the declarations above.
//
// The header includes <iostream> but writes to no standard stream. With
// libstdc++ that header brings a static initialiser that sets up the
// standard streams and the C++ locale at every start of the program, some
// 50,000 instructions (7 % of tavrin's start-up) whether or not a server
// is ever started; its include guard keeps it out, and what it would bring
// besides is included here.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#endif
#define CPPHTTPLIB_THREAD_POOL_COUNT 8
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <thread>

#include "support/ascii.h"

namespace tavrin::web {

namespace {

std::string errorBody(std::string_view text) {
  // The texts here are this file's own: nothing to escape.
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

}  // namespace

std::optional<std::string> Request::parameter(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpServer::State {
  httplib::Server server;
  Handler handler;
  Endpoint bound;
  std::thread thread;
  std::atomic<bool> stopping{false};
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(); }

Endpoint HttpServer::bound() const { return state_->bound; }

void HttpServer::stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const Endpoint& at, Handler handler,
                                                      Options options) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.handler = std::move(handler);
  s.bound = at;
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.server.set_payload_max_length(options.maxBody);
  // A client that stops sending or reading is dropped after a few seconds.
  s.server.set_read_timeout(5, 0);
  s.server.set_write_timeout(5, 0);
  s.server.set_keep_alive_timeout(5);

  auto serve = [&s](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    for (const auto& [key, value] : in.params) request.query.emplace_back(key, value);
    for (const auto& [key, value] : in.headers) request.headers.emplace_back(key, value);
    request.body = in.body;
    Response response = s.handler(request);
    out.status = response.status;
    for (const auto& [key, value] : response.headers) out.set_header(key, value);
    out.set_header("Cache-Control", "no-store");
    out.set_header("X-Content-Type-Options", "nosniff");
    if (!response.stream) {
      out.set_content(response.body, response.contentType);
      return;
    }
    auto stream = std::make_shared<std::function<bool(const StreamWrite&)>>(
        std::move(response.stream));
    out.set_chunked_content_provider(
        response.contentType, [&s, stream](std::size_t, httplib::DataSink& sink) {
          if (s.stopping || !sink.is_writable()) return false;
          const StreamWrite write = [&sink](std::string_view piece) {
            return sink.is_writable() && sink.write(piece.data(), piece.size());
          };
          if (!(*stream)(write)) {
            sink.done();
            return !s.stopping;
          }
          return !s.stopping;
        });
  };
  // A request with neither Content-Length nor Transfer-Encoding has no
  // body. The library would read one until the client closes, so that
  // `curl -X POST` waited out the read timeout for a 400, and the next
  // request on the connection was taken for the body; it is answered here,
  // before anything is read.
  s.server.set_pre_routing_handler([serve](const httplib::Request& in, httplib::Response& out) {
    const bool mayHaveBody =
        in.method == "POST" || in.method == "PUT" || in.method == "PATCH" || in.method == "DELETE";
    if (!mayHaveBody || in.has_header("Content-Length") || in.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every method and path goes to the one handler, which answers the
  // paths it does not know with 404 and the methods with 405.
  const std::string any = ".*";
  s.server.Get(any, serve);
  s.server.Post(any, serve);
  s.server.Put(any, serve);
  s.server.Delete(any, serve);
  s.server.Patch(any, serve);
  s.server.Options(any, serve);
  // What the library refuses itself (a body over the bound, a request it
  // cannot read) gets the same JSON error form as the handler's.
  s.server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
    if (!out.body.empty()) return;
    switch (out.status) {
      case 413: out.set_content(errorBody("the request body is too large"), "application/json"); break;
      case 404: out.set_content(errorBody("no such path"), "application/json"); break;
      case 405: out.set_content(errorBody("method not allowed"), "application/json"); break;
      default: out.set_content(errorBody("bad request"), "application/json"); break;
    }
  });

  if (at.port == 0) {
    const int port = s.server.bind_to_any_port(at.host);
    if (port < 0) return Error{"cannot listen on " + at.text()};
    s.bound.port = static_cast<std::uint16_t>(port);
  } else if (!s.server.bind_to_port(at.host, at.port)) {
    return Error{"cannot listen on " + at.text()};
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // A stop before the server has started running would be missed.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

}  // namespace tavrin::web
