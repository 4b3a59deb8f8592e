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

// `kind` as one bit of a set of kinds.
constexpr unsigned requestKindBit(RequestKind kind) {
  return 1u << static_cast<unsigned>(kind);
}

}  // namespace tavrin
