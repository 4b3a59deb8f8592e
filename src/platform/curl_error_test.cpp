/*
 * Checks the message curlError builds from a curl code and an error buffer, one table row per
 * combination, against libcurl's own wording, so a libcurl that rewords a code's text fails rows
 * here.
 */
#include "platform/curl_error.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

struct Case {
  CURLcode code;
  // May be null, which must read the same as an empty buffer.
  const char* detail;
  const char* text;
};

TEST(CurlErrorTest, CodeTextThenTheDetailOnce) {
  // Trimming comes before the comparison: "Timeout was reached\n" loses its line end, equals the
  // code's text and is dropped. Only a whole match counts, so a detail merely ending in that text
  // stays.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, nullptr, "Couldn't connect to server"},
      {CURLE_COULDNT_CONNECT, "", "Couldn't connect to server"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: "
       "Couldn't connect to server"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer",
       "Failure when receiving data from the peer: Recv failure: Connection reset by peer"},
      // Line ends at the end go, wherever they came from; inner ones stay.
      {CURLE_SSL_CONNECT_ERROR, "schannel: failed\r\n", "SSL connect error: schannel: failed"},
      {CURLE_SSL_CONNECT_ERROR, "one\ntwo\n\n", "SSL connect error: one\ntwo"},
      {CURLE_SSL_CONNECT_ERROR, "\r\n", "SSL connect error"},
      // The code's own text as the detail is not repeated.
      {CURLE_OPERATION_TIMEDOUT, "Timeout was reached", "Timeout was reached"},
      {CURLE_OPERATION_TIMEDOUT, "Timeout was reached\n", "Timeout was reached"},
      {CURLE_TOO_MANY_REDIRECTS, "Maximum (9) redirects followed",
       "Number of redirects hit maximum amount: Maximum (9) redirects followed"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes line ends, keeping a failed row's detail legible.
    EXPECT_EQ(curlError(c.code, c.detail).message, c.text)
        << c.code << " " << testing::PrintToString(c.detail ? c.detail : "(null)");
  }
}

}  // namespace
}  // namespace tavrin::platform
