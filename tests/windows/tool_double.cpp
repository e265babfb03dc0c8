// A stand-in tool for the Windows process tests (there are no shell scripts to
// fake tools with). The first argument says what to do:
//   print TEXT        writes TEXT to standard output
//   exit N            exits with status N
//   sleep MS [FILE]   creates FILE (when given), sleeps, then exits 0
//   flood N           writes N bytes of 'x'
//   echo-args ARGS... writes each argument on a line of its own
//   stdin             writes how many bytes standard input holds
//   grandchild FILE   starts "sleep 60000" as a child that keeps standard
//                     output open, writes the child's process ID to FILE, exits
//   tree FILE         the same, but then sleeps 60 s itself instead of exiting
//   record FILE ARGS  writes "injob=0|1" and then ARGS, one a line, to FILE
// Copied to the name of a libimobiledevice tool it plays that tool instead:
//   ideviceinfo.exe         prints a property list whose "Args" holds its
//                           arguments joined by spaces
//   idevicecrashreport.exe  writes three logs and a folder into the folder
//                           given last
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1)
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
            static_cast<DWORD>(text.size()), &written, nullptr);
}

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
  if (text.size() < suffix.size()) return false;
  std::wstring tail = text.substr(text.size() - suffix.size());
  for (wchar_t& c : tail) c = static_cast<wchar_t>(towlower(c));
  return tail == suffix;
}

void writeFile(const std::wstring& path, const std::string& content) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

int playTool(const std::wstring& self, int argc, wchar_t** argv) {
  if (endsWith(self, L"\\ideviceinfo.exe")) {
    std::string args;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) args += " ";
      args += narrow(argv[i]);
    }
    writeOut(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>Args</key>\n\t<string>" +
        args +
        "</string>\n\t<key>ProductType</key>\n\t<string>iPhone14,3</string>\n"
        "</dict>\n</plist>\n");
    return 0;
  }
  if (endsWith(self, L"\\idevicecrashreport.exe") && argc > 1) {
    std::wstring folder = argv[argc - 1];
    writeFile(folder + L"\\Panic-Full-2024-01-01.ips",
              std::string(100000, 'p'));
    writeFile(folder + L"\\ResetCounter-x.ips", "reset");
    writeFile(folder + L"\\JetsamEvent-1.ips", "jetsam");
    CreateDirectoryW((folder + L"\\panic-full-folder").c_str(), nullptr);
    return 0;
  }
  return -1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (int played = playTool(self, argc, argv); played >= 0) return played;
  if (argc < 2) return 2;
  std::wstring what = argv[1];
  if (what == L"print" && argc > 2) {
    writeOut(narrow(argv[2]));
    return 0;
  }
  if (what == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (what == L"sleep" && argc > 2) {
    if (argc > 3) writeFile(argv[3], "");
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (what == L"flood" && argc > 2) {
    writeOut(std::string(static_cast<size_t>(_wtoi(argv[2])), 'x'));
    return 0;
  }
  if (what == L"echo-args") {
    std::string out;
    for (int i = 2; i < argc; ++i) out += narrow(argv[i]) + "\n";
    writeOut(out);
    return 0;
  }
  if (what == L"stdin") {
    char buf[4096];
    DWORD n = 0, total = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n,
                    nullptr) &&
           n > 0) {
      total += n;
    }
    writeOut(std::to_string(total));
    return 0;
  }
  if ((what == L"grandchild" || what == L"tree") && argc > 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi)) {
      return 3;
    }
    FILE* f = _wfopen(argv[2], L"w");
    if (f != nullptr) {
      std::fprintf(f, "%lu", static_cast<unsigned long>(pi.dwProcessId));
      std::fclose(f);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    writeOut("started");
    if (what == L"tree") Sleep(60000);
    return 0;
  }
  if (what == L"record" && argc > 2) {
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    std::string out = in_job ? "injob=1\n" : "injob=0\n";
    for (int i = 3; i < argc; ++i) out += narrow(argv[i]) + "\n";
    FILE* f = _wfopen(argv[2], L"wb");
    if (f == nullptr) return 4;
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    return 0;
  }
  return 2;
}
