#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/windows_text.h"
#include "os/process.h"
#include "os/process_outcome.h"

// Tools run in a job object of their own that kills everything in it when its
// last handle closes: a tool and whatever it starts end together, on a limit,
// on cancellation, after the tool exits, and also when this program dies.
// Only the handles named in the start-up attribute list are inherited (the
// null device and the output pipe), whatever other threads leave inheritable
// at the same moment. Programs started without waiting (the URL handler) stay
// outside any job: closing the job would kill the browser they hand the
// address to.

namespace velmora {
namespace {

using Clock = Context::Clock;

// The longest sleep of the wait loop before it looks at the context, the limit
// and the child again; this bounds the reaction to a cancellation.
constexpr DWORD kTickMs = 20;
// A large pipe buffer keeps a talkative tool from stalling between two looks.
constexpr DWORD kPipeBufferBytes = 1024 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string lastErrorText() { return WindowsErrorText(GetLastError()); }

bool hasSeparator(std::string_view name) {
  return name.find_first_of("/\\:") != std::string_view::npos;
}

bool endsWithFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

// Quotes one argument the way the C runtime's command-line parser (and
// CommandLineToArgvW) splits it again: backslashes are literal except before a
// quote, where they are doubled. Arguments without blanks or quotes go as they
// are, which is also what programs with their own parsing (rundll32) expect.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Resolves argv[0] to the path that is started.
Result<std::string> programPath(const std::string& name) {
  if (hasSeparator(name)) return name;
  std::string found = LookPath(name);
  if (found.empty()) {
    return Error("cannot start " + name +
                 ": executable file not found in %PATH%");
  }
  return found;
}

Handle openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

struct Child {
  Handle process;
  Handle thread;  // still suspended when `suspended` was asked for
};

// Starts `argv` with standard input and error on `null_handle` and standard
// output on `out_handle`, inheriting those two handles and nothing else, in a
// new process group (a console interrupt does not reach it).
Result<Child> createChild(const std::vector<std::string>& argv,
                          HANDLE null_handle, HANDLE out_handle, DWORD flags) {
  Result<std::string> path = programPath(argv[0]);
  if (!path.ok()) return path.error();
  auto fail = [&](const std::string& why) {
    return Error("cannot start " + *path + ": " + why);
  };
  std::wstring command_line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return fail("argument holds a NUL byte");
    }
    if (i > 0) command_line += L' ';
    appendQuoted(command_line, WidenUtf8(argv[i]));
  }
  std::wstring application = WidenUtf8(*path);

  HANDLE inherited[2] = {null_handle, out_handle};
  DWORD inherited_count = out_handle == null_handle ? 1 : 2;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return fail(lastErrorText());
  }
  struct AttrsGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited, inherited_count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return fail(lastErrorText());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_handle;
  si.StartupInfo.hStdOutput = out_handle;
  si.StartupInfo.hStdError = null_handle;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  flags |= EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
           CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                     TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
  if (!created && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
      GetLastError() == ERROR_ACCESS_DENIED) {
    // This program sits in a job that does not let children break away.
    created = CreateProcessW(application.c_str(), command_line.data(), nullptr,
                             nullptr, TRUE, flags & ~CREATE_BREAKAWAY_FROM_JOB,
                             nullptr, nullptr, &si.StartupInfo, &pi);
  }
  if (!created) return fail(lastErrorText());
  Child child;
  child.process.reset(pi.hProcess);
  child.thread.reset(pi.hThread);
  return child;
}

Handle makeKillOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
      JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                               &info, sizeof info)) {
    job.reset();
  }
  return job;
}

enum class Stop { kExited, kTimedOut, kCancelled, kOutputTooBig };

// Appends what the pipe holds now to `out`, without blocking. Returns false
// once the pipe is closed at the other end (or broken). Sets `too_big` and
// stops when the output passes `cap` (0: no cap). `got` tells whether any
// byte came.
bool drainPipe(HANDLE pipe, std::string& out, size_t cap, bool& too_big,
               bool& got) {
  got = false;
  char buf[65536];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return false;
    }
    if (available == 0) return true;
    DWORD n = 0;
    DWORD want = std::min<DWORD>(available, sizeof buf);
    if (!ReadFile(pipe, buf, want, &n, nullptr)) return false;
    if (n == 0) return true;
    got = true;
    appendCapped(out, std::string_view(buf, n), cap, too_big);
    if (too_big) return true;
  }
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

  Handle null_handle = openNullDevice();
  if (!null_handle.valid()) {
    result.error =
        Error("cannot start " + argv[0] + ": NUL: " + lastErrorText());
    return result;
  }
  Handle out_read;
  Handle out_write;
  if (options.collect_output) {
    HANDLE r = nullptr, w = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&r, &w, &sa, kPipeBufferBytes)) {
      result.error =
          Error("cannot start " + argv[0] + ": pipe: " + lastErrorText());
      return result;
    }
    out_read.reset(r);
    out_write.reset(w);
    // The read end stays here.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  Handle job = makeKillOnCloseJob();
  if (!job.valid()) {
    result.error =
        Error("cannot start " + argv[0] + ": job object: " + lastErrorText());
    return result;
  }

  Result<Child> created =
      createChild(argv, null_handle.get(),
                  options.collect_output ? out_write.get() : null_handle.get(),
                  CREATE_SUSPENDED);
  // Only the child may hold the write end, or the pipe would never close.
  out_write.reset();
  null_handle.reset();
  if (!created.ok()) {
    result.error = created.error();
    return result;
  }
  Child child = std::move(created.value());
  // The child runs only once it is in the job, so nothing it starts escapes.
  if (!AssignProcessToJobObject(job.get(), child.process.get())) {
    std::string why = lastErrorText();
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), INFINITE);
    result.error = Error("cannot start " + argv[0] + ": job object: " + why);
    return result;
  }
  ResumeThread(child.thread.get());
  child.thread.reset();

  Stop stop = Stop::kExited;
  bool too_big = false;
  DWORD idle_ms = 1;
  for (;;) {
    bool got = false;
    if (out_read.valid()) {
      if (!drainPipe(out_read.get(), result.output, options.max_output, too_big,
                     got)) {
        out_read.reset();
      }
      if (too_big) {
        stop = Stop::kOutputTooBig;
        break;
      }
    }
    if (WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) {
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
    // Look again at once while output flows, then less and less often.
    idle_ms = got ? 1 : std::min<DWORD>(idle_ms * 2, kTickMs);
    DWORD wait = idle_ms;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
      wait = std::min<DWORD>(wait, static_cast<DWORD>(left.count()));
    }
    WaitForSingleObject(child.process.get(), wait);
  }

  // On a limit this ends the program; after a normal exit it ends whatever the
  // program left running in its job (and which may hold the output pipe open).
  TerminateJobObject(job.get(), 1);
  WaitForSingleObject(child.process.get(), INFINITE);
  if (out_read.valid() && !too_big) {
    // Take what the program wrote before it ended; nothing more is waited for.
    bool got = true;
    while (got && !too_big &&
           drainPipe(out_read.get(), result.output, options.max_output, too_big,
                     got)) {
    }
    if (too_big && stop == Stop::kExited) stop = Stop::kOutputTooBig;
  }
  out_read.reset();
  DWORD code = 1;
  GetExitCodeProcess(child.process.get(), &code);
  child.process.reset();
  job.reset();

  switch (stop) {
    case Stop::kExited:
      result.end = ProcessEnd::kExited;
      result.exit_status = static_cast<int>(code);
      if (code != 0) {
        // Windows has no signals: a crash is an exit code such as 0xC0000005.
        result.error =
            Error(Format("exit status %d", static_cast<int64_t>(code)));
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
  Handle null_handle = openNullDevice();
  if (!null_handle.valid()) {
    return Error("cannot start " + argv[0] + ": NUL: " + lastErrorText());
  }
  // Outside any job of this program's (and out of an inherited one where that
  // is allowed), so the browser lives on after this program.
  Result<Child> created = createChild(
      argv, null_handle.get(), null_handle.get(), CREATE_BREAKAWAY_FROM_JOB);
  if (!created.ok()) return created.error();
  Child child = std::move(created.value());
  child.thread.reset();
  HANDLE process = child.process.get();
  g_detached_running.fetch_add(1);
  try {
    std::thread([process] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
      g_detached_running.fetch_sub(1);
    }).detach();
    child.process.release();  // the watcher closes it
  } catch (const std::system_error&) {
    // No thread to spare: on Windows nothing stays behind once the handle is
    // closed, so stop counting the program.
    g_detached_running.fetch_sub(1);
  }
  return Status::Ok();
}

int DetachedProcessesRunning() { return g_detached_running.load(); }

std::string OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                 static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return NarrowUtf16(path);
    }
    if (path.size() >= 32768) return "";
    path.resize(path.size() * 2);
  }
}

namespace {

bool isAbsoluteWindowsPath(std::string_view dir) {
  if (dir.size() >= 3 &&
      ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
      dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) {
    return true;
  }
  return dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') &&
         (dir[1] == '\\' || dir[1] == '/');
}

bool isRegularFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string environmentVariable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return NarrowUtf16(value);
}

}  // namespace

// Only programs the system starts directly count as executable: .exe and
// .com. Batch files are left out on purpose, since starting one runs cmd.exe
// with the arguments parsed by cmd's own rules.
std::string LookPath(std::string_view name) {
  if (name.empty() || hasSeparator(name)) return "";
  std::vector<std::string> names;
  if (endsWithFold(name, ".exe") || endsWithFold(name, ".com")) {
    names.emplace_back(name);
  } else {
    names.push_back(std::string(name) + ".exe");
    names.push_back(std::string(name) + ".com");
  }
  std::string path = environmentVariable(L"PATH");
  std::string_view rest(path);
  while (true) {
    size_t semicolon = rest.find(';');
    std::string_view dir = rest.substr(0, semicolon);
    // A quoted folder ("C:\Program Files\x") is taken without its quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (isAbsoluteWindowsPath(dir)) {
      std::string base(dir);
      if (base.back() != '\\' && base.back() != '/') base += '\\';
      for (const std::string& n : names) {
        std::string candidate = base + n;
        if (isRegularFile(WidenUtf8(candidate))) return candidate;
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return "";
}

bool IsExistingNonDirectory(const std::string& path) {
  if (path.empty()) return false;
  // Opening the path follows links and junctions to what they name.
  Handle h(CreateFileW(WidenUtf8(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace velmora
