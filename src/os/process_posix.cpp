#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "os/process.h"
#include "os/process_outcome.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace velmora {
namespace {

using Clock = Context::Clock;

// How long the wait loop sleeps at most before it looks at the context, the
// limit and the child again; this bounds the reaction to a cancellation.
constexpr std::chrono::milliseconds kTick{20};

char** currentEnvironment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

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

// Resolves argv[0] to the path that is started.
Result<std::string> programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string found = LookPath(name);
  if (found.empty()) {
    return Error("cannot start " + name +
                 ": executable file not found in $PATH");
  }
  return found;
}

// Starts `argv` with standard input and error on `null_fd` and standard output
// on `out_fd`, in a new process group, with every other descriptor closed and
// the signal dispositions and mask that a fresh program expects.
Result<pid_t> spawnChild(const std::vector<std::string>& argv, int null_fd,
                         int out_fd) {
  Result<std::string> path = programPath(argv[0]);
  if (!path.ok()) return path.error();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return Error("cannot start " + *path + ": " + errnoText(err));
  }
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Error("cannot start " + *path + ": " + errnoText(err));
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
#if defined(__APPLE__)
  // Only the descriptors named in the file actions survive the exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor of this process is opened close-on-exec, but a library may
  // not be as careful; close whatever is left above the standard three.
  step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
#endif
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
    err = posix_spawn(&pid, path->c_str(), &actions, &attr, args.data(),
                      currentEnvironment());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error("cannot start " + *path + ": " + errnoText(err));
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
  return rc == 0 && info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

enum class Stop { kExited, kTimedOut, kCancelled, kOutputTooBig };

// Appends what `fd` holds to `out`. Returns false at end of file or on an
// error. Sets `too_big` and stops when the output passes `cap` (0: no cap).
bool readSome(int fd, std::string& out, size_t cap, bool& too_big) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  appendCapped(out, std::string_view(buf, static_cast<size_t>(n)), cap,
               too_big);
  return true;
}

std::atomic<int> g_detached_running{0};

}  // namespace

ProcessResult RunProcess(const Context& ctx,
                         const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  if (auto refused = refuseBeforeStart(ctx, argv)) return *refused;
  ProcessResult result;
  std::optional<Clock::time_point> limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;

  Fd null_fd = openNullDevice();
  if (!null_fd.valid()) {
    result.error =
        Error("cannot start " + argv[0] + ": /dev/null: " + errnoText(errno));
    return result;
  }
  Fd out_read;
  Fd out_write;
  if (options.collect_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error =
          Error("cannot start " + argv[0] + ": pipe: " + errnoText(errno));
      return result;
    }
    out_read = aboveStandard(fds[0]);
    out_write = aboveStandard(fds[1]);
    if (!out_read.valid() || !out_write.valid()) {
      result.error =
          Error("cannot start " + argv[0] + ": pipe: " + errnoText(errno));
      return result;
    }
  }

  Result<pid_t> spawned =
      spawnChild(argv, null_fd.get(),
                 options.collect_output ? out_write.get() : null_fd.get());
  // Only the child may hold the write end, or end of file would never come.
  out_write.reset();
  null_fd.reset();
  if (!spawned.ok()) {
    result.error = spawned.error();
    return result;
  }
  const pid_t pid = *spawned;

  Stop stop = Stop::kExited;
  bool too_big = false;
  auto idle = std::chrono::milliseconds(1);
  for (;;) {
    if (childEnded(pid)) {
      stop = Stop::kExited;
      break;
    }
    if (ctx.Done()) {
      stop = Stop::kCancelled;
      break;
    }
    auto now = Clock::now();
    if (limit && now >= *limit) {
      stop = Stop::kTimedOut;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
      if (left < wait) wait = left;
    }
    if (out_read.valid()) {
      pollfd p{out_read.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc > 0) {
        if (!readSome(out_read.get(), result.output, options.max_output,
                      too_big)) {
          out_read.reset();
        }
        if (too_big) {
          stop = Stop::kOutputTooBig;
          break;
        }
      }
    } else {
      // Output closed (or not collected): the child is about to end, or runs on
      // silently. Look again soon, then less often.
      ctx.WaitFor(std::min<std::chrono::milliseconds>(idle, wait));
      idle = std::min<std::chrono::milliseconds>(idle * 2, kTick);
    }
  }

  // On a limit this ends the program; after a normal exit it ends whatever the
  // program left running in its group (and which may hold the output pipe
  // open).
  ::kill(-pid, SIGKILL);
  if (out_read.valid() && !too_big) {
    // Take what the program wrote before it ended; nothing more is waited for.
    ::fcntl(out_read.get(), F_SETFL,
            ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
    size_t before;
    do {
      before = result.output.size();
    } while (
        readSome(out_read.get(), result.output, options.max_output, too_big) &&
        result.output.size() != before && !too_big);
    if (too_big && stop == Stop::kExited) stop = Stop::kOutputTooBig;
  }
  out_read.reset();
  const int status = reap(pid);

  switch (stop) {
    case Stop::kExited:
      if (WIFEXITED(status)) {
        result.end = ProcessEnd::kExited;
        result.exit_status = WEXITSTATUS(status);
        if (result.exit_status != 0) {
          result.error = Error(Format("exit status %d", result.exit_status));
        }
      } else {
        result.end = ProcessEnd::kSignaled;
        result.exit_status = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        result.error = Error("signal: " + signalName(result.exit_status));
      }
      break;
    case Stop::kTimedOut:
      result.end = ProcessEnd::kTimedOut;
      result.error = killedByRunnerError(result.end, ctx, options);
      break;
    case Stop::kCancelled:
      result.end = ProcessEnd::kCancelled;
      result.error = killedByRunnerError(result.end, ctx, options);
      break;
    case Stop::kOutputTooBig:
      result.end = ProcessEnd::kOutputTooBig;
      result.error = killedByRunnerError(result.end, ctx, options);
      break;
  }
  return result;
}

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("cannot start: no program given");
  Fd null_fd = openNullDevice();
  if (!null_fd.valid()) {
    return Error("cannot start " + argv[0] +
                 ": /dev/null: " + errnoText(errno));
  }
  Result<pid_t> spawned = spawnChild(argv, null_fd.get(), null_fd.get());
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;
  g_detached_running.fetch_add(1);
  try {
    std::thread([pid] {
      reap(pid);
      g_detached_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    reap(pid);
    g_detached_running.fetch_sub(1);
  }
  return Status::Ok();
}

int DetachedProcessesRunning() { return g_detached_running.load(); }

std::string OwnExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
#else
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
#endif
}

std::string LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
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
