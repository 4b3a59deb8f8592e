/*
 * Ties the transaction records to their JSON names in both directions. For a request, fieldsOf
 * lists each name with the address of its member, so a decoder can fill the record in place.
 * Outgoing records pass through a single ObjectWriter chain, where the order of the calls sets the
 * order of the members in the text.
 */
#include "transaction.h"

namespace tavrin {

std::vector<json::Field> fieldsOf(Initiation& r) {
  return {
      {"type", &r.Type}, {"epos", &r.Epos}, {"amount", &r.Amount},
      {"tip", &r.Tip},   {"id", &r.Id},     {"result", &r.Result},
  };
}

// Also serves VOID requests, since VoidInitiation is an alias of this type; it differs from the
// table above in having rrc instead of tip.
std::vector<json::Field> fieldsOf(RefundInitiation& r) {
  return {
      {"type", &r.Type}, {"epos", &r.Epos}, {"amount", &r.Amount},
      {"rrc", &r.Rrc},   {"id", &r.Id},     {"result", &r.Result},
  };
}

std::string encode(const Auth& auth) {
  return json::ObjectWriter()
      .text("type", auth.Type)
      .text("tid", auth.Tid)
      .text("mid", auth.Mid)
      .text("token", auth.Token)
      .finish();
}

std::string encode(const Settlement& settlement) {
  return json::ObjectWriter()
      .text("id", settlement.Id)
      .text("type", settlement.Type)
      .text("tid", settlement.Tid)
      .text("mid", settlement.Mid)
      .text("batch", settlement.Batch)
      .text("totalamount", settlement.TotalAmount)
      .finish();
}

std::string encode(const Ack& ack) {
  return json::ObjectWriter()
      .text("type", ack.Type)
      .text("id", ack.Id)
      .text("response", ack.Response)
      .finish();
}

// One function covers every advice kind because unused members drop out when left empty. Only
// emptiness counts: a tip of "0" is text and is still written.
std::string encode(const Advice& advice) {
  return json::ObjectWriter()
      .text("id", advice.Id)
      .text("type", advice.Type)
      .text("result", advice.Result)
      .textOmitEmpty("tid", advice.Tid)
      .textOmitEmpty("mid", advice.Mid)
      .textOmitEmpty("pan", advice.Pan)
      .textOmitEmpty("authcode", advice.AuthCode)
      .textOmitEmpty("tip", advice.Tip)
      .textOmitEmpty("authdatetime", advice.Authdatetime)
      .textOmitEmpty("authaid", advice.Authaid)
      .textOmitEmpty("entrytype", advice.Entrytype)
      .textOmitEmpty("ips", advice.Ips)
      .textOmitEmpty("rrc", advice.Rrc)
      .textOmitEmpty("transactiontype", advice.Transactiontype)
      .textOmitEmpty("amount", advice.Amount)
      .textOmitEmpty("batch", advice.Batch)
      .textOmitEmpty("responsecode", advice.Responsecode)
      .finish();
}

}  // namespace tavrin
