// A stand-in for a command-line tool, built for every platform the tests run
// on, so that fake tools need no shell. A test copies this program to the
// tool's name (NAME, or NAME.exe on Windows) and writes beside it NAME.fake,
// a small script that says what the tool does:
//
//   log CALLS PIDS     (before any section) append "NAME [arg] [arg]..." to
//                      the file CALLS and the process ID to PIDS
//   [when ARG]         the actions below run when an argument equals ARG;
//   [default]          these when no earlier section matched (so it comes
//                      last: the first section that matches runs, alone)
//
// and the actions, one a line, in order:
//
//   print TEXT         TEXT on standard output (\n \r \t \\ decoded; $LAST
//                      stands for the last argument)
//   stderr TEXT        the same on standard error
//   cat PATH           the file's bytes on standard output; a file that
//                      cannot be read ends the tool with status 127 and a
//                      message on standard error
//   touch PATH         creates an empty file (a marker a test waits for)
//   file-in-last NAME TEXT   writes TEXT (decoded) to NAME inside the folder
//                      given as the last argument
//   copy-in-last NAME N PATH   copies the first N bytes of the file PATH to
//                      NAME inside the folder given as the last argument
//   args-file PREFIX   writes the arguments, one a line, to a new file of its
//                      own: PREFIX, the process ID, and a number that makes
//                      the name unique
//   args-line FILE     appends one line to FILE: each argument in brackets
//   pid-file FILE      writes to FILE the same line "log" records in PIDS
//   spawn ARG          starts this program again with the one argument ARG
//                      (its script's [when ARG] section says what that child
//                      does) and goes on without waiting for it
//   sleep MS           waits
//   exit N             ends with status N (the end of the actions is exit 0)
//
// Without a matching section the tool exits with status 1. A line the tool
// does not know, in any section, ends it with status 126 before it does
// anything.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string ownPath(const char* argv0) {
#if defined(_WIN32)
  (void)argv0;
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  std::wstring w(buf, n);
  int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n),
                                 nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n), out.data(),
                      size, nullptr, nullptr);
  return out;
#else
  // The copy's own path (the tests copy the program, never link to it); a
  // runner may have started it by its bare name, so argv[0] is only the
  // fallback where /proc is missing.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
#endif
}

// The line the tool records for itself among the process IDs: the ID, and on
// Windows, which hands a finished process's ID to the next one soon, the
// moment the process was made, which tells this process from a later one.
std::string ownPidLine() {
#if defined(_WIN32)
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  unsigned long long stamp =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
      created.dwLowDateTime;
  return std::to_string(GetCurrentProcessId()) + " " + std::to_string(stamp);
#else
  return std::to_string(::getpid());
#endif
}

long ownPid() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// Creates `path` only when no file of that name exists yet.
bool createNew(const std::string& path) {
#if defined(_WIN32)
  int fd = -1;
  if (_sopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
               _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return false;
  }
  _close(fd);
#else
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
#endif
  return true;
}

// A file named `prefix`, the process ID and a counter that did not exist
// before; "" when none could be made.
std::string newFile(const std::string& prefix) {
  std::string base = prefix + std::to_string(ownPid()) + ".";
  for (int n = 0; n < 1000; ++n) {
    std::string path = base + std::to_string(n);
    if (createNew(path)) return path;
  }
  return "";
}

// Starts the program at `self` with the one argument `arg`, without waiting.
bool spawn(const std::string& self, const std::string& arg) {
#if defined(_WIN32)
  (void)self;
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  std::wstring exe(buf, n);
  int size = MultiByteToWideChar(CP_UTF8, 0, arg.data(),
                                 static_cast<int>(arg.size()), nullptr, 0);
  std::wstring wide_arg(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()),
                      wide_arg.data(), size);
  std::wstring line = L"\"" + exe + L"\" " + wide_arg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::execl(self.c_str(), self.c_str(), arg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return true;
#endif
}

std::string decoded(const std::string& text, const std::string& last) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "$LAST") == 0) {
      out += last;
      i += 4;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

void writeAll(FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string fileName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Text as given, no line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string self = ownPath(argv[0]);
  std::string script_path = self;
  if (script_path.size() > 4 &&
      script_path.compare(script_path.size() - 4, 4, ".exe") == 0) {
    script_path.resize(script_path.size() - 4);
  }
  script_path += ".fake";
  std::ifstream script(script_path, std::ios::binary);
  if (!script) {
    std::fprintf(stderr, "fake tool: cannot read %s\n", script_path.c_str());
    return 127;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string last = args.empty() ? "" : args.back();

  std::vector<std::string> lines;
  for (std::string line; std::getline(script, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  // Every line is checked before any runs, so that a mistyped action in a
  // section this call skips still fails the test that wrote it.
  static const std::set<std::string> kVerbs = {
      "log",          "print",        "stderr",    "cat",       "touch",
      "file-in-last", "copy-in-last", "args-file", "args-line", "pid-file",
      "spawn",        "sleep",        "exit"};
  for (const std::string& line : lines) {
    if (line[0] == '[') {
      if (line == "[default]" ||
          (line.rfind("[when ", 0) == 0 && line.back() == ']')) {
        continue;
      }
      std::fprintf(stderr, "fake tool: unknown section %s\n", line.c_str());
      return 126;
    }
    std::string verb = line.substr(0, line.find(' '));
    if (kVerbs.count(verb) == 0) {
      std::fprintf(stderr, "fake tool: unknown action %s\n", verb.c_str());
      return 126;
    }
  }

  bool in_section = false;  // inside the section that runs
  bool matched = false;     // a section has been chosen
  for (const std::string& line : lines) {
    if (line[0] == '[') {
      if (matched) break;  // the chosen section has ended
      if (line == "[default]") {
        in_section = true;
      } else {
        std::string want = line.substr(6, line.size() - 7);
        in_section = false;
        for (const std::string& a : args) in_section = in_section || a == want;
      }
      matched = in_section;
      continue;
    }
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (!matched) {
      if (verb == "log") {
        size_t split = rest.find(' ');
        std::ofstream calls(rest.substr(0, split),
                            std::ios::binary | std::ios::app);
        calls << fileName(self);
        for (const std::string& a : args) calls << " [" << a << "]";
        calls << "\n";
        std::ofstream(rest.substr(split + 1), std::ios::binary | std::ios::app)
            << ownPidLine() << "\n";
      }
      continue;
    }
    if (verb == "print") {
      writeAll(stdout, decoded(rest, last));
    } else if (verb == "stderr") {
      writeAll(stderr, decoded(rest, last));
    } else if (verb == "cat") {
      std::ifstream in(rest, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cat: %s: cannot open\n", rest.c_str());
        return 127;
      }
      std::ostringstream bytes;
      bytes << in.rdbuf();
      writeAll(stdout, bytes.str());
    } else if (verb == "touch") {
      std::ofstream marker(rest, std::ios::binary | std::ios::app);
    } else if (verb == "file-in-last") {
      size_t split = rest.find(' ');
      std::ofstream(last + "/" + rest.substr(0, split), std::ios::binary)
          << decoded(split == std::string::npos ? "" : rest.substr(split + 1),
                     last);
    } else if (verb == "copy-in-last") {
      std::istringstream fields(rest);
      std::string name;
      size_t count = 0;
      fields >> name >> count;
      std::string from;
      std::getline(fields >> std::ws, from);
      std::ifstream in(from, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "copy-in-last: %s: cannot open\n", from.c_str());
        return 127;
      }
      std::string bytes(count, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(count));
      bytes.resize(static_cast<size_t>(in.gcount()));
      std::ofstream(last + "/" + name, std::ios::binary) << bytes;
    } else if (verb == "args-file") {
      std::string path = newFile(rest);
      if (path.empty()) {
        std::fprintf(stderr, "args-file: cannot make %s*\n", rest.c_str());
        return 127;
      }
      std::ofstream out(path, std::ios::binary);
      for (const std::string& a : args) out << a << "\n";
    } else if (verb == "args-line") {
      std::ofstream out(rest, std::ios::binary | std::ios::app);
      for (const std::string& a : args) out << "[" << a << "]";
      out << "\n";
    } else if (verb == "pid-file") {
      std::ofstream(rest, std::ios::binary) << ownPidLine() << "\n";
    } else if (verb == "spawn") {
      if (!spawn(self, rest)) {
        std::fprintf(stderr, "spawn: cannot start %s\n", self.c_str());
        return 127;
      }
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return matched ? 0 : 1;
}
