// Cost of the pure parsers on the session's hot path and at start-up:
// cutting the byte stream into messages, decoding a message's type and its
// request record, encoding an advice, and loading the configuration.
// Each benchmark reports items per second, an item being one message (or
// one configuration load), so the inverse is the cost per item.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "framing.h"
#include "iris/records.h"
#include "preload/list.h"
#include "support/json.h"
#include "transaction.h"

namespace {

using namespace tavrin;

constexpr std::string_view kPayAdvAck =
    R"({"type":"PAYADVACK","id":"0f8e2c4a-7d1b-4c5e-9a3f-2b6d8e1c0a77","result":"OK"})";
constexpr std::string_view kPay =
    R"({"type":"PAY","epos":"E-01","amount":"12.50","tip":"1.50","id":"0f8e2c4a-7d1b-4c5e-9a3f-2b6d8e1c0a77"})";
constexpr std::string_view kRefund =
    R"({"type":"REFUND","epos":"E-01","amount":"10.00","rrc":"123456789012","id":"r-1"})";
constexpr std::string_view kIris =
    R"({"type":"IRIS","id":"i-1","result":"SUCCESS","tid":"T0000001","amount":"12.50","tip":"0","batch":"12"})";

constexpr std::string_view kConfig =
    "url: gateway.example.net\n"
    "port: \"7001\"\n"
    "tid: T0000001\n"
    "mid: M000000001\n"
    "token: terminal-token\n"
    "card: \"4111111111111111\"\n"
    "batch: \"12\"\n"
    "failAmount: \"13.13\"\n"
    "posErrorAmount: \"99.99\"\n"
    "resendEnabled: yes\n"
    "preloadMenu: no\n"
    "apiUrl: https://backoffice.example.net\n";

// `count` copies of `message` back to back, as a flood arrives.
std::string stream(std::string_view message, std::size_t count) {
  std::string out;
  out.reserve(message.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(message);
  return out;
}

// The stream in 4096-byte reads, as the session reader sees it.
void BM_FrameScan(benchmark::State& state) {
  const std::size_t kMessages = 10000;
  const std::string bytes = stream(kPayAdvAck, kMessages);
  for (auto _ : state) {
    FrameScanner scanner;
    std::size_t found = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      std::string_view chunk = std::string_view(bytes).substr(at, 4096);
      for (;;) {
        std::size_t n = scanner.scan(chunk);
        if (n == std::string_view::npos) break;
        ++found;
        chunk.remove_prefix(n);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_FrameScan);

// The type probe every incoming message goes through.
void BM_DecodeType(benchmark::State& state) {
  for (auto _ : state) {
    std::string type;
    const json::Field probe[] = {{"type", &type}};
    Status s = json::decode(kPayAdvAck, probe);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeType);

// The quick type reader that spares most messages the full decoder.
void BM_QuickType(benchmark::State& state) {
  for (auto _ : state) {
    std::string type;
    bool quick = quickMessageType(kPayAdvAck, type);
    benchmark::DoNotOptimize(quick);
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuickType);

// Framing and the type probe together, as the read loop does them: the
// parsing share of one print-only message.
void BM_FrameAndDecodeType(benchmark::State& state) {
  const std::size_t kMessages = 10000;
  const std::string bytes = stream(kPayAdvAck, kMessages);
  for (auto _ : state) {
    FrameScanner scanner;
    std::string_view rest = bytes;
    std::size_t printOnly = 0;
    for (;;) {
      std::size_t n = scanner.scan(rest);
      if (n == std::string_view::npos) break;
      const std::string_view text = rest.substr(0, n);
      const Result<std::string> type = messageType(text);
      if (!type) state.SkipWithError("undecodable");
      else if (type.value() == "PAYADVACK") ++printOnly;
      rest.remove_prefix(n);
    }
    benchmark::DoNotOptimize(printOnly);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FrameAndDecodeType);

template <class Record>
void decodeRecord(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    Record record;
    auto fields = fieldsOf(record);
    Status s = json::decode(text, fields);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DecodePay(benchmark::State& state) { decodeRecord<Initiation>(state, kPay); }
void BM_DecodeRefund(benchmark::State& state) { decodeRecord<RefundInitiation>(state, kRefund); }
void BM_DecodeIris(benchmark::State& state) { decodeRecord<iris::IrisResult>(state, kIris); }
BENCHMARK(BM_DecodePay);
BENCHMARK(BM_DecodeRefund);
BENCHMARK(BM_DecodeIris);

void BM_EncodeAdvice(benchmark::State& state) {
  Advice advice{"0f8e2c4a-7d1b-4c5e-9a3f-2b6d8e1c0a77", "PAYADV", "SUCCESS",
                "T0000001", "M000000001", "4111111111111111", "123456", "1.50",
                "20240501123000", "A0000000031010", "CONTACTLESS", "VISA",
                "012345678901", "PURCHASE", "14.00", "12", "000"};
  for (auto _ : state) {
    std::string text = encode(advice);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAdvice);

// A full first page of the back office's list (50 items).
void BM_DecodeTransactionList(benchmark::State& state) {
  std::string body = R"({"total_count":50,"page":1,"items":[)";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) body += ',';
    body += R"({"transactionId":"pre-)" + std::to_string(i) +
            R"(","amount":1250,"currency":"EUR","type":"SALE","terminal":"T1",)"
            R"("status":"NEW","createdAt":"2024-05-01T10:00:00Z","description":"Coffee"})";
  }
  body += "]}";
  for (auto _ : state) {
    Result<preload::TransactionList> list = preload::decodeTransactionList(body);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTransactionList);

// The YAML conversion of a typical config.yaml.
void BM_ParseConfig(benchmark::State& state) {
  for (auto _ : state) {
    Result<domain::Config> config = domain::parseConfig(kConfig);
    if (!config) state.SkipWithError(config.error().message.c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseConfig);

// Start-up's whole configuration step: reading config.yaml from the working
// directory and converting it.
void BM_ReadConfig(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path previous = fs::current_path();
  char pattern[] = "/tmp/tavrin-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  std::ofstream(fs::path(dir) / "config.yaml") << kConfig;
  fs::current_path(dir);
  for (auto _ : state) {
    domain::Config config;
    // A load that fails stops early and would time the wrong thing.
    if (!domain::readConfig(config)) {
      state.SkipWithError("the configuration did not load");
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  fs::current_path(previous);
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadConfig);

}  // namespace

BENCHMARK_MAIN();
