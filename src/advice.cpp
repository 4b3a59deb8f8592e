/*
 * Builds the advices and acknowledgements that answer a request, and sends them. approvedAdvice
 * fills the members common to a full advice and purchaseAdvice adds the amounts. The convert and
 * apply functions then turn a finished advice into another outcome, and sendAck and sendAdvice
 * encode the record and pass it to sendMessage between two trace lines. Per-session state is the
 * code counter and the random source; the engine behind processRandom is shared by the whole
 * process.
 */
#include "advice.h"

#include <cstdio>
#include <mutex>
#include <random>
#include <string>

#include "platform/entropy.h"
#include "platform/platform.h"
#include "session.h"
#include "support/datetime.h"
#include "support/decimal.h"

namespace tavrin {
namespace {

// Members not copied here keep their defaults, so amounts, codes and card data of the full advice
// are gone from the reduced one.
Advice reduced(const Advice& advice, std::string_view result) {
  Advice out;
  out.Type = advice.Type;
  out.Id = advice.Id;
  out.Result = result;
  return out;
}

}  // namespace

std::int64_t nextAuthCode(Session& session) { return ++session.authCode; }

// The engine is seeded once, on the first call, and every returned source draws from it. The mutex
// is needed because sessions on different threads may draw at the same time and the engine does
// not synchronise itself.
RandomSource processRandom() {
  static std::mutex lock;
  static std::mt19937_64 engine(platform::drawSeed().value);
  return [] {
    std::lock_guard<std::mutex> guard(lock);
    return engine();
  };
}

std::string generateRandomRrcCode(Session& session) {
  // The modulo's bias is below one part in ten million.
  const auto code = static_cast<long long>(session.random() % 900000000000ULL);
  char text[32];
  // The offset keeps the first digit from being zero: a draw of 900000000005 leaves 5 after the
  // modulo and gives "100000000005".
  std::snprintf(text, sizeof text, "%012lld", code + 100000000000LL);
  return text;
}

double parseAmountOrZero(std::string_view text) {
  Result<double> value = decimal::parse(text, decimal::Underflow::kOutOfRange);
  return value ? value.value() : 0;
}

std::string calculateTotalAmount(std::string_view amount, std::string_view tip) {
  double sum = parseAmountOrZero(amount) + parseAmountOrZero(tip);
  // The first call only measures, since a large double can need over 300 digits. For "10.50" and
  // "1.25" the length is 5; the buffer gets 6 for the terminator, which the resize drops again.
  int length = std::snprintf(nullptr, 0, "%.2f", sum);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.2f", sum);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string cardScheme(std::string_view card) {
  return card.starts_with('4') ? "VISA" : "MASTERCARD";
}

Advice convertToFailed(const Advice& advice) {
  return reduced(advice, "FAILED");
}

Advice convertToError(const Advice& advice) { return reduced(advice, "ERROR"); }

Advice convertToCanceled(const Advice& advice) {
  return reduced(advice, "CANCELLED");
}

void applyFailAmount(Advice& advice, std::string_view failAmount,
                     std::string_view amount) {
  // Texts are compared, not values: "10.0" does not trigger on "10.00".
  if (failAmount != amount) return;
  advice.Responsecode = kResponseFailAmount;
  advice.Result = "ERROR";
}

void applyErrorAmount(Advice& advice, std::string_view posErrorAmount,
                      std::string_view amount) {
  // The reduction is built as a separate advice before the assignment, so reading and replacing
  // the same object do not clash. A response code set by applyFailAmount is lost here.
  if (posErrorAmount == amount) advice = convertToError(advice);
}

std::string formatAuthDateTime(std::time_t t) {
  return datetime::format(platform::localTime(t), {"", "", ""});
}

Task<> sendAck(Session& session, std::string_view type, std::string_view id) {
  Ack ack{std::string(type), std::string(id), "RECEIVED"};
  std::string json = encode(ack);
  // An owned copy, so the trace line after the co_await does not depend on the caller's view still
  // being valid.
  std::string name(type);
  session.trace.printLine("Sending " + name + " message");
  (void)co_await sendMessage(session, json, ReplyKind::Ack);
  session.trace.printLine("Sent " + name + " message");
}

// The advice is held by reference and read again after the send, so the caller must keep it alive
// until the task has finished.
Task<> sendAdvice(Session& session, const Advice& advice, bool printAdvice) {
  std::string json = encode(advice);
  session.trace.printLine("Sending " + advice.Type + " message");
  if (printAdvice) session.trace.printLine(advice.Type + ": ", json);
  (void)co_await sendMessage(session, json, ReplyKind::Advice);
  session.trace.printLine("Sent " + advice.Type + " message");
}

Advice approvedAdvice(std::string_view id, std::string_view type, const domain::Config& config,
                      std::int64_t authCode, std::string_view authDateTime) {
  Advice advice;
  advice.Id = id;
  advice.Type = type;
  advice.Result = "SUCCESS";
  advice.Tid = config.Tid;
  advice.Mid = config.Mid;
  advice.Pan = config.Card;
  advice.AuthCode = std::to_string(authCode);
  advice.Authdatetime = authDateTime;
  advice.Authaid = kAuthAid;
  advice.Entrytype = kEntryType;
  advice.Ips = cardScheme(config.Card);
  advice.Batch = config.Batch;
  advice.Responsecode = kResponseApproved;
  return advice;
}

Advice purchaseAdvice(const Initiation& initiation, const domain::Config& config,
                      std::string_view type, std::string_view authDateTime,
                      std::int64_t authCode, std::string rrc) {
  Advice advice = approvedAdvice(initiation.Id, type, config, authCode, authDateTime);
  advice.Tip = initiation.Tip;
  advice.Rrc = std::move(rrc);
  advice.Transactiontype = "PURCHASE";
  // The total includes the tip while Tip also carries it separately: "20.00" with a tip of "2.50"
  // gives an Amount of "22.50".
  advice.Amount = calculateTotalAmount(initiation.Amount, initiation.Tip);
  return advice;
}

}  // namespace tavrin
