// The requests a terminal answers. One enumeration serves every place that
// tells them apart: the session's dispatch table, the fleet's figures kept
// by kind, and the behaviour scenarios' `type` member (as bits).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrin {

enum class RequestKind : std::size_t { Pay, Refund, Void, Resend, Iris };
inline constexpr std::size_t kRequestKinds = 5;

// The message type of each request, in the enumeration's order.
inline constexpr std::array<std::string_view, kRequestKinds> kRequestKindNames = {
    "PAY", "REFUND", "VOID", "RESEND", "IRIS"};

// The two replies a request may get: its acknowledgement and its advice.
enum class ReplyKind : std::size_t { Ack, Advice };
inline constexpr std::size_t kReplyKinds = 2;
inline constexpr std::array<std::string_view, kReplyKinds> kReplyKindNames = {"ack", "advice"};

// The replies a terminal sends, each a request kind's acknowledgement or
// advice, with its message type. A RESEND gets only an advice, an IRIS
// only an acknowledgement.
struct ReplyType {
  RequestKind request;
  ReplyKind reply;
  std::string_view type;
};
inline constexpr std::array<ReplyType, 8> kReplyTypes = {{
    {RequestKind::Pay, ReplyKind::Ack, "PAYACK"},
    {RequestKind::Pay, ReplyKind::Advice, "PAYADV"},
    {RequestKind::Refund, ReplyKind::Ack, "REFUNDACK"},
    {RequestKind::Refund, ReplyKind::Advice, "REFUNDADV"},
    {RequestKind::Void, ReplyKind::Ack, "VOIDACK"},
    {RequestKind::Void, ReplyKind::Advice, "VOIDADV"},
    {RequestKind::Resend, ReplyKind::Advice, "RESENDADV"},
    {RequestKind::Iris, ReplyKind::Ack, "IRISACK"},
}};

// `kind` as one bit of a set of kinds.
constexpr unsigned requestKindBit(RequestKind kind) {
  return 1u << static_cast<unsigned>(kind);
}

}  // namespace tavrin
