// The Windows backend of ChildProcess: CreateProcessW with its output and
// error on pipes, and TerminateProcess to end it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/windows_text.h"
#include "tests/support/child_process.h"

namespace velmora::test {
namespace {

// One argument quoted so that the C runtime's splitting gives it back as it
// is: backslashes are doubled only before a quote.
std::wstring quoted(const std::wstring& arg) {
  // Backslashes alone need no quoting. An empty argument does, or it would vanish from the command
  // line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The run before a quote is doubled and one more backslash escapes the quote itself: one
    // backslash and a quote come out as three backslashes and a quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled too; otherwise its last
  // backslash would escape that quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> env) {
  std::map<std::wstring, std::wstring> merged;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one; the + 1 steps over
    // each terminator.
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring kv(e);
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\x" entries start with '='
      if (eq != std::wstring::npos)
        merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  // As on POSIX, an empty value removes the variable instead of setting it to nothing.
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(WidenUtf8(k));
    } else {
      merged[WidenUtf8(k)] = WidenUtf8(v);
    }
  }
  std::wstring env_block;
  for (const auto& [k, v] : merged) env_block += k + L"=" + v + L'\0';
  // Each entry brought its own terminator; this extra one ends the block.
  env_block += L'\0';
  std::wstring command_line;
  for (const std::string& a : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quoted(WidenUtf8(a));
  }

  // The pipes are made uninheritable and only the child's ends then marked
  // inheritable; the handle list hands the child those alone, never another
  // inheritable handle this test process holds.
  HANDLE out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return;
  }
  if (!CreatePipe(&err_read, &err_write, nullptr, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    CloseHandle(out_read);
    CloseHandle(out_write);
    return;
  }
  // Reading NUL gives end of file at once, so a child that reads its input does not hang on the
  // test's console.
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  std::vector<HANDLE> inherited = {out_write, err_write};
  // The handle list may hold only real handles, so a failed open is left out.
  if (null_in != INVALID_HANDLE_VALUE) inherited.push_back(null_in);
  for (HANDLE h : inherited) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  SIZE_T attr_size = 0;
  // This first call is meant to fail: it only reports the size of the storage the second call
  // fills.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  bool attrs_ready = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  // The attribute list refers to the array in inherited without copying it, so that vector must
  // stay alive and unchanged until the list is deleted.
  if (!attrs_ready ||
      !UpdateProcThreadAttribute(
          attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ADD_FAILURE() << "handle list: error " << GetLastError();
    if (attrs_ready) DeleteProcThreadAttributeList(attrs);
    for (HANDLE h : {out_read, out_write, err_read, err_write}) CloseHandle(h);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    return;
  }
  STARTUPINFOEXW si{};
  // The size of the extended structure, which EXTENDED_STARTUPINFO_PRESENT calls for; with the
  // plain size the attribute list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = err_write;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring program = WidenUtf8(argv.empty() ? std::string() : argv[0]);
  // CreateProcessW may write into the command line, so it gets a mutable buffer. Inheritance must
  // be TRUE for the handle list to work, and the Unicode flag matches the wide env_block.
  BOOL started = CreateProcessW(
      program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
          CREATE_NO_WINDOW,
      env_block.data(), nullptr, &si.StartupInfo, &pi);
  // Read at once, because the cleanup calls below may overwrite the error.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // With the parent's write ends closed, the child's exit can end the pipes; kept open, they would
  // block the readers for good.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    ADD_FAILURE() << "cannot start " << NarrowUtf16(program) << ": error "
                  << start_error;
    CloseHandle(out_read);
    CloseHandle(err_read);
    return;
  }
  CloseHandle(pi.hThread);
  // The open handle serves Wait and Kill until the destructor closes it, and keeps Windows from
  // reusing the process ID meanwhile.
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  // One count for each reader below, set before either can call StreamEnded.
  streams_open_ = 2;
  auto pump = [this](HANDLE h) {
    char buf[4096];
    DWORD n = 0;
    // When the last write end closes, ReadFile fails with a broken pipe, which is the normal end
    // of this loop.
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      Append(buf, n);
    }
    CloseHandle(h);
    StreamEnded();
  };
  readers_.emplace_back([pump, out_read] { pump(out_read); });
  readers_.emplace_back([pump, err_read] { pump(err_read); });
}

ChildProcess::~ChildProcess() {
  // The order matters: Kill still needs the process handle, and the readers use this object until
  // they are joined.
  Kill();
  for (auto& t : readers_) t.join();
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (process_ == nullptr) return std::nullopt;
  // Taken before the wait, so that the process and its streams share one timeout instead of
  // getting one each.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (WaitForSingleObject(static_cast<HANDLE>(process_),
                          static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  exit_status_ = static_cast<int>(code);
  AwaitStreamsEnded(deadline);
  return exit_status_;
}

void ChildProcess::Kill() {
  if (process_ == nullptr || exit_status_) return;
  // 137 is what the POSIX backend reports for SIGKILL (128 + 9), so a test sees the same status on
  // both platforms.
  TerminateProcess(static_cast<HANDLE>(process_), 137);
  // TerminateProcess only starts the ending; Wait sees it through and records the status.
  Wait(std::chrono::seconds(10));
}

}  // namespace velmora::test
