// Access to the gateway's back office over HTTP(S), for the IRIS
// initiation and the preloaded transactions alike: every back-office
// request of the program goes through `backOfficeRequest`, which applies
// the shared conventions (URL = apiUrl + path as text, 30-second limit on
// the whole exchange, redirects followed up to a chain of ten with the
// credentials kept only on the same host, the status code never examined,
// the body read whole, failures returned).
#pragma once

#include <string>
#include <string_view>

#include "domain/config.h"
#include "support/result.h"

namespace tavrin::backoffice {

// One back-office request. With `hasBody` the JSON body is sent with
// "Content-Type: application/json"; a POST without it sends an empty body
// and no Content-Type.
struct BackOfficeRequest {
  std::string method;         // "GET" or "POST"
  std::string path;           // resource path (and query), appended to apiUrl
  std::string authorization;  // the whole "Authorization" value
  std::string jsonBody;       // the body, when hasBody
  bool hasBody = false;       // true: jsonBody is sent (even when empty)
};

// Performs the request and returns the whole reply body, whatever the
// status. Returns the error's text when the request cannot be built, the
// exchange fails or the body cannot be read, or when the body, decoded, is
// longer than 16 MiB ("back-office reply longer than 16 MiB": its reading
// stops there). Safe to call from any thread.
Result<std::string> backOfficeRequest(std::string_view apiUrl,
                                      const BackOfficeRequest& request);

// Closes the calling thread's connections to the back office and frees its
// client; harmless when it has made no request. Registered as a
// thread-exit hook (platform/thread_exit.h) with the first request, so
// every thread the programs start runs it as it ends.
void releaseThreadHandle();

// Fetches the web-view page `pagePath` with the terminal's Basic
// credentials and returns the auth token cut out of it. Fails with the
// request's error or "Token not found".
Result<std::string> getAuthToken(const domain::Config& config, std::string_view pagePath);

// The auth token: the bytes between the first `window.authToken = "` and
// the first `";` after it, untouched and possibly empty. Fails with
// "Token not found" when either marker is missing.
Result<std::string> extractAuthToken(std::string_view page);

// Whether a redirect from `fromUrl` to `toUrl` carries the Authorization
// header: only to the same host (letter case aside; port and scheme may
// change), and never from https to plain http.
bool redirectKeepsAuthorization(std::string_view fromUrl, std::string_view toUrl);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tavrin::backoffice
