/*
 * Drives the driver status check through its outcomes and compares the whole result, both message
 * languages included. The tests that reach a service mostly script a fake one, pass its network
 * and address to the check, and expect one listing to be turned into a verdict, a text pair and a
 * device list. checkDriverStatusWith takes the tool probe as a callable, so a test can fix its
 * answer, while CheckDriverStatus is called without one. The JSON test fills the struct by hand
 * and needs no service, and the last test talks to a real daemon or skips itself.
 */
#include "usbmux/driver_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.h"
#include "tests/support/fake_usbmux.h"
#include "tests/support/test_http_server.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeUsbmuxEntry;
using test::FakeUsbmuxScript;
using test::FakeUsbmuxServer;
using test::UsbmuxDeviceListXml;
using test::UsbmuxFrame;
using test::UsbmuxHeader;

// The host's default service is named when it cannot be reached.
const char* const kUnreachableVi =
    HostIsWindows()
        ? "Chưa kết nối được Apple Mobile Device Service (TCP "
          "127.0.0.1:27015). Vui lòng cài Apple Devices hoặc iTunes bản "
          "Windows."
        : "Chưa kết nối được tiến trình usbmuxd (/var/run/usbmuxd) trên "
          "macOS. Hãy cắm cáp iPhone để kích hoạt dịch vụ.";
const char* const kUnreachableEn =
    HostIsWindows()
        ? "Cannot connect to Apple Mobile Device Service (TCP "
          "127.0.0.1:27015). Please install Apple Devices or iTunes for "
          "Windows."
        : "Cannot connect to usbmuxd (/var/run/usbmuxd) on macOS. Plug in an "
          "iPhone USB cable to activate the service.";
// The endpoint asked when none is configured.
const std::string kDefaultEndpoint =
    HostIsWindows() ? "tcp://127.0.0.1:27015" : "unix:///var/run/usbmuxd";
// Expected when the listing fails and demo is on: the failure is hidden and the status counts as
// ready.
constexpr const char* kSimulationVi =
    "Chế độ mô phỏng (--demo) đang bật · Sẵn sàng kiểm thử không cần cáp.";
constexpr const char* kSimulationEn =
    "Simulation mode (--demo) active · Ready to test without USB cable.";
// The count covers cable devices only: kTwoPhones sends three entries and the text still says 2.
constexpr const char* kTwoDevicesVi =
    "Driver Apple sẵn sàng · Đã nhận 2 iPhone qua cáp USB.";
constexpr const char* kTwoDevicesEn =
    "Apple driver ready · Detected 2 iPhone(s) via USB cable.";
// Expected when the service answers but lists no cable device and demo is on. It differs from
// kSimulationVi, where the service gave no usable answer.
constexpr const char* kDemoDeviceVi =
    "Driver Apple sẵn sàng · Đang dùng iPhone mô phỏng (--demo).";
constexpr const char* kDemoDeviceEn =
    "Apple driver ready · Using simulated iPhone (--demo).";
constexpr const char* kNoDeviceVi =
    "Driver Apple sẵn sàng · Chưa thấy iPhone cắm cáp (hãy cắm cáp và bấm Tin "
    "cậy "
    "trên màn hình iPhone).";
constexpr const char* kNoDeviceEn =
    "Apple driver ready · No iPhone connected (plug in USB cable and tap Trust "
    "on "
    "iPhone).";

// Fields in order: device id, UDID, product id, hint, connection, location. The hint is the demo's
// own text; LookupAppleUSBProduct(4776) would give "iPhone (Normal USB Mode)".
const UsbmuxDevice kDemo{1,     "00008110-001A2B3C4D5E6F70",
                         4776,  "iPhone 13 Pro Max (Mô phỏng / Demo)",
                         "USB", 336592896};

// Three entries go out, but the middle one is connected by "Network", so ParseUsbmuxDeviceList
// drops it and kTwoListed is what remains.
const std::vector<FakeUsbmuxEntry> kTwoPhones = {
    {3, "AAA", 4776, 17}, {9, "WIFI", 4776, 0, "Network"}, {4, "BBB", 4754, 0}};
// Both product ids, 4776 (0x12A8) and 4754 (0x1292), fall in the iPhone row of the product table,
// hence the equal hints.
const std::vector<UsbmuxDevice> kTwoListed = {
    {3, "AAA", 4776, "iPhone (Normal USB Mode)", "USB", 17},
    {4, "BBB", 4754, "iPhone (Normal USB Mode)", "USB", 0}};

// Crosses the kinds of reply with the demo flag. Demo replaces a failed or an empty listing with
// kDemo, but leaves real devices untouched.
TEST(DriverStatusTest, OutcomeRows) {
  test::UnusedLocalEndpoint nothing_there;
  // An empty address would select the host's default service, and the unreachable rows could then
  // meet a real daemon.
  ASSERT_NE(nothing_there.address(), "");
  struct Case {
    const char* name;
    // The fake's reply; nullopt: nothing listens at the endpoint.
    std::optional<std::string> reply;
    bool demo;
    bool ready;
    std::vector<UsbmuxDevice> devices;
    const char* vi;
    const char* en;
  };
  // The malformed header announces 0xFFFFFFFF bytes, which the decoder refuses, so a service that
  // answers nonsense gets the same text as one that is absent. A reply with just a Wi-Fi entry is
  // still a good reply: the driver is ready, with no devices.
  const std::vector<Case> cases = {
      {"unreachable, demo off",
       std::nullopt,
       false,
       false,
       {},
       kUnreachableVi,
       kUnreachableEn},
      {"unreachable, demo on",
       std::nullopt,
       true,
       true,
       {kDemo},
       kSimulationVi,
       kSimulationEn},
      {"malformed reply, demo off",
       UsbmuxHeader(0xFFFFFFFF),
       false,
       false,
       {},
       kUnreachableVi,
       kUnreachableEn},
      {"unreadable plist, demo on",
       UsbmuxFrame("<plist><dict>"),
       true,
       true,
       {kDemo},
       kSimulationVi,
       kSimulationEn},
      {"two devices, demo off", UsbmuxFrame(UsbmuxDeviceListXml(kTwoPhones)),
       false, true, kTwoListed, kTwoDevicesVi, kTwoDevicesEn},
      {"two devices, demo on", UsbmuxFrame(UsbmuxDeviceListXml(kTwoPhones)),
       true, true, kTwoListed, kTwoDevicesVi, kTwoDevicesEn},
      {"no devices, demo on",
       UsbmuxFrame(UsbmuxDeviceListXml({})),
       true,
       true,
       {kDemo},
       kDemoDeviceVi,
       kDemoDeviceEn},
      {"no devices, demo off",
       UsbmuxFrame(UsbmuxDeviceListXml({})),
       false,
       true,
       {},
       kNoDeviceVi,
       kNoDeviceEn},
      {"only a Wi-Fi device, demo off",
       UsbmuxFrame(UsbmuxDeviceListXml({{9, "WIFI", 4776, 0, "Network"}})),
       false,
       true,
       {},
       kNoDeviceVi,
       kNoDeviceEn},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that one server outlives both passes of the tools loop and is
    // gone before the next row. Rows without a reply leave it empty and keep the address where
    // nothing listens.
    std::optional<FakeUsbmuxServer> server;
    std::string network = nothing_there.network();
    std::string address = nothing_there.address();
    if (c.reply) {
      server.emplace(test::LocalTransport(), FakeUsbmuxScript::Reply(*c.reply));
      ASSERT_TRUE(server->ok()) << server->error();
      network = server->network();
      address = server->address();
    }
    // The same server answers two status checks here, one for each answer of the tool probe.
    for (bool tools : {true, false}) {
      DriverStatus s =
          checkDriverStatusWith(Context::Background().WithTimeout(3s), network,
                                address, c.demo, [tools] { return tools; });
      // The platform text is expected to be "windows" on whatever host the test runs.
      EXPECT_EQ(s.Platform, "windows") << c.name;
      EXPECT_EQ(s.Endpoint, network + "://" + address) << c.name;
      EXPECT_EQ(s.DriverReady, c.ready) << c.name;
      EXPECT_EQ(s.DriverMessageVi, c.vi) << c.name;
      EXPECT_EQ(s.DriverMessageEn, c.en) << c.name;
      // A missing tool never changes the driver's verdict.
      EXPECT_EQ(s.CLIToolsReady, tools) << c.name;
      EXPECT_EQ(s.DemoMode, c.demo) << c.name;
      EXPECT_EQ(s.Devices, c.devices) << c.name;
    }
  }
}

TEST(DriverStatusTest, EndpointTextFollowsTheChosenPair) {
  test::RefusingPort refusing;  // a loopback TCP port with no listener
  std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string network, address, endpoint;
  };
  const std::vector<Case> cases = {
      {"tcp", closed, "tcp://" + closed},
      {"tcp", "127.0.0.1:27016", "tcp://127.0.0.1:27016"},
      {"tcp", "", kDefaultEndpoint},
      {"", "127.0.0.1:27016", kDefaultEndpoint},
      {"", "", kDefaultEndpoint},
  };
  for (const Case& c : cases) {
    DriverStatus s =
        checkDriverStatusWith(Context::Background().WithTimeout(3s), c.network,
                              c.address, false, [] { return true; });
    EXPECT_EQ(s.Endpoint, c.endpoint) << c.network << " " << c.address;
    // Readiness is not asserted, because something on the test host may really listen on port
    // 27016 or at the default endpoint. The texts are compared only when a configured TCP endpoint
    // has failed.
    if (c.network == "tcp" && !c.address.empty() && !s.DriverReady) {
      // The failure names the host's default service, not the one configured.
      EXPECT_EQ(s.DriverMessageVi, kUnreachableVi) << c.address;
      EXPECT_EQ(s.DriverMessageEn, kUnreachableEn) << c.address;
    }
  }
}

// Asks for TCP on each host, so where the default is a unix socket the reply proves that the
// configured pair was used.
TEST(DriverStatusTest, ConfiguredTcpEndpointIsTheOneAsked) {
  FakeUsbmuxServer server(
      FakeUsbmuxServer::Transport::kTcp,
      FakeUsbmuxScript::Reply(UsbmuxFrame(UsbmuxDeviceListXml(kTwoPhones))));
  ASSERT_TRUE(server.ok()) << server.error();
  DriverStatus s = CheckDriverStatus(Context::Background().WithTimeout(3s),
                                     "tcp", server.address(), false);
  EXPECT_EQ(s.Endpoint, "tcp://" + server.address());
  EXPECT_TRUE(s.DriverReady);
  EXPECT_EQ(s.Devices, kTwoListed);
  // One status check makes one connection, with no separate probe or retry.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(DriverStatusTest, SilentServiceIsUnreachableAfterTheExchangeLimit) {
  // The connection succeeds but no reply follows, so it is the 2.5 s exchange limit that ends the
  // listing.
  FakeUsbmuxServer server(test::LocalTransport(), FakeUsbmuxScript::Silent());
  ASSERT_TRUE(server.ok()) << server.error();
  auto start = std::chrono::steady_clock::now();
  DriverStatus s = CheckDriverStatus(Context::Background().WithTimeout(3s),
                                     server.network(), server.address(), false);
  // Connecting (1.5 s) and the exchange (2.5 s) can take 4 s together; the rest is slack for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(s.DriverReady);
  EXPECT_EQ(s.DriverMessageVi, kUnreachableVi);
  EXPECT_TRUE(s.Devices.empty());
}

TEST(DriverStatusTest, JsonHasEveryKeyInOrderAndDevicesNeverNull) {
  DriverStatus s;
  s.Platform = "windows";
  s.Endpoint = "unix:///var/run/usbmuxd";
  s.DriverMessageVi = kUnreachableVi;
  s.DriverMessageEn = kUnreachableEn;
  // Devices was never filled, and must still be written as [] rather than null or a missing key.
  // The texts are spliced in raw, which also fixes that slashes and Vietnamese letters are written
  // unescaped.
  EXPECT_EQ(
      EncodeJson(s),
      std::string("{\"platform\":\"windows\",\"endpoint\":\"unix:///var/run/"
                  "usbmuxd\",\"driverReady\":false,\"driverMessageVi\":\"") +
          kUnreachableVi + "\",\"driverMessageEn\":\"" + kUnreachableEn +
          "\",\"cliToolsReady\":false,\"demoMode\":false,\"devices\":[]}");
  s.DriverReady = true;
  s.CLIToolsReady = true;
  s.DemoMode = true;
  s.DriverMessageVi = kSimulationVi;
  s.DriverMessageEn = kSimulationEn;
  // The demo device has a location other than 0, so "locationId" appears in the expected text.
  s.Devices = {makeDemoUsbmuxDevice()};
  EXPECT_EQ(
      EncodeJson(s),
      std::string("{\"platform\":\"windows\",\"endpoint\":\"unix:///var/run/"
                  "usbmuxd\",\"driverReady\":true,\"driverMessageVi\":\"") +
          kSimulationVi + "\",\"driverMessageEn\":\"" + kSimulationEn +
          "\",\"cliToolsReady\":true,\"demoMode\":true,\"devices\":[{"
          "\"deviceId\":1,\"udid\":\"00008110-001A2B3C4D5E6F70\","
          "\"productId\":4776,\"modelHint\":\"iPhone 13 Pro Max (Mô phỏng / "
          "Demo)\",\"connectionType\":\"USB\",\"locationId\":336592896}]}");
}

// The outcome rows compare with the kDemo literal; this ties that literal to the device the
// program builds.
TEST(DriverStatusTest, DemoDeviceIsTheSimulatedPhone) {
  EXPECT_EQ(makeDemoUsbmuxDevice(), kDemo);
}

TEST(DriverStatusRealDaemonTest, DriverReadyWithNoDevices) {
  test::RealUsbmuxd daemon;
  if (!daemon.ready()) GTEST_SKIP() << daemon.skip_reason();
  // The two empty strings select the host's default endpoint, which here must be the unix socket.
  DriverStatus s =
      CheckDriverStatus(Context::Background().WithTimeout(3s), "", "", false);
  EXPECT_EQ(s.Endpoint, "unix:///var/run/usbmuxd");
  EXPECT_TRUE(s.DriverReady);
  EXPECT_TRUE(s.Devices.empty());
  EXPECT_EQ(s.DriverMessageVi, kNoDeviceVi);
  EXPECT_EQ(s.DriverMessageEn, kNoDeviceEn);
  // libimobiledevice-utils is among the packages the machine installs.
  EXPECT_TRUE(s.CLIToolsReady);

  // With demo on, an answering daemon without devices gives the demo-device text, not the
  // simulation text, since the driver was reached.
  s = CheckDriverStatus(Context::Background().WithTimeout(3s), "", "", true);
  EXPECT_TRUE(s.DriverReady);
  EXPECT_EQ(s.Devices, std::vector<UsbmuxDevice>{kDemo});
  EXPECT_EQ(s.DriverMessageVi, kDemoDeviceVi);
}

}  // namespace
}  // namespace velmora
