// The members of a terminal's message that loadgw acts on. Terminals send
// flat objects of strings, which are read here in one pass without
// copying the rest; any message with a nested value goes to the program's
// JSON decoder instead.
#pragma once

#include <string>
#include <string_view>

namespace loadgw {

// A flat message's members as raw JSON string contents (escapes left as
// they are: the ids compared are the gateway's own); a nested message's
// as the decoder reads them. A member that is absent, or not a string,
// stays empty.
struct Fields {
  std::string type, id, result, tid;
};

// Reads the top-level members of one JSON object into `f`. Returns false
// when the text is not one object.
bool readFields(std::string_view m, Fields& f);

}  // namespace loadgw
