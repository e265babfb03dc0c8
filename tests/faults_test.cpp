// Peers that fail at the worst moment: a usbmux daemon killed in the middle of
// a listing, device tools killed by a signal, the analysis service stopped in
// the middle of an upload, and a browser that drops every connection half-way.
// Each time the program must answer what it can, keep answering afterwards,
// keep its session, and leave no process, descriptor or temporary folder
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/json_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/fake_usbmux.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/load_client.h"
#include "tests/support/wait.h"
#include "usbmux/driver_status.h"
#include "usbmux/usbmux.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

int OwnDescriptors() { return ReadProcessUsage(::getpid()).fds; }

// The descriptors of this process once one listing has run: the first one sets
// up the socket context that every later listing shares (kept for the run).
int OwnDescriptorsAfterAListing() {
  {
    FakeUsbmuxServer server(
        FakeUsbmuxServer::Transport::kUnix,
        FakeUsbmuxScript::Reply(UsbmuxFrame(UsbmuxDeviceListXml({}))));
    EXPECT_TRUE(server.ok()) << server.error();
    EXPECT_TRUE(ListUsbmuxDevicesFromAddr(Context::Background(),
                                          server.network(), server.address())
                    .ok());
  }
  return OwnDescriptors();
}

// ---------------------------------------------------------------------------
// The usbmux daemon dies in the middle of a listing.

// A usbmux daemon in a process of its own on a Unix socket: it accepts one
// connection, optionally reads the whole ListDevices request, writes `reply`
// (usually a piece of a reply) and then dies by SIGKILL, or, with
// `wait_for_kill`, hangs until it is killed from outside. Killed and reaped
// when destroyed.
class DyingDaemon {
 public:
  struct Script {
    bool read_request = true;
    std::string reply;
    bool wait_for_kill = false;
  };

  DyingDaemon(const std::string& socket_path, const Script& script) {
    const size_t request_size =
        EncodeUsbmuxPacket(1, UsbmuxListDevicesRequest())->size();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  socket_path.c_str());
    int events[2];
    if (::pipe2(events, O_CLOEXEC) != 0) return;
    // The child only makes system calls on memory prepared before the fork.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(events[0]);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 ||
          ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(s, 4) != 0) {
        ::_exit(1);
      }
      (void)!::write(events[1], "L", 1);
      int c = ::accept(s, nullptr, nullptr);
      (void)!::write(events[1], "A", 1);
      if (script.read_request) {
        char buf[4096];
        size_t got = 0;
        while (got < request_size) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        (void)!::write(events[1], "R", 1);
      }
      size_t sent = 0;
      while (sent < script.reply.size()) {
        ssize_t n =
            ::write(c, script.reply.data() + sent, script.reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (!script.wait_for_kill) ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
    ::close(events[1]);
    events_ = events[0];
    char byte = 0;
    listening_ = pid_ > 0 && ::read(events_, &byte, 1) == 1 && byte == 'L';
  }

  ~DyingDaemon() { Kill(); }

  bool listening() const { return listening_; }

  // Waits until the daemon has accepted a connection.
  bool WaitAccepted() { return waitEvent('A'); }
  // Waits until the daemon has read the whole request (after WaitAccepted).
  bool WaitRequestRead() { return waitEvent('R'); }

  void Kill() {
    if (events_ >= 0) ::close(events_);
    events_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // The child writes one byte to the pipe for each step it reaches: "L"
  // listening, "A" accepted, "R" request read.
  bool waitEvent(char event) {
    char byte = 0;
    return ::read(events_, &byte, 1) == 1 && byte == event;
  }

  pid_t pid_ = -1;
  int events_ = -1;
  bool listening_ = false;
};

std::string TwoDeviceReply() {
  return UsbmuxFrame(UsbmuxDeviceListXml(
      {{1, "AAA-111", 4776, 10}, {2, "BBB-222", 4779, 11}}));
}

TEST(UsbmuxDaemonDiesTest, AListingCutByTheDaemonsDeathFailsCleanly) {
  const std::string reply = TwoDeviceReply();
  const std::string payload_cut =
      Format("không đọc đủ payload usbmux (%d byte): unexpected EOF",
             static_cast<int64_t>(reply.size() - kUsbmuxHeaderSize));
  struct Case {
    const char* name;
    DyingDaemon::Script script;
    std::string error;  // exact, or "" for one of the two below
  };
  const Case cases[] = {
      {"dies before answering",
       {true, "", false},
       "không đọc được header usbmux: EOF"},
      {"dies after half a header",
       {true, reply.substr(0, 9), false},
       "không đọc được header usbmux: unexpected EOF"},
      {"dies after the header",
       {true, reply.substr(0, 16), false},
       Format("không đọc đủ payload usbmux (%d byte): EOF",
              static_cast<int64_t>(reply.size() - kUsbmuxHeaderSize))},
      {"dies in the middle of the payload",
       {true, reply.substr(0, reply.size() / 2), false},
       payload_cut},
      {"dies one byte short",
       {true, reply.substr(0, reply.size() - 1), false},
       payload_cut},
      // The request may or may not have been sent when the daemon goes.
      {"dies before reading the request", {false, "", false}, ""},
  };
  ScratchDir dir;
  const std::string path = dir.File("usbmuxd");
  const int fds_before = OwnDescriptorsAfterAListing();
  for (const Case& c : cases) {
    std::remove(path.c_str());
    DyingDaemon daemon(path, c.script);
    ASSERT_TRUE(daemon.listening()) << c.name;
    Result<std::vector<UsbmuxDevice>> r =
        ListUsbmuxDevicesFromAddr(Context::Background(), "unix", path);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      const std::string& m = r.error().message();
      EXPECT_TRUE(m.rfind("không đọc được header usbmux: ", 0) == 0 ||
                  m.rfind("không gửi được yêu cầu ListDevices: ", 0) == 0)
          << c.name << ": " << m;
    }
  }
  // Every connection was closed, whichever way the listing ended.
  EXPECT_EQ(OwnDescriptors(), fds_before);
}

TEST(UsbmuxDaemonDiesTest, ADaemonKilledWhileTheListingWaitsEndsItAtOnce) {
  ScratchDir dir;
  const std::string path = dir.File("usbmuxd");
  DyingDaemon daemon(path, {true, "", /*wait_for_kill=*/true});
  ASSERT_TRUE(daemon.listening());
  auto listing = std::async(std::launch::async, [&] {
    return ListUsbmuxDevicesFromAddr(Context::Background(), "unix", path);
  });
  ASSERT_TRUE(daemon.WaitAccepted());
  // The listing has sent its request and waits for the reply.
  ASSERT_TRUE(daemon.WaitRequestRead());
  auto killed = Clock::now();
  daemon.Kill();
  Result<std::vector<UsbmuxDevice>> r = listing.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "không đọc được header usbmux: EOF");
  // The end of the connection is noticed, not the 2.5 s limit.
  EXPECT_LT(Clock::now() - killed, milliseconds(1500));
}

TEST(UsbmuxDaemonDiesTest, DriverStatusReportsTheDeadDaemonAndRecovers) {
  ScratchDir dir;
  const std::string path = dir.File("usbmuxd");
  const std::string reply = TwoDeviceReply();
  const int fds_before = OwnDescriptorsAfterAListing();
  auto tools = [] { return true; };
  struct Case {
    const char* name;
    bool demo;
    bool ready;
    size_t devices;
    std::string message_vi;
  };
  const Case cases[] = {
      {"demo off", false, false, 0,
       "Chưa kết nối được tiến trình usbmuxd (/var/run/usbmuxd) trên macOS. "
       "Hãy cắm cáp iPhone để kích hoạt dịch vụ."},
      {"demo on", true, true, 1,
       "Chế độ mô phỏng (--demo) đang bật · Sẵn sàng kiểm thử không cần cáp."},
  };
  for (const Case& c : cases) {
    std::remove(path.c_str());
    DyingDaemon daemon(path, {true, reply.substr(0, reply.size() / 2), false});
    ASSERT_TRUE(daemon.listening()) << c.name;
    DriverStatus s = checkDriverStatusWith(Context::Background(), "unix", path,
                                           c.demo, tools);
    EXPECT_EQ(s.DriverReady, c.ready) << c.name;
    EXPECT_EQ(s.Devices.size(), c.devices) << c.name;
    if (c.demo) {
      EXPECT_EQ(s.Devices, std::vector<UsbmuxDevice>{makeDemoUsbmuxDevice()})
          << c.name;
    }
    EXPECT_EQ(s.DriverMessageVi, c.message_vi) << c.name;
    EXPECT_EQ(s.Endpoint, "unix://" + path) << c.name;
  }
  // A daemon started again at the same place is listed at once: nothing of
  // the dead one was kept.
  std::remove(path.c_str());
  DyingDaemon restarted(path, {true, reply, /*wait_for_kill=*/true});
  ASSERT_TRUE(restarted.listening());
  DriverStatus s =
      checkDriverStatusWith(Context::Background(), "unix", path, false, tools);
  EXPECT_TRUE(s.DriverReady);
  ASSERT_EQ(s.Devices.size(), 2u);
  EXPECT_EQ(s.Devices[1].UDID, "BBB-222");
  EXPECT_EQ(s.DriverMessageVi,
            "Driver Apple sẵn sàng · Đã nhận 2 iPhone qua cáp USB.");
  restarted.Kill();
  EXPECT_EQ(OwnDescriptors(), fds_before);
}

// The program itself lists at the host's default endpoint only. Whatever is
// there (a real daemon, none, or one that comes and goes while other test
// processes start and stop it), every status request is answered with a
// consistent report, and the listings leave nothing open.
TEST(UsbmuxDaemonDiesTest, TheStatusRouteKeepsAnsweringWhateverTheDaemonDoes) {
  AppProcess app({});
  ASSERT_NE(app.port(), 0);
  pid_t pid = app.process().pid();
  ASSERT_EQ(Get(app.port(), "/api/local/status").status, 200);
  ProcessUsage baseline = SettledUsage(pid);
  const std::string not_ready =
      "Chưa kết nối được tiến trình usbmuxd (/var/run/usbmuxd) trên macOS. "
      "Hãy cắm cáp iPhone để kích hoạt dịch vụ.";
  ErrorLog errors;
  RunThreads(8, [&](int w) {
    KeepAliveClient client(app.port());
    for (int i = 0; i < 40; ++i) {
      bool demo = (i + w) % 2 == 0;
      RawReply r = client.Request(
          "GET", demo ? "/api/local/status?demo=1" : "/api/local/status");
      AnyMap driver = MapAt(Json(r.body), "driver");
      bool ready = Bool(driver, "driverReady");
      std::string vi = Text(driver, "driverMessageVi");
      bool consistent = r.status == 200 &&
                        Text(driver, "endpoint") == "unix:///var/run/usbmuxd" &&
                        (demo ? ready : (ready != (vi == not_ready)));
      if (!consistent) errors.Add(r.body + " " + client.error());
    }
  });
  EXPECT_EQ(errors.count(), 0) << errors.Samples();
  ProcessUsage after = WaitForUsageBack(pid, baseline);
  EXPECT_TRUE(UsageBack(after, baseline))
      << "before: " << DescribeUsage(baseline)
      << "\nafter: " << DescribeUsage(after);
}

// ---------------------------------------------------------------------------
// The program against fake tools and the stand-in service.

// A recording stand-in service and velmora-pc with fake tools first on its
// PATH and a private temporary folder.
class AppFaultTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> service_args,
             std::vector<std::string> app_args) {
    service_args.insert(service_args.end(), {"--record", record_});
    service_ = std::make_unique<DevServiceProcess>(service_args);
    ASSERT_NE(service_->port(), 0);
    app_args.insert(app_args.end(), {"--server", service_->base_url()});
    app_ = std::make_unique<AppProcess>(
        app_args, std::map<std::string, std::string>{
                      {"PATH", tools_.path() + ":/usr/bin:/bin"},
                      {"TMPDIR", temp_.path()}});
    ASSERT_NE(app_->port(), 0);
    token_ = SignInAsDemo(port());
    ASSERT_FALSE(token_.empty());
    // One listing sets up the shared socket context kept for the whole run.
    ASSERT_EQ(Get(port(), "/api/local/status?demo=1").status, 200);
    baseline_ = SettledUsage(pid());
  }
  void Stop() {
    app_.reset();
    service_.reset();
    std::remove(record_.c_str());
  }

  uint16_t port() const { return app_->port(); }
  pid_t pid() { return app_->process().pid(); }
  AnyMap Session() {
    return MapAt(Json(Get(port(), "/api/local/status?demo=1").body), "session");
  }
  size_t Recorded(const std::string& path) {
    size_t n = 0;
    for (const std::string& line : ReadLines(record_)) {
      n += Text(Json(line), "path").rfind(path, 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // The program answers, keeps the session signed in at start, and holds no
  // more than at the start: no child, no extra descriptor or thread, no crash
  // folder, and no tool process still running.
  void ExpectNothingLeft(const std::string& what) {
    EXPECT_EQ(Text(Session(), "token"), token_) << what;
    ProcessUsage after = WaitForUsageBack(pid(), baseline_);
    EXPECT_TRUE(UsageBack(after, baseline_))
        << what << "\nbefore: " << DescribeUsage(baseline_)
        << "\nafter: " << DescribeUsage(after);
    EXPECT_EQ(NamesWithPrefix(temp_.path(), "velmora-pc-crash-"),
              std::vector<std::string>())
        << what;
    for (pid_t tool : tools_.Pids()) {
      EXPECT_TRUE(WaitGroupGone(tool)) << what << ": tool group " << tool;
    }
  }
  // Fake tools that read the fixture phone quickly.
  void AddWorkingInfoTool() {
    tools_.AddLoggedScript("ideviceinfo", FixturePhoneInfoScript());
  }

  FakeToolDir tools_;
  ScratchDir temp_;
  ScratchDir scratch_;
  std::string record_ = scratch_.File("record.jsonl");
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<AppProcess> app_;
  std::string token_;
  ProcessUsage baseline_;
};

// A shell line that makes the script die by `signal`, with no core file.
std::string DieBy(const std::string& signal) {
  return "ulimit -c 0\nkill -" + signal + " $$\nsleep 5\n";
}

TEST_F(AppFaultTest, AToolKilledByASignalFailsTheScanAndLeavesNothing) {
  const std::string lockdown = "không đọc được thông số Lockdown từ iPhone: ";
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"segmentation fault", DieBy("SEGV"),
       lockdown + "signal: segmentation fault"},
      {"killed", DieBy("KILL"), lockdown + "signal: killed"},
      {"aborted", DieBy("ABRT"), lockdown + "signal: aborted"},
      // What the tool started is ended with it.
      {"killed with a helper running",
       "sleep 60 &\necho $! > '" + tools_.File("helper.pid") + "'\n" +
           DieBy("KILL"),
       lockdown + "signal: killed"},
      // One that never stops printing is killed by the program itself.
      {"printing without end", "exec yes velmora\n",
       lockdown + "signal: killed (output larger than 4194304 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(tools_.File("helper.pid").c_str());
    tools_.AddLoggedScript("ideviceinfo", c.script);
    Start({}, {});
    RawReply r = Post(port(), "/api/local/scan", R"({"withLockCheck":true})");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(Text(Json(r.body), "error"), c.error);
    EXPECT_EQ(Recorded("/api/cable-log"), 0u);
    EXPECT_EQ(Recorded("/api/check-lock"), 0u);
    EXPECT_EQ(IntAt(Session(), "quota"), 5);
    if (c.script.find("helper.pid") != std::string::npos) {
      pid_t helper = static_cast<pid_t>(
          std::atoi(ReadFileOrEmpty(tools_.File("helper.pid")).c_str()));
      ASSERT_GT(helper, 0) << "the helper never started";
      EXPECT_TRUE(WaitProcessGone(helper)) << "helper " << helper;
    }
    ExpectNothingLeft(c.name);
    Stop();
  }
}

TEST_F(AppFaultTest, LaterToolsKilledByASignalStillGiveAReport) {
  AddWorkingInfoTool();
  tools_.AddLoggedScript("idevicediagnostics", DieBy("SEGV"));
  // The crash-log tool fills its folder, then dies; the folder must still go.
  tools_.AddLoggedScript("idevicecrashreport",
                         "for last in \"$@\"; do :; done\n"
                         "echo panic > \"$last/panic-full-2026-01-01.ips\"\n"
                         "echo \"$last\" > '" +
                             tools_.File("crash-dir") + "'\n" + DieBy("KILL"));
  Start({}, {});
  RawReply r = Post(port(), "/api/local/scan", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  AnyMap reply = Json(r.body);
  EXPECT_EQ(Text(reply, "model"), "iPhone7,2");
  EXPECT_EQ(Recorded("/api/cable-log"), 1u);
  std::string crash_dir = ReadFileOrEmpty(tools_.File("crash-dir"));
  EXPECT_NE(crash_dir.find(temp_.path() + "/velmora-pc-crash-"),
            std::string::npos)
      << crash_dir;
  ExpectNothingLeft("after the scan");
}

TEST_F(AppFaultTest, TheServiceStoppedInTheMiddleOfAnExchange) {
  struct Case {
    const char* name;
    std::string fault;
    std::string hung_path;
    std::string route;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"upload", "delay:30000@/api/cable-log", "/api/cable-log",
       "/api/local/scan", "{}", 502},
      {"lock check", "delay:30000@/api/check-lock", "/api/check-lock",
       "/api/local/scan", R"({"withLockCheck":true})", 502},
      {"code redemption", "delay:30000@/api/guest-pass/redeem",
       "/api/guest-pass/redeem", "/api/local/guest-pass",
       R"({"code":"KVT-1234-5678"})", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({"--fault", c.fault}, {"--demo"});
    const std::string no_reply =
        "không kết nối được tới máy chủ " + service_->base_url() + ": ";
    auto call = std::async(std::launch::async,
                           [&] { return Post(port(), c.route, c.body); });
    ASSERT_TRUE(WaitUntil([&] { return Recorded(c.hung_path) == 1; }))
        << "the exchange never reached the service";
    service_->process().Kill();
    auto killed = Clock::now();
    RawReply r = call.get();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Text(Json(r.body), "error").rfind(no_reply, 0), 0u) << r.body;
    // The dead peer is noticed when its connection ends, not after the 30 s
    // limit of the exchange.
    EXPECT_LT(Clock::now() - killed, seconds(10));
    // The account session stays, quota and all.
    EXPECT_EQ(Text(Session(), "authType"), "account");
    EXPECT_EQ(IntAt(Session(), "quota"), 5);
    ExpectNothingLeft(c.name);
    // Without the service a scan fails the same way, at once.
    RawReply again = Post(port(), "/api/local/scan", "{}");
    EXPECT_EQ(again.status, 502);
    EXPECT_EQ(Text(Json(again.body), "error").rfind(no_reply, 0), 0u)
        << again.body;
    Stop();
  }
}

// Waits until `file` holds a line (a fake tool wrote it).
bool WaitForFile(const std::string& file) {
  return WaitUntil([&] { return !ReadFileOrEmpty(file).empty(); });
}

TEST_F(AppFaultTest, ABrowserDroppingEveryConnectionHalfWayLosesNothing) {
  AddWorkingInfoTool();
  tools_.AddLoggedScript("idevicediagnostics",
                         "echo '<plist><dict/></plist>'\n");
  const std::string crash_dir = tools_.File("crash-dir");
  // The crash-log tool hangs while the file "hang" exists.
  const std::string hang = tools_.File("hang");
  tools_.AddLoggedScript("idevicecrashreport",
                         "for last in \"$@\"; do :; done\n"
                         "echo panic > \"$last/panic-full-2026-01-01.ips\"\n"
                         "echo \"$last\" > '" +
                             crash_dir + "'\n[ -e '" + hang +
                             "' ] && exec sleep 30\nexit 0\n");
  // Code redemptions and uploads hang at the service, so that one can be
  // dropped while the service call runs.
  Start({"--fault", "delay:3000@/api/guest-pass/redeem", "--fault",
         "delay:3000@/api/cable-log"},
        {});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  auto post = [&](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string status =
      "GET /api/local/status?demo=1 HTTP/1.1\r\n" + host + "\r\n";
  const std::string scan = post("/api/local/scan", R"({"withLockCheck":true})");
  const std::string plain_scan = post("/api/local/scan", "{}");
  const std::string redeem =
      post("/api/local/guest-pass", R"({"code":"KVT-1234-5678"})");
  const std::string logout = post("/api/local/logout", "");
  const std::string login =
      post("/api/local/login", R"({"nick":"demo","password":"demo123"})");
  const std::string login_header = login.substr(0, login.find("\r\n\r\n") + 4);

  enum class Wait { kNothing, kCrashTool, kRedeem, kUpload };
  struct Case {
    const char* name;
    std::string sent;
    Wait wait;
    bool reset;  // a reset instead of an orderly close
  };
  const Case cases[] = {
      {"inside the request line", "POST /api/local/lo", Wait::kNothing, false},
      {"inside a header", logout.substr(0, logout.find("Content-Type") + 5),
       Wait::kNothing, false},
      {"inside a header, reset",
       logout.substr(0, logout.find("Content-Type") + 5), Wait::kNothing, true},
      {"after the header, before the body", login_header, Wait::kNothing,
       false},
      {"inside the body", login.substr(0, login_header.size() + 10),
       Wait::kNothing, false},
      {"a status request followed by half a sign-out",
       status + logout.substr(0, 30), Wait::kNothing, false},
      {"a status request, before its reply", status, Wait::kNothing, true},
      {"a code redemption while the service is asked", redeem, Wait::kRedeem,
       false},
      {"a code redemption while the service is asked, reset", redeem,
       Wait::kRedeem, true},
      {"a scan while the crash-log tool runs", scan, Wait::kCrashTool, false},
      {"a scan while the crash-log tool runs, reset", scan, Wait::kCrashTool,
       true},
      {"a scan while its upload is sent", plain_scan, Wait::kUpload, false},
      {"a scan while its upload is sent, reset", plain_scan, Wait::kUpload,
       true},
  };
  // Every request is cut before its handler could change anything, or while
  // the handler runs.
  Clock::time_point last_redeem = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(crash_dir.c_str());
    if (c.wait == Wait::kCrashTool) {
      (void)tools_.Write("hang", "");
    } else {
      std::remove(hang.c_str());
    }
    size_t redeems = Recorded("/api/guest-pass/redeem");
    size_t uploads = Recorded("/api/cable-log");
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    if (c.wait == Wait::kCrashTool) {
      ASSERT_TRUE(WaitForFile(crash_dir)) << "the crash-log tool never ran";
      std::string folder = ReadLines(crash_dir).at(0);
      // The copied logs hold device data: the folder is the user's alone.
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    } else if (c.wait == Wait::kUpload) {
      WaitUntil([&] { return Recorded("/api/cable-log") != uploads; });
      ASSERT_EQ(Recorded("/api/cable-log"), uploads + 1);
    } else if (c.wait == Wait::kRedeem) {
      last_redeem = Clock::now();
      WaitUntil([&] { return Recorded("/api/guest-pass/redeem") != redeems; });
      ASSERT_EQ(Recorded("/api/guest-pass/redeem"), redeems + 1);
    } else {
      // Cut once the program has read what was sent.
      ASSERT_TRUE(WaitUntil([&] { return UnreadByPeer(fd) == 0; }))
          << "the program never read the request";
    }
    if (c.reset) {
      ResetAndClose(fd);
    } else {
      ::close(fd);
    }
    // The program answers the next caller at once, and the dropped request
    // left nothing behind.
    EXPECT_EQ(Get(port(), "/").status, 200);
    ExpectNothingLeft(c.name);
  }
  // A browser that goes away closes all its connections at once: every case
  // but the uploads again, side by side, all cut at the same moment.
  (void)tools_.Write("hang", "");
  std::remove(crash_dir.c_str());
  size_t redeems = Recorded("/api/guest-pass/redeem");
  std::vector<int> open_fds;
  size_t redeem_cases = 0;
  for (const Case& c : cases) {
    if (c.wait == Wait::kUpload) continue;
    redeem_cases += c.wait == Wait::kRedeem ? 1 : 0;
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()))
        << c.name;
    open_fds.push_back(fd);
  }
  last_redeem = Clock::now();
  ASSERT_TRUE(WaitForFile(crash_dir)) << "no crash-log tool ran";
  WaitUntil([&] {
    return Recorded("/api/guest-pass/redeem") >= redeems + redeem_cases;
  });
  ASSERT_EQ(Recorded("/api/guest-pass/redeem"), redeems + redeem_cases);
  for (size_t i = 0; i < open_fds.size(); ++i) {
    if (i % 2 == 0) {
      ResetAndClose(open_fds[i]);
    } else {
      ::close(open_fds[i]);
    }
  }
  EXPECT_EQ(Get(port(), "/").status, 200);
  ExpectNothingLeft("all at once");

  // A dropped redemption was given up with its connection: once the service
  // would have answered it, the account session is still the one stored.
  std::this_thread::sleep_until(last_redeem + milliseconds(3500));
  // Only the two scans dropped during their upload got as far as one, no code
  // replaced the account session, and no lock check used up any quota.
  EXPECT_EQ(Recorded("/api/cable-log"), 2u);
  EXPECT_EQ(Recorded("/api/check-lock"), 0u);
  AnyMap session = Session();
  EXPECT_EQ(Text(session, "authType"), "account");
  EXPECT_EQ(Text(session, "token"), token_);
  EXPECT_EQ(IntAt(session, "quota"), 5);
}

}  // namespace
}  // namespace velmora::test
