// The reader against the JSONTestSuite parsing corpus: y_ files must parse,
// n_ files must be rejected, i_ files may go either way but must not crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"

namespace tavrin::json {
namespace {

namespace fs = std::filesystem;

// n_ files accepted on purpose, because incoming text turns invalid UTF-8
// and lone surrogate escapes inside strings into U+FFFD before parsing.
// None of the corpus's n_ files needs it: its invalid UTF-8 cases sit
// outside strings or after a backslash, which stay errors after the repair
// (the in-string cases are i_ files).
const std::set<std::string> kAcceptedAfterRepair = {};

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> corpus() {
  const fs::path dir = fs::path(TAVRIN_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsonConformance, TestSuiteParsingCorpus) {
  const std::vector<fs::path> files = corpus();
  if (files.empty()) {
    GTEST_SKIP() << "no JSONTestSuite files in " TAVRIN_TESTDATA_DIR "/json-test-suite/test_parsing";
  }
  int accepted = 0, rejected = 0, either = 0;
  std::set<std::string> exceptionsSeen;
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string text = readWhole(path);
    const Status syntax = validate(text);
    // Decoding into no fields must agree with the syntax check: a top-level
    // value other than an object is only a type error.
    const Status decoded = decode(text, {});
    if (syntax.has_value() && !decoded.has_value()) {
      EXPECT_EQ(decoded.error().message.rfind("json: cannot unmarshal ", 0), 0u) << decoded.error().message;
    }
    if (!syntax.has_value()) {
      EXPECT_FALSE(decoded.has_value());
    }

    if (name.starts_with("y_")) {
      EXPECT_TRUE(syntax.has_value()) << syntax.error().message;
      ++accepted;
    } else if (name.starts_with("n_")) {
      if (kAcceptedAfterRepair.count(name)) {
        EXPECT_TRUE(syntax.has_value()) << "listed as accepted after repair: " << syntax.error().message;
        exceptionsSeen.insert(name);
      } else {
        EXPECT_FALSE(syntax.has_value()) << "accepted: " << text;
      }
      ++rejected;
    } else {
      ++either;
    }
  }
  EXPECT_EQ(exceptionsSeen, kAcceptedAfterRepair);
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
  EXPECT_GT(either, 0);
}

}  // namespace
}  // namespace tavrin::json
