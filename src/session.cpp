#include "session.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "gateway.h"
#include "handlers.h"
#include "support/console.h"
#include "support/json.h"
#include "support/log.h"

namespace tavrin {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr auto kSendPause = std::chrono::milliseconds(100);

// The session's writer: set once at the start of listen, used only by the
// session's task.
std::optional<BufferedWriter> writer;
// Set by endSession: why the session ends after the running handler.
std::optional<std::string> endReason;

// Reads message texts from the connection through a 4096-byte buffer;
// bytes after a message's closing brace stay for the next one.
class MessageReader {
 public:
  explicit MessageReader(GatewayConnection& conn) : conn_(conn) {}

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
      ReadResult r = conn_.read(buffer_, kBufferSize, [] { console::flush(); });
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
  FrameScanner scanner_;
  char buffer_[kBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string pending_;
};

struct Context {
  const domain::Config& config;
  const Argument& arguments;
};

// Decodes the message into a fresh request record, prints the trace line
// and hands the record to the handler, even when a member did not decode.
template <class Record, void (*Handler)(Record, domain::Config, Argument)>
void request(std::string_view trace, std::string_view text, const Context& ctx) {
  Record record;
  auto fields = fieldsOf(record);
  Status decoded = json::decode(text, fields);
  console::printLine(trace, text);
  if (!decoded) log::line(decoded.error().message);
  Handler(std::move(record), ctx.config, ctx.arguments);
}

void printOnly(std::string_view, std::string_view text, const Context&) {
  console::printLine(text);
}

struct Route {
  std::string_view type;
  std::string_view trace;
  void (*handle)(std::string_view trace, std::string_view text, const Context&);
  bool needsResendEnabled = false;
};

using iris::IrisResult;
const Route kRoutes[] = {
    {"PAY", "Received PAY message: ", request<Initiation, handlePayInitiation>},
    {"REFUND", "Received REFUND message: ",
     request<RefundInitiation, handleRefundInitiation>},
    {"VOID", "Received VOID message: ",
     request<VoidInitiation, handleVoidInitiation>},
    {"RESEND", "Received RESEND message: ",
     request<Initiation, handleResendAdvice>, true},
    {"IRIS", "Received IRIS message: ", request<IrisResult, handleIrisResult>},
    {"AUTH", {}, printOnly},
    {"PAYACK", {}, printOnly},
    {"STTLACK", {}, printOnly},
    {"PAYADVACK", {}, printOnly},
    {"REFUNDACK", {}, printOnly},
    {"VOIDADVACK", {}, printOnly},
    {"REFUNDADVACK", {}, printOnly},
    {"RESENDADVACK", {}, printOnly},
};

void dispatch(std::string_view text, const Context& ctx) {
  std::string type;
  // The full decoder costs several times the rest of a print-only message.
  if (!quickMessageType(text, type)) {
    const json::Field probe[] = {{"type", &type}};
    Status decoded = json::decode(text, probe);
    if (!decoded) log::fatal(decoded.error().message);
  }
  for (const Route& route : kRoutes) {
    if (route.type != type) continue;
    if (route.needsResendEnabled && !ctx.config.ResendEnabled) return;
    route.handle(route.trace, text, ctx);
    return;
  }
}

// A random version-4 UUID in its canonical lower-case form.
std::string newUuid() {
  unsigned char bytes[16];
  try {
    std::random_device source;
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
      unsigned int v = source();
      for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  } catch (const std::exception& e) {
    log::fatal(std::string("random source: ") + e.what());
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

void sendOpening(const domain::Config& config, const Argument& arguments) {
  console::printLine("Sending auth message");
  json::ObjectWriter auth;
  auth.text("type", "AUTH")
      .text("tid", config.Tid)
      .text("mid", config.Mid)
      .text("token", config.Token);
  (void)sendMessage(std::move(auth).finish());
  console::printLine("Sent auth message");
  if (!arguments.Sttl) return;

  std::string id = newUuid();
  console::printLine("Sending SETTLEMENT message");
  json::ObjectWriter settlement;
  settlement.text("id", id)
      .text("type", "STTL")
      .text("tid", config.Tid)
      .text("mid", config.Mid)
      .text("batch", config.Batch)
      .text("totalamount", "50000");
  (void)sendMessage(std::move(settlement).finish());
  console::printLine("Sent SETTLEMENT message",
                     "&{" + id + " STTL " + config.Tid + " " + config.Mid + " " +
                         config.Batch + " 50000}");
}

}  // namespace

void endSession(std::string reason) { endReason = std::move(reason); }

Status sendMessage(std::string_view message) {
  Status appended = writer->write(message);
  console::flush();
  std::this_thread::sleep_for(kSendPause);
  if (!appended) {
    log::line(appended.error().message);
    return appended;
  }
  Status flushed = writer->flush();
  if (!flushed) log::line(flushed.error().message);
  return flushed;
}

void listen(GatewayConnection& conn, domain::Config config, Argument arguments) {
  writer.emplace(kBufferSize,
                 [&conn](std::string_view bytes) { return conn.write(bytes); });
  sendOpening(config, arguments);

  const Context ctx{config, arguments};
  MessageReader reader(conn);
  std::string_view message;
  std::string error;
  try {
    while (reader.next(message, error)) {
      dispatch(message, ctx);
      if (endReason) break;
    }
  } catch (const std::bad_alloc&) {
    log::fatal("message too large for the memory available");
  }
  if (endReason) {
    console::flush();
    log::line(*endReason);
    conn.close();
    return;
  }
  if (!error.empty()) log::line("Error: " + error);
}

}  // namespace tavrin
