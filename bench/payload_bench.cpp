// Building and writing the largest cable log a scan can produce: the demo
// reading plus eight crash files cut at 64 KiB each. Throughput is MB/s of JSON
// written. The peer is Boost.JSON serialising the same document from its own
// tree.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "base/json_writer.h"
#include "reader/demo_device.h"
#include "reader/payload_builder.h"

namespace velmora {
namespace {

constexpr size_t kCrashFileCap = 64 * 1024;
constexpr int kCrashFiles = 8;

// Text shaped like a pretty-printed panic log: quotes, backslashes, line feeds
// and tabs, the characters a JSON writer has to escape, between long plain
// runs.
std::string PanicLikeText(int seed) {
  std::string text =
      "{\"bug_type\":\"210\",\"timestamp\":\"2026-02-12 03:52:01.00 "
      "-0500\"}\n{\n";
  int line = 0;
  while (text.size() < kCrashFileCap) {
    text += "  \"panicString\" : \"panic(cpu " +
            std::to_string((seed + line) % 6) + " caller 0xfffffff0" +
            std::to_string(100000 + line * 7919) +
            "): Kernel data abort. at pc 0xfffffff02a1b3c4d, lr "
            "0x2f0e7ff02a1b3c00\\n"
            "\\tDebugger message: panic\\nMemory ID: 0x6\\nOS release type: "
            "User\",\n";
    ++line;
  }
  text.resize(kCrashFileCap);
  return text;
}

DeviceRead MaximalReading() {
  DeviceRead read = MakeDemoDeviceRead("");
  for (int i = 0; i < kCrashFiles; ++i) {
    read.CrashFiles.push_back(
        {"panic-full-2026-02-12-03520" + std::to_string(i) + ".ips",
         PanicLikeText(i)});
  }
  return read;
}

void BM_BuildAndWriteCableLog(benchmark::State& state) {
  const DeviceRead read = MaximalReading();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = EncodeJson(BuildCableLogPayload("windows", read));
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["json_bytes"] = static_cast<double>(
      EncodeJson(BuildCableLogPayload("windows", read)).size());
}
BENCHMARK(BM_BuildAndWriteCableLog)->Unit(benchmark::kMillisecond);

void BM_BuildCableLog(benchmark::State& state) {
  const DeviceRead read = MaximalReading();
  for (auto _ : state) {
    CableLogPayload payload = BuildCableLogPayload("windows", read);
    benchmark::DoNotOptimize(&payload);
  }
}
BENCHMARK(BM_BuildCableLog)->Unit(benchmark::kMicrosecond);

void BM_WriteCableLog(benchmark::State& state) {
  const CableLogPayload payload =
      BuildCableLogPayload("windows", MaximalReading());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = EncodeJson(payload);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteCableLog)->Unit(benchmark::kMillisecond);

void BM_PeerBoostJsonSerialize(benchmark::State& state) {
  const boost::json::value doc = boost::json::parse(
      EncodeJson(BuildCableLogPayload("windows", MaximalReading())));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = boost::json::serialize(doc);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PeerBoostJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
