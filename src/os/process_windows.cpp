#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/windows_text.h"
#include "os/process.h"
#include "os/process_backend.h"

// Tools run in a job object of their own that kills everything in it when its
// last handle closes: a tool and whatever it starts end together, on a limit,
// on cancellation, after the tool exits, and also when this program dies.
// Only the handles named in the start-up attribute list are inherited (the
// null device and the output pipe), whatever other threads leave inheritable
// at the same moment. Programs started without waiting (the URL handler) stay
// outside any job: closing the job would kill the browser they hand the
// address to.

namespace velmora {

const char kProgramPathSeparators[] = "/\\:";
const char kSearchPathName[] = "%PATH%";

namespace {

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

// The null device, inheritable, for the standard handles of a child of
// `program`.
Result<Handle> openNullDevice(const std::string& program) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
  if (!null_handle.valid())
    return CannotStart(program, "NUL: " + lastErrorText());
  return null_handle;
}

struct Created {
  Handle process;
  Handle thread;  // still suspended when CREATE_SUSPENDED was asked for
};

// Starts `argv` from `path` with standard input and error on `null_handle`
// and standard output on `out_handle`, inheriting those two handles and
// nothing else, in a new process group (a console interrupt does not reach
// it).
Result<Created> createChild(const std::vector<std::string>& argv,
                            const std::string& path, HANDLE null_handle,
                            HANDLE out_handle, DWORD flags) {
  auto fail = [&](const std::string& why) { return CannotStart(path, why); };
  std::wstring command_line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) command_line += L' ';
    appendQuoted(command_line, WidenUtf8(argv[i]));
  }
  std::wstring application = WidenUtf8(path);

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
  Created created_child;
  created_child.process.reset(pi.hProcess);
  created_child.thread.reset(pi.hThread);
  return created_child;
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

struct Drained {
  bool open = true;  // false once the pipe is closed at the other end
  bool got = false;  // whether any byte came
};

// Appends what the pipe holds now to `out`, without blocking; stops when the
// output passes its cap.
Drained drainPipe(HANDLE pipe, CappedOutput& out) {
  Drained drained;
  char buf[65536];
  while (!out.too_big()) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      drained.open = false;
      break;
    }
    if (available == 0) break;
    DWORD n = 0;
    DWORD want = std::min<DWORD>(available, sizeof buf);
    if (!ReadFile(pipe, buf, want, &n, nullptr)) {
      drained.open = false;
      break;
    }
    if (n == 0) break;
    drained.got = true;
    out.Append(std::string_view(buf, n));
  }
  return drained;
}

class WindowsChild final : public Child {
 public:
  // `job` is invalid for a detached child, `out` when output is not
  // collected. Destroying the object closes the job, which kills what is in
  // it.
  WindowsChild(Handle process, Handle job, Handle out)
      : process_(std::move(process)),
        job_(std::move(job)),
        out_(std::move(out)) {}

  bool Ended() override {
    return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
  }

  void Wait(const Context& /*ctx*/, std::chrono::milliseconds most,
            CappedOutput& out) override {
    bool got = false;
    if (out_.valid()) {
      Drained drained = drainPipe(out_.get(), out);
      if (!drained.open) out_.reset();
      got = drained.got;
      if (out.too_big()) return;
    }
    // Look again at once while output flows, then less and less often.
    DWORD most_ms = static_cast<DWORD>(most.count());
    idle_ms_ = got ? 1 : std::min<DWORD>(idle_ms_ * 2, most_ms);
    WaitForSingleObject(process_.get(), std::min<DWORD>(idle_ms_, most_ms));
  }

  void KillAll() override {
    if (job_.valid()) TerminateJobObject(job_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
  }

  void TakeRest(CappedOutput& out) override {
    if (!out_.valid()) return;
    Drained drained;
    do {
      drained = drainPipe(out_.get(), out);
    } while (drained.open && drained.got && !out.too_big());
  }

  ChildExit Reap() override {
    out_.reset();
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process_.get(), &code);
    process_.reset();
    job_.reset();
    ChildExit exit;
    exit.code = static_cast<int64_t>(code);
    return exit;
  }

 private:
  Handle process_;
  Handle job_;
  Handle out_;  // the read end of the output pipe, while it is open
  DWORD idle_ms_ = 1;
};

// Starts the child suspended, puts it into a kill-on-close job and lets it
// run: nothing it starts escapes the job.
Result<std::unique_ptr<Child>> startInJob(const std::vector<std::string>& argv,
                                          const std::string& path,
                                          Handle null_handle, Handle out_read,
                                          Handle out_write) {
  Handle job = makeKillOnCloseJob();
  if (!job.valid()) {
    return CannotStart(argv[0], "job object: " + lastErrorText());
  }
  Result<Created> created =
      createChild(argv, path, null_handle.get(),
                  out_write.valid() ? out_write.get() : null_handle.get(),
                  CREATE_SUSPENDED);
  // Only the child may hold the write end, or the pipe would never close.
  out_write.reset();
  null_handle.reset();
  if (!created.ok()) return created.error();
  if (!AssignProcessToJobObject(job.get(), created->process.get())) {
    std::string why = lastErrorText();
    TerminateProcess(created->process.get(), 1);
    WaitForSingleObject(created->process.get(), INFINITE);
    return CannotStart(argv[0], "job object: " + why);
  }
  ResumeThread(created->thread.get());
  return std::unique_ptr<Child>(std::make_unique<WindowsChild>(
      std::move(created->process), std::move(job), std::move(out_read)));
}

}  // namespace

Result<std::unique_ptr<Child>> StartChild(const std::vector<std::string>& argv,
                                          const std::string& path,
                                          ChildStart how) {
  Result<Handle> opened = openNullDevice(argv[0]);
  if (!opened.ok()) return opened.error();
  Handle null_handle = std::move(opened.value());
  if (how == ChildStart::kDetached) {
    // Outside any job of this program's (and out of an inherited one where
    // that is allowed), so the browser lives on after this program.
    Result<Created> created =
        createChild(argv, path, null_handle.get(), null_handle.get(),
                    CREATE_BREAKAWAY_FROM_JOB);
    if (!created.ok()) return created.error();
    return std::unique_ptr<Child>(std::make_unique<WindowsChild>(
        std::move(created->process), Handle(), Handle()));
  }
  Handle out_read;
  Handle out_write;
  if (how == ChildStart::kCollectOutput) {
    HANDLE r = nullptr, w = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&r, &w, &sa, kPipeBufferBytes)) {
      return CannotStart(argv[0], "pipe: " + lastErrorText());
    }
    out_read.reset(r);
    out_write.reset(w);
    // The read end stays here.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  return startInJob(argv, path, std::move(null_handle), std::move(out_read),
                    std::move(out_write));
}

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
  if (name.empty() ||
      name.find_first_of(kProgramPathSeparators) != std::string_view::npos)
    return "";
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
