// tool-shim: a Linux program dressed as a Windows one, for the tests that run
// velmora-pc.exe under Wine against the real libimobiledevice tools. Copied as
// NAME.exe, it runs /usr/bin/NAME with its own arguments, Windows paths among
// them (the crash-copy folder) turned into the Unix paths Wine maps them to,
// relays what the program prints on standard output and standard error, and
// exits with the program's exit status (255 when a signal ended it).
//
// Why not CreateProcessW on the Linux executable: Wine starts it through a
// double fork and hands back no process handle, so nothing can wait for it,
// read its exit status or put it into a job; and a Windows pipe has no Unix
// descriptor to become the program's standard output. So the program is
// started with Wine's own __wine_unix_spawnvp (a fork and exec from the
// calling thread, which waits for the child and gives its exit status), its
// output goes to two files that this program reads as they grow, and the
// program runs under `setpriv --pdeathsig KILL`: a kill of this process (a
// job kill runs no clean-up code here) ends the thread that forked, and the
// kernel then kills the program. That thread is the main one, which lives as
// long as the process does.
//
// Under Wine the Linux program inherits the Unix environment this process was
// started with (the one velmora-pc.exe was started with), not the Windows
// block; the tests give velmora-pc.exe what the tools need
// (USBMUXD_SOCKET_ADDRESS) from the start.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

namespace {

using UnixFileNameFn = char*(CDECL*)(const wchar_t*);
using UnixSpawnFn = LONG(WINAPI*)(char* const* argv, int wait);

// Starts /bin/sh with the relay files ($1, $2) as standard output and error
// and the rest of the arguments as the program to run in its place.
constexpr const char* kStartScript =
    "exec >\"$1\" 2>\"$2\" </dev/null || exit 126; shift 2; exec \"$@\"";

std::string narrow(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                        out.data(), n, nullptr, nullptr);
  }
  return out;
}

void complain(const std::string& text) {
  std::string line = "tool-shim: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(),
            static_cast<DWORD>(line.size()), &written, nullptr);
}

// "C:\...", "C:/...", "\\?\C:\..." and "\\server\share" name Windows files;
// anything else (switches, udids, domain and entry names) goes as it is.
bool isWindowsPath(const std::wstring& arg) {
  if (arg.size() >= 3 && iswalpha(arg[0]) && arg[1] == L':' &&
      (arg[2] == L'\\' || arg[2] == L'/')) {
    return true;
  }
  return arg.rfind(L"\\\\", 0) == 0;
}

// The Unix path Wine maps `path` to, or "" when it maps to none.
std::string unixPath(UnixFileNameFn to_unix, const std::wstring& path) {
  char* mapped = to_unix(path.c_str());
  if (mapped == nullptr) return "";
  std::string out(mapped);
  HeapFree(GetProcessHeap(), 0, mapped);
  return out;
}

// The name this copy runs under: its file name without ".exe".
std::wstring ownToolName() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return L"";
  std::wstring self(buf, n);
  std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
  size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

// A new empty file in the temporary folder that goes away when the last
// handle to it closes, also when this process is killed (Wine closes a dead
// process's handles). The program writes into it by its Unix path.
struct RelayFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string unix_path;
};

bool makeRelayFile(UnixFileNameFn to_unix, const wchar_t* kind,
                   RelayFile& file) {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return false;
  std::wstring path = std::wstring(dir, n) + L"tool-shim-" +
                      std::to_wstring(GetCurrentProcessId()) + L"-" + kind;
  file.handle = CreateFileW(
      path.c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
      nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return false;
  file.unix_path = unixPath(to_unix, path);
  return !file.unix_path.empty();
}

// Copies what `from` holds beyond what was copied before to `to`; true when
// anything came.
bool copyNew(HANDLE from, HANDLE to) {
  bool got = false;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) {
    got = true;
    DWORD written = 0;
    WriteFile(to, buf, n, &written, nullptr);
  }
  return got;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring name = ownToolName();
  if (name.empty() || _wcsicmp(name.c_str(), L"tool-shim") == 0) {
    complain("copy this program as NAME.exe to run /usr/bin/NAME");
    return 2;
  }
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto to_unix = reinterpret_cast<UnixFileNameFn>(reinterpret_cast<void*>(
      GetProcAddress(kernel32, "wine_get_unix_file_name")));
  auto spawn = reinterpret_cast<UnixSpawnFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_unix_spawnvp")));
  if (to_unix == nullptr || spawn == nullptr) {
    complain("runs only under Wine");
    return 2;
  }

  RelayFile out, err;
  if (!makeRelayFile(to_unix, L"out", out) ||
      !makeRelayFile(to_unix, L"err", err)) {
    complain("cannot make the relay files");
    return 2;
  }

  std::vector<std::string> args = {"/bin/sh",
                                   "-c",
                                   kStartScript,
                                   "tool-shim",
                                   out.unix_path,
                                   err.unix_path,
                                   "/usr/bin/setpriv",
                                   "--pdeathsig",
                                   "KILL",
                                   "--",
                                   "/usr/bin/" + narrow(name)};
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (isWindowsPath(arg)) {
      std::string mapped = unixPath(to_unix, arg);
      if (mapped.empty()) {
        complain("no Unix path for " + narrow(arg));
        return 2;
      }
      args.push_back(mapped);
    } else {
      args.push_back(narrow(arg));
    }
  }
  std::vector<char*> unix_argv;
  for (std::string& a : args) unix_argv.push_back(a.data());
  unix_argv.push_back(nullptr);

  // The relay runs beside the wait, so output reaches the caller while the
  // program runs (and a caller's output cap can act in time).
  std::atomic<bool> ended{false};
  std::thread relay([&] {
    HANDLE stdout_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE stderr_handle = GetStdHandle(STD_ERROR_HANDLE);
    for (;;) {
      bool was_ended = ended.load();
      bool got = copyNew(out.handle, stdout_handle);
      got = copyNew(err.handle, stderr_handle) || got;
      if (was_ended) break;
      if (!got) Sleep(5);
    }
  });
  // On this, the main thread: the program's death signal is tied to it.
  LONG status = spawn(unix_argv.data(), 1);
  ended.store(true);
  relay.join();
  CloseHandle(out.handle);
  CloseHandle(err.handle);
  if (status < 0 || status > 255) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx",
                  static_cast<unsigned long>(status));
    complain("cannot start /usr/bin/" + narrow(name) + " (status " + code +
             ")");
    return 127;
  }
  return static_cast<int>(status);
}
