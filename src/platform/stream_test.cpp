// Linux's stream over one end of a socket pair: what each call says for
// bytes, a socket with nothing to give, the peer's close, a reset, a write
// to a peer that has gone, and after close(). These texts are the ones
// both session drivers report.
#include "platform/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/stream_posix.h"

namespace tavrin::platform {
namespace {

using Step = IoResult::Step;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[0];
    stream.emplace(streamOverSocket(fds[1]));
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void closePeer() {
    ::close(peer);
    peer = -1;
  }
  int peer;
  std::optional<Stream> stream;
};

TEST(StreamTest, EachCallSaysWhatItDid) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> before;  // what the peer (or the test) did
    bool write;                          // a write of "x" rather than a read
    IoResult expected;
  };
  const Case cases[] = {
      {"bytes arrived", [](Pair& p) { (void)!::write(p.peer, "abc", 3); }, false,
       IoResult::done(3)},
      {"nothing arrived yet", [](Pair&) {}, false, IoResult::wantRead()},
      {"the peer closed", [](Pair& p) { ::shutdown(p.peer, SHUT_WR); }, false, IoResult::end()},
      // The peer closed with the stream's bytes unread: a reset.
      {"the peer reset",
       [](Pair& p) {
         (void)p.stream->write("x", 1);
         p.closePeer();
       },
       false, IoResult::failed("receiving from the gateway: Connection reset by peer")},
      {"a write to a peer that has gone", [](Pair& p) { p.closePeer(); }, true,
       IoResult::failed("sending to the gateway: Broken pipe")},
      {"a write", [](Pair&) {}, true, IoResult::done(1)},
      {"a read after close", [](Pair& p) { p.stream->close(); }, false,
       IoResult::failed("connection closed")},
      {"a write after close", [](Pair& p) { p.stream->close(); }, true,
       IoResult::failed("connection closed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.before(p);
    char buffer[16];
    const IoResult got = c.write ? p.stream->write("x", 1) : p.stream->read(buffer, sizeof buffer);
    EXPECT_EQ(got.step, c.expected.step);
    EXPECT_EQ(got.size, c.expected.size);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.mustWait(), c.expected.step == Step::WantRead);
  }
}

TEST(StreamTest, AnInterruptIsTheEndOfTheStreamAndThePeerSeesIt) {
  Pair p;
  p.stream->interrupt();
  char buffer[4];
  EXPECT_EQ(p.stream->read(buffer, sizeof buffer).step, Step::End);
  EXPECT_EQ(::recv(p.peer, buffer, sizeof buffer, 0), 0);
}

}  // namespace
}  // namespace tavrin::platform
