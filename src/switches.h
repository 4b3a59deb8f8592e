// The six on/off switches of the command line. Each switch is written
// -name or --name, optionally with =value (1 t T true TRUE True or
// 0 f F false FALSE False); "--", a lone "-" or a word without a leading
// dash ends them. -h and -help print the usage text; an unknown switch, a
// bad value or a malformed word gives a message and the usage text and
// status 2. `failed` and `error` exist only when the
// configuration enables resends.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argument.h"
#include "domain/config.h"

namespace tavrin {

// A further option of a program beyond the six switches: with a
// `placeholder` it takes a value (-name VALUE or -name=VALUE), without one
// it is on or off like the six.
struct ExtraOption {
  std::string_view name;
  std::string_view placeholder;  // shown in the usage text; "" for on/off
  std::string_view help;
};

// What parsing the words decided.
struct SwitchOutcome {
  Argument arguments;
  // The extra options given, in command-line order: (name, value); an
  // on/off option's value is "true" or "false".
  std::vector<std::pair<std::string, std::string>> extras;
  bool exit = false;       // true: end the process with `exitStatus`
  int exitStatus = 0;      // 0 after help, 2 after a switch error
  std::string errorText;   // what goes to standard error (message and usage)
};

// Parses the words after the program name. `program` is the first word of
// the command line, used in the usage text. Pure: prints nothing.
SwitchOutcome parseSwitches(std::string_view program,
                            const std::vector<std::string>& words,
                            bool resendEnabled,
                            const std::vector<ExtraOption>& extras = {});

// Parses the process's command line; of `config` only resendEnabled is
// read. The caller writes `errorText` to standard error and ends the
// process when `exit` is set.
SwitchOutcome parseArguments(const domain::Config& config, int argc, char** argv,
                             const std::vector<ExtraOption>& extras = {});

}  // namespace tavrin
