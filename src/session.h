// The terminal's side of the gateway session: the opening messages, the
// read loop with its dispatch, and sendMessage, through which every
// outgoing message goes. The session is written once, as coroutines that
// wait where a terminal waits (a read, a pause, a write), and runs over
// what its driver gives it: a byte stream and a clock (`SessionIo`), a
// random source, and an observer of the figures a fleet counts. The
// single program drives it on a blocking connection, a fleet on its
// event loops, and the unit tests on a script of bytes with a virtual
// clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "argument.h"
#include "console/trace.h"
#include "domain/config.h"
#include "framing.h"
#include "gateway.h"
#include "request_kind.h"
#include "support/result.h"
#include "support/task.h"

namespace tavrin {

// What a session waits on, given by its driver.
class SessionIo {
 public:
  virtual ~SessionIo() = default;

  struct Read {
    char* buffer;
    std::size_t size;
    Trace* trace;       // flushed when the read is about to wait
    IoResult result;    // set when the read has finished: Done, End, Woken or Failed
  };
  struct Write {
    std::string_view data;
    Status result;  // set when the write has finished
    // With a write that succeeded: when its last byte went to the kernel,
    // in nanoseconds since the epoch of the system clock; 0 when the
    // driver does not say.
    std::int64_t written = 0;
  };
  struct Pause {
    std::chrono::nanoseconds duration;
  };

  // Each starts an operation for the coroutine `waiter`. Returns true when
  // it finished at once, its result in the operation; false when the
  // driver resumes `waiter` once it has finished. A read waits until bytes
  // arrive, the stream ends or the driver stops the session; a pause ends
  // early when the driver stops the session.
  virtual bool startRead(Read& read, std::coroutine_handle<> waiter) = 0;
  virtual bool startWrite(Write& write, std::coroutine_handle<> waiter) = 0;
  virtual bool startPause(Pause& pause, std::coroutine_handle<> waiter) = 0;
  // Work that may block for long (a call to the back office), run where it
  // keeps no other session waiting; by default at once, on the caller's
  // thread. A driver that runs it elsewhere resumes `waiter` afterwards.
  struct Blocking {
    std::function<void()> work;
  };
  virtual bool startBlocking(Blocking& blocking, std::coroutine_handle<> waiter) {
    (void)waiter;
    blocking.work();
    return true;
  }
  // Closes the connection now (TLS: with its closing message).
  virtual void close() = 0;
  // Whether the driver has asked the session to stop.
  virtual bool stopped() = 0;
  // The clock that pauses, for the latency a terminal adds.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // The calendar time, for authorisation times.
  virtual std::time_t calendarTime() = 0;
};

// Awaiting these suspends the session until its driver has carried the
// operation out. Await them as named variables: g++ 12 copies a temporary
// awaiter bit by bit, which breaks the strings in its results.
struct ReadAwaiter {
  SessionIo& io;
  SessionIo::Read op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !io.startRead(op, waiter); }
  IoResult await_resume() { return std::move(op.result); }
};
struct WriteAwaiter {
  SessionIo& io;
  SessionIo::Write op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !io.startWrite(op, waiter); }
  Status await_resume() { return std::move(op.result); }
};
struct PauseAwaiter {
  SessionIo& io;
  SessionIo::Pause op;
  bool await_ready() const noexcept { return op.duration.count() <= 0; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !io.startPause(op, waiter); }
  void await_resume() noexcept {}
};

struct BlockingAwaiter {
  SessionIo& io;
  SessionIo::Blocking op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !io.startBlocking(op, waiter); }
  void await_resume() noexcept {}
};

// Uniform 64-bit draws: the retrieval reference codes, the settlement's
// id, the behaviour scenarios' draws.
using RandomSource = std::function<std::uint64_t()>;

// The process's random source: seeded unpredictably once (from the clock
// when the system has no entropy to give), shared by every session behind
// a lock.
RandomSource processRandom();

// A whole message from the gateway as the session read it: its text byte
// for byte, its type, id and result, whether it is JSON at all and whether
// the dispatch table knows its type, and when its last byte reached this
// machine (`receivedAt`, below).
struct ReceivedMessage {
  std::string_view text;
  MessageFields fields;
  bool decoded = true;
  bool known = true;
  std::int64_t at = 0;
};

// When a message's last byte reached this machine or went to the kernel,
// in ns since the system clock's epoch: the stream's or the driver's time
// stamp, or the system clock now when it gives none (0).
std::int64_t stampOrNow(std::int64_t stamp);

// Receives the figures a fleet counts of a session; the single program
// sets none but its control API's.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void requestReceived(RequestKind kind) = 0;
  // A reply to the request being handled went out, `added` after the
  // request arrived beyond the pauses made until then.
  virtual void replySent(RequestKind kind, ReplyKind reply, std::chrono::nanoseconds added) = 0;
  // Configured scenario rule `rule` (from 1) decided the request's reply.
  virtual void scenarioApplied(RequestKind kind, std::size_t rule) = 0;
  // The time the terminal took over one request beyond the pauses it had
  // to make.
  virtual void requestHandled(RequestKind kind, std::chrono::nanoseconds added) = 0;
  // Each whole message as it was received, and as it goes out (just
  // before its bytes are written), byte for byte.
  virtual void messageReceived(const ReceivedMessage&) {}
  virtual void messageSent(std::string_view) {}
  // A message whose last byte went to the kernel at `writtenAt`, once its
  // write returned.
  virtual void messageWritten(std::string_view text, const MessageFields& fields,
                              std::int64_t writtenAt) {
    (void)text, (void)fields, (void)writtenAt;
  }
  // A scenario left out the advice of request `id`.
  virtual void adviceWithheld(std::string_view id, std::int64_t at) { (void)id, (void)at; }
  // The session is over: `byGateway` when the gateway ended it (closed or
  // reset the connection, or sent what ended the session), not when the
  // terminal's side did (a stop, the duration, a scenario).
  virtual void sessionEnded(bool byGateway, std::int64_t at) { (void)byGateway, (void)at; }
};

// What a program that steers a running session (tavrin's control API)
// gives it. Called on the session's thread; the program's own threads
// change what it answers under its own lock.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // The first rule queued for the next request that matches one of `kind`
  // with `amount`, taken out of the queue, with its id.
  virtual std::optional<std::pair<std::size_t, domain::Scenario>> takeNext(
      RequestKind kind, std::string_view amount) = 0;
  // The configured rules as they stand now.
  virtual std::shared_ptr<const std::vector<domain::Scenario>> rules() = 0;
  // Whether a settlement was asked for since the last call.
  virtual bool takeSettlement() = 0;
};

// Lets another thread end a session early: its pauses end at once and its
// connection is shut down. A session without one can only end by itself.
class Stopper {
 public:
  // Waits `duration`, or less once stop() was called. Returns false when
  // stopped.
  bool pause(std::chrono::nanoseconds duration);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// One session's state, created by the program's driver for each terminal
// and handed by reference to every handler of that session.
struct Session {
  Session(const domain::Config& config, const Argument& arguments, Trace trace, SessionIo& io,
          RandomSource random = processRandom())
      : config(config), arguments(arguments), trace(trace), io(io), random(std::move(random)) {}

  const domain::Config& config;
  const Argument& arguments;
  Trace trace;
  SessionIo& io;
  RandomSource random;
  SessionObserver* observer = nullptr;
  SessionControl* control = nullptr;

  // The rest is the session's own and set up by listen.
  std::optional<BufferedWriter> writer;
  // The authorisation code of the last advice built; the first is 1.
  std::int64_t authCode = 0;
  // Set by endSession: why the session ends after the running handler.
  std::optional<std::string> endReason;
  // The request being handled, and the pauses asked for while handling it,
  // so that the latency the terminal adds can be told from the latency it
  // must add.
  std::optional<RequestKind> currentKind;
  std::chrono::steady_clock::time_point requestArrived;
  std::chrono::nanoseconds paused{0};
  // When the last write's last byte went to the kernel (stampOrNow).
  std::int64_t lastWritten = 0;
};

// Pauses the session for `duration`, first showing what it printed.
// Counts as a pause the terminal must make.
Task<> pause(Session& session, std::chrono::nanoseconds duration);

// Appends `message` to the session writer, pauses 100 ms, then flushes.
// `reply` tells a reply to the request being handled from other messages.
// A failed append is logged and returned without flushing; a failed flush
// is logged and returned. Once a write has failed, every later call fails
// with the same error.
Task<Status> sendMessage(Session& session, std::string_view message,
                         std::optional<ReplyKind> reply = std::nullopt);

// Ends the session once the running handler returns: the session logs
// `reason`, closes the connection (TLS: with its closing message) and
// returns as when the gateway closes the stream.
void endSession(Session& session, std::string reason);

// A uniform draw from [0, 1) of the session's random source.
double drawUnitInterval(Session& session);

// How a session ended, when it did not fail.
enum class SessionEnd { ClosedByGateway, ReadFailed, EndedByScenario, Stopped };

// What ended it: `end`, and for a read failure its text (already logged).
struct SessionOutcome {
  SessionEnd end = SessionEnd::ClosedByGateway;
  std::string detail;
};

// Runs the session until the gateway closes the stream, a read fails (a
// message text longer than kMaxMessageText fails as a read does, with the
// detail "message longer than 1 MiB"), a handler ends the session or its
// driver stops it. Returns the error that
// must end the session at once (an undecodable message, an IRIS
// acknowledgement that could not be sent, ...), which the caller logs.
Task<Result<SessionOutcome>> runSession(Session& session);

// The blocking driver: runs the session on `conn`, each wait a blocking
// call, until it ends. Pauses end early once `stopper` (when given) stops;
// the stopper's owner interrupts the connection to end a waiting read.
Result<SessionOutcome> listen(GatewayConnection& conn, const domain::Config& config,
                              const Argument& arguments, Trace trace,
                              SessionObserver* observer = nullptr, Stopper* stopper = nullptr,
                              SessionControl* control = nullptr);

}  // namespace tavrin
