// A real-tool scan, measured from outside: the real velmora-pc binary reading
// the simulated fixture iPhone of tools/device-sim with the real
// libimobiledevice tools (POST /api/local/scan, one upload to the stand-in
// service included), beside the same tool invocations run bare one after
// another by this program (each one's output read to its end, the crash logs
// copied into a fresh folder). The two alternate in one loop; the medians are
// compared.
//   real_tool_scan_bench APP SERVICE DEVICE_SIM_PY DEVICE_FILE [ROUNDS]
// velmora-pc gets USBMUXD_SOCKET_ADDRESS, which its tools follow (a scan does
// not list devices itself). Prints one JSON object (microseconds).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& what) { throw BenchFailure(what); }

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment(const std::string& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "USBMUXD_SOCKET_ADDRESS=", 23) != 0) env.push_back(*e);
  }
  env.push_back(extra);
  return env;
}

// A started program, output to `log` (or collected through a pipe by run()).
using Child = velmora::BenchChild;

void spawn(Child& child, std::vector<std::string> argv,
           std::vector<std::string> env, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  int rc = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(),
                          envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
}

// Runs one tool to its end, reading its standard output whole, as the program
// does; its exit status.
int run(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) die("cannot start " + argv[0]);
  std::string output;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `log` holds a match of `pattern`; its first group.
std::string waitFor(const std::string& log, const std::string& pattern,
                    std::chrono::seconds limit) {
  std::regex re(pattern);
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::smatch m;
    std::string text = readFile(log);
    if (std::regex_search(text, m, re)) return m[1].str();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("no " + pattern + " in " + log + ":\n" + readFile(log));
}

// One HTTP exchange on a fresh connection; the status code and body.
int post(int port, const std::string& target, const std::string& body,
         const std::string& token, std::string* reply) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string request = "POST " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = in.find("\r\n\r\n");
  if (in.size() < 12 || head_end == std::string::npos) return 0;
  if (reply) *reply = in.substr(head_end + 4);
  return std::atoi(in.c_str() + 9);
}

void benchMain(int argc, char** argv) {
  if (argc < 5) {
    die("usage: real_tool_scan_bench APP SERVICE DEVICE_SIM_PY DEVICE_FILE "
        "[ROUNDS]");
  }
  const std::string app = argv[1], service = argv[2], sim = argv[3],
                    device = argv[4];
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 7;
  for (const char* tool :
       {"/usr/bin/ideviceinfo", "/usr/bin/idevicediagnostics",
        "/usr/bin/idevicecrashreport"}) {
    if (::access(tool, X_OK) != 0) die(std::string("missing ") + tool);
  }

  std::string pattern =
      (fs::temp_directory_path() / "velmora-tool-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  // The interpreter the build found, as for the simulator's tests.
  const std::string python = VELMORA_PYTHON3;
  if (python.empty()) die("no Python 3 found when the build was configured");

  // The simulator and the programs get up to 10 s to end after SIGTERM.
  Child sim_child(std::chrono::seconds(10)),
      service_child(std::chrono::seconds(10)),
      app_child(std::chrono::seconds(10));
  const std::string ready = (dir / "ready").string();
  spawn(sim_child,
        {python, sim, "--listen", "UNIX:" + (dir / "usbmuxd").string(),
         "--device", device, "--state", (dir / "state").string(),
         "--ready-file", ready},
        environment("VELMORA_BENCH=1"), (dir / "sim.log").string());
  std::string address =
      waitFor(ready, "^(UNIX:[^\n]+)\n", std::chrono::seconds(120));
  const std::string mux = "USBMUXD_SOCKET_ADDRESS=" + address;

  spawn(service_child, {service, "--port", "0"}, environment("VELMORA_BENCH=1"),
        (dir / "service.log").string());
  std::string service_url =
      waitFor((dir / "service.log").string(), "(http://127\\.0\\.0\\.1:[0-9]+)",
              std::chrono::seconds(30));
  spawn(app_child,
        {app, "--port", "0", "--no-browser", "--server", service_url},
        environment(mux), (dir / "app.log").string());
  int port = std::atoi(waitFor((dir / "app.log").string(),
                               "http://127\\.0\\.0\\.1:([0-9]+)",
                               std::chrono::seconds(30))
                           .c_str());
  std::string login;
  if (post(port, "/api/local/login", R"({"nick":"demo","password":"demo123"})",
           "", &login) != 200) {
    die("sign-in refused: " + login);
  }
  std::smatch m;
  if (!std::regex_search(login, m, std::regex("\"token\":\"([^\"]+)\""))) {
    die("no token in " + login);
  }
  const std::string token = m[1].str();

  // The runs the program makes for this device, in its order: three domains,
  // the six registry entries (the framebuffer entry exists, so no DCPSEC),
  // the crash logs.
  const std::vector<std::vector<std::string>> runs = {
      {"/usr/bin/ideviceinfo", "-x"},
      {"/usr/bin/ideviceinfo", "-x", "-q", "com.apple.disk_usage"},
      {"/usr/bin/ideviceinfo", "-x", "-q",
       "com.apple.mobile.wireless_lockdown"},
      {"/usr/bin/idevicediagnostics", "ioregentry", "AppleSmartBattery"},
      {"/usr/bin/idevicediagnostics", "ioregentry", "IODTNVRAM"},
      {"/usr/bin/idevicediagnostics", "ioregentry",
       "AppleDiagnosticDataSysCfg"},
      {"/usr/bin/idevicediagnostics", "ioregentry", "AppleAuthCPRelay"},
      {"/usr/bin/idevicediagnostics", "ioregentry", "IOMobileFramebuffer"},
      {"/usr/bin/idevicediagnostics", "ioregentry", "ASPStorage"},
  };
  auto bare = [&] {
    std::vector<std::string> env = environment(mux);
    for (const auto& r : runs) run(r, env);
    fs::path copy = dir / "crash-copy";
    fs::create_directory(copy);
    run({"/usr/bin/idevicecrashreport", "-k", copy.string()}, env);
    std::error_code ec;
    fs::remove_all(copy, ec);
  };
  auto scan = [&] {
    std::string reply;
    int status = post(port, "/api/local/scan", R"({"udid":""})", token, &reply);
    if (status != 200) die("scan failed: " + reply);
  };

  scan();  // warm-up: both paths once before measuring
  bare();
  std::vector<double> ours, peer;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    scan();
    auto t1 = Clock::now();
    bare();
    auto t2 = Clock::now();
    ours.push_back(micros(t1 - t0));
    peer.push_back(micros(t2 - t1));
  }
  double ours_p50 = median(ours), peer_p50 = median(peer);
  std::printf(
      "{\"rounds\":%d,\"realToolScanP50Us\":%.0f,\"bareToolRunsP50Us\":%.0f,"
      "\"ratio\":%.4f}\n",
      rounds, ours_p50, peer_p50, ours_p50 / peer_p50);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    benchMain(argc, argv);
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "real_tool_scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
