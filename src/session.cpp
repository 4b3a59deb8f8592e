#include "session.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/log.h"
#include "framing.h"
#include "handlers.h"
#include "message_buffer.h"
#include "platform/platform.h"
#include "support/json.h"

namespace tavrin {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr auto kSendPause = std::chrono::milliseconds(100);
// The read failure of a message text past kMaxMessageText.
constexpr std::string_view kMessageTooLong = "message longer than 1 MiB";

// Reads message texts through the thread's read buffer (MessageBuffer);
// bytes after a message's closing brace stay for the next one. Taking a
// message that is already received does not wait, and costs no coroutine.
// A message text longer than kMaxMessageText is refused before more than
// that of it is kept.
class MessageReader {
 public:
  using Taken = MessageBuffer::Taken;

  MessageReader(SessionIo& io, Trace& trace) : io_(io), trace_(trace) {}

  // Message: sets `message` to the next message text, valid until the next
  // call and until the session next waits. More: no whole message is
  // received. TooLong: the message text passes kMaxMessageText; the reader
  // is then of no more use.
  Taken take(std::string_view& message) { return buffer_.take(message); }

  // Reads more bytes. Returns false at the end of the stream or on a
  // failure (`error` set); true with `woken` when the read was woken
  // before anything arrived.
  Task<bool> fill(std::string& error, bool& woken) {
    ReadAwaiter read{io_, {buffer_.readSpace(), kReadBufferSize, &trace_, {}}};
    IoResult r = co_await read;
    if (r.step == IoResult::Step::Failed) {
      error = r.error;
      co_return false;
    }
    woken = r.step == IoResult::Step::Woken;
    buffer_.received(r.size);
    if (r.size != 0) received_ = stampOrNow(r.received);
    co_return r.size != 0 || woken;
  }

  // When the last byte of the message last taken reached this machine:
  // that of the read that completed it.
  std::int64_t receivedAt() const { return received_; }

 private:
  SessionIo& io_;
  Trace& trace_;
  MessageBuffer buffer_;
  std::int64_t received_ = 0;
};

// Decodes the message into a fresh request record, prints the trace line
// and hands the record to the handler, even when a member did not decode.
template <class Record, Task<Status> (*Handler)(Session&, Record)>
Task<Status> request(std::string_view trace, std::string_view text, Session& session) {
  Record record;
  auto fields = fieldsOf(record);
  Status decoded = json::decode(text, fields);
  session.trace.printLine(trace, text);
  if (!decoded) session.trace.log(decoded.error().message);
  Status handled = co_await Handler(session, std::move(record));
  co_return handled;
}

// A route without a handler: the message is only printed.
struct Route {
  std::string_view type;
  std::string_view trace;
  Task<Status> (*handle)(std::string_view trace, std::string_view text, Session&);
  std::optional<RequestKind> kind;
  bool needsResendEnabled = false;
};

using iris::IrisResult;
const Route kRoutes[] = {
    {"PAY", "Received PAY message: ", request<Initiation, handlePayInitiation>,
     RequestKind::Pay},
    {"REFUND", "Received REFUND message: ",
     request<RefundInitiation, handleRefundInitiation>, RequestKind::Refund},
    {"VOID", "Received VOID message: ",
     request<VoidInitiation, handleVoidInitiation>, RequestKind::Void},
    {"RESEND", "Received RESEND message: ",
     request<Initiation, handleResendAdvice>, RequestKind::Resend, true},
    {"IRIS", "Received IRIS message: ", request<IrisResult, handleIrisResult>,
     RequestKind::Iris},
    {"AUTH", {}, nullptr, std::nullopt},
    {"PAYACK", {}, nullptr, std::nullopt},
    {"STTLACK", {}, nullptr, std::nullopt},
    {"PAYADVACK", {}, nullptr, std::nullopt},
    {"REFUNDACK", {}, nullptr, std::nullopt},
    {"VOIDADVACK", {}, nullptr, std::nullopt},
    {"REFUNDADVACK", {}, nullptr, std::nullopt},
    {"RESENDADVACK", {}, nullptr, std::nullopt},
};

// Tells the observer of the request and of the latency its handler added
// beyond its pauses.
Task<Status> handle(const Route& route, std::string_view text, Session& session) {
  SessionObserver* observer = session.observer;
  if (observer == nullptr) {
    Status handled = co_await route.handle(route.trace, text, session);
    co_return handled;
  }

  const RequestKind kind = *route.kind;
  observer->requestReceived(kind);
  session.currentKind = kind;
  session.paused = {};
  session.requestArrived = session.io.now();
  Status handled = co_await route.handle(route.trace, text, session);
  observer->requestHandled(kind, session.io.now() - session.requestArrived - session.paused);
  session.currentKind.reset();
  co_return handled;
}

// The route of a message of `fields`: null for a message that only needs
// printing or for one without a route; `known` false for a type without a
// row in kRoutes.
const Route* routeOf(const MessageFields& fields, const Session& session, bool& known) {
  known = false;
  for (const Route& route : kRoutes) {
    if (route.type != fields.type) continue;
    known = true;
    if (route.needsResendEnabled && !session.config.ResendEnabled) return nullptr;
    return &route;
  }
  return nullptr;
}

// A random version-4 UUID in its canonical lower-case form.
std::string newUuid(Session& session) {
  unsigned char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    const std::uint64_t v = session.random();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                bytes[13], bytes[14], bytes[15]);
  return text;
}

Task<> sendSettlement(Session& session) {
  const domain::Config& config = session.config;
  const Settlement settlement{newUuid(session), "STTL", config.Tid, config.Mid, config.Batch,
                              "50000"};
  const std::string text = encode(settlement);
  session.trace.printLine("Sending SETTLEMENT message");
  (void)co_await sendMessage(session, text);
  session.trace.printLine("Sent SETTLEMENT message",
                          "&{" + settlement.Id + " " + settlement.Type + " " +
                              settlement.Tid + " " + settlement.Mid + " " +
                              settlement.Batch + " " + settlement.TotalAmount + "}");
}

Task<> sendOpening(Session& session) {
  const domain::Config& config = session.config;
  session.trace.printLine("Sending auth message");
  const Auth auth{"AUTH", config.Tid, config.Mid, config.Token};
  const std::string opening = encode(auth);
  (void)co_await sendMessage(session, opening);
  session.trace.printLine("Sent auth message");
  if (!session.arguments.Sttl) co_return;
  co_await sendSettlement(session);
}

}  // namespace

std::int64_t stampOrNow(std::int64_t stamp) { return stamp != 0 ? stamp : platform::systemClockNow(); }

Task<> pause(Session& session, std::chrono::nanoseconds duration) {
  session.trace.flush();
  session.paused += duration;
  PauseAwaiter wait{session.io, {duration}};
  co_await wait;
}

void endSession(Session& session, std::string reason) {
  session.endReason = std::move(reason);
}

double drawUnitInterval(Session& session) {
  // The top 53 bits, as many as a double holds exactly.
  return static_cast<double>(session.random() >> 11) * 0x1.0p-53;
}

Task<Status> sendMessage(Session& session, std::string_view message,
                         std::optional<ReplyKind> reply) {
  Status appended = co_await session.writer->write(message);
  co_await pause(session, kSendPause);
  if (!appended) {
    session.trace.log(appended.error().message);
    co_return appended;
  }
  // Logged as it goes out, so that whoever reads the log once the gateway
  // has the message finds it there.
  if (session.observer != nullptr) session.observer->messageSent(message);
  Status flushed = co_await session.writer->flush();
  if (!flushed) {
    session.trace.log(flushed.error().message);
    co_return flushed;
  }
  if (session.observer != nullptr) {
    MessageFields fields;
    MessageScratch scratch;
    if (readMessageFields(message, fields, scratch, true)) {
      session.observer->messageWritten(message, fields, session.lastWritten);
    }
    if (session.currentKind && reply) {
      session.observer->replySent(*session.currentKind, *reply,
                                  session.io.now() - session.requestArrived - session.paused);
    }
  }
  co_return flushed;
}

Task<Result<SessionOutcome>> runSession(Session& session) {
  SessionIo& io = session.io;
  session.writer.emplace(kBufferSize, [&session](std::string_view bytes) -> Task<Status> {
    WriteAwaiter write{session.io, {bytes, {}}};
    Status written = co_await write;
    if (written) session.lastWritten = stampOrNow(write.op.written);
    co_return written;
  });
  co_await sendOpening(session);

  MessageReader reader(io, session.trace);
  std::string_view message;
  std::string error;
  MessageScratch scratch;
  SessionObserver* const observer = session.observer;
  // Tells the observer how the session ended, just before it returns.
  const auto ended = [&session, observer](bool byGateway) {
    if (observer == nullptr) return;
    observer->sessionEnded(byGateway && !session.io.stopped(), stampOrNow(0));
  };
  try {
    for (;;) {
      const MessageReader::Taken taken = reader.take(message);
      if (taken == MessageReader::Taken::TooLong) {
        error = kMessageTooLong;
        break;
      }
      if (taken == MessageReader::Taken::More) {
        bool woken = false;
        if (!co_await reader.fill(error, woken)) break;
        // Between messages only: work asked for from another thread.
        if (woken && session.control != nullptr && session.control->takeSettlement()) {
          co_await sendSettlement(session);
        }
        continue;
      }
      ReceivedMessage received{message, {}, true, true, 0};
      Status read = readMessageFields(message, received.fields, scratch, observer != nullptr);
      const Route* route = nullptr;
      if (read) route = routeOf(received.fields, session, received.known);
      if (observer != nullptr) {
        received.decoded = read.has_value();
        received.at = reader.receivedAt();
        observer->messageReceived(received);
      }
      if (!read) {
        ended(true);
        co_return read.error();
      }
      if (route == nullptr) continue;
      if (!route->handle) {
        session.trace.printLine(message);
        continue;
      }
      Status handled = co_await handle(*route, message, session);
      if (!handled) {
        ended(true);
        co_return handled.error();
      }
      if (session.endReason) break;
    }
  } catch (const std::bad_alloc&) {
    ended(true);
    co_return Error{"message too large for the memory available"};
  }
  if (session.endReason) {
    session.trace.flush();
    session.trace.log(*session.endReason);
    io.close();
    ended(false);
    co_return SessionOutcome{SessionEnd::EndedByScenario, *session.endReason};
  }
  if (io.stopped()) {
    ended(false);
    co_return SessionOutcome{SessionEnd::Stopped, {}};
  }
  ended(true);
  if (!error.empty()) {
    session.trace.log("Error: " + error);
    co_return SessionOutcome{SessionEnd::ReadFailed, error};
  }
  co_return SessionOutcome{SessionEnd::ClosedByGateway, {}};
}

}  // namespace tavrin
