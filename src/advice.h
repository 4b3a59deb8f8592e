// The rules every advice handler shares: the session's authorisation code
// sequence, the retrieval reference code, the total amount, the card
// scheme, the two trigger amounts and the three outcome reductions, plus
// the acknowledgement and advice sends with their console framing.
//
// Everything here belongs to one session.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "domain/config.h"
#include "session.h"
#include "transaction.h"

namespace tavrin {

// Fixed values of the simulated contactless card read.
inline constexpr std::string_view kAuthAid = "A0000000031010";
inline constexpr std::string_view kEntryType = "CONTACTLESS";
inline constexpr std::string_view kResponseApproved = "000";
inline constexpr std::string_view kResponseFailAmount = "902";

// Advances the session's authorisation code (0 at start) by one and
// returns the new value, so the first advice of a session carries 1.
std::int64_t nextAuthCode(Session& session);

// A fresh 12-digit retrieval reference code, uniform over 100000000000 to
// 999999999999, from the session's random source.
std::string generateRandomRrcCode(Session& session);

// Parses `text` as decimal::parse does. Anything else counts as 0, and so
// does a value beyond the double range either way: too large, or nonzero
// but too small to be anything but zero.
double parseAmountOrZero(std::string_view text);

// amount + tip as "%.2f", rounded from the exact binary value of the sum.
// A text that is not a decimal number counts as 0; nothing is reported.
std::string calculateTotalAmount(std::string_view amount, std::string_view tip);

// "VISA" for a card number beginning with 4, otherwise "MASTERCARD".
std::string cardScheme(std::string_view card);

// A new advice holding only the type and id of `advice` and the result
// "FAILED", "ERROR" or "CANCELLED" respectively.
Advice convertToFailed(const Advice& advice);
Advice convertToError(const Advice& advice);
Advice convertToCanceled(const Advice& advice);

// Fail amount: when `failAmount` equals `amount` byte for byte, the advice
// becomes an "ERROR" with response code "902", all else kept.
void applyFailAmount(Advice& advice, std::string_view failAmount,
                     std::string_view amount);

// Error amount: when `posErrorAmount` equals `amount` byte for byte, the
// advice is replaced by its convertToError reduction.
void applyErrorAmount(Advice& advice, std::string_view posErrorAmount,
                      std::string_view amount);

// An approved advice of `type` answering request `id`, with the members
// every full advice shares: result "SUCCESS", the terminal's tid, mid and
// batch, its card as pan with the card's scheme, the given authorisation
// code and time, the card read's fixed aid and entry type, response code
// "000". The caller adds the amount, the retrieval reference code, the
// transaction type and, for a purchase, the tip.
Advice approvedAdvice(std::string_view id, std::string_view type, const domain::Config& config,
                      std::int64_t authCode, std::string_view authDateTime);

// The full purchase advice of `initiation` (PAYADV or RESENDADV): the given
// authorisation code and retrieval reference code, amount plus tip as the
// total, the tip as received, the card scheme, response code "000".
Advice purchaseAdvice(const Initiation& initiation, const domain::Config& config,
                      std::string_view type, std::string_view authDateTime,
                      std::int64_t authCode, std::string rrc);

// `t` in local time as 14 digits: year, month, day, hour, minute, second.
std::string formatAuthDateTime(std::time_t t);

// Sends an acknowledgement of `type` ("PAYACK", ...) echoing `id`, framed
// by "Sending <type> message" and "Sent <type> message". The send's result
// is not examined.
Task<> sendAck(Session& session, std::string_view type, std::string_view id);

// Sends `advice` framed by "Sending <type> message" and "Sent <type>
// message"; with `printAdvice` the line "<type>:  <json>" comes between
// the first line and the send. The send's result is not examined.
Task<> sendAdvice(Session& session, const Advice& advice, bool printAdvice);

}  // namespace tavrin
