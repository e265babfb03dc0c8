// One device listing against the real usbmuxd at /var/run/usbmuxd: ours beside
// libusbmuxd's usbmuxd_get_device_list (the client library the
// libimobiledevice tools use), alternating in one loop so that both see the
// same daemon load. Reports the median and 99th percentile of each and the
// ratio of the medians. usbmux_bench sets ours beside a bare socket exchange.
//
// Needs a running daemon: `usbmuxd -f -U root` as root on a machine without
// one.

#include <benchmark/benchmark.h>
#include <usbmuxd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "usbmux/usbmux.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSocketPath = "/var/run/usbmuxd";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One libusbmuxd listing; the device count, or -1 on failure.
int libusbmuxdListing() {
  usbmuxd_device_info_t* list = nullptr;
  int count = usbmuxd_get_device_list(&list);
  if (list) usbmuxd_device_list_free(&list);
  return count;
}

void BM_ListingBesideLibusbmuxd(benchmark::State& state) {
  Context ctx = Context::Background();
  if (auto listed = ListUsbmuxDevicesFromAddr(ctx, "unix", kSocketPath);
      !listed.ok() || libusbmuxdListing() < 0) {
    state.SkipWithError(
        "usbmuxd does not answer at /var/run/usbmuxd; start `usbmuxd -f -U "
        "root`");
    return;
  }
  std::vector<double> samples[2];  // ours, libusbmuxd
  int rotation = 0;
  for (auto _ : state) {
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      int side = (rotation + k) % 2;
      auto t0 = Clock::now();
      if (side == 0) {
        auto listed = ListUsbmuxDevicesFromAddr(ctx, "unix", kSocketPath);
        ok = ok && listed.ok();
        if (listed.ok()) benchmark::DoNotOptimize(listed->data());
      } else {
        ok = ok && libusbmuxdListing() >= 0;
      }
      samples[side].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    rotation ^= 1;
    if (!ok) {
      state.SkipWithError("a listing failed");
      break;
    }
  }
  if (samples[0].empty()) return;
  double ours = percentile(samples[0], 0.5);
  double lib = percentile(samples[1], 0.5);
  state.counters["ours_median_us"] = ours;
  state.counters["ours_p99_us"] = percentile(samples[0], 0.99);
  state.counters["libusbmuxd_median_us"] = lib;
  state.counters["libusbmuxd_p99_us"] = percentile(samples[1], 0.99);
  state.counters["median_ratio"] = ours / lib;
}

BENCHMARK(BM_ListingBesideLibusbmuxd)
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
