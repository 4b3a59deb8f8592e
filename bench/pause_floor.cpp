// The floor under the added latency of a reply: how late a bare 100 ms pause
// of this machine ends, the pause every reply takes before it is flushed.
// Prints the median and 99th percentile overshoot in milliseconds over
// argv[1] pauses (default 50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  if (count <= 0) return 2;
  std::vector<double> late;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    late.push_back(took.count() - 100);
  }
  std::sort(late.begin(), late.end());
  const auto at = [&](int percent) {
    const std::size_t rank = (late.size() * percent + 99) / 100;
    return late[std::max<std::size_t>(rank, 1) - 1];
  };
  std::printf("%.3f %.3f\n", at(50), at(99));
  return 0;
}
