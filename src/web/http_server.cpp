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
// The library's waits go through poll(), which, unlike select(), takes a
// descriptor past 1024: a fleet of thousands of terminals has them.
#ifndef _WIN32
#define CPPHTTPLIB_USE_POLL
#endif
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/ascii.h"

namespace tavrin::web {

namespace {

using Clock = std::chrono::steady_clock;

std::string errorBody(std::string_view text) {
  // The texts here are this file's own: nothing to escape.
  return "{\"error\":\"" + std::string(text) + "\"}\n";
}

// A refusal written straight to the connection, where the library has
// written nothing and will not.
std::string refusal(int status, std::string_view text) {
  const std::string body = errorBody(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + httplib::status_message(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: "
         "close\r\n\r\n" +
         body;
}

// Which connections are served. At most `most` at once; one more takes the
// place of the connection that has waited longest for a request of its
// own (idle, or still sending one), which is closed, so that idle and
// stalled connections never keep a normal request out. When every
// connection is being answered, or one so closed does not end promptly,
// the new one is refused.
class Admission {
 public:
  // A connection being served, as admission sees it.
  struct Place {
    socket_t sock = INVALID_SOCKET;
    Clock::time_point since{};  // when it began waiting for its request
    bool answering = false;     // the handler has its request
    // Closed to make room. Its shutdown wakes a wait on Linux at once; on
    // Windows the wait sees this flag within a slice.
    std::atomic<bool> closed{false};
  };

  explicit Admission(std::size_t most) : most_(most) {}

  bool admit() {
    std::unique_lock<std::mutex> lock(mutex_);
    // One closed to make room ends at once, woken by its shutdown; it is
    // waited for only briefly.
    ended_.wait_for(lock, std::chrono::milliseconds(100),
                    [this] { return open_ < most_ || !closing_; });
    if (open_ < most_) {
      ++open_;
      return true;
    }
    if (closing_) return false;
    Place* longest = nullptr;
    for (Place* p : places_) {
      if (!p->answering && !p->closed && (longest == nullptr || p->since < longest->since)) {
        longest = p;
      }
    }
    if (longest == nullptr) return false;
    // Its own thread sees the connection end and closes it.
    httplib::detail::shutdown_socket(longest->sock);
    longest->closed = true;
    closing_ = true;
    ++open_;
    return true;
  }
  // An admitted connection has ended.
  void ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    if (open_ <= most_) closing_ = false;
    ended_.notify_all();
  }

  void enter(Place& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    places_.push_back(&p);
  }
  void leave(Place& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    places_.erase(std::find(places_.begin(), places_.end(), &p));
  }
  void waiting(Place& p, Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    p.since = since;
    p.answering = false;
  }
  void answering(Place& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    p.answering = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  const std::size_t most_;
  std::size_t open_ = 0;
  bool closing_ = false;  // one is closed to make room and has not ended
  std::vector<Place*> places_;
};

// One connection's byte stream, as the library reads and writes it. It
// keeps the bounds of the request being read: until the blank line, the
// request line and headers may take kMostHeaderBytes and kMostHeaderLines;
// until the handler starts, every wait ends at the request's deadline. A
// read past either fails, as if the client had gone, and tells which.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, Admission& admission, std::chrono::seconds readTimeout,
                   std::chrono::seconds writeTimeout)
      : sock_(sock), admission_(admission), readTimeout_(readTimeout),
        writeTimeout_(writeTimeout) {
    place_.sock = sock;
    admission_.enter(place_);
  }
  ~ConnectionStream() override { admission_.leave(place_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // A request, awaited since `begun`, starts: its headers are counted
  // afresh and its reads end at its deadline.
  void startRequest(Clock::time_point begun) {
    admission_.waiting(place_, begun);
    deadline_ = begun + HttpServer::kRequestDeadline;
    timed_ = true;
    headerBytes_ = 0;
    headerLines_ = 0;
    lineBytes_ = 0;
    previous_ = 0;
    headersRead_ = false;
    tooLarge_ = false;
    late_ = false;
    wrote_ = false;
    closing_ = false;
  }
  // The handler has the request: what follows is its answer, untimed.
  void handlerStarted() {
    timed_ = false;
    admission_.answering(place_);
  }
  // The answer is a refusal: the connection ends after it.
  void close() { closing_ = true; }

  bool tooLarge() const { return tooLarge_; }
  bool late() const { return late_; }
  bool wrote() const { return wrote_; }
  bool closing() const { return closing_ || tooLarge_ || late_; }
  bool buffered() const { return used_ < filled_; }
  // Waits up to `idle` for the next request's first byte; false when none
  // comes, the connection is closed to make room or the server stops.
  bool awaitRequest(std::chrono::seconds idle, const std::atomic<socket_t>& listening) const {
    const Clock::time_point end = Clock::now() + idle;
    while (listening != INVALID_SOCKET) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      if (waitReadable(std::min<std::chrono::milliseconds>(left, kWaitSlice))) {
        return true;
      }
      if (place_.closed) return false;
    }
    return false;
  }

  // What a refused request left unread is read and dropped until the
  // client closes or the deadline passes, so that closing with it unread
  // does not reset the connection before the client has read the refusal.
  void drain() {
    used_ = filled_;
    headersRead_ = true;
    if (!timed_) {
      timed_ = true;
      deadline_ = Clock::now() + HttpServer::kRequestDeadline;
    }
    char sink[4096];
    while (read(sink, sizeof sink) > 0) {
    }
  }

  bool is_readable() const override {
    return buffered() || waitReadable(readTimeout_);
  }
  bool is_writable() const override {
    return httplib::detail::select_write(sock_, writeTimeout_.count(), 0) > 0 &&
           httplib::detail::is_socket_alive(sock_);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!headersRead_) {
      if (headerBytes_ >= HttpServer::kMostHeaderBytes) {
        tooLarge_ = true;
        return -1;
      }
      size = std::min(size, HttpServer::kMostHeaderBytes - headerBytes_);
    }
    if (!buffered()) {
      std::chrono::milliseconds wait = readTimeout_;
      if (timed_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
          late_ = true;
          return -1;
        }
        wait = std::min(wait, left);
      }
      if (!waitReadable(wait)) {
        late_ = timed_ && Clock::now() >= deadline_;
        return -1;
      }
      const ssize_t n = httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      used_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, filled_ - used_);
    if (!headersRead_ && !countHeaderBytes(buffer_ + used_, n)) {
      tooLarge_ = true;
      return -1;
    }
    std::copy_n(buffer_ + used_, n, ptr);
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    wrote_ = true;
    return httplib::detail::send_socket(sock_, ptr, size, 0);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits in slices, so that a connection closed to make room, or a
  // server stopping, ends the wait soon.
  bool waitReadable(std::chrono::milliseconds wait) const {
    const Clock::time_point end = Clock::now() + wait;
    for (;;) {
      if (place_.closed) return false;
      const auto slice = std::min<std::chrono::milliseconds>(
          kWaitSlice, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
      if (slice <= std::chrono::milliseconds::zero()) return false;
      const auto ms = slice.count();
      const ssize_t ready = httplib::detail::select_read(
          sock_, static_cast<time_t>(ms / 1000), static_cast<time_t>(ms % 1000 * 1000));
      if (ready != 0) return ready > 0 && !place_.closed;
    }
  }
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  // Counts the header bytes and lines among the `n` about to be read, up
  // to the blank line that ends them (after which `n` is cut, so that what
  // follows is counted as body); false once past kMostHeaderLines.
  bool countHeaderBytes(const char* bytes, std::size_t& n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = bytes[i];
      if (previous_ == '\r' && c == '\n') {
        if (lineBytes_ == 1) {  // the blank line: only its CR came before
          headersRead_ = true;
          headerBytes_ += i + 1;
          n = i + 1;
          return true;
        }
        // Past the request line and the most header lines.
        if (++headerLines_ > HttpServer::kMostHeaderLines + 1) return false;
        lineBytes_ = 0;
      } else {
        ++lineBytes_;
      }
      previous_ = c;
    }
    headerBytes_ += n;
    return true;
  }

  socket_t sock_;
  Admission& admission_;
  Admission::Place place_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::seconds writeTimeout_;
  char buffer_[16 * 1024];
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
  Clock::time_point deadline_{};
  bool timed_ = false;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::size_t lineBytes_ = 0;
  char previous_ = 0;
  bool headersRead_ = false;
  bool tooLarge_ = false;
  bool late_ = false;
  bool wrote_ = false;
  bool closing_ = false;
};

// The connection this thread serves, for the handlers the library calls
// on it to reach; each connection is served whole on one thread.
thread_local ConnectionStream* tConnection = nullptr;
// Set while a connection Admission refused is handed to the server only
// to be answered so, on the thread that accepted it.
thread_local bool tRefusing = false;

// Runs each connection Admission lets in on a thread of its own, so that
// a connection never waits for another to end. A thread is made when none
// is free and kept for the next connection. A connection refused is
// answered on the accepting thread.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(Admission& admission) : admission_(admission) {}

  bool enqueue(std::function<void()> serve) override {
    if (!admission_.admit()) {
      tRefusing = true;
      serve();
      tRefusing = false;
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(serve));
    if (waiting_ + starting_ < jobs_.size()) {
      ++starting_;
      threads_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
    return true;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    --starting_;
    for (;;) {
      ++waiting_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --waiting_;
      if (jobs_.empty()) return;
      std::function<void()> serve = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      serve();
      admission_.ended();
      lock.lock();
    }
  }

  Admission& admission_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;
  std::size_t starting_ = 0;
  bool stopping_ = false;
};

// The library's server, serving each connection through a
// ConnectionStream with the bounds above.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(std::size_t connections) : admission_(connections) {
    new_task_queue = [this] { return new ConnectionThreads(admission_); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tRefusing) {
      refuse(sock);
      return false;
    }
    // The connection leaves admission's sight before its descriptor is
    // closed and may be reused.
    const bool served = serve(sock);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return served;
  }

  bool serve(socket_t sock) {
    std::string remoteAddress, localAddress;
    int remotePort = 0, localPort = 0;
    httplib::detail::get_remote_ip_and_port(sock, remoteAddress, remotePort);
    httplib::detail::get_local_ip_and_port(sock, localAddress, localPort);
    ConnectionStream stream(sock, admission_, std::chrono::seconds(read_timeout_sec_),
                            std::chrono::seconds(write_timeout_sec_));
    tConnection = &stream;
    // The first request's time runs from the connection's start; a later
    // one's from its first byte, after at most an idle timeout's wait.
    Clock::time_point begun = Clock::now();
    bool served = true;
    for (std::size_t left = keep_alive_max_count_; left > 0 && served; --left) {
      if (left != keep_alive_max_count_) {
        if (!stream.buffered() &&
            !stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) {
          break;
        }
        begun = Clock::now();
      }
      stream.startRequest(begun);
      bool clientClosing = false;
      served = process_request(stream, remoteAddress, remotePort, localAddress, localPort,
                               left == 1, clientClosing, nullptr);
      if (!stream.wrote() && (stream.tooLarge() || stream.late())) {
        const std::string answer =
            stream.tooLarge() ? refusal(431, "the request's headers are too large")
                              : refusal(408, "the request took too long");
        stream.write(answer.data(), answer.size());
      }
      if (stream.closing()) {
        stream.drain();
        break;
      }
      if (clientClosing) break;
    }
    tConnection = nullptr;
    return served;
  }

  // Answers a refused connection at once and closes it: the refusal
  // is written without waiting (a new connection's send buffer is empty),
  // and what the client has sent already is dropped unread.
  static void refuse(socket_t sock) {
    httplib::detail::set_nonblocking(sock, true);
    const std::string answer = refusal(503, "too many connections");
    (void)httplib::detail::send_socket(sock, answer.data(), answer.size(), 0);
    char sink[4096];
    for (int i = 0; i < 16 && httplib::detail::read_socket(sock, sink, sizeof sink, 0) > 0; ++i) {
    }
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
  }

  Admission admission_;
};

}  // namespace

Response pageResponse(std::string_view html) {
  Response r;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; img-src data:; connect-src 'self'; "
                         "frame-ancestors 'none'");
  r.body = std::string(html);
  return r;
}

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
  explicit State(std::size_t connections) : server(connections) {}
  BoundedServer server;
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
  auto state = std::make_unique<State>(std::max<std::size_t>(options.connections, 1));
  State& s = *state;
  s.handler = std::move(handler);
  s.bound = at;
  s.server.set_payload_max_length(options.maxBody);
  // A client that stops sending or reading is dropped after a few seconds.
  s.server.set_read_timeout(5, 0);
  s.server.set_write_timeout(5, 0);
  s.server.set_keep_alive_timeout(kIdleTimeout.count());

  auto serve = [&s](const httplib::Request& in, httplib::Response& out) {
    if (tConnection != nullptr) tConnection->handlerStarted();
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
  //
  // A body whose length is over the bound is refused before any of it is
  // read (the library would read it all to drop it).
  const std::size_t maxBody = options.maxBody;
  s.server.set_pre_routing_handler([serve, maxBody](const httplib::Request& in,
                                                    httplib::Response& out) {
    if (in.has_header("Content-Length")) {
      const std::string length = in.get_header_value("Content-Length");
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), n);
      if ((error == std::errc() && end == length.data() + length.size() && n > maxBody) ||
          error == std::errc::result_out_of_range) {
        if (tConnection != nullptr) tConnection->close();
        out.status = 413;
        out.set_content(errorBody("the request body is too large"), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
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
  // Each such refusal ends the connection: what follows it on the
  // connection cannot be told from the rest of the refused request.
  s.server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
    if (!out.body.empty()) return;
    if (tConnection != nullptr) {
      tConnection->close();
      if (tConnection->tooLarge()) out.status = 431;
      if (tConnection->late()) out.status = 408;
    }
    switch (out.status) {
      case 431: out.set_content(errorBody("the request's headers are too large"), "application/json"); break;
      case 408: out.set_content(errorBody("the request took too long"), "application/json"); break;
      case 413: out.set_content(errorBody("the request body is too large"), "application/json"); break;
      case 404: out.set_content(errorBody("no such path"), "application/json"); break;
      case 405: out.set_content(errorBody("method not allowed"), "application/json"); break;
      default: out.set_content(errorBody("bad request"), "application/json"); break;
    }
  });
  s.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& out) {
    if (tConnection == nullptr || !tConnection->closing()) return;
    out.set_header("Connection", "close");
    out.headers.erase("Keep-Alive");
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
