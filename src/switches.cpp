/*
 * Turns the words of a command line into an outcome holding switch settings or an exit status with
 * text to show. parseArguments separates the program name from the words; parseSwitches then walks
 * them left to right, looking each name up first in the built-in table and then in the caller's
 * extras. Table switches set members of an Argument, while extras are collected as pairs of name
 * and value. Help and errors both leave through stop with the usage text, so the caller does the
 * printing and exiting.
 */
#include "switches.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "support/utf8.h"

namespace tavrin {
namespace {

struct Switch {
  std::string_view name;
  std::string_view help;
  // A pointer to member, so that one assignment in the parse loop serves every row of the table.
  bool Argument::*field;
  bool resendOnly;  // registered only when resendEnabled is true
};

constexpr std::array<Switch, 6> kSwitches = {{
    {"no-ssl", "Skip ssl handshake", &Argument::NoSsl, false},
    {"canceled", "The advice will have result canceled", &Argument::Canceled, false},
    {"failed", "The advice will have result failed (used on resend)", &Argument::Failed, true},
    {"error", "The advice will result in a POS error message", &Argument::Error, true},
    {"sttl", "The device will send STTL clearing batch message", &Argument::Sttl, false},
    {"iris", "Will complete the transaction with the IRIS payment method", &Argument::Iris, false},
}};

bool registered(const Switch& s, bool resendEnabled) {
  return resendEnabled || !s.resendOnly;
}

// A resend-only switch is passed over while resend is off, so it is treated like an unknown name
// and can still match an extra.
const Switch* find(std::string_view name, bool resendEnabled) {
  for (const Switch& s : kSwitches) {
    if (s.name == name && registered(s, resendEnabled)) return &s;
  }
  return nullptr;
}

// Table rows are turned into ExtraOption values with an empty placeholder, so that both kinds can
// be sorted by name into one list.
std::string usage(std::string_view program, bool resendEnabled,
                  const std::vector<ExtraOption>& extras) {
  std::vector<ExtraOption> listed;
  for (const Switch& s : kSwitches) {
    if (registered(s, resendEnabled)) listed.push_back({s.name, {}, s.help});
  }
  listed.insert(listed.end(), extras.begin(), extras.end());
  std::sort(listed.begin(), listed.end(),
            [](const ExtraOption& a, const ExtraOption& b) { return a.name < b.name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const ExtraOption& s : listed) {
    text += "  -";
    text += s.name;
    if (!s.placeholder.empty()) {
      text += ' ';
      text += s.placeholder;
    }
    text += "\n    \t";
    text += s.help;
    text += '\n';
  }
  return text;
}

const ExtraOption* findExtra(std::string_view name, const std::vector<ExtraOption>& extras) {
  for (const ExtraOption& e : extras) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Only these exact spellings count; "yes", "tRUE" or an empty value give nullopt, which the caller
// reports as an error.
std::optional<bool> parseTruth(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) return false;
  return std::nullopt;
}

// Characters outside ASCII that are shown escaped because they do not
// print visibly: C1 controls, spaces other than the blank, format
// characters, separators, private use and non-characters.
bool printable(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask ignores the lowest bit and the plane, so it matches the last two code points of each
  // plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Pads with zeros to the given width: a line-feed-sized value 10 with width 2 ends in 0a. The
// longest use here, \U and eight digits, fits the buffer with its terminator.
void appendHex(std::string& out, const char* prefix, unsigned value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, width, value);
  out += buffer;
}

// Double-quoted with backslash escapes, so that any byte of the value
// can be read back from the message.
std::string quote(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    unsigned char c = static_cast<unsigned char>(value[0]);
    if (c < 0x80) {
      value.remove_prefix(1);
      // Each continue here goes on with the while loop, not the switch; the byte has already been
      // removed from value.
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const utf8::Step step = utf8::step(value);
    if (!step.valid) {
      // Each byte of an invalid stretch shows as \xNN of its own.
      appendHex(out, "\\x", c, 2);
      // Only one byte is dropped although the invalid part may be longer. Its remaining bytes are
      // continuation bytes, invalid on their own, so they come back here one by one: E2 82 before
      // an A shows as \xe2\x82A.
      value.remove_prefix(1);
      continue;
    }
    if (printable(step.rune)) {
      out += value.substr(0, step.length);
    } else if (step.rune < 0x10000) {
      appendHex(out, "\\u", static_cast<unsigned>(step.rune), 4);
    } else {
      appendHex(out, "\\U", static_cast<unsigned>(step.rune), 8);
    }
    value.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

// Works on its own copy of the outcome, so settings read before the stop are kept in what is
// returned.
SwitchOutcome stop(SwitchOutcome outcome, int status, std::string text) {
  outcome.exit = true;
  outcome.exitStatus = status;
  outcome.errorText = std::move(text);
  return outcome;
}

}  // namespace

SwitchOutcome parseSwitches(std::string_view program,
                            const std::vector<std::string>& words,
                            bool resendEnabled,
                            const std::vector<ExtraOption>& extras) {
  SwitchOutcome outcome;
  // Wrong usage ends with status 2, whereas a request for help ends with 0.
  auto fail = [&](const std::string& message) {
    return stop(outcome, 2, message + "\n" + usage(program, resendEnabled, extras));
  };
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    std::string_view s = word;
    // A lone dash or any word without one is the first positional word.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the switches and is consumed
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    // Catches a third dash and a missing name, as in ---x or -=x.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + word);
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign, so -a=b=c has the value b=c. hasValue keeps -a= (an empty
    // value) apart from -a (none).
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    const Switch* sw = find(name, resendEnabled);
    const ExtraOption* extra = sw == nullptr ? findExtra(name, extras) : nullptr;
    if (extra != nullptr && !extra->placeholder.empty()) {
      if (!hasValue) {
        if (at + 1 >= words.size()) {
          return fail("flag needs an argument: -" + std::string(name));
        }
        // The next word is taken as the value even if it begins with a dash; advancing at keeps
        // the loop from reading it again as a switch.
        value = words[++at];
      }
      outcome.extras.emplace_back(std::string(name), std::string(value));
      continue;
    }
    if (sw == nullptr && extra == nullptr) {
      // Reached only when neither the table nor the extras define the name, so an extra called h
      // or help takes precedence.
      if (name == "h" || name == "help") {
        return stop(outcome, 0, usage(program, resendEnabled, extras));
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // An on/off switch: given alone it is on, or with a truth value.
    std::optional<bool> on = hasValue ? parseTruth(value) : true;
    // Tests whether there is a truth value at all, not what it is: -iris=false goes on and
    // switches the member off.
    if (!on) {
      return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                  ": parse error");
    }
    // Extras get the normalised word, so -x=T is stored as "true". A repeated extra adds another
    // pair, while a repeated table switch overwrites the earlier setting.
    if (extra != nullptr) {
      outcome.extras.emplace_back(std::string(name), *on ? "true" : "false");
    } else {
      outcome.arguments.*(sw->field) = *on;
    }
  }
  return outcome;
}

SwitchOutcome parseArguments(const domain::Config& config, int argc, char** argv,
                             const std::vector<ExtraOption>& extras) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // argc can be 0 and argv[0] null; a string_view must not be built from a null pointer, so the
  // name is then empty.
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  return parseSwitches(program, words, config.ResendEnabled, extras);
}

}  // namespace tavrin
