#ifndef VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// A program started by a test (velmora-pc, the dev service), with its standard
// output and standard error collected line by line. Killed and reaped when
// destroyed. posix_spawn on POSIX hosts, CreateProcessW on Windows
// (child_process_posix.cpp, child_process_windows.cpp).
class ChildProcess {
 public:
  // Starts `argv` with the test's environment, changed by `env` (a value of ""
  // removes the variable). Fails the current test when the program cannot
  // start.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process ID (Windows: the system's process ID).
  pid_t pid() const { return pid_; }
  // Waits until a line of output (either stream) matches `pattern`; returns the
  // first capture group (or the whole line), or nullopt after `timeout`. A
  // line is matched without its line end (LF, or CR LF on Windows).
  std::optional<std::string> WaitForLine(const std::string& pattern,
                                         std::chrono::milliseconds timeout);
  // Everything printed so far.
  std::string Output() const;
  // Waits for the process to end; returns its exit status (128+signal when
  // killed), or nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends SIGKILL (Windows: TerminateProcess) and reaps the process.
  void Kill();

 private:
  // Called by the backend's reader threads: output read, and one stream at
  // its end.
  void Append(const char* data, size_t n);
  void StreamEnded();
  // Called by the backend once the process is gone: what it printed may still
  // be in the pipes (or held open by a process it started), so the readers get
  // until `deadline`, and at least 2 s, to reach end of file, which makes
  // Output() complete.
  void AwaitStreamsEnded(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
#if defined(_WIN32)
  void* process_ = nullptr;  // the process's HANDLE
#endif
  std::optional<int> exit_status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  int streams_open_ = 0;  // output pipes not yet at end of file
  std::vector<std::thread> readers_;
};

// The velmora-pc program of this build (velmora-pc.exe on Windows).
std::string AppBinary();

// `text` as a program of this host prints it: its line feeds become CR LF on
// Windows, whose C runtime writes text that way.
std::string TextAsPrinted(const std::string& text);

// A program of this project started by a test on a free port, serving at the
// URL its start-up line names.
class ServingProcess {
 public:
  uint16_t port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  ChildProcess& process() { return child_; }

 protected:
  // Starts `argv` with `env` and waits for a line matching `url_pattern`,
  // whose first group is the URL; when none comes, fails the current test,
  // naming `name`, and port() stays 0.
  ServingProcess(std::vector<std::string> argv,
                 std::map<std::string, std::string> env,
                 const std::string& url_pattern, const std::string& name);

 private:
  ChildProcess child_;
  std::string base_url_;
  uint16_t port_ = 0;
};

// velmora-pc started on a free port (without a browser unless `open_browser`),
// with `extra_args` and `env`. port() is the port from its start-up line.
class AppProcess : public ServingProcess {
 public:
  AppProcess(std::vector<std::string> extra_args,
             std::map<std::string, std::string> env = {},
             bool open_browser = false);
};

// velmora-dev-service started on a free port with `extra_args`.
class DevServiceProcess : public ServingProcess {
 public:
  explicit DevServiceProcess(std::vector<std::string> extra_args = {});
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H_
