/*
 * Checks how tool files are named and found, and how the three runners build command lines, turn
 * output into results and clean up after themselves. Lookup tests set PATH and put entries beside
 * the test program or in the working folder. Runner tests mostly write a fake tool whose actions
 * print, fail, stall or copy files, then compare what the runner returns with a table. A
 * temporary-folder override has to be in place before the crash runner is called, because its copy
 * folder is made there. Two tests need the real libimobiledevice tools in /usr/bin, and one of
 * them also needs no device attached.
 */
#include "reader/tool_runners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.h"
#include "os/process.h"
#include "reader/plist_reader.h"
#include "tests/support/fake_tools.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test::FakeToolDir;
using test::ListNames;
using test::ReadFileOrEmpty;
using test::ScopedEnv;
using test::ScratchDir;

std::string fixturePath(const std::string& name) {
  return test::SourcePath("tests/fixtures/" + name);
}
const std::string kLockdownXml = "ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml";
// Parses successfully, so it can stand for a good I/O Registry read: the runner must give both a
// map and the raw text.
const std::string kEmptyIORegXml =
    "idevicediagnostics-ioreg-empty-IORegistry-oldlibplist-issue263.xml";
// Has to be larger than 100000 bytes, since one crash case copies that much of it to get past the
// 65536-byte cap.
const std::string kPanicLog =
    "panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips";

// Every process a fake tool started is gone once the runner has returned.
void expectToolsGone(const FakeToolDir& tools, const std::string& name) {
  // An expectation, not an assertion, is used inside the loop, so one surviving group does not
  // hide the others.
  for (pid_t pid : tools.Pids()) {
    // The number is treated as a process group, so a child that outlives the tool itself still
    // counts as left behind.
    EXPECT_TRUE(test::WaitGroupGone(pid)) << name << ": group " << pid;
  }
}

// The length test and the suffix test meet at four characters: ".exe" passes both and stays as it
// is, while "exe" has three and becomes "exe.exe". Only the end of the name counts, so
// "tool.exe.bak" still gets the suffix.
TEST(ToolFileNameTest, AppendsExeOnlyOnWindows) {
  struct Case {
    const char* name;
    bool windows;
    const char* want;
  } cases[] = {
      {"ideviceinfo", true, "ideviceinfo.exe"},
      {"ideviceinfo.exe", true, "ideviceinfo.exe"},
      {"ideviceinfo.EXE", true, "ideviceinfo.EXE"},
      {"tool.exe.bak", true, "tool.exe.bak.exe"},
      {".exe", true, ".exe"},
      {"exe", true, "exe.exe"},
      {"", true, ".exe"},
      {"ideviceinfo", false, "ideviceinfo"},
      {"ideviceinfo.exe", false, "ideviceinfo.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolFileName(c.name, c.windows), c.want)
        << c.name << " windows=" << c.windows;
  }
}

// The file name is joined to each folder exactly as given; adding ".exe" is toolFileName's work,
// which is why the Windows folders here end in a bare "ideviceinfo".
TEST(ToolCandidatesTest, OwnFolderThenInstallFolders) {
  const std::vector<std::string> fixed = {
      "/opt/homebrew/bin/ideviceinfo",
      "/usr/local/bin/ideviceinfo",
      "C:\\Program Files\\libimobiledevice\\ideviceinfo",
      "C:\\libimobiledevice\\ideviceinfo",
  };
  struct Case {
    const char* name;
    std::string own;
    std::string first;  // "" when the own folder is not a candidate
  } cases[] = {
      {"posix path", "/opt/velmora/bin/velmora-pc",
       "/opt/velmora/bin/ideviceinfo"},
      {"windows path", "C:\\Apps\\velmora.exe", "C:\\Apps\\ideviceinfo"},
      {"last separator wins", "C:\\Apps/sub\\velmora.exe",
       "C:\\Apps/sub\\ideviceinfo"},
      {"relative folder", "bin/velmora-pc", "bin/ideviceinfo"},
      {"separator first", "/velmora-pc", ""},
      {"no separator", "velmora-pc", ""},
      {"unknown", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want;
    // For "/velmora-pc" the last separator is at index 0 and for "velmora-pc" there is none, so
    // neither yields an own folder and the list starts with the fixed ones.
    if (!c.first.empty()) want.push_back(c.first);
    want.insert(want.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(toolCandidates("ideviceinfo", c.own), want) << c.name;
  }
}

// The last case expects ideviceinfo to be installed in /usr/bin on the machine that runs the test.
TEST(FindToolBinaryTest, SearchPathThenCandidates) {
  FakeToolDir on_path;
  ScratchDir empty;
  std::string on_path_tool = on_path.AddScript("velmora-fake-tool", "exit 0\n");
  // Beside this test program; unique, since other test processes share the
  // folder.
  std::string own = OwnExecutablePath();
  std::string beside_name = "velmora-beside-" + std::to_string(::getpid());
  // Keeps the separator, as toolCandidates does, so the two strings match byte for byte: "/b/test"
  // gives "/b/" and then the name. The expected result is the link's own path, not the path of the
  // script it points at.
  std::string beside = own.substr(0, own.rfind('/') + 1) + beside_name;
  std::error_code linked;
  std::filesystem::create_symlink(on_path_tool, beside, linked);
  ASSERT_FALSE(linked) << linked.message();
  struct Case {
    const char* name;
    std::string path_env;
    std::string tool;
    std::string want;
  } cases[] = {
      {"nowhere", empty.path(), "velmora-absent-tool", ""},
      {"on the search path", test::PathList({empty.path(), on_path.path()}),
       "velmora-fake-tool", on_path_tool},
      {"beside the program, not on the path", empty.path(), beside_name,
       beside},
      {"real tool on the system path", "/usr/bin:/bin", "ideviceinfo",
       "/usr/bin/ideviceinfo"},
  };
  for (const Case& c : cases) {
    // Set for each case before the lookup, because the search path is tried first and a hit there
    // would hide the candidate beside the program.
    ScopedEnv path("PATH", c.path_env);
    EXPECT_EQ(findToolBinary(c.tool), c.want) << c.name;
  }
  // The link lies in the test program's own folder, not in a scratch folder, so it has to be
  // removed by hand. The expectations above do not end the test, so this line is reached even when
  // a case fails.
  std::filesystem::remove(beside);
}

// Uses one path twice, first as a folder and then as a plain file, so the type of the entry is the
// only thing that can change the answer.
TEST(FindToolBinaryTest, DirectoryCandidateIsNotAHit) {
  ScratchDir empty;
  ScopedEnv path("PATH", empty.path());
  std::string own = OwnExecutablePath();
  std::string name = "velmora-dir-tool-" + std::to_string(::getpid());
  // Goes through toolFileName because findToolBinary does the same before it looks; on Windows a
  // name without ".exe" would never be tried.
  std::string beside = own.substr(0, own.find_last_of("/\\") + 1) +
                       toolFileName(name, HostIsWindows());
  // create_directory returns false when the folder already exists, so this also makes sure that no
  // leftover entry is being tested.
  ASSERT_TRUE(std::filesystem::create_directory(beside));
  EXPECT_EQ(findToolBinary(name), "");
  ASSERT_TRUE(std::filesystem::remove(beside));
  {
    // The stream is a temporary that closes at the end of the statement, so the empty file exists
    // before the next lookup.
    std::ofstream(beside) << "";  // not executable: nothing checks that
  }
  EXPECT_EQ(findToolBinary(name), beside);
  std::filesystem::remove(beside);
}

// Regression: on a POSIX host the Windows candidates resolved in the working
// folder, so a file planted there under such a name was run as the tool.
TEST(FindToolBinaryTest, WindowsFoldersAreNotLookedUpInTheWorkingFolder) {
  ScratchDir cwd;
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end for the tests that run later.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // Names a folder that does not exist, so the search path gives nothing and the lookup must go on
  // to the candidates.
  ScopedEnv path("PATH", cwd.path() + "/none");
  for (const char* planted :
       {"C:\\Program Files\\libimobiledevice\\velmora-planted-tool",
        "C:\\libimobiledevice\\velmora-planted-tool"}) {
    // On a POSIX host a backslash is an ordinary character, so the whole string becomes one file
    // name directly inside the working folder.
    cwd.Write(planted, "#!/bin/sh\n");
    // Made executable so that a miss cannot be put down to missing permissions.
    std::filesystem::permissions(cwd.File(planted),
                                 std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(findToolBinary("velmora-planted-tool"), "");
  // Goes back before the scratch folder's object ends, so the process is not left standing in a
  // folder that is being taken away.
  std::filesystem::current_path(old);
}

TEST(RunnerArgumentsTest, SwitchesFollowUdidAndDomain) {
  FakeToolDir tools;
  ScratchDir tmp;
  // Sends the crash runner's copy folder into a known place, which lets the loop recognise its
  // path and the last check see whether any was left.
  test::ScopedTempRoot tmpdir(tmp.path());
  std::string info = tools.AddLoggedFakeTool(
      "ideviceinfo", "[default]\nprint <plist><dict/></plist>\n");
  std::string diag = tools.AddLoggedFakeTool(
      "idevicediagnostics", "[default]\nprint <plist><dict/></plist>\n");
  std::string crash =
      tools.AddLoggedFakeTool("idevicecrashreport", "[default]\nexit 0\n");
  // The fixed part of kCrashCopyPattern; what replaces the "*" differs from run to run, so it
  // cannot be written into the table.
  const std::string folder = "velmora-pc-crash-";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string want;  // with FOLDER in place of the copy folder
  } cases[] = {
      {"info default",
       [&] { (void)runIdeviceInfoPlist(Context::Background(), info, "", ""); },
       "ideviceinfo [-x]"},
      {"info udid",
       [&] { (void)runIdeviceInfoPlist(Context::Background(), info, "U", ""); },
       "ideviceinfo [-x] [-u] [U]"},
      {"info domain",
       [&] { (void)runIdeviceInfoPlist(Context::Background(), info, "", "D"); },
       "ideviceinfo [-x] [-q] [D]"},
      {"info udid and domain",
       [&] {
         (void)runIdeviceInfoPlist(Context::Background(), info, "U",
                                   "com.apple.disk_usage");
       },
       "ideviceinfo [-x] [-u] [U] [-q] [com.apple.disk_usage]"},
      {"info blank udid and domain",
       [&] {
         (void)runIdeviceInfoPlist(Context::Background(), info, "  ", " \t");
       },
       "ideviceinfo [-x]"},
      {"info untrimmed",
       [&] {
         (void)runIdeviceInfoPlist(Context::Background(), info, " U ", " D ");
       },
       "ideviceinfo [-x] [-u] [ U ] [-q] [ D ]"},
      {"ioreg",
       [&] {
         (void)runIdeviceDiagIOReg(Context::Background(), diag, "",
                                   "IODTNVRAM");
       },
       "idevicediagnostics [ioregentry] [IODTNVRAM]"},
      {"ioreg udid",
       [&] {
         (void)runIdeviceDiagIOReg(Context::Background(), diag, "U", "DCPSEC");
       },
       "idevicediagnostics [-u] [U] [ioregentry] [DCPSEC]"},
      {"ioreg blank udid",
       [&] {
         (void)runIdeviceDiagIOReg(Context::Background(), diag, "   ", "X");
       },
       "idevicediagnostics [ioregentry] [X]"},
      {"crash",
       [&] { (void)collectCrashReportsCLI(Context::Background(), crash, ""); },
       "idevicecrashreport [-k] [FOLDER]"},
      {"crash udid",
       [&] { (void)collectCrashReportsCLI(Context::Background(), crash, "U"); },
       "idevicecrashreport [-k] [-u] [U] [FOLDER]"},
      {"crash blank udid",
       [&] { (void)collectCrashReportsCLI(Context::Background(), crash, " "); },
       "idevicecrashreport [-k] [FOLDER]"},
  };
  // The three fakes share one call log that grows over the cases, so this is both the number of
  // calls already checked and the index of the next one.
  size_t seen = 0;
  for (const Case& c : cases) {
    c.run();
    std::vector<std::string> calls = tools.Calls();
    // Stops the test on a mismatch, since the next line would otherwise read past the end of the
    // list when a runner started nothing.
    ASSERT_EQ(calls.size(), seen + 1) << c.name;
    std::string call = calls[seen++];
    // The opening bracket ties the match to the start of an argument.
    std::string prefix = "[" + tmp.File(folder);
    if (size_t at = call.find(prefix); at != std::string::npos) {
      // Replaces what lies between the brackets; this works because the folder is the last
      // argument and "]" the last character. With "[" at 24 in a call of 47 characters, 21
      // characters from index 25 are replaced and the final bracket stays.
      call.replace(at + 1, call.size() - at - 2, "FOLDER");
    }
    EXPECT_EQ(call, c.want) << c.name;
  }
  expectToolsGone(tools, "arguments");
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{});
}

// The runner looks at the run's result before it parses. That is why the case past the limit,
// which has already printed text, must give the time-limit error and not a parse error.
TEST(RunIdeviceInfoPlistTest, MapOrTheRunsErrorUnchanged) {
  FakeToolDir tools;
  // The run that the caller cancels touches this first.
  const std::string started = tools.File("started");
  struct Case {
    const char* name;
    std::string actions;       // the fake tool's (tests/support/fake_tool)
    bool cancel_once_started;  // cancel when `started` exists
    std::string error;         // "" for success
  } cases[] = {
      {"fixture", "cat " + fixturePath(kLockdownXml), false, ""},
      {"no device", "stderr ERROR: No device found!\\n\nexit 255", false,
       "exit status 255"},
      {"not a property list", "print No device found.\\n", false,
       ParsePlistBytes("No device found.\n").error().message()},
      {"past the limit", "print started\\n\nsleep 30000", false,
       "signal: killed (time limit of 6 s reached)"},
      {"caller cancels", "touch " + started + "\nsleep 30000", true,
       "signal: killed (context canceled)"},
  };
  for (const Case& c : cases) {
    std::string tool = tools.AddLoggedFakeTool(
        "ideviceinfo", "[default]\n" + c.actions + "\n");
    // A new context for each case keeps the cancellation in the last one from reaching any other
    // run.
    Context ctx = Context::Background().WithCancel();
    std::optional<test::CancelWhen> cancel;
    if (c.cancel_once_started) {
      // Waits for the file that the tool touches first, so the cancellation meets a running
      // process and the error is that of a killed run, not of one that never started.
      cancel.emplace(ctx, [&] { return test::FileExists(started); });
    }
    auto start = Clock::now();
    Result<AnyMap> got = runIdeviceInfoPlist(ctx, tool, "U", "");
    EXPECT_LT(Clock::now() - start, seconds(20)) << c.name;
    if (cancel) {
      EXPECT_TRUE(cancel->ReadySeen()) << c.name;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      // Both maps come from the same parser, so this comparison shows that the output arrived
      // whole; the fixed count of 69 below guards against a parser that drops entries in both.
      Result<AnyMap> want =
          ParsePlistBytes(ReadFileOrEmpty(fixturePath(kLockdownXml)));
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(*got, *want) << c.name;
      EXPECT_EQ(got->size(), 69u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  expectToolsGone(tools, "info runs");
}

// The path is handed over directly, so findToolBinary plays no part and the failure to start comes
// back as the run's own error.
TEST(RunIdeviceInfoPlistTest, MissingToolCannotStart) {
  FakeToolDir tools;
  Result<AnyMap> missing =
      runIdeviceInfoPlist(Context::Background(), tools.File("none"), "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot start " + tools.File("none") +
                                           ": No such file or directory");
}

// The inner shell expands "$$" to its own process id, so ls lists that shell's descriptors and not
// the one it opens itself to read the folder. The second key shows where standard input leads.
TEST(RunIdeviceInfoPlistTest, ToolSeesOnlyStandardDescriptors) {
  FakeToolDir tools;
  // The fake replaces itself by a shell that lists its own descriptors (the
  // script's shell keeps the script file open, which says nothing about us).
  std::string tool = tools.AddScript(
      "ideviceinfo",
      "exec /bin/sh -c 'printf \"<plist><dict><key>fds</key><string>\";"
      " ls -1 /proc/$$/fd;"
      " printf \"</string><key>in</key><string>\"; readlink /proc/$$/fd/0 | tr "
      "-d \"\\n\";"
      " printf \"</string></dict></plist>\"'\n");
  // An inheritable descriptor of this process must not reach the tool.
  int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 gives a copy without the close-on-exec flag, so the descriptor would pass to a child
  // unless the process runner prevents it. The high number makes it easy to tell from 0, 1 and 2.
  int leaky = ::dup2(null_fd, 60);
  ASSERT_EQ(leaky, 60);
  Result<AnyMap> got = runIdeviceInfoPlist(Context::Background(), tool, "", "");
  ::close(leaky);
  ::close(null_fd);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // ls writes straight to the tool's output: a pipeline would show the shell's
  // own pipe descriptors while it sets the pipeline up.
  AnyMap want = {{"fds", "0\n1\n2"},
                 {"in", "/dev/null"}};  // strings come trimmed
  EXPECT_EQ(*got, want);
}

TEST(RunIdeviceDiagIORegTest, MapAndRawText) {
  FakeToolDir tools;
  const std::string fixture = ReadFileOrEmpty(fixturePath(kEmptyIORegXml));
  // Parsed up front so that a broken fixture stops the test here and does not look like a runner
  // fault.
  Result<AnyMap> fixture_map = ParsePlistBytes(fixture);
  ASSERT_TRUE(fixture_map.ok());
  struct Case {
    const char* name;
    std::string actions;  // the fake tool's (tests/support/fake_tool)
    std::optional<AnyMap> map;
    std::string raw;
  } cases[] = {
      {"fixture", "cat " + fixturePath(kEmptyIORegXml), *fixture_map, fixture},
      {"not a property list kept unchanged", "print   garbage <<\\n",
       std::nullopt, "  garbage <<\n"},
      {"white space only", "print  \\n\\t \\n", std::nullopt, ""},
      {"no device", "print No device found.\\n\nexit 1", std::nullopt, ""},
      {"killed", "cat " + fixturePath(kEmptyIORegXml) + "\nsleep 30000",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string tool = tools.AddLoggedFakeTool(
        "idevicediagnostics", "[default]\n" + c.actions + "\n");
    // Shorter than the runner's own 6 s limit, so the stalled tool is ended by the context. By
    // then it has printed a whole property list, yet both fields must be empty because the run
    // failed.
    Context ctx = Context::Background().WithTimeout(seconds(1));
    IORegRead got = runIdeviceDiagIOReg(ctx, tool, "", "IODTNVRAM");
    EXPECT_EQ(got.map, c.map) << c.name;
    EXPECT_EQ(got.raw, c.raw) << c.name;
  }
  expectToolsGone(tools, "ioreg runs");
}

TEST(RealToolsTest, NoIPhoneAttached) {
  // The real libimobiledevice tools, with no device on the machine.
  ASSERT_TRUE(IsExistingNonDirectory("/usr/bin/idevicediagnostics"));
  IORegRead diag = runIdeviceDiagIOReg(
      Context::Background(), "/usr/bin/idevicediagnostics", "", "IODTNVRAM");
  // A failed run and a blank output look the same to the caller: no map and an empty text.
  EXPECT_EQ(diag, IORegRead{});
  Result<AnyMap> info = runIdeviceInfoPlist(Context::Background(),
                                            "/usr/bin/ideviceinfo", "", "");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "exit status 255");
}

// The fake idevicecrashreport's script: `actions` by default (they copy into
// the folder given as its last argument), and what a child it spawns with
// "spawn velmora-fake-child" does: wait far beyond any limit.
std::string crashTool(const std::string& actions) {
  return "[when velmora-fake-child]\nsleep 30000\n[default]\n" + actions;
}

TEST(CollectCrashReportsTest, ReadsQualifyingPlainFilesAndRemovesTheFolder) {
  FakeToolDir tools;
  ScratchDir tmp;
  test::ScopedTempRoot tmpdir(tmp.path());
  std::string panic = ReadFileOrEmpty(fixturePath(kPanicLog));
  // An unreadable fixture would give an empty string and a small one would never reach the cap;
  // either would make the cut at 65536 bytes prove nothing.
  ASSERT_GT(panic.size(), 100000u);
  using Logs = std::vector<CrashFileEntry>;
  std::string twelve;
  Logs first_eight;
  // Counts down so that the files are made from "l" to "a"; a result in order of names then cannot
  // come from the order of creation by chance.
  for (int i = 11; i >= 0; --i) {
    std::string name =
        "panic-full-" + std::string(1, static_cast<char>('a' + i));
    // The escaped "\\n" is left for the fake tool to turn into the file's line end, while the real
    // newline ends the action. For i = 11 the file "panic-full-l" holds "11".
    twelve += "file-in-last " + name + " " + std::to_string(i) + "\\n\n";
  }
  // In order of names the first eight are "a" to "h", holding 0 to 7; "i" to "l" fall beyond
  // kMaxCrashFiles.
  for (int i = 0; i < 8; ++i) {
    first_eight.push_back(
        {"panic-full-" + std::string(1, static_cast<char>('a' + i)),
         std::to_string(i) + "\n"});
  }
  struct Case {
    const char* name;
    std::string actions;  // the fake tool's (tests/support/fake_tool)
    Logs want;
  } cases[] = {
      {"names, order and letter case",
       "file-in-last JetsamEvent-1.ips j\\n\n"
       "file-in-last ResetCounter-x.ips r\\n\n"
       "file-in-last Panic-Full-2024-01-01.ips p\\n\n",
       {{"Panic-Full-2024-01-01.ips", "p\n"}, {"ResetCounter-x.ips", "r\n"}}},
      {"first eight of twelve", twelve, first_eight},
      {"cut at 64 KiB",
       "copy-in-last panic-full-x 100000 " + fixturePath(kPanicLog) + "\n",
       {{"panic-full-x", panic.substr(0, 65536)}}},
      {"tool fails after copying",
       "file-in-last panic-full-1 p\\n\nexit 1\n",
       {{"panic-full-1", "p\n"}}},
      {"tool killed at the limit while its child runs",
       "file-in-last panic-full-1 p\\n\nspawn velmora-fake-child\n"
       "sleep 30000\n",
       {{"panic-full-1", "p\n"}}},
      {"nothing copied", "exit 0\n", {}},
  };
  for (const Case& c : cases) {
    std::string tool =
        tools.AddLoggedFakeTool("idevicecrashreport", crashTool(c.actions));
    auto start = Clock::now();
    auto got = collectCrashReportsCLI(Context::Background(), tool, "");
    // Leaves ample room above kCrashReportTimeout's 8 s, which the killed case uses up in full.
    EXPECT_LT(Clock::now() - start, seconds(20)) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // Checked after each case, since the folder must go after a failed or killed run just as after
    // a good one.
    EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{}) << c.name;
    expectToolsGone(tools, c.name);
  }

  // The copy folder is made before the run and the run's result is ignored, so a tool that cannot
  // start simply leaves an empty folder to list.
  auto missing =
      collectCrashReportsCLI(Context::Background(), tools.File("none"), "");
  ASSERT_TRUE(missing.has_value()) << "a missing tool still gives a list";
  EXPECT_EQ(*missing, Logs{});
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{});
}

// The entry's type is checked before anything is opened. Opening a FIFO for reading with no writer
// would block, so a wrong order would show up here as a hang.
TEST(CollectCrashReportsTest, LinksFifosAndFoldersSkippedSparseFileCapped) {
  FakeToolDir tools;
  ScratchDir tmp;
  ScratchDir outside;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // Lies outside the temporary folder and is reached only through the link, so its text in the
  // result, or its loss afterwards, would show that the link had been followed.
  std::string secret = outside.Write("secret", "not for upload");
  // Shell lines that copy into the folder the tool is given (its last
  // argument): special files only a POSIX shell makes.
  std::string tool = tools.AddLoggedScript(
      "idevicecrashreport",
      "for d in \"$@\"; do :; done\ncd \"$d\" || exit 9\n"
      "ln -s '" +
          secret +
          "' panic-full-link\n"
          "mkfifo panic-full-fifo\n"
          "truncate -s 1G panic-full-sparse\n"
          "mkdir panic-full-dir; echo n > panic-full-dir/panic-full-n\n"
          "echo r > resetcounter-1\n");
  auto got = collectCrashReportsCLI(Context::Background(), tool, "");
  ASSERT_TRUE(got.has_value());
  // The sparse file is 1 GiB of zero bytes, of which just the first 65536 are kept. "panic-full-n"
  // has a fitting name but sits in a subfolder, and the listing does not go down into it.
  EXPECT_EQ(*got, (std::vector<CrashFileEntry>{
                      {"panic-full-sparse", std::string(65536, '\0')},
                      {"resetcounter-1", "r\n"}}));
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{});
  expectToolsGone(tools, "special files");
  EXPECT_EQ(ReadFileOrEmpty(secret), "not for upload");
}

TEST(CollectCrashReportsTest, NoFolderNoRun) {
  FakeToolDir tools;
  std::string tool =
      tools.AddLoggedFakeTool("idevicecrashreport", "[default]\nexit 0\n");
  // Points the temporary root at a folder that does not exist, so making the copy folder fails and
  // the runner returns before it starts the tool; the empty call log below confirms that.
  test::ScopedTempRoot tmpdir(tools.File("missing-folder"));
  EXPECT_EQ(collectCrashReportsCLI(Context::Background(), tool, ""),
            std::nullopt);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{});
}

TEST(CollectCrashReportsTest, FolderThatCannotBeListedGivesNoList) {
  FakeToolDir tools;
  ScratchDir tmp;
  // The tool swaps the folder for a link to another folder: the listing refuses
  // to follow it, and the removal takes the link, not what it points at.
  ScratchDir elsewhere;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // The name qualifies on purpose: had the listing followed the link, the result would be a list
  // with this log and not an absent one.
  elsewhere.Write("panic-full-1", "p");
  std::string tool = tools.AddLoggedScript(
      "idevicecrashreport",
      "for d in \"$@\"; do :; done\nrmdir \"$d\" && ln -s '" +
          elsewhere.path() + "' \"$d\"\n");
  EXPECT_EQ(collectCrashReportsCLI(Context::Background(), tool, ""),
            std::nullopt);
  EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{});
  // The file behind the link must survive the clean-up, which may take away the link alone.
  EXPECT_EQ(ReadFileOrEmpty(elsewhere.File("panic-full-1")), "p");
}

}  // namespace
}  // namespace velmora
