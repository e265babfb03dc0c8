// A hostile device against the whole scan: tools that print far more than any
// real device (each run is killed at the output cap and counts as failed, so
// its fields stay empty and the cable log stays small) and a udid that holds a
// NUL byte (refused before any tool starts). The real velmora-pc binary, fake
// tools on a private PATH, and a recording loopback service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_paths.h"

namespace velmora::test {
namespace {

constexpr const char* kLockdown =
    "không đọc được thông số Lockdown từ iPhone: ";

// Shell lines that print a property list of about 6 MB (past the 4 MiB cap)
// whose one string would land in the cable log, and then leave `marker`:
// a run that was killed while printing never gets to it.
std::string floodLines(const std::string& marker) {
  return "printf '<?xml version=\"1.0\"?>\\n<plist version=\"1.0\"><dict>"
         "<key>Panel_ID</key><string>'\n"
         "head -c 6000000 /dev/zero | tr '\\0' 'a'\n"
         "printf '</string></dict></plist>\\n'\n"
         "echo done >> '" +
         marker + "'\n";
}

class DeviceOutputBoundsTest : public ::testing::Test {
 protected:
  void Start() {
    service_.SetReply(JsonReply(200, R"({"ok":true,"resultId":"R1"})"));
    app_ = std::make_unique<AppProcess>(
        std::vector<std::string>{"--server", service_.base_url()},
        std::map<std::string, std::string>{
            {"PATH", tools_.path() + ":/usr/bin:/bin"}});
    ASSERT_NE(app_->port(), 0);
  }
  std::vector<RecordedRequest> Uploads() const {
    std::vector<RecordedRequest> uploads;
    for (const RecordedRequest& r : service_.Requests()) {
      if (r.target.rfind("/api/cable-log", 0) == 0) uploads.push_back(r);
    }
    return uploads;
  }

  FakeToolDir tools_;
  ScratchDir scratch_;
  TestHttpServer service_;
  std::unique_ptr<AppProcess> app_;
};

// The lockdown domain reads as usual; every other run, the two further
// ideviceinfo domains and all seven I/O Registry entries, prints past the
// cap, and the crash-log tool leaves a panic log of the same size.
TEST_F(DeviceOutputBoundsTest, FloodingRunsAreKilledAndTheCableLogStaysSmall) {
  const std::string marker = scratch_.File("finished.log");
  tools_.AddScript("ideviceinfo",
                   "case \"$*\" in\n  *-q*)\n" + floodLines(marker) +
                       ";;\n  *) cat '" +
                       SourcePath("tests/fixtures/"
                                  "ideviceinfo-x-iphone6-iPhone7,2-"
                                  "ios11.4.xml") +
                       "' ;;\nesac\n");
  tools_.AddLoggedScript("idevicediagnostics", floodLines(marker));
  tools_.AddScript("idevicecrashreport",
                   "for last; do :; done\n"
                   "head -c 6000000 /dev/zero | tr '\\0' 'p' > "
                   "\"$last/panic-full-1.ips\"\n");
  Start();
  RawReply r = Post(app_->port(), "/api/local/scan", R"({"token":"tok"})");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);

  // Nine runs printed past the cap and none of them was let finish.
  EXPECT_EQ(tools_.Calls().size(), 7u);
  EXPECT_EQ(ReadFileOrEmpty(marker), "");

  AnyMap reply = Json(r.body);
  const AnyMap& payload = MapAt(reply, "payload");
  EXPECT_EQ(Text(MapAt(payload, "thongSo"), "productType"), "iPhone7,2");
  const AnyMap& raw = MapAt(payload, "rawForensic");
  for (const char* key : {"syscfgXml", "authCpXml", "dcpsecXml",
                          "aspStorageXml", "syscfgBase64", "lcmSerial"}) {
    EXPECT_EQ(Text(raw, key), "") << key;
  }
  EXPECT_EQ(Text(MapAt(payload, "linhKien"), "manHinh"), "");
  // The panic log is kept at its own cap.
  EXPECT_EQ(Text(raw, "panicLogRaw").size(), 65536u);

  std::vector<RecordedRequest> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The fixture phone and one 64 KiB log (twice: the file and the panic log)
  // make well under a megabyte.
  EXPECT_LT(uploads[0].body.size(), 1u << 20);
  EXPECT_LT(r.body.size(), 1u << 20);
}

TEST_F(DeviceOutputBoundsTest, AFloodingLockdownReadFailsTheScan) {
  const std::string marker = scratch_.File("finished.log");
  tools_.AddLoggedScript("ideviceinfo", floodLines(marker));
  tools_.AddLoggedScript("idevicediagnostics", "exit 0\n");
  Start();
  RawReply r = Post(app_->port(), "/api/local/scan", R"({"token":"tok"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Text(Json(r.body), "error"),
            std::string(kLockdown) +
                "signal: killed (output larger than 4194304 bytes)");
  EXPECT_EQ(ReadFileOrEmpty(marker), "");
  // Nothing after the lockdown read ran, and nothing went to the service.
  ASSERT_EQ(tools_.Calls().size(), 1u);
  EXPECT_EQ(tools_.Calls()[0].rfind("ideviceinfo ", 0), 0u);
  EXPECT_TRUE(service_.Requests().empty());
}

// A udid with a NUL byte would reach the tool cut at the NUL ("-u" and "",
// the tools' default device: another device than the one asked for). The
// runner refuses it before anything starts and the scan fails.
TEST_F(DeviceOutputBoundsTest, AUdidHoldingANulByteStartsNoTool) {
  tools_.AddLoggedScript("ideviceinfo", FixturePhoneInfoScript());
  Start();
  RawReply r = Post(app_->port(), "/api/local/scan",
                    R"({"token":"tok","udid":"\u0000hidden"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Text(Json(r.body), "error"),
            std::string(kLockdown) + "cannot start " +
                tools_.File("ideviceinfo") + ": argument holds a NUL byte");
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
}  // namespace velmora::test
