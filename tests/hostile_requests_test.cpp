// Hostile callers against the real velmora-pc binary: pages of other sites and
// rebound host names knocking on the local API, requests whose framing two
// parsers could read differently, oversized and endlessly slow requests, and a
// crowd of connections that never say anything. Every refusal must leave the
// stored session, the device and the analysis service untouched.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/json_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/load_client.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kRefused =
    "yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API này";
constexpr const char* kRefusedBody =
    "{\"error\":\"yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API "
    "này\",\"ok\":false}";

// The paths the stand-in service was asked for, in order.
std::vector<std::string> ServicePaths(const std::string& record) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(record)) {
    out.push_back(Text(Json(line), "path"));
  }
  return out;
}

// velmora-pc (not in demo mode) talking to a recording stand-in service, with a
// fake ideviceinfo first on its PATH that logs every call and fails, and a
// session stored by an account sign-in. A request that reached the scan
// handler would show as a tool call; one that reached the sign-in or sign-out
// handlers as a changed session or a request in the service's record.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddLoggedScript("ideviceinfo", "exit 1\n");
    service_ = std::make_unique<DevServiceProcess>(
        std::vector<std::string>{"--record", record_});
    ASSERT_NE(service_->port(), 0);
    app_ = std::make_unique<AppProcess>(
        std::vector<std::string>{"--server", service_->base_url()},
        std::map<std::string, std::string>{
            {"PATH", tools_.path() + ":/usr/bin:/bin"},
            {"TMPDIR", scratch_.path()}});
    ASSERT_NE(app_->port(), 0);
    token_ = SignInAsDemo(port());
    ASSERT_FALSE(token_.empty());
  }

  uint16_t port() const { return app_->port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  AnyMap StoredSession() {
    return MapAt(Json(Get(port(), "/api/local/status?demo=1").body), "session");
  }
  // The session is the one signed in by SetUp, with its quota untouched; no
  // tool ran and the service saw nothing but that sign-in.
  void ExpectNothingHappened(const std::string& what) {
    AnyMap session = StoredSession();
    EXPECT_EQ(Text(session, "token"), token_) << what;
    EXPECT_EQ(IntAt(session, "quota"), 5) << what;
    EXPECT_EQ(tools_.Calls(), std::vector<std::string>()) << what;
    EXPECT_EQ(ServicePaths(record_),
              std::vector<std::string>{"/api/auth/login"})
        << what;
    EXPECT_TRUE(NamesWithPrefix(scratch_.path(), "velmora-pc-crash-").empty())
        << what;
  }

  FakeToolDir tools_;
  ScratchDir scratch_;
  std::string record_ = scratch_.File("record.jsonl");
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<AppProcess> app_;
  std::string token_;
};

TEST_F(HostileTest, ForeignCallersAreRefusedOnEveryApiRouteAndChangeNothing) {
  const std::string p = std::to_string(port());
  const std::string own = "127.0.0.1:" + p;
  struct Caller {
    const char* name;
    std::string host;  // "" sends no Host field at all
    std::vector<std::string> headers;
  };
  const Caller callers[] = {
      {"foreign host", "evil.example", {}},
      {"foreign host with our port", "evil.example:" + p, {}},
      {"rebinding nip.io name", "127.0.0.1.nip.io:" + p, {}},
      {"rebinding name under localhost", "localhost.evil.example:" + p, {}},
      {"localhost with a trailing dot", "localhost.:" + p, {}},
      {"short loopback form", "127.1:" + p, {}},
      {"hexadecimal loopback", "0x7f000001:" + p, {}},
      {"IPv6 loopback", "[::1]:" + p, {}},
      {"any address", "0.0.0.0:" + p, {}},
      {"no port", "127.0.0.1", {}},
      {"leading zero in the port", "127.0.0.1:0" + p, {}},
      {"user part", "user@127.0.0.1:" + p, {}},
      {"empty host", " ", {}},
      {"no host field", "", {}},
      {"foreign origin", own, {"Origin: https://evil.example"}},
      {"null origin", own, {"Origin: null"}},
      {"empty origin", own, {"Origin: "}},
      {"our host over https", own, {"Origin: https://127.0.0.1:" + p}},
      {"our host without the port", own, {"Origin: http://127.0.0.1"}},
      {"rebinding origin", own, {"Origin: http://127.0.0.1.nip.io:" + p}},
      {"origin with a path", own, {"Origin: http://127.0.0.1:" + p + "/"}},
      {"foreign origin behind a local one",
       own,
       {"Origin: http://127.0.0.1:" + p, "Origin: https://evil.example"}},
      {"cross-site", own, {"Sec-Fetch-Site: cross-site"}},
      {"same-site", own, {"Sec-Fetch-Site: same-site"}},
      {"cross-site with a local origin",
       own,
       {"Origin: http://127.0.0.1:" + p, "Sec-Fetch-Site: cross-site"}},
      {"same-site behind same-origin",
       own,
       {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: same-site"}},
  };
  struct Route {
    std::string method;
    std::string target;
    std::string body;
  };
  const Route routes[] = {
      {"GET", "/api/local/status?demo=1", ""},
      {"POST", "/api/local/login", R"({"nick":"demo","password":"demo123"})"},
      {"POST", "/api/local/guest-pass", R"({"code":"KVT-1234-5678"})"},
      {"POST", "/api/local/logout", ""},
      {"POST", "/api/local/scan", R"({"withLockCheck":true})"},
      // Spellings of the same paths that a tidying router would serve.
      {"POST", "//api/local/logout", ""},
      {"POST", "/x/../api/local/scan", "{}"},
  };
  for (const Caller& c : callers) {
    for (const Route& r : routes) {
      std::string name = std::string(c.name) + ", " + r.method + " " + r.target;
      std::string req = r.method + " " + r.target + " HTTP/1.1\r\n";
      if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
      req += "Connection: close\r\nContent-Type: application/json\r\n";
      for (const std::string& h : c.headers) req += h + "\r\n";
      req += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
             r.body;
      RawReply reply = SendRaw(port(), req);
      EXPECT_EQ(reply.status, 403) << name << ": " << reply.body;
      EXPECT_EQ(reply.body, kRefusedBody) << name;
      EXPECT_EQ(reply.Header("Content-Type").value_or(""),
                "application/json; charset=utf-8")
          << name;
      EXPECT_FALSE(reply.Header("Access-Control-Allow-Origin")) << name;
    }
  }
  ExpectNothingHappened("after every refusal");

  // The same routes from the page itself still work, so the refusals above are
  // the gate's and not a broken program's.
  const std::vector<std::string> page_headers = {
      "Origin: http://localhost:" + p, "Sec-Fetch-Site: same-origin"};
  EXPECT_EQ(Get(port(), "/api/local/status?demo=1", page_headers).status, 200);
  EXPECT_EQ(Post(port(), "/api/local/logout", "", page_headers).status, 200);
  EXPECT_TRUE(StoredSession().empty());
}

// An absolute-form target ("GET http://host/path") names the host the request
// is for, and a server must go by it and ignore the Host field (HTTP/1.1,
// RFC 9112 section 3.2.2). A gate that looks at the Host field alone lets a
// request for evil.example through as if it were for the page.
TEST_F(HostileTest, AnAbsoluteFormTargetNamesTheHostTheGateChecks) {
  const std::string p = std::to_string(port());
  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"our own address", "http://127.0.0.1:" + p + "/api/local/status?demo=1",
       200},
      {"localhost", "http://localhost:" + p + "/api/local/status?demo=1", 200},
      {"a foreign host", "http://evil.example/api/local/status?demo=1", 403},
      {"a rebinding name",
       "http://127.0.0.1.nip.io:" + p + "/api/local/status?demo=1", 403},
      {"a foreign host, sign-out", "http://evil.example/api/local/logout", 403},
  };
  for (const Case& c : cases) {
    bool post = std::string(c.target).find("logout") != std::string::npos;
    RawReply r =
        SendRaw(port(), std::string(post ? "POST " : "GET ") + c.target +
                            " HTTP/1.1\r\nHost: " + hostPort() +
                            "\r\nConnection: close\r\n" +
                            (post ? "Content-Length: 0\r\n" : "") + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(Text(Json(r.body), "error"), kRefused) << c.name;
    }
  }
  // The sign-out for evil.example did not run.
  EXPECT_EQ(Text(StoredSession(), "token"), token_);
}

TEST_F(HostileTest, CrossSiteTextPlainFormPostToTheScanRouteIsRefused) {
  const std::string p = std::to_string(port());
  // A form with enctype text/plain and one field named
  // {"withLockCheck":true,"udid":"","x":" with the value "} posts a body that
  // parses as JSON, without any preflight.
  const std::string form_body =
      "{\"withLockCheck\":true,\"udid\":\"\",\"x\":\"=\"}\r\n";
  const std::string demo_body =
      "{\"demo\":true,\"withLockCheck\":true,\"x\":\"=\"}\r\n";
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<std::string> navigation = {"Sec-Fetch-Mode: navigate",
                                               "Sec-Fetch-Dest: document"};
  auto with = [&](std::vector<std::string> h) {
    h.insert(h.end(), navigation.begin(), navigation.end());
    return h;
  };
  const Case cases[] = {
      {"current browser", hostPort(),
       with({"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"}),
       form_body},
      {"current browser, demo device asked", hostPort(),
       with({"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"}),
       demo_body},
      {"browser without fetch metadata",
       hostPort(),
       {"Origin: https://evil.example"},
       form_body},
      {"origin stripped by an extension", hostPort(),
       with({"Sec-Fetch-Site: cross-site"}), form_body},
      {"sandboxed frame", hostPort(), with({"Origin: null"}), form_body},
      {"sibling site", hostPort(),
       with({"Origin: http://app.localhost:" + p, "Sec-Fetch-Site: same-site"}),
       demo_body},
      {"rebound name, same-origin to the browser", "127.0.0.1.nip.io:" + p,
       with({"Origin: http://127.0.0.1.nip.io:" + p,
             "Sec-Fetch-Site: same-origin"}),
       form_body},
  };
  for (const Case& c : cases) {
    std::string req = "POST /api/local/scan HTTP/1.1\r\nHost: " + c.host +
                      "\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    for (const std::string& h : c.headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
           c.body;
    RawReply r = SendRaw(port(), req);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(Text(Json(r.body), "error"), kRefused) << c.name;
  }
  ExpectNothingHappened("after the form posts");

  // The same body from a command-line client (no Origin, no fetch metadata)
  // does reach the device, so the fake tool would have shown a call.
  RawReply plain =
      Post(port(), "/api/local/scan", form_body, {"Content-Type: text/plain"});
  EXPECT_EQ(plain.status, 502) << plain.body;
  EXPECT_EQ(Text(Json(plain.body), "error"),
            "không đọc được thông số Lockdown từ iPhone: exit status 1");
  EXPECT_EQ(tools_.Calls().size(), 1u);
}

TEST_F(HostileTest, AmbiguousFramingIsRefusedBeforeAnyHandlerRuns) {
  const std::string host = "Host: " + hostPort() + "\r\n";
  // Each request would sign out if it reached the handler; several carry a
  // second sign-out that a parser reading the framing the other way would see.
  const std::string second = "POST /api/local/logout HTTP/1.1\r\n" + host +
                             "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"two Host fields, both ours", "POST /api/local/logout HTTP/1.1\r\n" +
                                         host + host +
                                         "Content-Length: 0\r\n\r\n"},
      {"ours, then a foreign Host",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Host: evil.example\r\nContent-Length: 0\r\n\r\n"},
      {"a foreign Host, then ours",
       "POST /api/local/logout HTTP/1.1\r\nHost: evil.example\r\n" + host +
           "Content-Length: 0\r\n\r\n"},
      {"Content-Length before Transfer-Encoding",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           second},
      {"Transfer-Encoding before Content-Length",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n0\r\n\r\n" +
           second},
      {"Content-Length with a chunked-looking body",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Content-Length: 0\r\nTransfer-Encoding: identity\r\n\r\n" + second},
      {"Transfer-Encoding not ending in chunked",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + second},
      {"Transfer-Encoding given twice",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n" +
           second},
      {"space before the colon",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Transfer-Encoding : chunked\r\nContent-Length: 0\r\n\r\n" + second},
      {"two different Content-Length values",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Content-Length: 0\r\nContent-Length: 60\r\n\r\n" + second},
      {"negative Content-Length", "POST /api/local/logout HTTP/1.1\r\n" + host +
                                      "Content-Length: -1\r\n\r\n" + second},
      {"Content-Length beyond 64 bits",
       "POST /api/local/logout HTTP/1.1\r\n" + host +
           "Content-Length: 99999999999999999999999\r\n\r\n" + second},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string wire = ExchangeUntilClose(port(), c.wire, 10000, &closed);
    EXPECT_EQ(wire.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << wire;
    EXPECT_EQ(CountReplies(wire), 1) << c.name << ": " << wire;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos)
        << c.name;
  }
  // Neither the sign-out nor the smuggled second one ran.
  ExpectNothingHappened("after the ambiguous requests");
}

TEST_F(HostileTest, ThreeHundredPipelinedRequestsAreAnsweredInOrder) {
  // One write holds 300 status requests, then a page request that closes.
  const std::string host = "Host: " + hostPort() + "\r\n";
  std::string wire;
  for (int i = 0; i < 300; ++i) {
    wire += "GET /api/local/status?demo=1 HTTP/1.1\r\n" + host + "\r\n";
  }
  wire += "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  bool closed = false;
  std::string replies = ExchangeUntilClose(port(), wire, 30000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(CountReplies(replies), 301);
  // Every status reply is whole, and the page comes last.
  size_t pos = 0;
  for (int i = 0; i < 300; ++i) {
    std::string_view rest = std::string_view(replies).substr(pos);
    RawReply reply;
    size_t size = ParseReply(rest, closed, reply);
    ASSERT_NE(size, 0u) << i;
    ASSERT_EQ(rest.rfind("HTTP/1.1 200 ", 0), 0u) << i;
    ASSERT_TRUE(reply.Header("Content-Length")) << i;
    AnyMap status = Json(reply.body);
    EXPECT_EQ(Text(MapAt(status, "session"), "token"), token_) << i;
    pos += size;
  }
  EXPECT_NE(replies.find("<!DOCTYPE html>", pos), std::string::npos);
}

TEST_F(HostileTest, OversizedHeadersAndBodiesGetJsonRefusals) {
  const std::string host = "Host: " + hostPort() + "\r\n";
  const std::string big_header = "tiêu đề yêu cầu quá lớn";
  const std::string big_body = "dữ liệu gửi lên quá lớn";
  std::string many_fields;
  for (int i = 0; i < 2500; ++i) {
    many_fields +=
        "X-F" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
  }
  const std::string mib(1024 * 1024, ' ');
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"one 70 KB field",
       "GET /api/local/status HTTP/1.1\r\n" + host +
           "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431, big_header},
      {"2500 small fields",
       "GET /api/local/status HTTP/1.1\r\n" + host + many_fields + "\r\n", 431,
       big_header},
      {"70 KB target",
       "GET /api/local/status?" + std::string(70 * 1024, 'q') +
           " HTTP/1.1\r\n" + host + "\r\n",
       431, big_header},
      {"scan body of 2 MB announced, never sent",
       "POST /api/local/scan HTTP/1.1\r\n" + host +
           "Content-Length: 2000000\r\n\r\n",
       413, big_body},
      {"scan body of 1 MiB + 1 sent",
       "POST /api/local/scan HTTP/1.1\r\n" + host +
           "Content-Length: 1048577\r\n\r\n" + mib + " ",
       413, big_body},
      {"chunked scan body growing past 1 MiB",
       "POST /api/local/scan HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
           "\r\n1\r\n \r\n0\r\n\r\n",
       413, big_body},
      {"sign-in body of exactly 1 MiB is read",
       "POST /api/local/login HTTP/1.1\r\n" + host +
           "Connection: close\r\nContent-Length: 1048576\r\n\r\n" + mib,
       400, "dữ liệu JSON không hợp lệ"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    std::string wire = ExchangeUntilClose(port(), c.wire, 15000, &closed);
    EXPECT_EQ(wire.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.name << ": " << wire.substr(0, 200);
    EXPECT_EQ(CountReplies(wire), 1) << c.name;
    EXPECT_TRUE(closed) << c.name;
    RawReply parsed;
    ASSERT_NE(ParseReply(wire, closed, parsed), 0u) << c.name;
    AnyMap reply = Json(parsed.body);
    EXPECT_EQ(Text(reply, "error"), c.error) << c.name;
    EXPECT_NE(wire.find("Content-Type: application/json; charset=utf-8"),
              std::string::npos)
        << c.name;
  }
  ExpectNothingHappened("after the oversized requests");
}

// Whether the server has closed `fd`: end of stream or a reset, without
// waiting.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(HostileTest, AHeaderDrippedOneByteASecondIsCutAtTenSeconds) {
  int drip = ConnectLoopback(port());
  ASSERT_GE(drip, 0);
  const std::string header =
      "GET /api/local/status?demo=1 HTTP/1.1\r\nHost: " + hostPort() +
      "\r\nX-Slow: " + std::string(100, 'z') + "\r\n\r\n";
  std::atomic<bool> cut{false};
  std::atomic<bool> replied{false};
  std::atomic<size_t> dripped{0};  // bytes sent so far
  Clock::time_point first_byte = Clock::now();
  Clock::time_point cut_at{};
  std::thread dripper([&] {
    for (size_t i = 0; i < header.size(); ++i) {
      if (PeerClosed(drip)) {
        cut_at = Clock::now();
        cut = true;
        return;
      }
      if (::send(drip, header.data() + i, 1, MSG_NOSIGNAL) != 1) {
        cut_at = Clock::now();
        cut = true;
        return;
      }
      dripped = i + 1;
      // Wake at once if the server ends the connection during the pause.
      pollfd p{drip, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char byte;
        ssize_t n = ::recv(drip, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) replied = true;
      }
    }
  });

  // While the drip goes on, other connections are answered straight away: a
  // round of requests after each of the drip's fourth to sixth bytes.
  auto dripping = [&](size_t bytes) {
    return WaitUntil([&] { return cut || dripped >= bytes; }, seconds(10));
  };
  for (int i = 0; i < 3; ++i) {
    // (No ASSERT before the dripper is joined.)
    EXPECT_TRUE(dripping(4 + static_cast<size_t>(i))) << i;
    auto start = Clock::now();
    RawReply page = Get(port(), "/");
    EXPECT_EQ(page.status, 200) << i;
    EXPECT_LT(Clock::now() - start, seconds(3)) << i;
    RawReply status = Get(port(), "/api/local/status?demo=1");
    EXPECT_EQ(status.status, 200) << i;
    EXPECT_EQ(FindKey(Json(status.body), "demoMode")->as_bool(), true) << i;
  }
  EXPECT_FALSE(cut) << "cut long before the limit";
  dripper.join();
  ::close(drip);
  ASSERT_TRUE(cut) << "the dripped header was never cut";
  EXPECT_FALSE(replied) << "a cut header gets no reply";
  // Cut at the 10 s limit, counted from the first byte; loose bounds.
  EXPECT_GE(cut_at - first_byte, seconds(9));
  EXPECT_LT(cut_at - first_byte, seconds(14));
  EXPECT_EQ(Get(port(), "/api/local/status?demo=1").status, 200);
}

TEST_F(HostileTest, TwoHundredIdleConnectionsDoNotHoldUpStatusReplies) {
  pid_t pid = app_->process().pid();
  // The first listing sets up the program's one shared socket context (three
  // descriptors kept for the whole run), so the baseline comes after one.
  ASSERT_EQ(Get(port(), "/api/local/status?demo=1").status, 200);
  ProcessUsage baseline = SettledUsage(pid);
  // Half of them say nothing at all, half stop in the middle of a header.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) {
      std::string partial = "GET /api/local/status HTTP/1.1\r\nHost: 127";
      ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(partial.size()));
    }
    idle.push_back(fd);
  }
  auto opened = Clock::now();

  // Status requests on a kept-alive connection and on fresh ones keep being
  // answered, in full and correctly, while all 200 are held.
  KeepAliveClient kept(port());
  int answered = 0;
  while (Clock::now() - opened < seconds(5)) {
    RawReply a = kept.Request("GET", "/api/local/status?demo=1");
    RawReply b = Get(port(), "/api/local/status?demo=1");
    for (const RawReply* r : {&a, &b}) {
      ASSERT_EQ(r->status, 200) << kept.error();
      AnyMap status = Json(r->body);
      EXPECT_TRUE(FindKey(status, "ok")->as_bool());
      EXPECT_TRUE(FindKey(MapAt(status, "driver"), "driverReady")->as_bool());
      EXPECT_EQ(Text(MapAt(status, "session"), "token"), token_);
      ++answered;
    }
  }
  EXPECT_GT(answered, 10);
  kept.Close();
  // None of them was dropped to make room.
  int still_open = 0;
  for (int fd : idle) still_open += PeerClosed(fd) ? 0 : 1;
  EXPECT_EQ(still_open, 200);
  EXPECT_GE(ReadProcessUsage(pid).fds, baseline.fds + 200);

  // The server lets go of each of them after its 10 s limit by itself, and
  // gives back every descriptor and thread they held.
  auto until = opened + seconds(25);
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() > 0) ::poll(&p, 1, static_cast<int>(left.count()));
    closed += PeerClosed(fd) ? 1 : 0;
  }
  EXPECT_EQ(closed, 200);
  for (int fd : idle) ::close(fd);
  ProcessUsage after = WaitForUsageBack(pid, baseline);
  EXPECT_TRUE(UsageBack(after, baseline))
      << "before: " << DescribeUsage(baseline)
      << "\nafter: " << DescribeUsage(after);
  EXPECT_EQ(Text(StoredSession(), "token"), token_);
}

}  // namespace
}  // namespace velmora::test
