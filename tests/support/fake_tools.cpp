#include "tests/support/fake_tools.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#if !defined(_WIN32)
#include "tests/support/proc_stat.h"
#endif
#include <gtest/gtest.h>

#include "os/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

#if defined(_WIN32)

std::string tempRoot() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string root = std::filesystem::path(std::wstring(buf, n)).string();
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) {
    root.pop_back();
  }
  return root;
}

// When each fake tool process the test saw was made (FILETIME ticks), by ID.
std::map<DWORD, unsigned long long>& madeAt() {
  static std::map<DWORD, unsigned long long> made;
  return made;
}
std::mutex& madeMutex() {
  static std::mutex mu;
  return mu;
}

// When process `id` was made; nullopt when it cannot be opened (gone).
std::optional<unsigned long long> creationOf(DWORD id) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
         created.dwLowDateTime;
}

// The IDs of `root` and of every live process descended from it. Windows
// gives a finished process's ID to later ones: a process whose recorded
// making differs is not `root`, and one made before its supposed parent is
// not its child.
// nullopt when the system's process list cannot be read.
std::optional<std::vector<DWORD>> processTree(DWORD root) {
  std::vector<std::pair<DWORD, DWORD>> all;  // (process, parent)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    // Nothing known about the tree: taking it for gone would let a test pass
    // that should wait, so it counts as alive.
    ADD_FAILURE() << "CreateToolhelp32Snapshot: error " << GetLastError();
    return std::nullopt;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    all.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  CloseHandle(snapshot);
  std::optional<unsigned long long> recorded;
  {
    std::lock_guard<std::mutex> lock(madeMutex());
    if (auto at = madeAt().find(root); at != madeAt().end()) {
      recorded = at->second;
    }
  }
  std::optional<unsigned long long> actual = creationOf(root);
  bool root_is_it = actual && (!recorded || *recorded == *actual);
  // A process now holding the root's ID, made after the root ended: children
  // made from then on are its own.
  std::optional<unsigned long long> reuser;
  if (actual && !root_is_it) reuser = actual;
  std::optional<unsigned long long> root_made = root_is_it ? actual : recorded;
  std::vector<DWORD> tree;
  if (root_is_it) tree.push_back(root);
  // A root that has ended with no making recorded: its children are still
  // looked for, any live process naming it as its parent (one made by a
  // later holder of the ID counts too, which can only keep a wait going).
  std::vector<std::pair<DWORD, unsigned long long>> todo;
  todo.emplace_back(root, root_made ? *root_made : 0);
  while (!todo.empty()) {
    auto [id, made] = todo.back();
    todo.pop_back();
    for (const auto& [process, parent] : all) {
      if (parent != id || process == id ||
          std::find(tree.begin(), tree.end(), process) != tree.end()) {
        continue;
      }
      std::optional<unsigned long long> child_made = creationOf(process);
      if (!child_made || *child_made < made) continue;
      if (id == root && reuser && *child_made >= *reuser) continue;
      tree.push_back(process);
      todo.emplace_back(process, *child_made);
    }
  }
  return tree;
}

#else

std::string tempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

// Whether a process in `state` runs anything: a zombie only waits for its
// parent to collect it.
bool running(char state) { return state != 'Z' && state != 'X'; }

#endif

std::chrono::milliseconds limitOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

ScratchDir::ScratchDir() {
#if defined(_WIN32)
  // The folder inherits the temporary folder's access list, which on
  // Windows already keeps other users out.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string candidate = tempRoot() + "\\velmora-test-" +
                            std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(InterlockedIncrement(&counter)) +
                            "-" + std::to_string(GetTickCount64() % 100000);
    if (CreateDirectoryW(std::filesystem::path(candidate).c_str(), nullptr)) {
      path_ = candidate;
    }
  }
  if (path_.empty()) std::abort();  // a test without its folder cannot run
#else
  std::string pattern = tempRoot() + "/velmora-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();  // a test without its folder cannot run at all
  }
  path_ = pattern;
#endif
}

ScratchDir::~ScratchDir() {
#if defined(_WIN32)
  // mingw's std::filesystem::remove_all goes through folder links and
  // junctions; the program's own removal takes the link and leaves its target.
  (void)RemoveAll(path_);
#else
  std::error_code ignored;
  std::filesystem::remove_all(path_,
                              ignored);  // removes links, never follows them
#endif
}

std::string ScratchDir::File(const std::string& name) const {
#if defined(_WIN32)
  return path_ + "\\" + name;
#else
  return path_ + "/" + name;
#endif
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
#if !defined(_WIN32)
  ::chmod(file.c_str(), 0700);
#endif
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

std::string FakeToolDir::AddFakeTool(const std::string& name,
                                     const std::string& script) const {
#if defined(_WIN32)
  std::string file = File(name + ".exe");
#else
  std::string file = File(name);
#endif
  std::error_code ec;
  std::filesystem::copy_file(VELMORA_FAKE_TOOL, file,
                             std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) std::abort();  // no fake tool, no test
  Write(name + ".fake", script);
  return file;
}

std::string FakeToolDir::AddLoggedFakeTool(const std::string& name,
                                           const std::string& script) const {
  return AddFakeTool(name, "log " + File("calls.log") + " " + File("pids.log") +
                               "\n" + script);
}

std::vector<std::string> FakeToolDir::Calls() const {
  return ReadLines(File("calls.log"));
}

namespace {

// The ID of a fake tool's process line ("ID", or "ID MADE" on Windows, where
// MADE is the moment the process was made, kept so that a later process given
// the same ID is not taken for it).
pid_t registerPidLine(const std::string& line) {
  pid_t pid = static_cast<pid_t>(std::stol(line));
#if defined(_WIN32)
  if (size_t space = line.find(' '); space != std::string::npos) {
    std::lock_guard<std::mutex> lock(madeMutex());
    madeAt()[static_cast<DWORD>(pid)] = std::stoull(line.substr(space + 1));
  }
#endif
  return pid;
}

}  // namespace

std::vector<pid_t> FakeToolDir::Pids() const {
  std::vector<pid_t> pids;
  for (const std::string& line : ReadLines(File("pids.log"))) {
    pids.push_back(registerPidLine(line));
  }
  return pids;
}

pid_t ReadPidFile(const std::string& path) {
  std::string text = ReadFileOrEmpty(path);
  // Only a whole line: the tool may still be writing it.
  if (text.empty() || text.back() != '\n') return 0;
  text.pop_back();
  if (text.empty() ||
      text.find_first_not_of("0123456789 ") != std::string::npos) {
    return 0;
  }
  return registerPidLine(text);
}

std::string FixturePhoneInfoScript() {
  return "case \"$*\" in\n"
         "  *-q*) echo '<plist><dict/></plist>' ;;\n"
         "  *) cat '" +
         SourcePath(
             "tests/fixtures/ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml") +
         "' ;;\nesac\n";
}

namespace {

// Sets (or, for nullopt, removes) the variable for the C runtime and, on
// Windows, for the system's own environment, which child processes and the
// program's Windows code read.
void setVariable(const std::string& name,
                 const std::optional<std::string>& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  SetEnvironmentVariableW(
      std::filesystem::path(name).c_str(),
      value ? std::filesystem::path(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

std::string FixturePhoneInfoTool() {
  return "[when -q]\nprint <plist><dict/></plist>\\n\n[default]\ncat " +
         SourcePath(
             "tests/fixtures/ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml") +
         "\n";
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  setVariable(name_, value);
}

ScopedEnv::~ScopedEnv() { setVariable(name_, old_); }

std::string PathList(const std::vector<std::string>& folders) {
#if defined(_WIN32)
  const char separator = ';';
#else
  const char separator = ':';
#endif
  std::string out;
  for (const std::string& folder : folders) {
    if (!out.empty()) out += separator;
    out += folder;
  }
  return out;
}

#if defined(_WIN32)
ScopedTempRoot::ScopedTempRoot(const std::string& dir)
    : first_("TMP", dir), second_("TEMP", dir) {}
#else
ScopedTempRoot::ScopedTempRoot(const std::string& dir)
    : first_("TMPDIR", dir), second_("TMPDIR", dir) {}
#endif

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

#if defined(_WIN32)

bool ProcessAlive(pid_t pid) {
  DWORD id = static_cast<DWORD>(pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  std::lock_guard<std::mutex> lock(madeMutex());
  if (auto at = madeAt().find(id); alive && at != madeAt().end()) {
    alive = creationOf(id) == at->second;  // not a later process with its ID
  }
  return alive;
}

bool ProcessGroupAlive(pid_t pgid) {
  std::optional<std::vector<DWORD>> tree =
      processTree(static_cast<DWORD>(pgid));
  if (!tree) return true;
  for (DWORD id : *tree) {
    if (ProcessAlive(static_cast<pid_t>(id))) return true;
  }
  return false;
}

#else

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

#endif

bool WaitGroupGone(pid_t pgid, double seconds) {
  return WaitUntil([pgid] { return !ProcessGroupAlive(pgid); },
                   limitOf(seconds), std::chrono::milliseconds(10));
}

bool WaitProcessGone(pid_t pid, double seconds) {
  return WaitUntil([pid] { return !ProcessAlive(pid); }, limitOf(seconds),
                   std::chrono::milliseconds(10));
}

}  // namespace velmora::test
