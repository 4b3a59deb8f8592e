// How loadgw gives up: a failure of its own set-up or of the system ends
// the run at once with the reason on standard error, since figures from a
// gateway that is not what it claims to be would mislead.
#pragma once

namespace loadgw {

// Ends with `what` and errno's text.
[[noreturn]] void fail(const char* what);
// Ends with `what` and OpenSSL's queued errors.
[[noreturn]] void failTls(const char* what);

}  // namespace loadgw
