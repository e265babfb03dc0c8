#include "tests/support/fake_tools.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

std::string tempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

// The state letter and process group of /proc/<pid>/stat, or false when the
// process is gone. The command name (field 2) may hold spaces and ")", so
// parsing starts after its last ")".
bool readStat(pid_t pid, char& state, long& pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long ppid = 0;
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

bool waitUntil(double seconds, const auto& done) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char state = 0;
    long pgrp = 0;
    if (readStat(static_cast<pid_t>(pid), state, pgrp) && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

bool ProcessAlive(pid_t pid) {
  char state = 0;
  long pgrp = 0;
  return readStat(pid, state, pgrp) && state != 'Z' && state != 'X';
}

bool WaitGroupGone(pid_t pgid, double seconds) {
  return waitUntil(seconds, [pgid] { return !ProcessGroupAlive(pgid); });
}

bool WaitProcessGone(pid_t pid, double seconds) {
  return waitUntil(seconds, [pid] { return !ProcessAlive(pid); });
}

}  // namespace velmora::test
