// The settings of one run, read once from config.yaml in the working
// directory and never changed afterwards. Start-up owns the record; the
// session and its handlers read it through a const reference. A fleet
// keeps one copy per terminal, whose tid, mid and token differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/scenario.h"
#include "support/result.h"

namespace tavrin::domain {

// Host of the IRIS test bank's web-banking demo page when config.yaml names
// none: a reserved name that opens nothing.
inline constexpr std::string_view kDefaultIrisBankHost = "iris-testbank.example";

struct Config {
  std::string Url;                  // url
  std::string Port;                 // port
  std::string Tid;                  // tid
  std::string Mid;                  // mid
  std::string Token;                // token
  std::string FailAmount;           // failAmount
  std::string PosErrorAmount;       // posErrorAmount
  std::string Card;                 // card
  std::string Batch;                // batch
  bool ResendEnabled = false;       // resendEnabled
  bool PreloadMenu = false;         // preloadMenu
  std::string ApiUrl;               // apiUrl
  std::string FhmUrl;               // fhmUrl
  std::string FhmPort;              // fhmPort
  std::string AcqId;                // acqId
  std::string EcrNumber;            // ecrNumber
  std::string ProtocolVersion;      // protocolVersion
  std::string AadeFhmMacKeyUrl;     // aadeFhmMacKeyUrl
  std::string AadeFhmMacKeyApiKey;  // aadeFhmMacKeyApiKey
  std::string FhmMan;               // fhmMan
  std::string TaxId;                // taxId
  std::int64_t FhmResultTimeout = 0;      // fhmResultTimeout
  std::int64_t FhmResendMaxAttempts = 0;  // fhmResendMaxAttempts
  // Optional settings beyond the terminal's own.
  std::string IrisBankHost{kDefaultIrisBankHost};  // irisBankHost
  std::vector<Scenario> Scenarios;                  // scenarios
  std::string Control;       // control: HOST:PORT of the control API, or ""
  std::string ControlToken;  // controlToken: what its clients must show
  // controlHosts: more names a request's Host may give for the control API,
  // each a host name or address with an optional ":PORT".
  std::vector<std::string> ControlHosts;

  bool operator==(const Config&) const = default;
};

// Converts the text of a YAML file into a Config. Only the first document
// counts; a file with no document gives all defaults. On failure returns
// the YAML reader's error, or one error listing every value of the wrong
// type with its line ("yaml: unmarshal errors:" and one "  line N: ..."
// entry per value).
Result<Config> parseConfig(std::string_view yaml);

// Fills `config` from config.yaml in the working directory. Fails with
// "Failed to read YAML file: %v" or "Failed to unmarshal YAML: %v", leaving
// `config` as it was.
Status readConfig(Config& config);

}  // namespace tavrin::domain
