// A udid holding a NUL byte would reach the tool cut at the NUL: "\0hidden"
// would become "-u" and "", the tools' default device, so the scan would read
// another device than the one asked for. The runner refuses such an argument
// before anything starts, and the scan fails with the lockdown message and the
// runner's reason. Built and run on every platform: the stand-in ideviceinfo
// is found along the search path and is no program Windows could start, so
// only a refusal before the start gives this exact reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/platform.h"
#include "os/temp_dir.h"
#include "reader/phase1_read.h"
#include "reader/tool_runners.h"

#ifdef _WIN32
#include <windows.h>

#include "base/windows_text.h"
#endif

namespace velmora {
namespace {

std::optional<std::string> getPath() {
  const char* value = std::getenv("PATH");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void setPath(const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"PATH", value ? WidenUtf8(*value).c_str() : nullptr);
  _putenv_s("PATH", value ? value->c_str() : "");
#else
  if (value) {
    setenv("PATH", value->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
#endif
}

TEST(NulUdidScanTest, TheScanFailsBeforeAnyToolStarts) {
  Result<TempDir> tools = TempDir::Create("velmora-nul-udid-*");
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  const std::filesystem::path folder(tools->path());
  const std::filesystem::path marker = folder / "started";
  // POSIX: a script that would leave a marker; Windows: no program at all.
  const std::filesystem::path tool =
      folder / (HostIsWindows() ? "ideviceinfo.exe" : "ideviceinfo");
  {
    std::ofstream out(tool, std::ios::binary);
    out << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const std::optional<std::string> old_path = getPath();
  setPath(folder.string());

  std::string found = findToolBinary("ideviceinfo");
  EXPECT_EQ(std::filesystem::path(found).parent_path(), folder) << found;
  for (std::string udid : {std::string("\0hidden", 7), std::string("abc\0", 4),
                           std::string(1, '\0')}) {
    Result<CableLogPayload> scan =
        ReadIPhonePhase1(Context::Background(), udid, /*demo=*/false);
    ASSERT_FALSE(scan.ok()) << udid.size();
    EXPECT_EQ(scan.error().message(),
              "không đọc được thông số Lockdown từ iPhone: cannot start " +
                  found + ": argument holds a NUL byte")
        << udid.size();
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  setPath(old_path);
}

}  // namespace
}  // namespace velmora
