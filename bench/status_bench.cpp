// The running program, measured from outside as the page sees it: the real
// velmora-pc binary against the real stand-in service, over loopback HTTP.
//   start-up    from the start of the process to its first answered status
//               request;
//   status      GET /api/local/status on one keep-alive connection (median,
//               99th percentile); without demo mode each status asks the usbmux
//               daemon for its device list, so the daemon must be running;
//   demo scan   POST /api/local/scan {"demo":true} (one upload to the
//               service), beside the service's own time for that upload: the
//               same cable log posted straight to it, alternating in one loop;
//   memory      resident memory (VmRSS) once idle after start-up (before any
//               service exchange) and again after sign-in,
//               and the peak (VmHWM) after a scan that builds the largest cable
//               log a device can give: fake device tools first on PATH, the
//               crash-log tool leaving more and longer panic logs than are
//               kept.
// Prints one JSON object with the figures (microseconds, kilobytes).
//   status_bench APP SERVICE IDEVICEINFO_XML [STATUS_REQUESTS] [SCANS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "bench_child.h"
#include "reader/phase1_read.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// A failed step ends the run; unwinding stops the started programs and removes
// the scratch folder.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& what) { throw BenchFailure(what); }

// A free loopback port (closed again; the program binds it right after).
int freePort() {
  int port = velmora::FreeLoopbackPort();
  if (port < 0) die("no free port");
  return port;
}

using Child = velmora::BenchChild;

// Starts `argv` with PATH set to `path` (when given), output to `log`.
void spawn(Child& child, const std::vector<std::string>& argv,
           const std::optional<std::string>& path, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (path && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  if (path) env.push_back("PATH=" + *path);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(out);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  child.pid = pid;
}

// A keep-alive HTTP/1.1 connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool Open() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // One exchange; the status code (0 when the connection failed), body in
  // `body`.
  // A kept-alive connection the server has closed meanwhile (it ends idle
  // ones) is opened again once.
  int Request(const std::string& method, const std::string& target,
              const std::string& body, const std::string& token,
              std::string* reply_body = nullptr) {
    bool reused = fd_ >= 0;
    int status = exchange(method, target, body, token, reply_body);
    if (status == 0 && reused) {
      status = exchange(method, target, body, token, reply_body);
    }
    return status;
  }

 private:
  int exchange(const std::string& method, const std::string& target,
               const std::string& body, const std::string& token,
               std::string* reply_body) {
    if (fd_ < 0 && !Open()) return 0;
    std::string request =
        method + " " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL);
      if (n <= 0) {
        Close();
        return 0;
      }
      sent += static_cast<size_t>(n);
    }
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buffer_.substr(0, header_end);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    }
    while (buffer_.size() < header_end + 4 + length) {
      if (!fill()) return 0;
    }
    if (reply_body) *reply_body = buffer_.substr(header_end + 4, length);
    buffer_.erase(0, header_end + 4 + length);
    if (lower.find("\r\nconnection: close") != std::string::npos) Close();
    return status;
  }

  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      Close();
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

long procStatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string tokenOf(const std::string& body) {
  size_t at = body.find("\"token\":\"");
  if (at == std::string::npos) return "";
  at += 9;
  return body.substr(at, body.find('"', at) - at);
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: status_bench APP SERVICE IDEVICEINFO_XML "
                 "[STATUS_REQUESTS] [SCANS]\n");
    return 2;
  }
  std::string app = argv[1], service = argv[2], info_xml = argv[3];
  int status_requests = argc > 4 ? std::atoi(argv[4]) : 2000;
  int scans = argc > 5 ? std::atoi(argv[5]) : 100;

  char scratch_template[] = "/tmp/velmora-status-bench.XXXXXX";
  if (!::mkdtemp(scratch_template)) die("cannot make a scratch folder");
  std::filesystem::path scratch(scratch_template);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{scratch};
  std::filesystem::path tools = scratch / "tools";
  std::filesystem::path crash_tmp = scratch / "tmp";
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(crash_tmp);
  // The largest reading a device can give: the lockdown record, empty
  // registry entries, and more panic logs than are kept, each longer than the
  // cut, of text a JSON writer has to escape.
  writeScript(tools / "ideviceinfo",
              "case \"$*\" in\n  *-q*) echo '<plist><dict/></plist>' ;;\n"
              "  *) cat '" +
                  info_xml + "' ;;\nesac\n");
  writeScript(tools / "idevicediagnostics",
              "echo '<plist><dict><key>IORegistry</key><dict/></dict></plist>'"
              "\n");
  writeScript(
      tools / "idevicecrashreport",
      "for last in \"$@\"; do :; done\n"
      "for i in 0 1 2 3 4 5 6 7 8 9; do\n"
      "  yes '  \"panicString\" : \"panic(cpu 1 caller 0xfffffff0): "
      "Kernel data abort.\\n\\tDebugger message: panic\",' |\n"
      "    head -c 100000 > \"$last/panic-full-2026-02-12-03520$i.ips\"\n"
      "done\n");

  // The stand-in service, one account without a quota.
  int service_port = freePort();
  Child service_child;
  spawn(service_child,
        {service, "--port", std::to_string(service_port), "--account",
         "bench:bench:unlimited"},
        std::nullopt, (scratch / "service.log").string());
  Connection to_service(service_port);
  for (int i = 0; i < 500 && !to_service.Open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string reply;
  if (to_service.Request("POST", "/api/auth/login",
                         R"({"nick":"bench","password":"bench"})", "",
                         &reply) != 200) {
    die("the stand-in service refused the sign-in: " + reply);
  }
  std::string service_token = tokenOf(reply);

  // The program, with the fake tools first on PATH and its own temporary
  // folder; start-up is timed to the first answered status request.
  int app_port = freePort();
  std::string service_url = "http://127.0.0.1:" + std::to_string(service_port);
  std::string path_env =
      tools.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("TMPDIR", crash_tmp.c_str(), 1);
  Child app_child;
  Clock::time_point started = Clock::now();
  spawn(app_child,
        {app, "--port", std::to_string(app_port), "--no-browser", "--server",
         service_url},
        path_env, (scratch / "app.log").string());
  Connection page(app_port);
  int first_status = 0;
  while (Clock::now() - started < std::chrono::seconds(10)) {
    if (page.Open() && (first_status = page.Request("GET", "/api/local/status",
                                                    "", "")) == 200) {
      break;
    }
    page.Close();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double startup_us = micros(Clock::now() - started);
  if (first_status != 200) die("velmora-pc did not answer its status");

  // Status, on one keep-alive connection.
  std::vector<double> status_us;
  for (int i = 0; i < status_requests; ++i) {
    Clock::time_point t = Clock::now();
    int s = page.Request("GET", "/api/local/status", "", "", &reply);
    status_us.push_back(micros(Clock::now() - t));
    if (s != 200) die("status failed: " + reply);
  }

  // Idle before any service exchange: the program as it waits for the user.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle_before_sign_in_kb = procStatusKb(app_child.pid, "VmRSS");

  if (page.Request("POST", "/api/local/login",
                   R"({"nick":"bench","password":"bench"})", "",
                   &reply) != 200) {
    die("sign-in through velmora-pc failed: " + reply);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle_rss_kb = procStatusKb(app_child.pid, "VmRSS");

  // Demo scans beside the same upload made straight to the service.
  velmora::Result<velmora::CableLogPayload> demo =
      velmora::ReadIPhonePhase1(velmora::Context::Background(), "", true);
  if (!demo.ok()) die("no demo reading");
  std::string cable_log = velmora::EncodeJson(*demo);
  std::vector<double> scan_us, upload_us;
  for (int i = 0; i < scans; ++i) {
    Clock::time_point t = Clock::now();
    int s =
        page.Request("POST", "/api/local/scan", R"({"demo":true})", "", &reply);
    scan_us.push_back(micros(Clock::now() - t));
    if (s != 200) die("demo scan failed: " + reply);
    t = Clock::now();
    s = to_service.Request("POST", "/api/cable-log?lang=vi", cable_log,
                           service_token, &reply);
    upload_us.push_back(micros(Clock::now() - t));
    if (s != 200) die("direct upload failed: " + reply);
  }
  long rss_after_demo_kb = procStatusKb(app_child.pid, "VmRSS");

  // One scan through the fake tools: the maximal cable log.
  Clock::time_point t = Clock::now();
  int s = page.Request("POST", "/api/local/scan", "{}", "", &reply);
  double maximal_scan_us = micros(Clock::now() - t);
  if (s != 200) die("maximal scan failed: " + reply);
  long peak_rss_kb = procStatusKb(app_child.pid, "VmHWM");
  long rss_after_maximal_kb = procStatusKb(app_child.pid, "VmRSS");

  page.Close();
  app_child.Stop();
  service_child.Stop();

  velmora::JsonObject out;
  out.Set("startupUs", startup_us)
      .Set("statusRequests", status_requests)
      .Set("statusP50Us", percentile(status_us, 0.5))
      .Set("statusP99Us", percentile(status_us, 0.99))
      .Set("scans", scans)
      .Set("demoScanP50Us", percentile(scan_us, 0.5))
      .Set("serviceUploadP50Us", percentile(upload_us, 0.5))
      .Set("demoScanOverheadUs",
           percentile(scan_us, 0.5) - percentile(upload_us, 0.5))
      .Set("maximalScanUs", maximal_scan_us)
      .Set("idleRssKb", static_cast<int64_t>(idle_rss_kb))
      .Set("idleBeforeSignInRssKb",
           static_cast<int64_t>(idle_before_sign_in_kb))
      .Set("rssAfterDemoScansKb", static_cast<int64_t>(rss_after_demo_kb))
      .Set("rssAfterMaximalScanKb", static_cast<int64_t>(rss_after_maximal_kb))
      .Set("peakRssKb", static_cast<int64_t>(peak_rss_kb));
  std::printf("%s\n", out.Encode().c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "status_bench: %s\n", failure.what());
    return 1;
  }
}
