/*
 * Checks that opening an address either refuses it with the exact message or starts the platform's
 * opener with the address as one argument. The fixture puts a fake opener first on PATH, and the
 * fake leaves its arguments in files that Calls reads back. Openers run detached, so those files
 * are read only after waiting for the processes to end.
 */
#include "uploader/browser_opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

// Puts a recording stand-in for the platform's URL opener (the fake tool)
// first on PATH. Each start writes its arguments, one a line, to a new file
// "call.*" in the folder. PATH is restored when the fixture ends.
class BrowserOpenerTest : public ::testing::Test {
 protected:
  // The opener's name is the first word of the platform's own command, so the fake replaces
  // whichever program this system would run. tools_ must stay declared before path_, because the
  // new PATH is built from its folder.
  BrowserOpenerTest()
      : opener_(browserOpenCommand("https://x.example")[0]),
        path_("PATH", test::PathList({tools_.path(), oldPath()})) {
    tools_.AddFakeTool(opener_,
                       "[default]\nargs-file " + tools_.File("call.") + "\n");
  }

  // Runs before the members are destroyed, so openers finish while the tool folder and the changed
  // PATH still exist.
  void TearDown() override { WaitForOpeners(); }

  static std::string oldPath() {
    // getenv gives null for an unset variable, and building a std::string from null is undefined.
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
  }

  static void WaitForOpeners() {
    test::WaitUntil([] { return DetachedProcessesRunning() == 0; },
                    std::chrono::seconds(10));
  }

  // The argument lists of every start so far.
  std::vector<std::vector<std::string>> Calls() {
    WaitForOpeners();
    std::vector<std::vector<std::string>> calls;
    for (const std::string& name : test::ListNames(tools_.path())) {
      // The folder also holds the fake tool itself, so only names that begin with "call." are
      // read.
      if (name.rfind("call.", 0) != 0) continue;
      std::ifstream in(tools_.File(name));
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      calls.push_back(args);
    }
    return calls;
  }

  test::FakeToolDir tools_;
  std::string opener_;
  test::ScopedEnv path_;
};

TEST_F(BrowserOpenerTest, RefusesEmptyAndNonWebAddresses) {
  struct Case {
    const char* url;
    const char* want;
  };
  const char* kNotWeb =
      "chỉ mở được địa chỉ http:// hoặc https:// trong trình duyệt";
  const Case cases[] = {
      {"", "đường dẫn URL rỗng"},
      {" \t\n", "đường dẫn URL rỗng"},
      {"file:///etc/passwd", kNotWeb},
      {"javascript:alert(1)", kNotWeb},
      {"/usr/bin/xterm", kNotWeb},
      {"C:\\Windows\\System32\\calc.exe", kNotWeb},
      {"--help", kNotWeb},
      {"ftp://files.example/a", kNotWeb},
      {"http://", kNotWeb},
      {"https:///etc/passwd", kNotWeb},
      {"https://x.example/a\nb", kNotWeb},
  };
  for (const Case& c : cases) {
    Status opened = OpenBrowserURL(c.url);
    ASSERT_FALSE(opened.ok()) << c.url;
    EXPECT_EQ(opened.error().message(), c.want) << c.url;
  }
  // Refusal has to come before any start: an error returned after launching the opener would still
  // leave a file here.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(BrowserOpenerTest, StartsTheOpenerWithTheTrimmedURLAsOneArgument) {
  const char* urls[] = {
      "  https://vps.example.com/report.html?id=1&token=a+b  ",
      "http://127.0.0.1:17466",
      "HTTPS://Example.com/x",
      // Shell syntax stays inert: no shell ever sees the address.
      "https://x.example/?a=$(touch /tmp/velmora-pwned)&b=`id`;rm -rf ~ 'q\"",
  };
  for (const char* url : urls) {
    Status opened = OpenBrowserURL(url);
    ASSERT_TRUE(opened.ok()) << url << ": " << opened.error().message();
  }
  std::vector<std::vector<std::string>> calls = Calls();
  std::vector<std::vector<std::string>> want;
  for (const char* url : urls) {
    // The expected list is built without TrimSpace: substr cuts the leading spaces (two in the
    // first address) and the erase below cuts the trailing ones.
    std::vector<std::string> command = browserOpenCommand(
        std::string(url).substr(std::string(url).find_first_not_of(' ')));
    std::string& last = command.back();
    last.erase(last.find_last_not_of(' ') + 1);
    want.push_back(
        std::vector<std::string>(command.begin() + 1, command.end()));
  }
  // Detached openers may finish in any order and the folder listing need not follow the start
  // order, so both sides are sorted before comparing.
  std::sort(calls.begin(), calls.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(test::FileExists("/tmp/velmora-pwned"));
}

TEST_F(BrowserOpenerTest, MissingOpenerIsReported) {
  test::ScratchDir empty;
  // Hides the fixture's PATH for this test, leaving one empty folder in which no opener can be
  // found.
  test::ScopedEnv path("PATH", empty.path());
  Status opened = OpenBrowserURL("https://x.example");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message().rfind("cannot start " + opener_, 0), 0u)
      << opened.error().message();
}

}  // namespace
}  // namespace velmora
