/*
 * Runs real programs, mostly /bin/sh scripts, and checks how each run is reported and what it
 * leaves behind. Scripts print their process IDs or create marker files, so that a test can look
 * at the processes from outside while they run or after the call. Elapsed-time bounds sit well
 * below the scripts' 30 s sleeps: a call that waited for such a sleep fails, a slow machine does
 * not. Some tests read /proc, and the count of detached programs, PATH and the working folder
 * belong to the whole process, so these tests must not run at the same time in one process.
 */
#include "os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_tools.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test::FakeToolDir;
using test::ReadFileOrEmpty;
using test::ScopedEnv;

// The slash in argv[0] keeps the shell out of the PATH lookup, and the script travels as one
// argument, NUL bytes included.
std::vector<std::string> Sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// Without a newline the whole text is parsed. std::stol throws when the text does not begin with a
// number, so the process ID must have been printed already.
pid_t FirstLinePid(const std::string& output) {
  return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n'))));
}

// All rows run under a background context, so only the program itself, the row's time limit or its
// output cap can end them.
TEST(RunProcessTest, OutcomesAndTheirTexts) {
  FakeToolDir tools;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProcessOptions options;
    ProcessEnd end;
    // Stays -1 when nothing started or the runner did the killing; after the program's own signal
    // it is the signal number, 11 for SIGSEGV.
    int exit_status;
    // Expected even after a failure: the time limit row keeps "before". The cap row prints 1000000
    // bytes, of which the first 1000 are kept, and the kill comes without waiting for the sleep.
    std::string output;
    std::string error;  // "" for success
  } cases[] = {
      {"success",
       Sh("echo hello; echo noise >&2"),
       {},
       ProcessEnd::kExited,
       0,
       "hello\n",
       ""},
      {"exit status kept with output",
       Sh("printf partial; exit 3"),
       {},
       ProcessEnd::kExited,
       3,
       "partial",
       "exit status 3"},
      {"exit status 255",
       Sh("exit 255"),
       {},
       ProcessEnd::kExited,
       255,
       "",
       "exit status 255"},
      {"own signal",
       Sh("kill -SEGV $$"),
       {},
       ProcessEnd::kSignaled,
       11,
       "",
       "signal: segmentation fault"},
      {"missing path",
       {"/nonexistent/velmora-tool"},
       {},
       ProcessEnd::kNotStarted,
       -1,
       "",
       "cannot start /nonexistent/velmora-tool: No such file or directory"},
      {"not executable",
       {tools.Write("plain", "echo never\n")},
       {},
       ProcessEnd::kNotStarted,
       -1,
       "",
       "cannot start " + tools.File("plain") + ": Permission denied"},
      {"name not on the search path",
       {"velmora-no-such-tool"},
       {},
       ProcessEnd::kNotStarted,
       -1,
       "",
       "cannot start velmora-no-such-tool: executable file not found in $PATH"},
      // Long enough for the shell to have printed on a loaded machine.
      {"limit",
       Sh("printf before; sleep 30"),
       {.timeout = milliseconds(1500)},
       ProcessEnd::kTimedOut,
       -1,
       "before",
       "signal: killed (time limit of 1500 ms reached)"},
      {"limit in seconds",
       Sh("sleep 30"),
       {.timeout = seconds(1)},
       ProcessEnd::kTimedOut,
       -1,
       "",
       "signal: killed (time limit of 1 s reached)"},
      {"output cap",
       Sh("head -c 1000000 /dev/zero; sleep 30"),
       {.timeout = seconds(60), .max_output = 1000},
       ProcessEnd::kOutputTooBig,
       -1,
       std::string(1000, '\0'),
       "signal: killed (output larger than 1000 bytes)"},
      // The system would cut the argument at the NUL byte; the program would
      // run with another argument than the one given.
      {"argument holding a NUL byte",
       Sh(std::string("echo a\0b", 8)),
       {},
       ProcessEnd::kNotStarted,
       -1,
       "",
       "cannot start /bin/sh: argument holds a NUL byte"},
      {"output not collected",
       Sh("echo hidden"),
       {.collect_output = false},
       ProcessEnd::kExited,
       0,
       "",
       ""},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    ProcessResult r = RunProcess(Context::Background(), c.argv, c.options);
    EXPECT_LT(Clock::now() - start, seconds(10)) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    // Both ways of asking for success must agree with the row: an empty error text stands for exit
    // status 0.
    EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
    EXPECT_EQ(r.status().ok(), c.error.empty()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.message(), c.error) << c.name;
    }
  }
}

// One read takes at most 65536 bytes, so 5000000 bytes need at least 77 reads, joined in the
// result. No cap is set, so nothing may be cut.
TEST(RunProcessTest, CollectsLargeOutputWhole) {
  // A child that fills the pipe must not stall against a reader that waits for
  // exit.
  ProcessResult r = RunProcess(Context::Background(),
                               Sh("head -c 5000000 /dev/zero | tr '\\0' x"),
                               {.timeout = seconds(60)});
  ASSERT_TRUE(r.ok()) << r.error.message();
  // The size shows that no byte was lost or doubled, the next check that no foreign byte got in.
  EXPECT_EQ(r.output.size(), 5000000u);
  EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
}

TEST(RunProcessTest, ChildSeesOnlyStandardDescriptors) {
  // A descriptor this process leaves inheritable must still not reach the
  // child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // dup2 leaves close-on-exec unset on the new descriptor, so 57 would be inherited by a plain
  // exec. If it reached the shell, it would be listed before END.
  ASSERT_GE(::dup2(leaky, 57), 0);
  // The shell lists its own descriptors through a plain child (a pipeline would
  // show the shell's own pipe descriptors while it sets the pipeline up).
  ProcessResult r = RunProcess(
      Context::Background(),
      Sh("ls -1 /proc/$$/fd; echo END; readlink /proc/$$/fd/0;"
         " readlink /proc/$$/fd/2; cut -d' ' -f5 /proc/$$/stat; echo $$"));
  ::close(57);
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.error.message();
  std::vector<std::string> lines;
  // Splits at newlines. The output has to end with one, as it does after the final echo; otherwise
  // `nl + 1` would wrap to 0 and the loop would start over.
  for (size_t pos = 0; pos < r.output.size();) {
    size_t nl = r.output.find('\n', pos);
    lines.push_back(r.output.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Three descriptors, END, two link targets, the group ID and the shell's own ID. Descriptor 1 is
  // not read back because it is the output pipe, not the null device.
  ASSERT_EQ(lines.size(), 8u) << r.output;
  EXPECT_EQ(lines[0] + " " + lines[1] + " " + lines[2] + " " + lines[3],
            "0 1 2 END");
  EXPECT_EQ(lines[4], "/dev/null");
  EXPECT_EQ(lines[5], "/dev/null");
  // Field 5 of /proc/PID/stat is the process group ID; it equals the process ID only for a group
  // leader.
  EXPECT_EQ(lines[6], lines[7]) << "the child leads a process group of its own";
}

TEST(RunProcessTest, LeavesNothingRunning) {
  // Each script prints its own process ID (its group's ID) and then that of a
  // grandchild that keeps standard output open.
  struct Case {
    const char* name;
    // In the first script the shell exits at once while the sleep keeps the pipe open, so end of
    // file cannot be what ends the call. In the second, both shell and sleep are still alive at
    // 1500 ms.
    std::string script;
    ProcessEnd end;
  } cases[] = {
      {"grandchild holds output after exit", "echo $$; sleep 30 & echo $!",
       ProcessEnd::kExited},
      {"grandchild and child past limit",
       "echo $$; sleep 30 & echo $!; sleep 30", ProcessEnd::kTimedOut},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    ProcessResult r = RunProcess(Context::Background(), Sh(c.script),
                                 {.timeout = milliseconds(1500)});
    EXPECT_LT(Clock::now() - start, seconds(8)) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
    size_t nl = r.output.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name;
    pid_t group = FirstLinePid(r.output);
    // The second line is `$!`, the ID of the background sleep.
    pid_t grandchild = FirstLinePid(r.output.substr(nl + 1));
    // The grandchild is not a child of this process, which can kill it but not reap it. It may
    // vanish shortly after the call returns, hence a wait instead of a single look.
    EXPECT_TRUE(test::WaitProcessGone(grandchild)) << c.name;
    EXPECT_TRUE(test::WaitGroupGone(group)) << c.name;
  }
}

TEST(RunProcessTest, EscapedDescendantCannotHoldTheCall) {
  // setsid moves the descendant out of the tool's group, beyond the group kill;
  // the call must still come back once the tool itself is done.
  auto start = Clock::now();
  // The descendant keeps the pipe's write end, so end of file does not come within the call; the
  // output is taken without blocking once the shell has exited. The 0.2 s gives setsid time to
  // leave the group before the group is killed. The 3 s limit must not be reached, since the run
  // has to count as a success.
  ProcessResult r = RunProcess(Context::Background(),
                               Sh("setsid sleep 30 & echo $!; sleep 0.2"),
                               {.timeout = seconds(3)});
  EXPECT_LT(Clock::now() - start, seconds(8));
  ASSERT_FALSE(r.output.empty());
  // The group kill does not reach this process, so the test has to end it itself or it would sleep
  // on for 30 s.
  pid_t escaped = FirstLinePid(r.output);
  ::kill(escaped, SIGKILL);
  EXPECT_TRUE(test::WaitProcessGone(escaped));
  EXPECT_TRUE(r.ok()) << r.error.message();
}

// Both rows give the run a 60 s limit of its own, so it is the context that ends it. A deadline
// set on the context therefore counts as kCanceled, not kTimedOut.
TEST(RunProcessTest, CallerContextEndsTheRun) {
  FakeToolDir dir;
  struct Case {
    const char* name;
    // The caller's own deadline; without one the caller cancels once the
    // program has started.
    std::optional<milliseconds> deadline;
    std::string error;
    std::string cause;
  } cases[] = {
      {"cancelled while running", std::nullopt,
       "signal: killed (context canceled)", "context canceled"},
      {"caller's deadline", milliseconds(1500),
       "signal: killed (context deadline exceeded)",
       "context deadline exceeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A marker for each row, so that a file left by an earlier row cannot pass for this row's
    // start.
    std::string marker = dir.File("started-" + std::to_string(n++));
    Context ctx = c.deadline ? Context::Background().WithTimeout(*c.deadline)
                             : Context::Background().WithCancel();
    std::optional<test::CancelWhen> cancel;
    if (!c.deadline) {
      // The script prints its ID before it creates the marker. Cancelling only once the marker
      // exists means the ID is already in the pipe and the output cannot come back empty.
      cancel.emplace(ctx, [&] { return test::FileExists(marker); });
    }
    auto start = Clock::now();
    ProcessResult r =
        RunProcess(ctx, Sh("echo $$; : > '" + marker + "'; exec sleep 30"),
                   {.timeout = seconds(60)});
    EXPECT_LT(Clock::now() - start, seconds(8)) << c.name;
    if (cancel) {
      EXPECT_TRUE(cancel->ReadySeen()) << c.name;
    }
    EXPECT_EQ(r.end, ProcessEnd::kCanceled) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    // The context's error must be attached as the cause, not just quoted in the text, so that
    // callers can tell a cancellation from a deadline.
    ASSERT_NE(r.error.cause(), nullptr) << c.name;
    EXPECT_EQ(r.error.cause()->message(), c.cause) << c.name;
    ASSERT_FALSE(r.output.empty()) << c.name;
    EXPECT_TRUE(test::WaitGroupGone(FirstLinePid(r.output))) << c.name;
  }
}

TEST(RunProcessTest, EndedContextStartsNothing) {
  FakeToolDir dir;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  std::string marker = dir.File("started");
  ProcessResult r = RunProcess(ctx, Sh("touch '" + marker + "'"));
  EXPECT_EQ(r.end, ProcessEnd::kCanceled);
  // The context's error comes back bare, without "signal: killed", because there was no program to
  // kill.
  EXPECT_EQ(r.error.message(), "context canceled");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(StartDetachedTest, RunsWithNullDescriptorsAndIsReaped) {
  FakeToolDir dir;
  // The program announces its process ID and becomes a sleep, whose descriptors
  // are then looked at from outside (a detached program has no output to report
  // on).
  std::string d = "'" + dir.path() + "/";
  // The ID is written to a temporary name and then renamed, so a reader finds either no file or a
  // complete one. `d` opens a quote that each file name closes. The final sleep leaves about 3 s
  // to inspect the descriptors.
  ASSERT_TRUE(StartDetached(Sh("echo $$ > " + d + "pid.tmp'; mv " + d +
                               "pid.tmp' " + d + "pid'; exec sleep 3"))
                  .ok());
  // The count goes up before StartDetached returns, and the program is still sleeping. An earlier
  // detached program not yet reaped would make this 2.
  EXPECT_EQ(DetachedProcessesRunning(), 1);
  std::string proc;
  (void)test::WaitUntil(
      [&] {
        std::string pid = ReadFileOrEmpty(dir.File("pid"));
        if (pid.empty()) return false;
        proc = "/proc/" + std::to_string(FirstLinePid(pid));
        // /proc/PID/comm ends with a newline. The name changes from the shell's to "sleep" at the
        // exec, under the same ID.
        return ReadFileOrEmpty(proc + "/comm") == "sleep\n";
      },
      seconds(10));
  ASSERT_FALSE(proc.empty());
  // The new name shows while exec is still under way, before the shell's own
  // close-on-exec descriptors are gone; a descriptor that leaked would stay.
  const std::vector<std::string> standard = {"0", "1", "2"};
  (void)test::WaitUntil(
      [&] { return test::ListNames(proc + "/fd") == standard; }, seconds(10));
  // The wait's own result is dropped; comparing again here prints the descriptors found when they
  // differ.
  EXPECT_EQ(test::ListNames(proc + "/fd"), standard);
  for (const char* fd : {"0", "1", "2"}) {
    // readlink adds no terminator; the zeroed buffer, offered one byte short, supplies it.
    char target[256] = {};
    ASSERT_GT(
        ::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  (void)test::WaitUntil([] { return DetachedProcessesRunning() == 0; },
                        seconds(10));
  EXPECT_EQ(DetachedProcessesRunning(), 0);
  // Reaped: not even a zombie is left.
  EXPECT_NE(::access(proc.c_str(), F_OK), 0);
}

TEST(StartDetachedTest, ReportsAProgramThatCannotStart) {
  Status s = StartDetached({"/nonexistent/velmora-browser", "http://x"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().message(),
      "cannot start /nonexistent/velmora-browser: No such file or directory");
  // The explicit length 3 keeps the NUL byte and the "b"; built from the literal alone, the string
  // would stop at "a".
  Status nul = StartDetached({"/bin/echo", std::string("a\0b", 3)});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(),
            "cannot start /bin/echo: argument holds a NUL byte");
  // A failed start returns before the count is raised.
  EXPECT_EQ(DetachedProcessesRunning(), 0);
}

TEST(LookPathTest, SearchesAbsoluteFoldersInOrder) {
  FakeToolDir first;
  FakeToolDir second;
  first.Write("tool", "not executable\n");
  // Exists only in `first`, which becomes the working folder below. A lookup that tried the
  // current folder would find it, which gives the rows expecting "" their meaning.
  first.AddScript("folder-tool", "");
  second.AddScript("tool", "exit 0\n");
  ::mkdir(second.File("dir-tool").c_str(), 0700);
  std::string cwd(4096, '\0');
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  // getcwd fills only part of the 4096 bytes; the string is cut at the terminator so that it can
  // be used to go back.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  ASSERT_EQ(::chdir(first.path().c_str()), 0);
  struct Case {
    const char* name;
    // nullopt stands for PATH not being set at all, as opposed to empty.
    std::optional<std::string> path_env;
    std::string tool;
    // Full path expected, "" for not found. A trailing slash in PATH must not be doubled.
    // "dir-tool" has mode 0700 and so passes an execute check; only the test for a regular file
    // rules it out.
    std::string want;
  } cases[] = {
      {"skips a file that is not executable",
       first.path() + ":" + second.path(), "tool", second.File("tool")},
      {"first folder wins", second.path() + ":" + first.path(), "tool",
       second.File("tool")},
      {"trailing slash", second.path() + "/", "tool", second.File("tool")},
      {"empty entries skipped", ":" + first.path() + "::", "folder-tool",
       first.File("folder-tool")},
      {"current folder never searched", std::string(".:") + "::", "folder-tool",
       ""},
      {"relative folder never searched", "velmora-rel", "folder-tool", ""},
      {"directory is not a hit", second.path(), "dir-tool", ""},
      {"name with a slash", second.path(), "./tool", ""},
      {"no PATH", std::nullopt, "tool", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PATH", c.path_env);
    EXPECT_EQ(LookPath(c.tool), c.want) << c.name;
  }
  // Later tests share this process and would otherwise run inside the temporary folder.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(FileStatusTest, IsExistingNonDirectory) {
  FakeToolDir dir;
  std::string file = dir.Write("file", "x");
  ::mkdir(dir.File("dir").c_str(), 0700);
  ASSERT_EQ(::symlink(file.c_str(), dir.File("link-file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("dir").c_str(), dir.File("link-dir").c_str()),
            0);
  // "none" is not created, so the link to it and the bare name both fail to give a status, which
  // counts as false.
  ASSERT_EQ(::symlink(dir.File("none").c_str(), dir.File("dangling").c_str()),
            0);
  struct Case {
    // Doubles as the entry's name in the folder and the label of a failure.
    const char* name;
    bool want;
  } cases[] = {{"file", true},      {"dir", false},      {"link-file", true},
               {"link-dir", false}, {"dangling", false}, {"none", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsExistingNonDirectory(dir.File(c.name)), c.want) << c.name;
  }
}

TEST(OwnExecutablePathTest, NamesThisTestProgram) {
  std::string path = OwnExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // Tied to the name of the test binary: renaming the build target means changing this text too.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "process_test");
}

}  // namespace
}  // namespace velmora
