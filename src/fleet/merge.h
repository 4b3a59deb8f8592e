// Adding up the reports of a sharded run: `tavrin-fleet merge`. Each
// shard's report is read back into a Report (report_read.cpp), the Reports
// are added, and the sum is judged and written by the same code as one
// run's report.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/report.h"
#include "support/result.h"

namespace tavrin::fleet {

class ReportSum {
 public:
  ReportSum();
  // Adds `report`, read from `source`: counts and histograms are added
  // exactly, `seconds` is the longest, the added latency's and the loop
  // lag's percentiles the largest (a bound from above), the series added
  // interval by interval, the terminals listed after those already there,
  // and the shard's own figures kept in the sum's shards (an added-up
  // report's shards as they are). Fails, adding nothing, when a terminal is
  // already in the sum: the shards overlapped, or a report was given twice.
  Status add(const Report& report, const std::string& source);
  Report& sum() { return sum_; }

 private:
  Report sum_;
  std::unordered_map<std::string, std::string> sourceOf_;  // by tid
};

// tavrin-fleet merge [-threshold EXPR]... [-report FILE] [-html FILE]
// [-junit FILE] REPORT...: prints the sum of the reports (or writes it to -report's
// file), the threshold lines on standard error, and returns the exit
// status: 0, 1 (a report unreadable, terminals in two reports, a terminal
// failed, an output not written), 2 (usage), 3 (a threshold failed).
// `reportPage` is the HTML report's page (pages::report()).
int mergeCommand(const std::vector<std::string>& args, std::string_view reportPage);

}  // namespace tavrin::fleet
