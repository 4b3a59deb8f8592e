// The transaction records the gateway and the terminal exchange: the PAY,
// RESEND, REFUND and VOID requests, their acknowledgements and the one
// advice record of every advice kind. All members are text. The rules that
// fill an advice live in advice.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json.h"

namespace tavrin {

// The terminal's opening message; every member always written.
struct Auth {
  std::string Type;   // type: "AUTH"
  std::string Tid;    // tid
  std::string Mid;    // mid
  std::string Token;  // token
};

// The settlement (STTL) the terminal may open with; every member always
// written.
struct Settlement {
  std::string Id;           // id
  std::string Type;         // type: "STTL"
  std::string Tid;          // tid
  std::string Mid;          // mid
  std::string Batch;        // batch
  std::string TotalAmount;  // totalamount
};

// PAY and RESEND requests.
struct Initiation {
  std::string Type;    // type
  std::string Epos;    // epos
  std::string Amount;  // amount
  std::string Tip;     // tip
  std::string Id;      // id
  std::string Result;  // result
};

// REFUND requests; VOID requests have the same members.
struct RefundInitiation {
  std::string Type;    // type
  std::string Epos;    // epos
  std::string Amount;  // amount
  std::string Rrc;     // rrc
  std::string Id;      // id
  std::string Result;  // result
};
using VoidInitiation = RefundInitiation;

// PAYACK, REFUNDACK, VOIDACK and IRISACK; every member always written.
struct Ack {
  std::string Type;      // type
  std::string Id;        // id
  std::string Response;  // response
};
using PayAck = Ack;
using RefundAck = Ack;
using VoidAck = Ack;

// PAYADV, REFUNDADV, VOIDADV and RESENDADV. The first three members are
// always written, the others only when not empty.
struct Advice {
  std::string Id;               // id
  std::string Type;             // type
  std::string Result;           // result
  std::string Tid;              // tid
  std::string Mid;              // mid
  std::string Pan;              // pan
  std::string AuthCode;         // authcode
  std::string Tip;              // tip
  std::string Authdatetime;     // authdatetime
  std::string Authaid;          // authaid
  std::string Entrytype;        // entrytype
  std::string Ips;              // ips
  std::string Rrc;              // rrc
  std::string Transactiontype;  // transactiontype
  std::string Amount;           // amount
  std::string Batch;            // batch
  std::string Responsecode;     // responsecode
};

// Decode tables: each entry points into `r`, which must outlive the table.
std::vector<json::Field> fieldsOf(Initiation& r);
std::vector<json::Field> fieldsOf(RefundInitiation& r);

// Compact JSON in member order, every member always written.
std::string encode(const Auth& auth);
std::string encode(const Settlement& settlement);
std::string encode(const Ack& ack);

// Compact JSON in member order; id, type and result always written, every
// other member only when not empty.
std::string encode(const Advice& advice);

}  // namespace tavrin
