// The real velmora-pc binary given a help request or a bad command line: what
// a technician sees on the terminal and the status a script gets back.
#include <gtest/gtest.h>

#include "main/options.h"
#include "tests/support/child_process.h"
#include "tests/support/test_paths.h"

namespace velmora::test {
namespace {

TEST(CommandLineTest, HelpAndBadOptionsPrintOnlyVietnamese) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string problem;  // the line before the usage; empty for help
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--bogus"}, 2, "Tùy chọn không hợp lệ: --bogus"},
      {{"--port", "abc"}, 2, "Giá trị không hợp lệ cho tùy chọn --port: abc"},
      {{"--port"}, 2, "Thiếu giá trị cho tùy chọn --port"},
  };
  const std::string usage = UsageText(VELMORA_DEFAULT_SERVER_URL);
  for (const Case& c : cases) {
    std::vector<std::string> argv = {AppBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv);
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), c.status) << c.args.front();
    const std::string expected =
        c.problem.empty() ? usage : c.problem + "\n" + usage;
    EXPECT_EQ(p.Output(), TextAsPrinted(expected)) << c.args.front();
  }
}

}  // namespace
}  // namespace velmora::test
