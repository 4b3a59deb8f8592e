// The six on/off switches of one run as a record: what the command line
// chose, handed to the session and its handlers. The command line's reader
// is in switches.h.
#pragma once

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

}  // namespace tavrin
