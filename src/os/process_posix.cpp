#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "os/posix_calls.h"
#include "os/process.h"
#include "os/process_backend.h"
#include "os/system_error.h"

namespace velmora {

const char kProgramPathSeparators[] = "/";
const char kSearchPathName[] = "$PATH";

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the standard descriptors (with close-on-exec set), so that
// the child's dup2 onto 0, 1 and 2 never meets a source that already sits
// there; this matters when this process was started with a standard descriptor
// closed.
Fd aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(moved);
}

Fd openNullDevice() {
  return aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    case SIGQUIT:
      return "quit";
    default:
      return Format("signal %d", sig);
  }
}

// Starts `argv` from `path` with standard input and error on `null_fd` and
// standard output on `out_fd`, in a new process group, with every other
// descriptor closed and the signal dispositions and mask that a fresh program
// expects.
Result<pid_t> spawnChild(const std::vector<std::string>& argv,
                         const std::string& path, int null_fd, int out_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return CannotStart(path, SystemErrorText(err));
  }
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return CannotStart(path, SystemErrorText(err));
  }

  int err = 0;
  auto step = [&err](int rc) {
    if (err == 0 && rc != 0) err = rc;
  };
  step(posix_spawn_file_actions_adddup2(&actions, null_fd, 0));
  step(posix_spawn_file_actions_adddup2(&actions, out_fd, 1));
  step(posix_spawn_file_actions_adddup2(&actions, null_fd, 2));
  short flags =
      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Every descriptor of this process is opened close-on-exec, but a library may
  // not be as careful; close whatever is left above the standard three.
  step(CloseUnplacedDescriptorsOnSpawn(actions, flags));
  step(posix_spawnattr_setflags(&attr, flags));
  // A group of its own: a console interrupt does not reach the tool, and the
  // tool with everything it starts can be killed as one.
  step(posix_spawnattr_setpgroup(&attr, 0));
  sigset_t mask;
  sigemptyset(&mask);
  step(posix_spawnattr_setsigmask(&attr, &mask));
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM,
                  SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  step(posix_spawnattr_setsigdefault(&attr, &defaults));

  pid_t pid = -1;
  if (err == 0) {
    err = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(),
                      ProcessEnvironment());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return CannotStart(path, SystemErrorText(err));
  return pid;
}

// True once the child has ended; it stays a zombie (not reaped), so that its
// process ID, and with it the group ID, cannot be given to another process
// before the group has been killed.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // Only an exit or a killing signal counts: some systems (macOS among them)
  // also report a stopped child here.
  return rc == 0 && info.si_pid == pid &&
         (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
          info.si_code == CLD_DUMPED);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

enum class ReadOutcome { kData, kNothingYet, kClosed };

// Appends what `fd` holds to `out`; kClosed at end of file or on an error.
ReadOutcome readSome(int fd, CappedOutput& out) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::kNothingYet
                                                   : ReadOutcome::kClosed;
  }
  if (n == 0) return ReadOutcome::kClosed;
  out.Append(std::string_view(buf, static_cast<size_t>(n)));
  return ReadOutcome::kData;
}

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, Fd out, bool detached)
      : pid_(pid), out_(std::move(out)), detached_(detached) {}
  ~PosixChild() override {
    if (reaped_) return;
    if (!detached_) ::kill(-pid_, SIGKILL);
    reap(pid_);
  }

  bool Ended() override { return childEnded(pid_); }

  void Wait(const Context& ctx, std::chrono::milliseconds most,
            CappedOutput& out) override {
    if (out_.valid()) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(most.count())) > 0 &&
          readSome(out_.get(), out) == ReadOutcome::kClosed) {
        out_.reset();
      }
      return;
    }
    // Output closed (or not collected): the child is about to end, or runs on
    // silently. Look again soon, then less often.
    ctx.WaitFor(std::min(idle_, most));
    idle_ = std::min(idle_ * 2, most);
  }

  void KillAll() override { ::kill(-pid_, SIGKILL); }

  void TakeRest(CappedOutput& out) override {
    if (!out_.valid()) return;
    ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
    while (!out.too_big() && readSome(out_.get(), out) == ReadOutcome::kData) {
    }
  }

  ChildExit Reap() override {
    out_.reset();
    const int status = reap(pid_);
    reaped_ = true;
    ChildExit exit;
    if (WIFEXITED(status)) {
      exit.code = WEXITSTATUS(status);
    } else {
      exit.signaled = true;
      exit.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      exit.signal_name = signalName(static_cast<int>(exit.code));
    }
    return exit;
  }

 private:
  const pid_t pid_;
  Fd out_;  // the read end of the output pipe, while it is open
  const bool detached_;
  bool reaped_ = false;
  std::chrono::milliseconds idle_{1};
};

}  // namespace

Result<std::unique_ptr<Child>> StartChild(const std::vector<std::string>& argv,
                                          const std::string& path,
                                          ChildStart how) {
  Fd null_fd = openNullDevice();
  if (!null_fd.valid()) {
    return CannotStart(argv[0], "/dev/null: " + SystemErrorText(errno));
  }
  Fd out_read;
  Fd out_write;
  if (how == ChildStart::kCollectOutput) {
    int fds[2];
    if (PipeCloseOnExec(fds) != 0) {
      return CannotStart(argv[0], "pipe: " + SystemErrorText(errno));
    }
    out_read = aboveStandard(fds[0]);
    out_write = aboveStandard(fds[1]);
    if (!out_read.valid() || !out_write.valid()) {
      return CannotStart(argv[0], "pipe: " + SystemErrorText(errno));
    }
  }
  Result<pid_t> spawned =
      spawnChild(argv, path, null_fd.get(),
                 out_write.valid() ? out_write.get() : null_fd.get());
  // Only the child may hold the write end, or end of file would never come;
  // it is closed here on return.
  if (!spawned.ok()) return spawned.error();
  return std::unique_ptr<Child>(std::make_unique<PosixChild>(
      *spawned, std::move(out_read), how == ChildStart::kDetached));
}

std::string OwnExecutablePath() { return ExecutablePathFromSystem(); }

std::string LookPath(std::string_view name) {
  if (name.empty() ||
      name.find_first_of(kProgramPathSeparators) != std::string_view::npos) {
    return "";
  }
  const char* env = std::getenv("PATH");
  if (env == nullptr) return "";
  std::string_view rest(env);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

bool IsExistingNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace velmora
