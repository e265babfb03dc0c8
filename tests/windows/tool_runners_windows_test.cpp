// The tool search and runners of the Windows build, with the stand-in tool
// copied to the names of the libimobiledevice tools: the ".exe" rule, the
// program's own folder as a candidate, a folder that merely bears a tool's
// name, and real runs of ideviceinfo and idevicecrashreport look-alikes.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "os/temp_dir.h"
#include "reader/tool_runners.h"
#include "reader/value_pickers.h"
#include "tests/windows/windows_test_util.h"

namespace velmora {
namespace {

using test::OwnFolder;
using test::ToolDouble;

// Both calls pass the byte length, so no terminator is counted and n is the exact number of wide
// characters. An empty string makes both calls return 0 and gives an empty result.
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                      w.data(), n);
  return w;
}

// Puts copies of the stand-in tool beside the test as ideviceinfo.exe and
// idevicecrashreport.exe, with a search path that holds no tool, and takes
// both away again.
class ToolRunnersWindowsTest : public ::testing::Test {
 protected:
  // PATH is cut down to one system folder so that a tool installed on the machine can't be found
  // in place of the copies.
  void SetUp() override {
    wchar_t old_path[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", old_path, 32768);
    // On success n leaves out the terminator, so it is the length of the text. It is 0 when PATH
    // is unset or empty.
    old_path_ = n > 0 ? std::wstring(old_path, n) : L"";
    SetEnvironmentVariableW(L"PATH", L"C:\\windows\\system32");
    for (const char* name : {"ideviceinfo.exe", "idevicecrashreport.exe"}) {
      std::string copy = OwnFolder() + name;
      // FALSE lets the copy overwrite one left by a broken run. A failed assertion leaves SetUp
      // early, but TearDown still runs and deletes just the copies listed so far.
      ASSERT_TRUE(
          CopyFileW(wide(ToolDouble()).c_str(), wide(copy).c_str(), FALSE))
          << copy;
      copies_.push_back(copy);
    }
  }
  void TearDown() override {
    for (const std::string& copy : copies_) DeleteFileW(wide(copy).c_str());
    SetEnvironmentVariableW(L"PATH", old_path_.c_str());
  }
  std::vector<std::string> copies_;
  std::wstring old_path_;
};

// An extension that is already there is neither doubled nor changed in case. The last name has no
// copy beside the test, so the search must come back empty.
TEST_F(ToolRunnersWindowsTest, FindsToolsBesideTheProgram) {
  EXPECT_EQ(findToolBinary("ideviceinfo"), OwnFolder() + "ideviceinfo.exe");
  EXPECT_EQ(findToolBinary("ideviceinfo.EXE"), OwnFolder() + "ideviceinfo.EXE");
  EXPECT_EQ(findToolBinary("idevicediagnostics"), "");
}

// Skips when the folder exists, since the clean-up below would otherwise touch something this test
// didn't make.
TEST_F(ToolRunnersWindowsTest, AFolderNamedLikeAToolIsNoHit) {
  if (GetFileAttributesW(L"C:\\libimobiledevice") != INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "C:\\libimobiledevice exists on this machine";
  }
  if (!CreateDirectoryW(L"C:\\libimobiledevice", nullptr)) {
    GTEST_SKIP() << "C:\\ is not writable here";
  }
  CreateDirectoryW(L"C:\\libimobiledevice\\idevicediagnostics.exe", nullptr);
  EXPECT_EQ(findToolBinary("idevicediagnostics"), "");
  // The inner folder goes first because RemoveDirectoryW removes empty folders only.
  RemoveDirectoryW(L"C:\\libimobiledevice\\idevicediagnostics.exe");
  RemoveDirectoryW(L"C:\\libimobiledevice");
}

TEST_F(ToolRunnersWindowsTest, ReadsAPropertyDomain) {
  std::string tool = findToolBinary("ideviceinfo");
  Result<AnyMap> got =
      runIdeviceInfoPlist(Context::Background(), tool,
                          "00008030-0011223344556677", "com.apple.disk_usage");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(asString(got->at("Args")),
            "-x -u 00008030-0011223344556677 -q com.apple.disk_usage");
  EXPECT_EQ(asString(got->at("ProductType")), "iPhone14,3");
  // A blank udid and an empty domain must drop their switches too, which leaves "-x" alone.
  Result<AnyMap> blank =
      runIdeviceInfoPlist(Context::Background(), tool, "   ", "");
  ASSERT_TRUE(blank.ok()) << blank.error().message();
  EXPECT_EQ(asString(blank->at("Args")), "-x");
}

TEST_F(ToolRunnersWindowsTest, CollectsCrashLogsAndRemovesTheFolder) {
  auto crashFolders = [] {
    char buf[MAX_PATH + 1];
    DWORD n = GetTempPathA(MAX_PATH + 1, buf);
    std::string root(buf, n);
    Result<std::vector<DirEntry>> entries = ListDir(root);
    size_t count = 0;
    if (entries.ok()) {
      for (const DirEntry& e : *entries) {
        if (e.name.rfind("velmora-pc-crash-", 0) == 0) ++count;
      }
    }
    return count;
  };
  size_t before = crashFolders();
  std::optional<std::vector<CrashFileEntry>> logs = collectCrashReportsCLI(
      Context::Background(), findToolBinary("idevicecrashreport"), "");
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].Name, "Panic-Full-2024-01-01.ips");
  EXPECT_EQ((*logs)[0].Text, std::string(65536, 'p'));
  EXPECT_EQ((*logs)[1].Name, "ResetCounter-x.ips");
  EXPECT_EQ((*logs)[1].Text, "reset");
  // Comparing with the count taken before the run keeps folders left by earlier runs from failing
  // the test.
  EXPECT_EQ(crashFolders(), before);
}

}  // namespace
}  // namespace velmora
