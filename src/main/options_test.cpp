/*
 * Feeds argument lists, without the program name, to ParseOptions and compares the settings, exit
 * status and printed text with literal expectations. Accepted command lines are checked setting by
 * setting, help and refused ones by status and output. One test spells out the whole result of
 * UsageText; the tests after it use UsageText as the expected listing, so a changed option text or
 * layout has to be changed in the literals here as well. The tests share no state, as ParseOptions
 * builds a new parser on each call.
 */
#include "main/options.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// One accepted command line and the four settings it must give. A row states all four, so an
// option that disturbs another one's value fails too.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int64_t port;
  std::string server;
  bool no_browser;
  bool demo;
};

TEST(ParseOptionsTest, AcceptsEverySpelling) {
  // The macro that options.cpp takes its default from, so rows without a server option hold for
  // whatever address the build sets.
  const std::string def = VELMORA_DEFAULT_SERVER_URL;
  // For "-port=8080", canonical() looks up the part before "=", "port", and adds the second dash,
  // giving "--port=8080". The value "-1" also starts with a dash, but "1" is no known name, so it
  // stays as typed and is read as the port. In the repeated row both spellings become --port, and
  // TakeLast keeps 2.
  const OptionCase cases[] = {
      {"defaults", {}, 17466, def, false, false},
      {"two dashes, separate value", {"--port", "0"}, 0, def, false, false},
      {"two dashes, equals", {"--port=0"}, 0, def, false, false},
      {"one dash, separate value", {"-port", "0"}, 0, def, false, false},
      {"one dash, equals", {"-port=8080"}, 8080, def, false, false},
      {"negative port", {"--port", "-1"}, -1, def, false, false},
      {"server",
       {"-server", "http://127.0.0.1:9"},
       17466,
       "http://127.0.0.1:9",
       false,
       false},
      {"flags", {"--no-browser", "-demo"}, 17466, def, true, true},
      {"repeated option, last wins",
       {"--port", "1", "-port=2"},
       2,
       def,
       false,
       false},
      {"all four",
       {"-demo", "--port=0", "-no-browser", "--server=https://x.example/"},
       0,
       "https://x.example/",
       true,
       true},
  };
  for (const OptionCase& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    // Stops at the first row that is refused, since its settings would mean nothing; the output
    // shows the reason.
    ASSERT_FALSE(p.exit_now) << c.name << ": " << p.output;
    EXPECT_EQ(p.config.Port, c.port) << c.name;
    EXPECT_EQ(p.config.ServerURL, c.server) << c.name;
    EXPECT_EQ(p.config.NoBrowser, c.no_browser) << c.name;
    EXPECT_EQ(p.config.DemoMode, c.demo) << c.name;
    // No command-line option sets these two, and empty selects the platform's default endpoint.
    EXPECT_TRUE(p.config.UsbmuxNetwork.empty()) << c.name;
    EXPECT_TRUE(p.config.UsbmuxAddr.empty()) << c.name;
  }
}

// Help and errors leave ParseOptions by the same ParseError handler and differ in the status and
// in the stream whose text is kept. Both texts hold the usage listing, because failureText()
// appends it to the problem.
TEST(ParseOptionsTest, HelpAndBadInputEndTheProgram) {
  struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // "-help" gets its second dash because "help" is a known long name; "-h" passes unchanged, being
  // the short form given to set_help_flag.
  const ExitCase cases[] = {
      {"-h", {"-h"}, 0},
      {"--help", {"--help"}, 0},
      {"-help", {"-help"}, 0},
      {"unknown option", {"--colour"}, 2},
      {"port not a number", {"--port", "abc"}, 2},
      {"port missing its value", {"--port"}, 2},
      {"stray argument", {"scan"}, 2},
  };
  for (const ExitCase& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_TRUE(p.exit_now) << c.name;
    EXPECT_EQ(p.exit_code, c.code) << c.name;
    // The usage listing names every option with its text.
    EXPECT_NE(
        p.output.find("Cổng HTTP cục bộ (127.0.0.1:17466 hoặc 0 để chọn cổng "
                      "tự động)"),
        std::string::npos)
        << c.name;
    EXPECT_NE(p.output.find("--no-browser"), std::string::npos) << c.name;
  }
}

TEST(ParseOptionsTest, UsageNamesTheDefaultServer) {
  std::string usage = UsageText("https://vps.example");
  EXPECT_NE(usage.find(
                "Địa chỉ máy chủ VPS phân tích (mặc định https://vps.example)"),
            std::string::npos)
      << usage;
  EXPECT_NE(
      usage.find("Không tự động mở trình duyệt khi khởi động hoặc sau khi kiểm "
                 "định"),
      std::string::npos);
  EXPECT_NE(
      usage.find(
          "Bật chế độ mô phỏng thiết bị iPhone để kiểm thử không cần cáp"),
      std::string::npos);
}

// The whole listing: CLI11's English headings, help line and value names are
// replaced, and the texts stay in one column although Vietnamese letters take
// more than one byte.
TEST(ParseOptionsTest, UsageListingIsVietnamese) {
  // Texts start after 30 columns. "  --port SỐ=17466" is 17 columns but 19 bytes, so it gets 13
  // spaces; counting bytes would give 11 and shift the text left. The --server line takes 36
  // columns, past the limit, so its text moves to a line of its own after 30 spaces.
  EXPECT_EQ(UsageText("https://vps.example"),
            "velmora-pc\n"
            "Cách dùng: velmora-pc [TÙY CHỌN]\n"
            "\n"
            "Tùy chọn:\n"
            "  -h,--help                   In hướng dẫn này rồi thoát\n"
            "  --port SỐ=17466             Cổng HTTP cục bộ (127.0.0.1:17466 "
            "hoặc 0 để chọn cổng tự động)\n"
            "  --server CHUỖI=https://vps.example\n"
            "                              Địa chỉ máy chủ VPS phân tích (mặc "
            "định https://vps.example)\n"
            "  --no-browser                Không tự động mở trình duyệt khi "
            "khởi động hoặc sau khi kiểm định\n"
            "  --demo                      Bật chế độ mô phỏng thiết bị iPhone "
            "để kiểm thử không cần cáp\n"
            "\n");
}

TEST(ParseOptionsTest, HelpPrintsTheUsageListing) {
  // ParseOptions uses the build's default server, so the expected listing must be made with the
  // same one.
  const std::string usage = UsageText(VELMORA_DEFAULT_SERVER_URL);
  for (const char* arg : {"-h", "--help", "-help"}) {
    ParsedOptions p = ParseOptions({arg});
    EXPECT_TRUE(p.exit_now) << arg;
    EXPECT_EQ(p.exit_code, 0) << arg;
    EXPECT_EQ(p.output, usage) << arg;
  }
}

// A bad command line gives one line naming the problem as typed, then the
// usage listing, and status 2.
TEST(ParseOptionsTest, BadCommandLineNamesTheProblem) {
  struct BadCase {
    std::vector<std::string> args;
    std::string problem;
  };
  // An unknown name is echoed as typed, so "-bogus" keeps its single dash, while a known option is
  // reported by its defined name: "-port=" gives --port. With several unknown arguments the first
  // is named. --port takes exactly one value, so in "--port 1 2" the 2 is left over as stray, and
  // in "--port --demo" the next argument is consumed as the value and then fails to convert. For a
  // repeated --port the last value, "abc", is the one converted and reported.
  const BadCase cases[] = {
      {{"--bogus"}, "Tùy chọn không hợp lệ: --bogus"},
      {{"-bogus"}, "Tùy chọn không hợp lệ: -bogus"},
      {{"--bogus=3"}, "Tùy chọn không hợp lệ: --bogus=3"},
      {{"-x"}, "Tùy chọn không hợp lệ: -x"},
      {{"--demo", "--colour", "--other"}, "Tùy chọn không hợp lệ: --colour"},
      {{"scan"}, "Đối số không hợp lệ: scan"},
      {{"--port", "1", "2"}, "Đối số không hợp lệ: 2"},
      {{"--port"}, "Thiếu giá trị cho tùy chọn --port"},
      {{"-port="}, "Thiếu giá trị cho tùy chọn --port"},
      {{"--server"}, "Thiếu giá trị cho tùy chọn --server"},
      {{"--port", "abc"}, "Giá trị không hợp lệ cho tùy chọn --port: abc"},
      {{"-port=1x"}, "Giá trị không hợp lệ cho tùy chọn --port: 1x"},
      {{"--port", "1.5"}, "Giá trị không hợp lệ cho tùy chọn --port: 1.5"},
      {{"--port", "1", "--port", "abc"},
       "Giá trị không hợp lệ cho tùy chọn --port: abc"},
      {{"--port", "--demo"},
       "Giá trị không hợp lệ cho tùy chọn --port: --demo"},
      {{"--demo=x"}, "Giá trị không hợp lệ cho tùy chọn --demo: x"},
  };
  const std::string usage = UsageText(VELMORA_DEFAULT_SERVER_URL);
  for (const BadCase& c : cases) {
    // Rows carry no name, so the joined arguments identify a failing one.
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_TRUE(p.exit_now) << name;
    EXPECT_EQ(p.exit_code, 2) << name;
    // Comparing the whole output also rules out CLI11's English text before, between or after the
    // two parts.
    EXPECT_EQ(p.output, c.problem + "\n" + usage) << name;
  }
}

}  // namespace
}  // namespace velmora
