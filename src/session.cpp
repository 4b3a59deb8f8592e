#include "session.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/log.h"
#include "framing.h"
#include "gateway.h"
#include "handlers.h"
#include "support/json.h"

namespace tavrin {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr auto kSendPause = std::chrono::milliseconds(100);

// Reads message texts from the connection through a 4096-byte buffer;
// bytes after a message's closing brace stay for the next one.
class MessageReader {
 public:
  MessageReader(GatewayConnection& conn, Trace& trace) : conn_(conn), trace_(trace) {}

  // Sets `message` to the next message text (valid until the next call).
  // Returns false at the end of the stream or on a failure (`error` set).
  bool next(std::string_view& message, std::string& error) {
    pending_.clear();
    for (;;) {
      std::string_view available(buffer_ + start_, end_ - start_);
      std::size_t n = scanner_.scan(available);
      if (n != std::string_view::npos) {
        start_ += n;
        if (pending_.empty()) {
          message = available.substr(0, n);
        } else {
          pending_.append(available.substr(0, n));
          message = pending_;
        }
        return true;
      }
      pending_.append(available);
      start_ = end_ = 0;
      ReadResult r = conn_.read(buffer_, kBufferSize, &trace_);
      if (!r.ok) {
        error = r.error;
        return false;
      }
      if (r.size == 0) return false;
      end_ = r.size;
    }
  }

 private:
  GatewayConnection& conn_;
  Trace& trace_;
  FrameScanner scanner_;
  char buffer_[kBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string pending_;
};

// Decodes the message into a fresh request record, prints the trace line
// and hands the record to the handler, even when a member did not decode.
template <class Record, Status (*Handler)(Session&, Record)>
Status request(std::string_view trace, std::string_view text, Session& session) {
  Record record;
  auto fields = fieldsOf(record);
  Status decoded = json::decode(text, fields);
  session.trace.printLine(trace, text);
  if (!decoded) session.trace.log(decoded.error().message);
  return Handler(session, std::move(record));
}

Status printOnly(std::string_view, std::string_view text, Session& session) {
  session.trace.printLine(text);
  return {};
}

struct Route {
  std::string_view type;
  std::string_view trace;
  Status (*handle)(std::string_view trace, std::string_view text, Session&);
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
    {"AUTH", {}, printOnly, std::nullopt},
    {"PAYACK", {}, printOnly, std::nullopt},
    {"STTLACK", {}, printOnly, std::nullopt},
    {"PAYADVACK", {}, printOnly, std::nullopt},
    {"REFUNDACK", {}, printOnly, std::nullopt},
    {"VOIDADVACK", {}, printOnly, std::nullopt},
    {"REFUNDADVACK", {}, printOnly, std::nullopt},
    {"RESENDADVACK", {}, printOnly, std::nullopt},
};

// Counts a request and the latency its handler added beyond its pauses.
Status recorded(const Route& route, std::string_view text, Session& session) {
  const auto kind = static_cast<std::size_t>(*route.kind);
  Recorder& r = session.recorder;
  if (r.terminal != nullptr) r.terminal->requests[kind].fetch_add(1, std::memory_order_relaxed);
  if (r.fleet == nullptr) return route.handle(route.trace, text, session);

  r.fleet->kinds[kind].requests.fetch_add(1, std::memory_order_relaxed);
  session.currentKind = route.kind;
  session.paused = {};
  const auto start = std::chrono::steady_clock::now();
  Status handled = route.handle(route.trace, text, session);
  const auto added = std::chrono::steady_clock::now() - start - session.paused;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(added).count();
  r.fleet->kinds[kind].addedLatency.add(micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
  session.currentKind.reset();
  return handled;
}

Status dispatch(std::string_view text, Session& session) {
  std::string type;
  // The full decoder costs several times the rest of a print-only message.
  if (!quickMessageType(text, type)) {
    const json::Field probe[] = {{"type", &type}};
    Status decoded = json::decode(text, probe);
    if (!decoded) return decoded;
  }
  for (const Route& route : kRoutes) {
    if (route.type != type) continue;
    if (route.needsResendEnabled && !session.config.ResendEnabled) return {};
    if (!route.kind) return route.handle(route.trace, text, session);
    return recorded(route, text, session);
  }
  return {};
}

// A random version-4 UUID in its canonical lower-case form.
Result<std::string> newUuid() {
  unsigned char bytes[16];
  try {
    std::random_device source;
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
      unsigned int v = source();
      for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  } catch (const std::exception& e) {
    return Error{std::string("random source: ") + e.what()};
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                bytes[13], bytes[14], bytes[15]);
  return std::string(text);
}

Status sendOpening(Session& session) {
  const domain::Config& config = session.config;
  session.trace.printLine("Sending auth message");
  (void)sendMessage(session, encode(Auth{"AUTH", config.Tid, config.Mid, config.Token}));
  session.trace.printLine("Sent auth message");
  if (!session.arguments.Sttl) return {};

  Result<std::string> id = newUuid();
  if (!id) return id.error();
  Settlement settlement{id.value(), "STTL", config.Tid, config.Mid, config.Batch, "50000"};
  session.trace.printLine("Sending SETTLEMENT message");
  (void)sendMessage(session, encode(settlement));
  session.trace.printLine("Sent SETTLEMENT message",
                          "&{" + settlement.Id + " " + settlement.Type + " " +
                              settlement.Tid + " " + settlement.Mid + " " +
                              settlement.Batch + " " + settlement.TotalAmount + "}");
  return {};
}

}  // namespace

bool Stopper::pause(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void Stopper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void pause(Session& session, std::chrono::nanoseconds duration) {
  session.trace.flush();
  session.paused += duration;
  if (session.stopper != nullptr) {
    (void)session.stopper->pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void endSession(Session& session, std::string reason) {
  session.endReason = std::move(reason);
}

Status sendMessage(Session& session, std::string_view message) {
  Status appended = session.writer->write(message);
  pause(session, kSendPause);
  if (!appended) {
    session.trace.log(appended.error().message);
    return appended;
  }
  Status flushed = session.writer->flush();
  if (!flushed) {
    session.trace.log(flushed.error().message);
    return flushed;
  }
  Recorder& r = session.recorder;
  if (r.fleet != nullptr && session.currentKind) {
    r.fleet->kinds[static_cast<std::size_t>(*session.currentKind)].replies.fetch_add(
        1, std::memory_order_relaxed);
  }
  return flushed;
}

Result<SessionOutcome> listen(GatewayConnection& conn, Session& session) {
  session.writer.emplace(kBufferSize,
                         [&conn](std::string_view bytes) { return conn.write(bytes); });
  if (Status opened = sendOpening(session); !opened) return opened.error();

  MessageReader reader(conn, session.trace);
  std::string_view message;
  std::string error;
  try {
    while (reader.next(message, error)) {
      if (Status s = dispatch(message, session); !s) return s.error();
      if (session.endReason) break;
    }
  } catch (const std::bad_alloc&) {
    return Error{"message too large for the memory available"};
  }
  if (session.endReason) {
    session.trace.flush();
    session.trace.log(*session.endReason);
    conn.close();
    return SessionOutcome{SessionEnd::EndedByScenario, *session.endReason};
  }
  if (session.stopper != nullptr && session.stopper->stopped()) {
    return SessionOutcome{SessionEnd::Stopped, {}};
  }
  if (!error.empty()) {
    session.trace.log("Error: " + error);
    return SessionOutcome{SessionEnd::ReadFailed, error};
  }
  return SessionOutcome{SessionEnd::ClosedByGateway, {}};
}

}  // namespace tavrin
