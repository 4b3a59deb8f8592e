// The IRIS messages of the gateway session: the result of an IRIS payment
// and its acknowledgement.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace tavrin::iris {

struct IrisResult {
  std::string Type;    // type
  std::string Id;      // id
  std::string Result;  // result
  std::string Tid;     // tid
  std::string Amount;  // amount
  std::string Tip;     // tip
  std::string Batch;   // batch
};

// IRISACK; every member always written.
struct IrisResultAck {
  std::string Type;      // type
  std::string Id;        // id
  std::string Response;  // response
};

std::vector<json::Field> fieldsOf(IrisResult& r);
std::string encode(const IrisResultAck& ack);

}  // namespace tavrin::iris
