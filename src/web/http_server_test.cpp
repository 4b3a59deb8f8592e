/*
 * Exercises the connection limit over loopback sockets: two clients fill a server of two places,
 * then a third connects. Requests are parked in the handler, so a test decides which connections
 * count as being answered when the third arrives. Clients write first, waitHeld() confirms the
 * handler has them, and release() must come before reading their answers, which would otherwise
 * block.
 */
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "gateway.h"

namespace tavrin::web {
namespace {

// Asking for close makes the server end the connection after its answer, which is what lets
// answer() finish.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A server whose handler holds each request until released.
struct HeldServer {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts arrivals and never goes down, so waitHeld(2) after waitHeld(1) waits for one further
  // request.
  std::size_t held = 0;
  bool released = false;
  std::unique_ptr<HttpServer> server;

  explicit HeldServer(std::size_t connections) {
    auto started = HttpServer::start(
        {"127.0.0.1", 0},
        [this](const Request&) {
          std::unique_lock<std::mutex> lock(mutex);
          ++held;
          changed.notify_all();
          // Waiting gives up the mutex, so a second request can enter and be counted while this
          // one is parked.
          changed.wait(lock, [this] { return released; });
          Response r;
          r.body = "{}";
          return r;
        },
        {.connections = connections});
    EXPECT_TRUE(started.has_value());
    server = std::move(started).value();
  }
  ~HeldServer() {
    // Must precede stop(), which waits for the server's threads: a handler still parked would keep
    // its thread from ending.
    release();
    server->stop();
  }
  void waitHeld(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::unique_ptr<GatewayConnection> connect() {
    auto c = GatewayConnection::open("127.0.0.1", std::to_string(server->bound().port), false);
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }
};

std::string answer(GatewayConnection& c) {
  std::string got;
  char buffer[4096];
  for (;;) {
    platform::IoResult r = c.read(buffer, sizeof buffer, nullptr);
    if (r.step != platform::IoResult::Step::Done) return got;
    got.append(buffer, r.size);
  }
}

TEST(HttpServer, OneConnectionMoreThanAreBeingAnsweredIsRefusedAtOnce) {
  HeldServer s(2);
  auto a = s.connect();
  auto b = s.connect();
  ASSERT_TRUE(a->write(kRequest));
  ASSERT_TRUE(b->write(kRequest));
  s.waitHeld(2);
  // Both places hold a request being answered: none can be given up.
  auto c = s.connect();
  // Nothing is written on this connection first: the refusal comes without a request.
  const std::string refused = answer(*c);
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(refused.substr(refused.find("\r\n\r\n") + 4), "{\"error\":\"too many connections\"}\n");
  s.release();
  EXPECT_EQ(answer(*a).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer(*b).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HttpServer, OneConnectionMoreTakesThePlaceOfTheOneIdleLongest) {
  HeldServer s(2);
  auto idle = s.connect();
  auto busy = s.connect();
  ASSERT_TRUE(busy->write(kRequest));
  // Once busy is in the handler, idle is the only connection that can be given up.
  s.waitHeld(1);
  auto next = s.connect();
  ASSERT_TRUE(next->write(kRequest));
  s.waitHeld(2);
  // The idle one was closed, unanswered, to make room.
  EXPECT_EQ(answer(*idle), "");
  s.release();
  EXPECT_EQ(answer(*busy).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer(*next).substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tavrin::web
