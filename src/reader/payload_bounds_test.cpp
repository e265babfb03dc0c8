// The cable log carries raw texts within the bounds of a tool run, whatever
// filled the reading: a raw text longer than one run may print is left out
// (it cannot come from a run that succeeded), crash logs keep their count and
// size caps.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "reader/payload_builder.h"
#include "reader/tool_runners.h"

namespace velmora {
namespace {

constexpr std::string_view kHead =
    "<plist version=\"1.0\"><dict><key>Panel_ID</key><string>";
constexpr std::string_view kTail = "</string></dict></plist>";

// A property list of exactly `size` bytes, most of them its panel serial.
std::string plistWithPanel(size_t size) {
  return std::string(kHead) +
         std::string(size - kHead.size() - kTail.size(), 'a') +
         std::string(kTail);
}

TEST(PayloadBoundsTest, RawTextsLongerThanARunMayPrintAreLeftOut) {
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  };
  const Case cases[] = {
      {"at the cap", kMaxToolOutput, true},
      {"one byte past the cap", kMaxToolOutput + 1, false},
  };
  for (const Case& c : cases) {
    DeviceRead read;
    read.DisplayRaw = plistWithPanel(c.size);
    read.StorageRaw = read.DisplayRaw;
    read.SysCfgRaw = read.DisplayRaw;
    read.AuthCPRaw = read.DisplayRaw;
    CableLogPayload p = BuildCableLogPayload("windows", read);
    const RawForensicPayload& r = p.RawForensic;
    for (const std::string* text :
         {&r.DCPSECXML, &r.ASPStorageXML, &r.SysCfgXML, &r.AuthCPXML}) {
      EXPECT_EQ(text->size(), c.kept ? c.size : 0u) << c.name;
    }
    // Nor is a text left out read for its values.
    EXPECT_EQ(r.LCMSerial.size(),
              c.kept ? c.size - kHead.size() - kTail.size() : 0u)
        << c.name;
  }
}

TEST(PayloadBoundsTest, CrashLogsKeepTheirCountAndSize) {
  DeviceRead read;
  for (int i = 0; i < 12; ++i) {
    read.CrashFiles.push_back(CrashFileEntry{"panic-full-" + std::to_string(i),
                                             std::string(100000, 'p')});
  }
  CableLogPayload p = BuildCableLogPayload("windows", read);
  ASSERT_EQ(p.CrashFiles.size(), kMaxCrashFiles);
  for (const CrashFileEntry& file : p.CrashFiles) {
    EXPECT_EQ(file.Text.size(), kCrashFileCap) << file.Name;
  }
  EXPECT_EQ(p.CrashFiles[7].Name, "panic-full-7");
  EXPECT_EQ(p.RawForensic.PanicLogRaw.size(), kCrashFileCap);
}

}  // namespace
}  // namespace velmora
