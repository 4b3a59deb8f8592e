// Error values for operations that can fail. The member names follow
// std::expected (has_value, value, error) so that moving to it later is a
// mechanical change.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavrin {

// What kind of failure an error is, for a caller that acts on the kind
// rather than on the text, which is written for people and may change.
// Most errors are of no particular kind.
enum class ErrorKind {
  None,
  ConnectionRefused,     // the peer's port refused the connection
  CertificateRejected,   // the peer's certificate failed verification:
                         // untrusted issuer, another name, out of its dates
  TlsHandshake,          // any other failure of the TLS handshake
  NameNotResolved,       // the host name has no address
  ConnectFailed,         // unreachable, timed out, or any other failure to connect
};

// The text of one failure, as it is written to the log, and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::None;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or one failure.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), error_(std::move(error)) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace tavrin
