#include "fleet/observer.h"

#include <algorithm>
#include <mutex>

#include "support/json.h"

namespace tavrin::fleet {
namespace {

void countRefusal(GatewayFigures& gateway, std::string_view result) {
  std::lock_guard<std::mutex> guard(gateway.lock);
  auto& refused = gateway.refused;
  for (auto& [value, count] : refused) {
    if (value == result) {
      ++count;
      return;
    }
  }
  if (refused.size() < GatewayFigures::kResults) {
    refused.emplace_back(std::string(result), 1);
    return;
  }
  // The table is full: the rest add up in one entry past it.
  if (refused.size() == GatewayFigures::kResults) {
    refused.emplace_back(std::string(GatewayFigures::kOtherResult), 0);
  }
  ++refused.back().second;
}

}  // namespace

void addFinding(GatewayFigures& gateway, std::string_view tid, const GatewayFinding& finding) {
  gateway.checks[static_cast<std::size_t>(finding.check)].fetch_add(1, std::memory_order_relaxed);
  if (finding.check == GatewayCheck::Refused) countRefusal(gateway, finding.result);
  if (gateway.examplesFull.load(std::memory_order_relaxed)) return;
  GatewayFigures::Example example;
  example.check = finding.check;
  example.tid = std::string(tid);
  example.id = std::string(finding.id);
  example.at = finding.at;
  example.nanos = finding.nanos;
  if (!finding.message.empty()) {
    example.message = json::hideMembers(
        finding.message.substr(0, GatewayFigures::kExampleText), "token", "\"***\"");
  }
  std::lock_guard<std::mutex> guard(gateway.lock);
  if (gateway.examples.size() >= GatewayFigures::kExamples) return;
  gateway.examples.push_back(std::move(example));
  if (gateway.examples.size() == GatewayFigures::kExamples) {
    gateway.examplesFull.store(true, std::memory_order_relaxed);
  }
}

}  // namespace tavrin::fleet
