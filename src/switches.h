// The six on/off switches of the command line. Each switch is written
// -name or --name, optionally with =value (1 t T true TRUE True or
// 0 f F false FALSE False); "--", a lone "-" or a word without a leading
// dash ends them. -h and -help print the usage text; an unknown switch, a
// bad value or a malformed word prints a message and the usage text and
// ends the process with status 2. `failed` and `error` exist only when the
// configuration enables resends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"

namespace tavrin {

struct Argument {
  bool NoSsl = false;     // no-ssl
  bool Canceled = false;  // canceled
  bool Failed = false;    // failed (registered only with resendEnabled)
  bool Error = false;     // error (registered only with resendEnabled)
  bool Sttl = false;      // sttl
  bool Iris = false;      // iris

  bool operator==(const Argument&) const = default;
};

// What parsing the words decided.
struct SwitchOutcome {
  Argument arguments;
  bool exit = false;       // true: end the process with `exitStatus`
  int exitStatus = 0;      // 0 after help, 2 after a switch error
  std::string errorText;   // what goes to standard error (message and usage)
};

// Parses the words after the program name. `program` is the first word of
// the command line, used in the usage text. Pure: prints nothing.
SwitchOutcome parseSwitches(std::string_view program,
                            const std::vector<std::string>& words,
                            bool resendEnabled);

// Parses the process's command line into `arguments`; of `config` only
// resendEnabled is read. On a help request or a switch error writes the
// parser's text to standard error and ends the process (status 0 or 2).
void parseArguments(Argument& arguments, const domain::Config& config,
                    int argc, char** argv);

}  // namespace tavrin
