#ifndef VELMORA_TESTS_SUPPORT_FAKE_TOOLS_H_
#define VELMORA_TESTS_SUPPORT_FAKE_TOOLS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// A private folder under $TMPDIR (or /tmp), made with mode 0700 (on Windows in
// the user's temporary folder, whose access list keeps others out) and removed
// with everything in it when the object goes away. Links inside are removed,
// never followed. Not copyable.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (a backslash on Windows).
  std::string File(const std::string& name) const;
  // Writes `content` to File(name) and returns that path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A folder of fake tool executables, for putting first on PATH or beside a
// program.
class FakeToolDir : public ScratchDir {
 public:
  // Writes an executable POSIX shell script File(name): "#!/bin/sh", a line
  // that sets PATH to "/usr/bin:/bin" (so that the script finds its commands
  // even when the test's PATH holds nothing but fake tools), then `body`.
  // Returns its path. POSIX hosts only (on Windows the file is written but
  // nothing can run it).
  std::string AddScript(const std::string& name, const std::string& body) const;
  // Like AddScript, but the script first records its call: one line
  // "NAME [arg1] [arg2] ..." in File("calls.log") and its process ID (which is
  // also its group's ID when the runner gives it a group of its own) in
  // File("pids.log").
  std::string AddLoggedScript(const std::string& name,
                              const std::string& body) const;
  // Copies the fake tool program (tests/support/fake_tool) to File(name) (with
  // ".exe" on Windows) and writes its script, File(name + ".fake"): what the
  // copy does when run, as fake_tool.cpp describes. Returns the copy's path.
  std::string AddFakeTool(const std::string& name,
                          const std::string& script) const;
  // Like AddFakeTool, but the tool first records its call in Calls() and its
  // process ID in Pids(), as AddLoggedScript's scripts do.
  std::string AddLoggedFakeTool(const std::string& name,
                                const std::string& script) const;
  // The recorded calls, in order.
  std::vector<std::string> Calls() const;
  // The recorded process IDs, in order.
  std::vector<pid_t> Pids() const;
};

// The process ID a fake tool's "pid-file" action wrote to `path`, registered
// like those of FakeToolDir::Pids(); 0 while the file holds no whole line.
pid_t ReadPidFile(const std::string& path);

// The body of a fake ideviceinfo that reads the fixture phone (an iPhone 6 on
// iOS 11.4) at once: the full Lockdown listing, and an empty dictionary for a
// query of one domain (-q). A shell script: POSIX hosts only.
std::string FixturePhoneInfoScript();

// The same phone as a fake tool's script (AddFakeTool), for every platform.
std::string FixturePhoneInfoTool();

// Sets an environment variable (or unsets it, for nullopt) for the life of the
// object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// `folders` joined into a search path list (PATH): with ':' on POSIX hosts,
// ';' on Windows.
std::string PathList(const std::vector<std::string>& folders);

// Makes `dir` the system's temporary folder, in which TempDir makes its
// folders, for the life of the object: TMPDIR on POSIX hosts, TMP and TEMP on
// Windows.
class ScopedTempRoot {
 public:
  explicit ScopedTempRoot(const std::string& dir);

 private:
  ScopedEnv first_;
  ScopedEnv second_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// The file's lines without their line feeds; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);
// The names in `dir` (without "." and ".."), sorted; empty when it cannot be
// read.
std::vector<std::string> ListNames(const std::string& dir);

// True while some process of group `pgid` is alive; zombies do not count, since
// they run nothing and wait only for their parent to collect them. Linux
// (/proc); on Windows, which has no process groups, the process `pgid` and
// every process descended from it.
bool ProcessGroupAlive(pid_t pgid);
// True while process `pid` is alive and not a zombie. Linux (/proc), or the
// process's exit code on Windows.
bool ProcessAlive(pid_t pid);
// Waits up to `seconds` for ProcessGroupAlive(pgid) to turn false; returns
// whether it did. SIGKILL is delivered asynchronously, so a killed group may
// need a moment.
bool WaitGroupGone(pid_t pgid, double seconds = 5.0);
// The same for one process.
bool WaitProcessGone(pid_t pid, double seconds = 5.0);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_FAKE_TOOLS_H_
