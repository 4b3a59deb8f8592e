// The gateway's examples and refusals as JSON, written alike by the report
// (report_json.cpp) and GET /api/status (status_json.cpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fleet/sample.h"

namespace tavrin::fleet {

// [{"check","tid","id","t","seconds","message"}, ...]
nlohmann::ordered_json gatewayExamplesJson(const std::vector<GatewayExample>& examples);
// {"RESULT": count, ...}, in the order of the results
nlohmann::ordered_json gatewayRefusedJson(
    const std::vector<std::pair<std::string, std::uint64_t>>& refused);

}  // namespace tavrin::fleet
