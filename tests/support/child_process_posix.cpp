// The POSIX backend of ChildProcess: posix_spawn, pipes and waitpid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/child_process.h"

extern char** environ;

namespace velmora::test {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> env) {
  // The child gets this process's environment with env laid over it; an empty value takes a
  // variable away, so {"A": ""} starts the child without A.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into env_strings and argv, so neither vector may change before posix_spawn
  // returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors from leaking into the child; the copies made by adddup2 lack
  // the flag and stay open as its 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                         envp.data());
  // The parent's write ends must be closed next, or the readers would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Set before the readers start, since each calls StreamEnded once.
  streams_open_ = 2;
  auto pump = [this](int fd) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    StreamEnded();
  };
  readers_.emplace_back([pump, fd = out[0]] { pump(fd); });
  readers_.emplace_back([pump, fd = err[0]] { pump(fd); });
}

ChildProcess::~ChildProcess() {
  // Killing comes first: a join returns only when its pipe has no writer left.
  Kill();
  for (auto& t : readers_) t.join();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so the first status is kept.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal death becomes 128 plus the signal: SIGKILL, 9, gives 137.
      exit_status_ =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      AwaitStreamsEnded(deadline);
      return exit_status_;
    }
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill() {
  // Once reaped, the ID may belong to another process and must not be signalled.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

}  // namespace velmora::test
