#include "platform/curl_error.h"

#include <string>
#include <string_view>

namespace tavrin::platform {

Error curlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view more = detail != nullptr ? detail : "";
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) {
    more.remove_suffix(1);
  }
  // Some curl versions put the code's own text in the buffer when they have
  // no detail: said once is enough.
  if (!more.empty() && more != text) {
    text += ": ";
    text += more;
  }
  return Error{text};
}

}  // namespace tavrin::platform
