/*
 * Checks the fixed rules of the cable-log analysis and the command-line parser, calling both
 * directly without a server or a DevService. Analysis tests turn JSON text into a map with Parse,
 * run AnalyseCableLog on it and look up single rows by their displayed label through ToneOf.
 * Labels and sentences are compared literally, so a change of wording in either language breaks
 * these tests as much as a change of a threshold. The tests share only constant input and can run
 * in any order.
 */
#include "tools/dev-service/dev_service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json_reader.h"

namespace velmora {
namespace {

// A failed expectation here marks the test as failed but does not stop it, so the caller still
// gets a map to work with.
AnyMap Parse(const std::string& json) {
  Result<AnyValue> v = ParseJson(json, JsonParseMode::kWholeBody);
  EXPECT_TRUE(v.ok() && v->is_map()) << json;
  // The ok() test comes first because the value may be read only after a successful parse.
  return v.ok() && v->is_map() ? v->as_map() : AnyMap();
}

// The tone of the row labelled `label`, or "<none>" without such a row.
std::string ToneOf(const DevReport& report, const std::string& label) {
  // The first row with the label wins; a second one with the same label would go unnoticed.
  for (const AnyValue& row : report.rows) {
    const AnyMap& m = row.as_map();
    // Relies on each row having "k" and "tone" as strings: both lookups are dereferenced directly.
    if (FindKey(m, "k")->as_string() == label) {
      return FindKey(m, "tone")->as_string();
    }
  }
  // Differs from "", which is the tone of a row that is present but reports no finding.
  return "<none>";
}

// Everything readable and within the limits: no finding.
constexpr const char* kHealthyParts =
    R"("linhKien":{"manHinhSerial":"D1","camUngSerial":"T1","pinSerial":"B1"})";

TEST(AnalyseCableLogTest, FixedRulesGiveTheTones) {
  struct Case {
    const char* name;
    // One or more JSON members without outer braces or a trailing comma; the loop below adds both.
    std::string members;  // besides the healthy component serials
    bool english;
    std::string label;
    std::string tone;
  };
  // Limits are tested on both sides, and the limit itself is still fine. Battery health is nominal
  // over design capacity: 2400/3000 is 80 % and has no tone, 2370/3000 is 79 % and warns,
  // 1770/3000 is 59 % and is an error. Likewise 500 cycles pass while 501 warn.
  const Case cases[] = {
      {"health 80 %", R"("pin":{"designCapacity":3000,"nominalCapacity":2400})",
       false, "Sức khỏe pin", ""},
      {"health below 80 %",
       R"("pin":{"designCapacity":3000,"nominalCapacity":2370})", false,
       "Sức khỏe pin", "w"},
      {"health below 60 %",
       R"("pin":{"designCapacity":3000,"nominalCapacity":1770})", false,
       "Sức khỏe pin", "e"},
      {"no design capacity", R"("pin":{"nominalCapacity":1770})", false,
       "Sức khỏe pin", "<none>"},
      {"500 cycles", R"("pin":{"cycleCount":500})", false, "Số lần sạc", ""},
      {"over 500 cycles", R"("pin":{"cycleCount":501})", false, "Số lần sạc",
       "w"},
      {"over 1000 cycles", R"("pin":{"cycleCount":1001})", true,
       "Charge cycles", "e"},
      {"40 °C", R"("pin":{"nhietDoC":40})", false, "Nhiệt độ pin", ""},
      {"over 40 °C", R"("pin":{"nhietDoC":40.5})", true, "Battery temperature",
       "w"},
      {"panic log", R"("rawForensic":{"panicLogRaw":"panic"})", false,
       "Panic log", "e"},
      {"empty panic log", R"("rawForensic":{"panicLogRaw":" "})", false,
       "Panic log", "<none>"},
      {"activation lock", R"("quanLy":{"khoaKichHoat":true})", false,
       "Khóa kích hoạt", "e"},
      {"erase in progress", R"("quanLy":{"nvramXoa":"1"})", true, "Erase", "w"},
      {"not activated", R"("thongSo":{"activationState":"Unactivated"})", false,
       "Trạng thái kích hoạt", "w"},
      {"activated", R"("thongSo":{"activationState":"Activated"})", false,
       "Trạng thái kích hoạt", "<none>"},
      {"identity rows have no tone", R"("thongSo":{"imei":"35"})", false,
       "IMEI", ""},
  };
  for (const Case& c : cases) {
    DevReport report = AnalyseCableLog(
        Parse("{" + c.members + "," + kHealthyParts + "}"), c.english);
    EXPECT_EQ(ToneOf(report, c.label), c.tone) << c.name;
  }
}

TEST(AnalyseCableLogTest, SummaryAndConclusionCountTheFindings) {
  // With the component serials present and no other finding, both counts are 0; the product type
  // opens the summary.
  DevReport healthy =
      AnalyseCableLog(Parse(std::string("{") + kHealthyParts +
                            R"(,"thongSo":{"productType":"iPhone14,3"}})"),
                      false);
  EXPECT_EQ(healthy.summary, "iPhone14,3 · 0 lỗi, 0 cảnh báo");
  EXPECT_EQ(healthy.conclusion, "Không phát hiện bất thường.");

  // No component serials: three warnings, one per unreadable part.
  DevReport unread = AnalyseCableLog(Parse("{}"), true);
  EXPECT_EQ(ToneOf(unread, "Display serial"), "w");
  EXPECT_EQ(ToneOf(unread, "Touch serial"), "w");
  EXPECT_EQ(ToneOf(unread, "Battery serial"), "w");
  EXPECT_EQ(unread.summary, "iPhone · 0 error(s), 3 warning(s)");
  EXPECT_EQ(unread.conclusion, "Usable device with points to note.");

  // A single error decides the conclusion, even when all component serials are readable.
  DevReport locked =
      AnalyseCableLog(Parse(std::string("{") + kHealthyParts +
                            R"(,"quanLy":{"khoaKichHoat":true}})"),
                      false);
  EXPECT_EQ(locked.conclusion,
            "Phát hiện lỗi cần kiểm tra kỹ trước khi giao dịch.");
}

TEST(ParseDevServiceArgsTest, AccountsCodesAndFaults) {
  Result<DevServiceConfig> none = ParseDevServiceArgs({});
  ASSERT_TRUE(none.ok());
  // ASSERT leaves the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(none->principals.size(), 2u);
  EXPECT_EQ(none->principals[0].nick, "demo");
  EXPECT_EQ(none->principals[0].password, "demo123");
  EXPECT_EQ(none->principals[0].balance, 5);
  EXPECT_EQ(none->principals[1].code, "KVT-1234-5678");
  EXPECT_EQ(none->principals[1].balance, 3);

  // Covers both --port=0 and the two-argument form of an option, and a code in lower case with
  // spaces, which is stored as KVT-9999-0000.
  Result<DevServiceConfig> given = ParseDevServiceArgs(
      {"--port=0", "--account", "vip:pw:unlimited", "--account", "a:b:7",
       "--code", "kvt 9999 0000:2", "--fault", "delay:150@/api/check-lock",
       "--fault", "close"});
  ASSERT_TRUE(given.ok()) << given.error().message();
  // Two accounts and one code: the demo principals are not added once others are given.
  ASSERT_EQ(given->principals.size(), 3u);
  EXPECT_TRUE(given->principals[0].unlimited);
  EXPECT_EQ(given->principals[1].balance, 7);
  EXPECT_EQ(given->principals[2].code, "KVT-9999-0000");
  EXPECT_EQ(given->principals[2].balance, 2);
  ASSERT_EQ(given->faults.size(), 2u);
  EXPECT_EQ(given->faults[0].kind, DevFault::Kind::kDelay);
  EXPECT_EQ(given->faults[0].delay, std::chrono::milliseconds(150));
  EXPECT_EQ(given->faults[0].path, "/api/check-lock");
  EXPECT_EQ(given->faults[1].kind, DevFault::Kind::kClose);
  // Without @PATH the path stays empty, which applies the fault to every API route.
  EXPECT_EQ(given->faults[1].path, "");

  struct Bad {
    const char* name;
    std::vector<std::string> args;
  };
  // Each entry breaks one rule; 70000, for example, exceeds 65535, the largest value of a 16-bit
  // port.
  const Bad bad[] = {
      {"unknown argument", {"--verbose"}},
      {"missing value", {"--account"}},
      {"account without password", {"--account", "nick"}},
      {"bad quota", {"--account", "a:b:many"}},
      {"code of another form", {"--code", "ABC-1234-5678"}},
      {"unknown fault", {"--fault", "slow"}},
      {"port out of range", {"--port", "70000"}},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(ParseDevServiceArgs(b.args).ok()) << b.name;
  }
}

}  // namespace
}  // namespace velmora
