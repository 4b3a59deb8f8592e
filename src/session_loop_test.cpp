// Sessions on one event loop over socket pairs: many at once on one
// thread, each answering its gateway exactly as alone, and a stop from
// another thread that ends their waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/stream_posix.h"
#include "session_loop.h"

namespace tavrin {
namespace {

// One terminal on the loop; `gateway` is the test's end of its connection.
struct Terminal {
  // Builds the members in the order they are declared below: the stream takes over fds[1], the io
  // is made from the loop and that stream, and the session from the io and the trace. Reordering
  // the declarations would hand the session parts that are not yet constructed.
  Terminal(platform::EventLoop& loop, const domain::Config& config, const Argument& arguments,
           int fds[2])
      : gateway(fds[0]),
        stream(platform::streamOverSocket(fds[1])),
        io(loop, stream),
        session(config, arguments, Trace::Memory(&trace), io) {}
  // Closes only the test's end. The body runs before the members are destroyed, so the stream
  // still exists at this point.
  ~Terminal() { ::close(gateway); }

  int gateway;
  platform::Stream stream;
  LoopIo io;
  std::string trace;
  Session session;
  std::optional<Result<SessionOutcome>> outcome;
  // Declared last and so destroyed first, while the session, io and stream that the coroutine
  // refers to still exist.
  std::optional<Task<>> run;
};

// Runs one session to its end and keeps its result. It holds references only, so the terminal, the
// counter and the loop must outlive the coroutine. The last session to finish stops the loop,
// which lets runAll return.
Task<> drive(Terminal& t, std::size_t& running, platform::EventLoop& loop) {
  Result<SessionOutcome> ended = co_await runSession(t.session);
  t.outcome.emplace(std::move(ended));
  if (--running == 0) loop.stop();
}

// What the terminal has written so far.
std::string readAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The loop is declared before the terminals, so on teardown the terminals, whose io refers to it,
// go first.
class SessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop.ok());
    config.Tid = "T1";
    config.Mid = "M1";
    config.Token = "tok";
  }

  // Each terminal is held by pointer, so the returned reference stays valid while later calls grow
  // the vector.
  Terminal& add() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    terminals.push_back(std::make_unique<Terminal>(loop, config, arguments, fds));
    return *terminals.back();
  }

  void runAll() {
    // Shared by reference with every drive coroutine. It may live on this stack because the loop
    // is stopped only when the count reaches zero.
    std::size_t running = terminals.size();
    for (auto& t : terminals) {
      t->run.emplace(drive(*t, running, loop));
      t->run->start();
    }
    // Sessions that all finish inside start() have already brought the count to zero and called
    // stop, so nothing would be left to end the loop.
    if (running > 0) loop.run();
  }

  platform::EventLoop loop;
  domain::Config config;
  Argument arguments;
  std::vector<std::unique_ptr<Terminal>> terminals;
};

TEST_F(SessionLoopTest, ManySessionsOnOneThreadEachAnswerTheirGateway) {
  constexpr int kTerminals = 200;
  for (int i = 0; i < kTerminals; ++i) {
    Terminal& t = add();
    const std::string id = "p" + std::to_string(i);
    const std::string pays = R"({"type":"PAY","id":")" + id + R"(-1","amount":"1.00"})" +
                             R"({"type":"PAY","id":")" + id + R"(-2","amount":"2.00"})";
    // Both requests are queued before the session starts. Shutting down only the sending side then
    // gives the session an end of stream after them, while the gateway's end can still read the
    // replies.
    ASSERT_EQ(::write(t.gateway, pays.data(), pays.size()), static_cast<ssize_t>(pays.size()));
    ::shutdown(t.gateway, SHUT_WR);
  }
  runAll();

  const std::regex advice(R"re(\{"id":"(p\d+-\d)","type":"PAYADV","result":"SUCCESS",)re"
                          R"re("tid":"T1","mid":"M1","authcode":"(\d)",)re");
  for (int i = 0; i < kTerminals; ++i) {
    Terminal& t = *terminals[static_cast<std::size_t>(i)];
    ASSERT_TRUE(t.outcome.has_value());
    ASSERT_TRUE(t.outcome->has_value()) << t.outcome->error().message;
    EXPECT_EQ(t.outcome->value().end, SessionEnd::ClosedByGateway);
    const std::string id = "p" + std::to_string(i);
    const std::string wire = readAll(t.gateway);
    ASSERT_EQ(wire.rfind(R"({"type":"AUTH","tid":"T1","mid":"M1","token":"tok"})", 0), 0u) << wire;
    std::vector<std::string> advised;
    // Collects "id authcode" for each successful advice. Terminal 7 must give "p7-1 1" and then
    // "p7-2 2": the code counts up within a session and is not shared with the other 199.
    for (auto m = std::sregex_iterator(wire.begin(), wire.end(), advice);
         m != std::sregex_iterator(); ++m) {
      advised.push_back((*m)[1].str() + " " + (*m)[2].str());
    }
    EXPECT_EQ(advised, (std::vector<std::string>{id + "-1 1", id + "-2 2"})) << wire;
    EXPECT_NE(wire.find(R"({"type":"PAYACK","id":")" + id + R"(-2","response":"RECEIVED"})"),
              std::string::npos);
    EXPECT_NE(t.trace.find("Received PAY message:  {\"type\":\"PAY\",\"id\":\"" + id + "-2\""),
              std::string::npos);
  }
  // Every 100 ms pause was a timer of the loop.
  EXPECT_EQ(loop.lag().snapshot().total, static_cast<std::uint64_t>(kTerminals) * 5);
}

TEST_F(SessionLoopTest, AStopFromAnotherThreadEndsWaitingSessions) {
  for (int i = 0; i < 20; ++i) add();
  // The gateways send nothing and stay open, so the sessions are waiting for input when the stop
  // comes. It is posted so that io.stop() runs on the loop's thread and not on this one.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    loop.post([this] {
      for (auto& t : terminals) t->io.stop();
    });
  });
  runAll();
  stopper.join();
  for (auto& t : terminals) {
    ASSERT_TRUE(t->outcome.has_value() && t->outcome->has_value());
    EXPECT_EQ(t->outcome->value().end, SessionEnd::Stopped);
  }
}

// A write that the socket cannot take at once says when its last byte went
// to the kernel, not when it started: the peer reads only after a while.
TEST_F(SessionLoopTest, AWriteSaysWhenItsLastByteWentOut) {
  Terminal& t = add();
  // 4 MiB, meant to be more than the socket takes at once, so that the write has to wait for the
  // peer to read.
  const std::string data(4 << 20, 'x');
  std::int64_t written = 0;
  auto write = [&]() -> Task<> {
    // The awaiter is a named local because its operation's time stamp is read after the co_await.
    WriteAwaiter w{t.io, {data, {}}};
    Status status = co_await w;
    EXPECT_TRUE(status.has_value());
    written = w.op.written;
    loop.stop();
  };
  // Set by the peer thread and read here only after the join, which orders the two accesses.
  std::int64_t drainStart = 0;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drainStart = platform::systemClockNow();
    std::size_t left = data.size();
    char buffer[65536];
    while (left > 0) {
      const ssize_t n = ::recv(t.gateway, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
  });
  const std::int64_t started = platform::systemClockNow();
  Task<> running = write();
  running.start();
  // A write that completed inside start() has already called stop, so the loop is run only if the
  // coroutine is still suspended.
  if (!running.done()) loop.run();
  const std::int64_t ended = platform::systemClockNow();
  peer.join();
  // The last byte cannot leave before the peer starts to drain. A stamp taken at the start of the
  // write would lie about 200 ms earlier and fail here.
  EXPECT_GE(written, drainStart);
  EXPECT_GT(drainStart, started);
  EXPECT_LE(written, ended);
}

}  // namespace
}  // namespace tavrin
