#include "iris/backoffice.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/platform.h"
#include "platform/curl_error.h"
#include "platform/thread_exit.h"
#include "support/ascii.h"

namespace tavrin::backoffice {
namespace {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One easy handle per thread, kept for the thread's life and reset between
// requests: its connection cache is what reuses connections. The deferred
// preload request runs on a thread of its own and so never touches the
// main task's handle, which is why no share handle and no locks are needed.
// A plain pointer, released by the thread itself as it ends
// (releaseThreadHandle, a thread-exit hook): MinGW frees emulated
// thread-local storage before it runs thread_local destructors, so a
// destructor here would clean up whatever the freed memory holds by then.
thread_local CURL* tHandle = nullptr;

CURL* threadHandle() {
  if (tHandle != nullptr) {
    // Clears the options but keeps live connections and caches.
    curl_easy_reset(tHandle);
  } else {
    static const bool registered = (platform::atThreadExit(&releaseThreadHandle), true);
    (void)registered;
    tHandle = curl_easy_init();
  }
  return tHandle;
}

// The scheme named at the start of `url`, or "" when there is none.
std::string_view schemeOf(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) break;
    ++i;
  }
  if (i == 0 || i >= url.size() || url[i] != ':') return {};
  return url.substr(0, i);
}

// Without this check curl would guess a scheme for a bare host or path.
Status checkUrl(std::string_view apiUrl, std::string_view url) {
  if (!startsWithIgnoringCase(apiUrl, "http://") &&
      !startsWithIgnoringCase(apiUrl, "https://")) {
    std::string text = "unsupported protocol scheme \"";
    text.append(schemeOf(url));
    text.push_back('"');
    return Error{text};
  }
  if (url.find('\0') != std::string_view::npos) {
    return Error{"invalid URL: it holds a NUL byte"};
  }
  return {};
}

// A line break in a header value would end the header early and let the
// rest be read as further headers; a NUL would cut it short.
Status checkHeaderValue(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return Error{"invalid value for the \"" + std::string(name) +
                 "\" header: it holds a line break or a NUL byte"};
  }
  return {};
}

// The longest reply body taken, counted as it is once decoded, so that a
// small compressed reply cannot make the program hold gigabytes.
constexpr std::size_t kMaxReplyBody = std::size_t{16} << 20;

// One reply's body as curl hands it over, decoded.
struct ReplyBody {
  std::string text;
  bool tooLong = false;  // it passed kMaxReplyBody, and the transfer stopped
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count,
                        void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  // Any count but the one handed over makes curl stop with a write error.
  const std::size_t n = size * count;
  if (n > kMaxReplyBody - body->text.size()) {
    body->tooLong = true;
    return 0;
  }
  try {
    body->text.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// Appends one header line to `list`; false when out of memory.
bool addHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

constexpr auto kRequestLimit = std::chrono::milliseconds(30000);
// The tenth redirect of a chain is a failure; nine are followed.
constexpr int kRedirectLimit = 10;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Scheme and host of an absolute URL; both empty when it does not parse.
UrlParts urlParts(std::string_view url) {
  UrlParts parts;
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return parts;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return parts;
  }
  CurlText scheme, host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return parts;
  }
  parts.scheme = scheme.text;
  parts.host = host.text;
  return parts;
}

// One request of a redirect chain.
struct Hop {
  std::string url;
  std::string method;
  bool hasBody = false;
  bool carriesAuthorization = true;
};

Status hopHeaders(HeaderList& headers, const BackOfficeRequest& request,
                  const Hop& hop) {
  bool listed = true;
  if (hop.carriesAuthorization) {
    listed = addHeader(headers, "Authorization: " + request.authorization);
  }
  if (hop.hasBody) {
    listed = listed && addHeader(headers, "Content-Type: application/json");
  } else if (hop.method == "POST") {
    // An empty value makes curl leave out its own form Content-Type.
    listed = listed && addHeader(headers, "Content-Type:");
  }
  // No "Expect: 100-continue" pause before a larger body.
  listed = listed && addHeader(headers, "Expect:");
  if (!listed) return Error{"out of memory while building the request"};
  return {};
}

void setMethod(CURL* handle, CURLcode& rc, const BackOfficeRequest& request,
               const Hop& hop) {
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  // Back to a plain GET first, so that nothing of an earlier hop stays.
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  const char* data = hop.hasBody ? request.jsonBody.c_str() : "";
  auto size = static_cast<curl_off_t>(hop.hasBody ? request.jsonBody.size() : 0);
  if (hop.method == "POST") {
    set(CURLOPT_POST, 1L);
    // Without a body the data is still set, empty, so that curl never falls
    // back to reading the body from standard input.
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
  } else if (hop.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.hasBody) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, size);
      set(CURLOPT_POSTFIELDS, data);
    }
  }
}

// The request a redirect reply asks for, or nothing when the reply is the
// answer. 301 and 302 turn a POST into a GET without a body, 303 turns
// anything but a GET into one; 307 and 308 keep method and body.
Result<std::optional<Hop>> nextHop(CURL* handle, const Hop& hop) {
  long status = 0;
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK) {
    return Error{"cannot read the reply's status"};
  }
  bool redirect = status == 301 || status == 302 || status == 303 ||
                  status == 307 || status == 308;
  if (!redirect || location == nullptr) return std::optional<Hop>();
  Hop next{location, hop.method, hop.hasBody, hop.carriesAuthorization};
  if ((status == 303 && hop.method != "GET" && hop.method != "HEAD") ||
      ((status == 301 || status == 302) && hop.method == "POST")) {
    next.method = "GET";
    next.hasBody = false;
  }
  next.carriesAuthorization =
      hop.carriesAuthorization && redirectKeepsAuthorization(hop.url, next.url);
  return std::optional<Hop>(std::move(next));
}

}  // namespace

Result<std::string> backOfficeRequest(std::string_view apiUrl,
                                      const BackOfficeRequest& request) {
  std::string url(apiUrl);
  url += request.path;
  if (Status s = checkUrl(apiUrl, url); !s) return s.error();
  if (Status s = checkHeaderValue("Authorization", request.authorization); !s) {
    return s.error();
  }

  CURL* handle = threadHandle();
  if (handle == nullptr) return Error{"cannot create an HTTP client handle"};

  char detail[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  // Options that hold for every request of a redirect chain.
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // The URL goes out as written, "//" and "/../" included.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  const platform::TrustedRoots roots = platform::trustedRootsFromEnvironment();
  if (!roots.file.empty()) set(CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.folder.empty()) {
    // Not checked: Windows' TLS has no certificate folder and refuses it.
    curl_easy_setopt(handle, CURLOPT_CAPATH, roots.folder.c_str());
  }
  set(CURLOPT_SSL_OPTIONS, platform::tlsOptions());
  ReplyBody body;
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (rc != CURLE_OK) return platform::curlError(rc, detail);

  // Redirects are followed here rather than by curl, whose rule for the
  // Authorization header (dropped whenever host, port or scheme change)
  // is not ours (see redirectKeepsAuthorization).
  Hop hop{url, request.method, request.hasBody, !request.authorization.empty()};
  const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
  Result<std::string> outcome = Error{};
  for (int redirects = 0;; ++redirects) {
    HeaderList headers;
    if (Status s = hopHeaders(headers, request, hop); !s) {
      outcome = s.error();
      break;
    }
    rc = CURLE_OK;
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    setMethod(handle, rc, request, hop);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = platform::curlError(CURLE_OPERATION_TIMEDOUT, "");
      break;
    }
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (rc == CURLE_OK) {
      body = {};
      detail[0] = '\0';
      rc = curl_easy_perform(handle);
    }
    if (rc != CURLE_OK) {
      outcome = body.tooLong ? Error{"back-office reply longer than 16 MiB"}
                             : platform::curlError(rc, detail);
      break;
    }
    Result<std::optional<Hop>> next = nextHop(handle, hop);
    if (!next) {
      outcome = next.error();
      break;
    }
    if (!next.value()) {
      outcome = std::move(body.text);
      break;
    }
    if (redirects + 1 >= kRedirectLimit) {
      outcome = platform::curlError(CURLE_TOO_MANY_REDIRECTS,
                          "Maximum (9) redirects followed");
      break;
    }
    hop = std::move(*next.value());
  }
  // The handle outlives this call and may still report into its error
  // buffer when it closes a connection: it must keep no pointer into it.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  return outcome;
}

void releaseThreadHandle() {
  curl_easy_cleanup(tHandle);
  tHandle = nullptr;
}

bool redirectKeepsAuthorization(std::string_view fromUrl, std::string_view toUrl) {
  UrlParts from = urlParts(fromUrl);
  UrlParts to = urlParts(toUrl);
  if (from.host.empty() || !equalsIgnoringCase(from.host, to.host)) return false;
  // Credentials that went over TLS are never sent again in clear text.
  return !(equalsIgnoringCase(from.scheme, "https") && !equalsIgnoringCase(to.scheme, "https"));
}

Result<std::string> getAuthToken(const domain::Config& config,
                                 std::string_view pagePath) {
  BackOfficeRequest request;
  request.method = "GET";
  request.path = pagePath;
  request.authorization = "Basic " + base64(config.Tid + ":" + config.Token);
  Result<std::string> page = backOfficeRequest(config.ApiUrl, request);
  if (!page) return page.error();
  return extractAuthToken(page.value());
}

Result<std::string> extractAuthToken(std::string_view page) {
  constexpr std::string_view kOpening = "window.authToken = \"";
  constexpr std::string_view kClosing = "\";";
  std::size_t start = page.find(kOpening);
  if (start == std::string_view::npos) return Error{"Token not found"};
  start += kOpening.size();
  std::size_t end = page.find(kClosing, start);
  if (end == std::string_view::npos) return Error{"Token not found"};
  return std::string(page.substr(start, end - start));
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace tavrin::backoffice
