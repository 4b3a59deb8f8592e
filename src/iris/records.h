// The IRIS messages of the gateway session: the result of an IRIS payment
// and its acknowledgement.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"
#include "transaction.h"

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

// IRISACK: the same record as every other acknowledgement.
using IrisResultAck = Ack;

std::vector<json::Field> fieldsOf(IrisResult& r);

}  // namespace tavrin::iris
