#include "uploader/browser_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "os/process.h"
#include "os/temp_dir.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

// Puts a recording stand-in for the platform's URL opener first on PATH. Each
// start writes its arguments, one a line, to a new file "call.*" in the
// folder. PATH is restored when the fixture ends.
class BrowserOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> dir = TempDir::Create("velmora-opener-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = std::make_unique<TempDir>(std::move(dir.value()));
    opener_ = browserOpenCommand("https://x.example")[0];
    std::string script = dir_->path() + "/" + opener_;
    std::ofstream(script)
        << "#!/bin/sh\n"
           "f=$(mktemp \"$(dirname \"$0\")/call.XXXXXX\")\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f\"\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_->path() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    WaitForOpeners();
    setenv("PATH", old_path_.c_str(), 1);
  }

  static void WaitForOpeners() {
    test::WaitUntil([] { return DetachedProcessesRunning() == 0; },
                    std::chrono::seconds(10));
  }

  // The argument lists of every start so far.
  std::vector<std::vector<std::string>> Calls() {
    WaitForOpeners();
    std::vector<std::vector<std::string>> calls;
    Result<std::vector<DirEntry>> entries = ListDir(dir_->path());
    if (!entries.ok()) return calls;
    for (const DirEntry& e : entries.value()) {
      if (e.name.rfind("call.", 0) != 0) continue;
      std::ifstream in(dir_->path() + "/" + e.name);
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      calls.push_back(args);
    }
    return calls;
  }

  std::unique_ptr<TempDir> dir_;
  std::string opener_;
  std::string old_path_;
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
    std::vector<std::string> command = browserOpenCommand(
        std::string(url).substr(std::string(url).find_first_not_of(' ')));
    std::string& last = command.back();
    last.erase(last.find_last_not_of(' ') + 1);
    want.push_back(
        std::vector<std::string>(command.begin() + 1, command.end()));
  }
  std::sort(calls.begin(), calls.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
  struct stat st;
  EXPECT_NE(stat("/tmp/velmora-pwned", &st), 0);
}

TEST_F(BrowserOpenerTest, MissingOpenerIsReported) {
  Result<TempDir> empty = TempDir::Create("velmora-opener-empty-*");
  ASSERT_TRUE(empty.ok());
  setenv("PATH", empty->path().c_str(), 1);
  Status opened = OpenBrowserURL("https://x.example");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message().rfind("cannot start " + opener_, 0), 0u)
      << opened.error().message();
}

}  // namespace
}  // namespace velmora
