// IRIS instant payments: the payment handler's IRIS road and the
// initiation through the back office, with the operator's instructions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/trace.h"
#include "domain/config.h"
#include "support/result.h"
#include "transaction.h"

namespace tavrin::iris {

// Body of the initiation request; amounts in hundredths.
struct IrisInitiation {
  std::string Id;           // transactionId
  std::int64_t Amount = 0;  // amount
  std::int64_t Tip = 0;     // tip
  std::string Batch;        // batch
};

// The request body: compact JSON, members in the order above.
std::string encode(const IrisInitiation& initiation);

// Reply of the initiation request.
struct IrisInitiationResponse {
  std::string ExpiresAt;               // expiresAt
  std::string AuthorisationRequestId;  // authorisationRequestID
};

// The IRIS road of a payment, after PAYACK: converts amount and tip to
// hundredths and starts the IRIS transaction, printing to `trace`. An empty
// tip counts as 0. Fails when the amount or tip does not parse, and as
// InitiateIrisTransaction does.
Status PayWithIris(Trace& trace, const Initiation& initiation, const domain::Config& config);

// Parses `text` as decimal::parse does, a nonzero value too small for a
// double as zero. Fails on any other text, the empty one included, and on
// a value too large for a double: `<field>: parsing <text as a JSON
// string>: ` then "invalid syntax" or "value out of range".
Result<double> parseDecimal(std::string_view field, std::string_view text);

// `text` parsed as above, times 100, rounded to the nearest whole number.
// Fails as above and when the result does not fit 64 bits.
Result<std::int64_t> toHundredths(std::string_view field, std::string_view text);

// The operator's instructions: the styled confirmation link for `response`
// on the bank's web-banking page at `bankHost`, the steps to follow and
// `formattedExpiresAt` in red.
std::string operatorInstructions(const IrisInitiationResponse& response,
                                 std::string_view formattedExpiresAt,
                                 std::string_view bankHost);

// Starts the IRIS transaction through the back office and prints the
// confirmation link, instructions and expiry time to `trace`. Fails when a
// back-office request fails, the token is missing or the reply does not
// decode.
Status InitiateIrisTransaction(Trace& trace, IrisInitiation initiation,
                               const domain::Config& config);

}  // namespace tavrin::iris
