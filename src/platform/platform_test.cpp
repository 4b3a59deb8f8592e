// The process's descriptor table, grown before a fleet's terminals
// connect so that it never grows while they run.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tavrin::platform {
namespace {

// The descriptors the table holds now, as the kernel tells it.
std::size_t tableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

TEST(Descriptors, TheTableIsGrownOnceAndNothingIsLeftOpen) {
  std::size_t hard = 0;
  const std::size_t limit = raiseOpenFileLimit(4096, hard);
  const std::size_t wanted = std::min<std::size_t>(limit, 4096);
  const std::size_t before = tableSize();
  ASSERT_GT(before, 0u);
  const std::size_t open = processFigures(true).openFiles;
  reserveDescriptors(wanted);
  EXPECT_GE(tableSize(), wanted);
  EXPECT_EQ(processFigures(true).openFiles, open);
  // Past the open-file limit, or nothing at all: the table is as it was.
  const std::size_t grown = tableSize();
  reserveDescriptors(limit + 1);
  reserveDescriptors(0);
  EXPECT_EQ(tableSize(), grown);
  EXPECT_EQ(processFigures(true).openFiles, open);
}

}  // namespace
}  // namespace tavrin::platform
