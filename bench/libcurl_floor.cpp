// The floor under tavrin's start-up time and resident memory: a program that
// only loads libcurl, linked as tavrin links it, and sets it up, as tavrin
// must before it can connect. It prints its own peak resident memory
// (the VmHWM line of /proc/self/status); session_bench.py times it next to
// tavrin.
#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <string>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  curl_easy_cleanup(handle);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::cout << line << '\n';
  }
  curl_global_cleanup();
  return 0;
}
