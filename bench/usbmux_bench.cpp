// One device listing against the real usbmuxd at /var/run/usbmuxd, beside the
// least a client can do for the same answer: a bare blocking socket that
// connects, writes the same ListDevices packet, reads the header and the
// payload, and closes (no deadline, no cancellation, no parsing). The paired
// benchmark runs them in one loop, so that they see the same daemon load, and
// reports the median and 99th percentile of each and the ratio of the medians.
//
// Needs a running daemon: `usbmuxd -f -U root` as root on a machine without
// one.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/context.h"
#include "usbmux/usbmux.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSocketPath = "/var/run/usbmuxd";

bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The bare exchange; returns the payload size, or -1 on failure.
long bareExchange(const std::string& packet, std::string& payload) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  long result = -1;
  unsigned char header[16];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, packet.data(), packet.size()) ==
          static_cast<ssize_t>(packet.size()) &&
      readFull(fd, reinterpret_cast<char*>(header), sizeof header)) {
    uint32_t length = header[0] | header[1] << 8 | header[2] << 16 |
                      static_cast<uint32_t>(header[3]) << 24;
    if (length >= 16 && length <= kUsbmuxMaxPacket) {
      payload.resize(length - 16);
      if (readFull(fd, payload.data(), payload.size())) {
        result = static_cast<long>(payload.size());
      }
    }
  }
  ::close(fd);
  return result;
}

bool daemonAnswers(benchmark::State& state) {
  auto listed =
      ListUsbmuxDevicesFromAddr(Context::Background(), "unix", kSocketPath);
  if (listed.ok()) return true;
  state.SkipWithError(("usbmuxd does not answer at /var/run/usbmuxd (" +
                       listed.error().message() +
                       "); start `usbmuxd -f -U root`")
                          .c_str());
  return false;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ListUsbmuxDevices(benchmark::State& state) {
  if (!daemonAnswers(state)) return;
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto listed = ListUsbmuxDevicesFromAddr(ctx, "unix", kSocketPath);
    if (!listed.ok()) {
      state.SkipWithError(listed.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed->data());
  }
}

void BM_BareSocketExchange(benchmark::State& state) {
  if (!daemonAnswers(state)) return;
  std::string packet = *EncodeUsbmuxPacket(1, UsbmuxListDevicesRequest());
  std::string payload;
  for (auto _ : state) {
    if (bareExchange(packet, payload) < 0) {
      state.SkipWithError("bare exchange failed");
      break;
    }
    benchmark::DoNotOptimize(payload.data());
  }
}

// The three ways in one loop, their order rotating each iteration so that none
// always finds the daemon just woken by another: our listing, the bare
// exchange, and the bare exchange followed by our reading of its payload (which
// shows what the listing costs beyond parsing).
void BM_ListingBesideBareExchange(benchmark::State& state) {
  if (!daemonAnswers(state)) return;
  Context ctx = Context::Background();
  std::string packet = *EncodeUsbmuxPacket(1, UsbmuxListDevicesRequest());
  std::string payload;
  std::vector<double> samples[3];  // ours, bare, bare + parse
  int rotation = 0;
  for (auto _ : state) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      int side = (rotation + k) % 3;
      auto t0 = Clock::now();
      if (side == 0) {
        auto listed = ListUsbmuxDevicesFromAddr(ctx, "unix", kSocketPath);
        ok = ok && listed.ok();
        if (listed.ok()) benchmark::DoNotOptimize(listed->data());
      } else {
        ok = ok && bareExchange(packet, payload) >= 0;
        if (side == 2) {
          auto listed = ParseUsbmuxDeviceList(payload);
          ok = ok && listed.ok();
          if (listed.ok()) benchmark::DoNotOptimize(listed->data());
        }
      }
      samples[side].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    rotation = (rotation + 1) % 3;
    if (!ok) {
      state.SkipWithError("an exchange failed");
      break;
    }
  }
  if (samples[0].empty()) return;
  double ours = percentile(samples[0], 0.5);
  double bare = percentile(samples[1], 0.5);
  double bare_parse = percentile(samples[2], 0.5);
  state.counters["ours_median_us"] = ours;
  state.counters["ours_p99_us"] = percentile(samples[0], 0.99);
  state.counters["bare_median_us"] = bare;
  state.counters["bare_p99_us"] = percentile(samples[1], 0.99);
  state.counters["bare_parse_median_us"] = bare_parse;
  state.counters["median_ratio"] = ours / bare;
  state.counters["ratio_to_bare_parse"] = ours / bare_parse;
}

BENCHMARK(BM_ListUsbmuxDevices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSocketExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingBesideBareExchange)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
