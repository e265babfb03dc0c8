// The Windows process runner with real child processes (the stand-in tool of
// tool_double.cpp): output, exit codes, arguments, limits, cancellation, the
// job that takes a tool's children with it, and programs started without
// waiting, which stay outside any job.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "os/process.h"
#include "os/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/windows/windows_test_util.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using test::ToolDouble;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunProcessWindowsTest, EndsAsTheToolEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ProcessEnd end;
    int exit_status;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"output collected",
       {"print", "Đã đọc 42"},
       ProcessEnd::kExited,
       0,
       "Đã đọc 42",
       ""},
      {"non-zero exit",
       {"exit", "3"},
       ProcessEnd::kExited,
       3,
       "",
       "exit status 3"},
      {"standard input is the null device",
       {"stdin"},
       ProcessEnd::kExited,
       0,
       "0",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ToolDouble()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(Context::Background(), argv);
    EXPECT_EQ(r.end, c.end) << c.name;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
  }
}

TEST(RunProcessWindowsTest, MissingProgram) {
  ProcessResult r =
      RunProcess(Context::Background(), {"velmora-no-such-tool-xyz"});
  EXPECT_EQ(r.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(r.error.message(),
            "cannot start velmora-no-such-tool-xyz: executable file not found "
            "in %PATH%");
  ProcessResult by_path =
      RunProcess(Context::Background(), {"C:\\velmora\\missing.exe"});
  EXPECT_EQ(by_path.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(by_path.error.message().rfind(
                "cannot start C:\\velmora\\missing.exe: ", 0),
            0u)
      << by_path.error.message();
}

// The command line is built so that the tool's C runtime splits it back into
// exactly the arguments given.
TEST(RunProcessWindowsTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",  "",          "two words",     "quote\"inside",
      "tail\\", "tail\\\\",  "back\\\"quote", "tab\there",
      "-u",     "Kiểm Định", "a\\\\b\\c",     "\"quoted\"",
  };
  std::vector<std::string> argv = {ToolDouble(), "echo-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(Context::Background(), argv);
  ASSERT_TRUE(r.ok()) << r.error.message();
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(r.output, want);
}

TEST(RunProcessWindowsTest, ArgumentWithNulIsRefused) {
  ProcessResult r =
      RunProcess(Context::Background(), {ToolDouble(), std::string("a\0b", 3)});
  EXPECT_EQ(r.end, ProcessEnd::kNotStarted);
  EXPECT_EQ(r.error.message(),
            "cannot start " + ToolDouble() + ": argument holds a NUL byte");
}

TEST(RunProcessWindowsTest, LimitsEndTheRun) {
  ProcessOptions limited;
  limited.timeout = milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(Context::Background(),
                               {ToolDouble(), "sleep", "60000"}, limited);
  EXPECT_EQ(r.end, ProcessEnd::kTimedOut);
  EXPECT_EQ(r.error.message(), "signal: killed (time limit of 500 ms reached)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ProcessOptions capped;
  capped.max_output = 1000;
  ProcessResult big = RunProcess(Context::Background(),
                                 {ToolDouble(), "flood", "200000"}, capped);
  EXPECT_EQ(big.end, ProcessEnd::kOutputTooBig);
  EXPECT_EQ(big.output.size(), 1000u);
  EXPECT_EQ(big.error.message(),
            "signal: killed (output larger than 1000 bytes)");

  // A large output arrives whole.
  ProcessResult whole =
      RunProcess(Context::Background(), {ToolDouble(), "flood", "3000000"});
  ASSERT_TRUE(whole.ok()) << whole.error.message();
  EXPECT_EQ(whole.output.size(), 3000000u);
}

TEST(RunProcessWindowsTest, CancellationKillsTheTool) {
  Result<TempDir> dir = TempDir::Create("velmora-cancel-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string started = dir->path() + "\\started";
  Context ctx = Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  ProcessResult r;
  {
    // Cancelled once the tool is running.
    test::CancelWhen cancel(ctx, [&] { return test::FileExists(started); });
    r = RunProcess(ctx, {ToolDouble(), "sleep", "60000", started});
    EXPECT_TRUE(cancel.ReadySeen());
  }
  EXPECT_EQ(r.end, ProcessEnd::kCanceled);
  EXPECT_EQ(r.error.message(), "signal: killed (context canceled)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ProcessResult late = RunProcess(ctx, {ToolDouble(), "print", "x"});
  EXPECT_EQ(late.end, ProcessEnd::kCanceled);
  EXPECT_EQ(late.error.message(), "context canceled");
}

// A tool that leaves a child behind holding its output open: the call still
// returns when the tool exits, and the child is ended with it.
TEST(RunProcessWindowsTest, ChildrenOfTheToolEndWithIt) {
  Result<TempDir> dir = TempDir::Create("velmora-process-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string pid_file = dir->path() + "\\pid.txt";
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      RunProcess(Context::Background(), {ToolDouble(), "grandchild", pid_file});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.output, "started");
  DWORD pid = static_cast<DWORD>(std::stoul(readFile(pid_file)));
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (child != nullptr) {
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0)
        << "the tool's child still runs";
    CloseHandle(child);
  }
}

// A tool that started a child of its own and still runs when it is killed,
// at its time limit or by cancellation: the job ends the child with it.
TEST(RunProcessWindowsTest, KillingAToolEndsItsChildrenToo) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "time limit");
    Result<TempDir> dir = TempDir::Create("velmora-tree-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    std::string pid_file = dir->path() + "\\pid.txt";
    Context ctx = Context::Background().WithCancel();
    ProcessOptions options;
    // Long enough for the child to start and be seen on a loaded machine.
    if (!cancel) options.timeout = milliseconds(6000);
    // As soon as the tool has named its child: a handle on the child, kept
    // across the kill, and whether the child was running then. Cancelled
    // after that.
    HANDLE child = nullptr;
    DWORD running_then = WAIT_FAILED;
    DWORD open_error = 0;
    std::thread watcher([&] {
      if (test::WaitUntil([&] { return !readFile(pid_file).empty(); },
                          std::chrono::seconds(20))) {
        child = OpenProcess(SYNCHRONIZE, FALSE,
                            static_cast<DWORD>(std::stoul(readFile(pid_file))));
        if (child != nullptr) {
          running_then = WaitForSingleObject(child, 0);
        } else {
          open_error = GetLastError();
        }
      }
      if (cancel) ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    ProcessResult r =
        RunProcess(ctx, {ToolDouble(), "tree", pid_file}, options);
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(20));
    EXPECT_EQ(r.end, cancel ? ProcessEnd::kCanceled : ProcessEnd::kTimedOut);
    EXPECT_EQ(r.error.message(),
              cancel ? "signal: killed (context canceled)"
                     : "signal: killed (time limit of 6 s reached)");
    ASSERT_FALSE(readFile(pid_file).empty()) << "the tool started no child";
    ASSERT_NE(child, nullptr) << "OpenProcess: error " << open_error;
    EXPECT_EQ(running_then, static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child was not running before the kill";
    EXPECT_EQ(WaitForSingleObject(child, 10000),
              static_cast<DWORD>(WAIT_OBJECT_0))
        << "the tool's child still runs";
    CloseHandle(child);
  }
}

TEST(StartDetachedWindowsTest, RunsOutsideAnyJob) {
  Result<TempDir> dir = TempDir::Create("velmora-detached-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string record = dir->path() + "\\record.txt";
  ASSERT_TRUE(StartDetached({ToolDouble(), "record", record,
                             "url.dll,FileProtocolHandler",
                             "https://x.example/r?id=1&lang=vi"})
                  .ok());
  (void)test::WaitUntil([] { return DetachedProcessesRunning() == 0; },
                        std::chrono::seconds(20));
  EXPECT_EQ(DetachedProcessesRunning(), 0);
  EXPECT_EQ(readFile(record),
            "injob=0\nurl.dll,FileProtocolHandler\n"
            "https://x.example/r?id=1&lang=vi\n");

  // A tool run by RunProcess, by contrast, is in the job that ends it.
  std::string in_job = dir->path() + "\\in-job.txt";
  ASSERT_TRUE(
      RunProcess(Context::Background(), {ToolDouble(), "record", in_job}).ok());
  EXPECT_EQ(readFile(in_job), "injob=1\n");

  Status missing = StartDetached({"velmora-no-such-opener-xyz"});
  EXPECT_EQ(missing.error().message(),
            "cannot start velmora-no-such-opener-xyz: executable file not "
            "found in %PATH%");
}

TEST(LookPathWindowsTest, FindsProgramsAlongThePath) {
  std::string folder = test::OwnFolder();
  folder.pop_back();  // without the backslash
  wchar_t old_path[32768];
  DWORD n = GetEnvironmentVariableW(L"PATH", old_path, 32768);
  std::string path = "relative\\bin;;\"" + folder + "\";C:\\windows\\system32";
  SetEnvironmentVariableA("PATH", path.c_str());
  EXPECT_EQ(LookPath("velmora_tool_double"),
            folder + "\\velmora_tool_double.exe");
  EXPECT_EQ(LookPath("velmora_tool_double.EXE"),
            folder + "\\velmora_tool_double.EXE");
  EXPECT_EQ(LookPath("tests\\velmora_tool_double"), "");
  EXPECT_EQ(LookPath("velmora-no-such-tool-xyz"), "");
  EXPECT_NE(LookPath("rundll32"), "");
  SetEnvironmentVariableW(L"PATH", n > 0 ? old_path : nullptr);
}

TEST(FilesWindowsTest, OwnPathAndFileStatus) {
  std::string self = OwnExecutablePath();
  EXPECT_TRUE(self.ends_with("process_windows_test.exe")) << self;
  EXPECT_TRUE(IsExistingNonDirectory(self));
  EXPECT_FALSE(IsExistingNonDirectory(test::OwnFolder()));
  EXPECT_FALSE(IsExistingNonDirectory(test::OwnFolder() + "missing.exe"));
  EXPECT_FALSE(IsExistingNonDirectory(""));
}

}  // namespace
}  // namespace velmora
