// The verdict of a run as JUnit XML, the format CI servers show: one test
// case per threshold and one per gateway check.
#include <cstdio>

#include "fleet/report.h"
#include "support/json.h"

namespace tavrin::fleet {
namespace {

// `text` as XML character data or an attribute's value: valid UTF-8, the
// markup characters escaped, and the control characters XML 1.0 cannot
// hold shown as U+FFFD.
std::string xmlText(std::string_view text) {
  const std::string valid = json::sanitize(text);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

struct Case {
  std::string name;
  std::optional<std::string> failure;  // its message
  std::string detail;                  // the failure's text
};

void suite(std::string& out, std::string_view name, const std::vector<Case>& cases) {
  std::size_t failures = 0;
  for (const Case& c : cases) failures += c.failure ? 1 : 0;
  out += "  <testsuite name=\"" + xmlText(name) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\">\n";
  for (const Case& c : cases) {
    out += "    <testcase classname=\"tavrin-fleet." + xmlText(name) + "\" name=\"" +
           xmlText(c.name) + "\" time=\"0\"";
    if (!c.failure) {
      out += "/>\n";
      continue;
    }
    out += ">\n      <failure message=\"" + xmlText(*c.failure) + "\" type=\"" + xmlText(name) +
           "\">" + xmlText(c.detail) + "</failure>\n    </testcase>\n";
  }
  out += "  </testsuite>\n";
}

}  // namespace

std::string junitXml(const Report& report) {
  std::vector<Case> thresholds;
  for (const Verdict& v : report.thresholds) {
    Case& c = thresholds.emplace_back(Case{v.expr, std::nullopt, {}});
    if (!v.ok) {
      c.failure = v.line();
      c.detail = "value: " + v.valueText + "\n";
    }
  }
  std::vector<Case> checks;
  const GatewayTotals& g = report.gateway;
  for (std::size_t k = 0; k < kGatewayChecks; ++k) {
    const std::string name(kGatewayCheckNames[k]);
    Case& c = checks.emplace_back(Case{name, std::nullopt, {}});
    if (g.checks[k] == 0) continue;
    c.failure = "gateway." + name + ": " + std::to_string(g.checks[k]);
    c.detail = "count: " + std::to_string(g.checks[k]) + "\n";
    if (static_cast<GatewayCheck>(k) == GatewayCheck::Refused) {
      for (const auto& [result, n] : g.refused) {
        c.detail += "result " + result + ": " + std::to_string(n) + "\n";
      }
    }
    for (const GatewayExample& e : g.examples) {
      if (e.check != static_cast<GatewayCheck>(k)) continue;
      c.detail += "example: tid " + e.tid + ", id " + e.id + ", at " + seconds(e.t) + " s";
      if (e.seconds) c.detail += ", after " + seconds(*e.seconds) + " s";
      if (e.message) c.detail += ": " + *e.message;
      c.detail += "\n";
    }
  }
  std::size_t failures = 0;
  for (const Case& c : thresholds) failures += c.failure ? 1 : 0;
  for (const Case& c : checks) failures += c.failure ? 1 : 0;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"tavrin-fleet\" tests=\"" +
         std::to_string(thresholds.size() + checks.size()) + "\" failures=\"" +
         std::to_string(failures) + "\">\n";
  suite(out, "thresholds", thresholds);
  suite(out, "gateway", checks);
  out += "</testsuites>\n";
  return out;
}

}  // namespace tavrin::fleet
