// libcurl's failures as the program reports them, for the gateway
// connection and the back office alike.
#pragma once

#include <curl/curl.h>

#include "support/result.h"

namespace tavrin::platform {

// The failure `code` of a curl call, with `detail` (the handle's error
// buffer; may be null) read right after it: curl's text for the code, then
// ": " and the detail without trailing line ends, unless that leaves
// nothing or the code's text again.
Error curlError(CURLcode code, const char* detail);

}  // namespace tavrin::platform
