/*
 * Checks platform names against a table of spellings, then checks that the client's identity
 * strings agree with one another and with the build's host. The second test picks its literal
 * expectations with preprocessor conditions, so a build checks only its own host's branch.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(NormalizeClientPlatformTest, MacNamesGiveMacosEverythingElseWindows) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"darwin with spaces", " Darwin ", "macos"},
      {"darwin", "darwin", "macos"},
      {"darwin upper", "DARWIN", "macos"},
      {"mac", "mac", "macos"},
      {"mac upper", "MAC", "macos"},
      {"osx", "osx", "macos"},
      {"osx mixed", "OSX", "macos"},
      {"macos", "macos", "macos"},
      {"macos mixed", "MacOS", "macos"},
      {"tabs and line feeds", "\tmacos\r\n", "macos"},
      {"no-break spaces", "\xC2\xA0mac\xC2\xA0", "macos"},
      {"linux", "linux", "windows"},
      {"empty", "", "windows"},
      {"blank", "  ", "windows"},
      {"windows", "windows", "windows"},
      {"windows upper", "Windows", "windows"},
      {"mac os with a space", "mac os", "windows"},
      {"macosx", "macosx", "windows"},
      {"ios", "ios", "windows"},
      {"darwin with suffix", "darwin1", "windows"},
  };
  // Streaming the row's name identifies the failing spelling, since all rows fail on the same
  // source line.
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeClientPlatform(c.in), c.want) << c.name;
  }
}

TEST(ClientIdentityTest, FollowsTheHost) {
  EXPECT_EQ(ClientDeviceID(), "velmora-pc-" + CurrentClientPlatform());
  EXPECT_EQ(CurrentClientPlatform(), NormalizeClientPlatform(HostOSName()));
  EXPECT_EQ(kClientName, "velmora-pc");
  // The version is written out, so changing VELMORA_VERSION fails this check until the text
  // follows.
  EXPECT_EQ(kAppVersion, "pc-client-1.0.0");
#if defined(__linux__)
  EXPECT_EQ(HostOSName(), "linux");
  // The normalized name is windows here, while HostIsWindows tests the raw host name and stays
  // false.
  EXPECT_EQ(CurrentClientPlatform(), "windows");
  EXPECT_EQ(ClientDeviceID(), "velmora-pc-windows");
  EXPECT_FALSE(HostIsWindows());
#elif defined(__APPLE__)
  EXPECT_EQ(ClientDeviceID(), "velmora-pc-macos");
  EXPECT_FALSE(HostIsWindows());
#elif defined(_WIN32)
  EXPECT_EQ(ClientDeviceID(), "velmora-pc-windows");
  EXPECT_TRUE(HostIsWindows());
#endif
}

}  // namespace
}  // namespace velmora
