// The blocking gateway connection, for both systems: the checks on the
// address before anything is sent or looked up, and the waits of a read or
// a write that the stream could not finish at once.
#include "gateway.h"

#include <utility>

#include "platform/platform.h"
#include "support/url.h"

namespace tavrin {
namespace {

// A port is a decimal number from 1 to 65535. Anything else would either
// change the address it is added to (a path, credentials, another host) or,
// when empty, stand for a default port instead of failing.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value >= 1 && value <= 65535;
}

// A host is a name, an IPv4 address or an IPv6 address in brackets. A
// colon anywhere else would give the address a second port.
bool validHost(std::string_view host) {
  if (host.empty() || url::hostProblem(host)) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           host.substr(1, host.size() - 2).find_first_of("[]") == std::string_view::npos;
  }
  return host.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

Status GatewayConnection::checkAddress(std::string_view host, std::string_view port) {
  const std::string address = std::string(host) + ":" + std::string(port);
  if (!validHost(host)) return Error{"dial tcp " + address + ": invalid host"};
  if (!validPort(port)) return Error{"dial tcp " + address + ": invalid port"};
  return {};
}

Result<std::unique_ptr<GatewayConnection>> GatewayConnection::open(
    std::string_view host, std::string_view port, bool tls, bool lean, const TlsSession& resume) {
  Status checked = checkAddress(host, port);
  if (!checked) return checked.error();
  Result<platform::Stream> opened = platform::openStream(host, port, tls, lean, resume);
  if (!opened) return opened.error();
  return std::make_unique<GatewayConnection>(std::move(opened).value());
}

IoResult GatewayConnection::read(char* buffer, std::size_t size, Trace* trace) {
  for (;;) {
    IoResult got = stream_.read(buffer, size);
    if (!got.mustWait()) return got;
    const bool forWrite = got.step == IoResult::Step::WantWrite;
    // Only now is the socket empty: TLS may have held decrypted bytes.
    if (trace != nullptr) trace->flush();
    if (waker_ != nullptr) {
      Result<bool> woken = platform::waitSocketOrWake(stream_.socket(), forWrite, *waker_);
      if (!woken) return IoResult::failed(woken.error().message);
      if (woken.value()) {
        waker_->drain();
        return IoResult::woken();
      }
      continue;
    }
    Status waited = platform::waitSocket(stream_.socket(), forWrite);
    if (!waited) return IoResult::failed(waited.error().message);
  }
}

Status GatewayConnection::write(std::string_view data) {
  while (!data.empty()) {
    IoResult put = stream_.write(data.data(), data.size());
    if (put.step == IoResult::Step::Done) {
      data.remove_prefix(put.size);
      continue;
    }
    if (!put.mustWait()) return Error{std::move(put.error)};
    Status waited = platform::waitSocket(stream_.socket(), put.step == IoResult::Step::WantWrite);
    if (!waited) return waited;
  }
  return {};
}

}  // namespace tavrin
