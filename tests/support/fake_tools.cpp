#include "tests/support/fake_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/proc_stat.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

std::string tempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

// Whether a process in `state` runs anything: a zombie only waits for its
// parent to collect it.
bool running(char state) { return state != 'Z' && state != 'X'; }

std::chrono::milliseconds limitOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = tempRoot() + "/velmora-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();  // a test without its folder cannot run at all
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_,
                              ignored);  // removes links, never follows them
}

std::string ScratchDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

std::string ScratchDir::Write(const std::string& name,
                              const std::string& content) const {
  std::string file = File(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string FakeToolDir::AddScript(const std::string& name,
                                   const std::string& body) const {
  std::string file =
      Write(name, "#!/bin/sh\nPATH=/usr/bin:/bin; export PATH\n" + body);
  ::chmod(file.c_str(), 0700);
  return file;
}

std::string FakeToolDir::AddLoggedScript(const std::string& name,
                                         const std::string& body) const {
  return AddScript(name,
                   "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do"
                   " printf ' [%s]' \"$a\"; done; echo; } >> '" +
                       File("calls.log") + "'\necho $$ >> '" +
                       File("pids.log") + "'\n" + body);
}

std::vector<std::string> FakeToolDir::Calls() const {
  return ReadLines(File("calls.log"));
}

std::vector<pid_t> FakeToolDir::Pids() const {
  std::vector<pid_t> pids;
  for (const std::string& line : ReadLines(File("pids.log"))) {
    pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

std::string FixturePhoneInfoScript() {
  return "case \"$*\" in\n"
         "  *-q*) echo '<plist><dict/></plist>' ;;\n"
         "  *) cat '" +
         SourcePath(
             "tests/fixtures/ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml") +
         "' ;;\nesac\n";
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ProcessGroupAlive(pid_t pgid) {
  for (pid_t pid : ListProcessIds()) {
    std::optional<ProcStat> stat = ReadProcStat(pid);
    if (stat && stat->group == pgid && running(stat->state)) return true;
  }
  return false;
}

bool ProcessAlive(pid_t pid) {
  std::optional<ProcStat> stat = ReadProcStat(pid);
  return stat && running(stat->state);
}

bool WaitGroupGone(pid_t pgid, double seconds) {
  return WaitUntil([pgid] { return !ProcessGroupAlive(pgid); },
                   limitOf(seconds), std::chrono::milliseconds(10));
}

bool WaitProcessGone(pid_t pid, double seconds) {
  return WaitUntil([pid] { return !ProcessAlive(pid); }, limitOf(seconds),
                   std::chrono::milliseconds(10));
}

}  // namespace velmora::test
