// The real velmora-pc binary on a loopback port: start-up line, port choice,
// the route table and the request gate as a browser or a foreign page would
// meet them.
#include <gtest/gtest.h>

#include <regex>

#include "base/json_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/sockets.h"
#include "tests/support/test_paths.h"

namespace velmora::test {
namespace {

// Reduces a JSON reply to text that EXPECT_EQ can compare, so a bad body shows up in the failure
// message instead of ending the test. A body that is not a JSON object comes back in full after
// "<not json:", and an absent key as "<missing>". Strings lose their quotes and booleans become
// words: {"ok":false} with key "ok" gives "false".
std::string JsonText(const std::string& body, const std::string& key) {
  Result<AnyValue> v = ParseJson(body, JsonParseMode::kWholeBody);
  if (!v.ok() || !v->is_map()) return "<not json: " + body + ">";
  const AnyValue* e = FindKey(v->as_map(), key);
  if (e == nullptr) return "<missing>";
  if (e->is_string()) return e->as_string();
  if (e->kind() == AnyValue::Kind::kBool)
    return e->as_bool() ? "true" : "false";
  return DebugString(*e);
}

TEST(StartupTest, LogsTheNormalisedServiceURLAndTheDemoFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string vps;
    std::string demo;
  };
  const Case cases[] = {
      {"spaces and trailing slashes",
       {"--server", "  http://127.0.0.1:9/prefix// "},
       "http://127.0.0.1:9/prefix",
       "false"},
      {"blank server gives the default",
       {"--server", "  ", "--demo"},
       VELMORA_DEFAULT_SERVER_URL,
       "true"},
  };
  for (const Case& c : cases) {
    AppProcess app(c.args);
    ASSERT_NE(app.port(), 0) << c.name;
    std::string want =
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "\\[velmora-pc\\] Đang chạy tại " +
        std::regex_replace(app.base_url(), std::regex("\\."), "\\.") +
        " \\(VPS: (.*), Demo: (true|false)\\)$";
    // The value handed back is the first group, the VPS address. The demo flag is therefore looked
    // up separately in the output below, with its closing bracket.
    auto vps = app.process().WaitForLine(want, std::chrono::seconds(5));
    ASSERT_TRUE(vps) << c.name << "\n" << app.process().Output();
    EXPECT_EQ(*vps, c.vps) << c.name;
    EXPECT_NE(app.process().Output().find("Demo: " + c.demo + ")"),
              std::string::npos)
        << c.name;
  }
}

// A listener on 127.0.0.1 that keeps `port` taken for the life of the object.
class TakenPort {
 public:
  // BindLoopback writes port_ through the pointer, so the call has to stay in the body. In the
  // initialiser list it would run while fd_ is set up, and the default of port_, declared later,
  // would then overwrite the number with 0.
  TakenPort() {
    fd_ = BindLoopback(&port_);
    if (fd_ >= 0) ::listen(fd_, 1);
  }
  ~TakenPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(StartupTest, FallsBackToAFreeLoopbackPortSilently) {
  TakenPort taken;
  struct Case {
    const char* name;
    std::string port;
  };
  // These are all numbers that parse but cannot be used as given, and the program still starts. A
  // port that is not a number, as in HelpAndBadOptions, ends it with status 2 instead.
  const Case cases[] = {{"zero", "0"},
                        {"negative", "-5"},
                        {"taken", std::to_string(taken.port())},
                        {"beyond 65535", "70000"}};
  for (const Case& c : cases) {
    AppProcess app({"--port", c.port});
    ASSERT_NE(app.port(), 0) << c.name;
    // This matters most for the "taken" row, where the listener above still holds the port because
    // it outlives the whole loop.
    EXPECT_NE(app.port(), taken.port()) << c.name;
    EXPECT_EQ(Get(app.port(), "/").status, 200) << c.name;
    // Nothing is reported about the refused port.
    EXPECT_EQ(app.process().Output().find("Không mở được"), std::string::npos)
        << c.name;
  }
}

TEST(StartupTest, ListensOnTheLoopbackAddressOnly) {
  AppProcess app({});
  ASSERT_NE(app.port(), 0);
  // 127.0.0.2 is loopback too, but not the address the server bound.
  EnsureSockets();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app.port());
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(StartupTest, HelpAndBadOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // The usage text is expected in every row, but only a request for help counts as success; option
  // errors exit with 2.
  const Case cases[] = {{"help", {"-h"}, 0},
                        {"unknown option", {"--verbose"}, 2},
                        {"bad port", {"-port", "x"}, 2}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {AppBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // These runs end by themselves and never serve a port, so the plain ChildProcess is used
    // rather than AppProcess. The binary path goes first as argv[0].
    ChildProcess p(argv);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), c.status) << c.name;
    EXPECT_NE(p.Output().find("Bật chế độ mô phỏng thiết bị iPhone"),
              std::string::npos)
        << c.name;
  }
}

// GoogleTest builds a new fixture for each TEST_F, so every test has its own process and port. The
// rows inside one test share that process.
class RoutesTest : public ::testing::Test {
 protected:
  // No service is reachable on port 9; no route below calls it.
  AppProcess app_{{"--server", "http://127.0.0.1:9"}};
};

TEST_F(RoutesTest, RouteTable) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body_part;  // expected inside the body
  };
  // Paths match exactly once the query is cut off: "/index.html?x=1" is the page, while
  // "/api/local/status/" is unknown. An unknown path gives a plain-text 404, but a known API path
  // with the wrong method gives a JSON 405. Methods are case-sensitive, so "post" is refused where
  // "POST" passes. The page itself answers POST as well as GET.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8",
       "<!DOCTYPE html>"},
      {"GET", "/index.html?x=1", 200, "text/html; charset=utf-8",
       "<!DOCTYPE html>"},
      {"POST", "/", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"GET", "/index.htm", 404, "text/plain; charset=utf-8",
       "404 page not found"},
      {"GET", "/api/local/unknown", 404, "text/plain; charset=utf-8",
       "404 page not found"},
      {"GET", "/api/local/status/", 404, "text/plain; charset=utf-8",
       "404 page not found"},
      {"GET", "/api/local/logout", 405, "application/json; charset=utf-8",
       "\"error\":\"method_not_allowed\""},
      {"GET", "/api/local/login", 405, "application/json; charset=utf-8",
       "\"error\":\"method_not_allowed\""},
      {"post", "/api/local/logout", 405, "application/json; charset=utf-8",
       "\"ok\":false"},
      {"POST", "/api/local/status", 405, "application/json; charset=utf-8",
       "method_not_allowed"},
      {"GET", "/api/local/scan", 405, "application/json; charset=utf-8",
       "method_not_allowed"},
      {"PUT", "/api/local/guest-pass", 405, "application/json; charset=utf-8",
       "method_not_allowed"},
      {"POST", "/api/local/logout", 200, "application/json; charset=utf-8",
       "{\"ok\":true}"},
  };
  for (const Case& c : cases) {
    std::string name = c.method + " " + c.target;
    RawReply r =
        SendRaw(app_.port(), MakeRequest(c.method, c.target, app_.port()));
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.content_type) << name;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos)
        << name << ": " << r.body;
    // The 404 rows are left out here, so no-store is required only of the page and the API
    // replies.
    if (c.status == 200 || c.status == 405) {
      EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-store") << name;
    }
    // Without this header a browser keeps scripts of other origins from reading the reply. The
    // check is for absence, so even an empty value would fail it.
    EXPECT_FALSE(r.Header("Access-Control-Allow-Origin")) << name;
  }
}

// Both framing headers are expected: X-Frame-Options serves browsers that do not know the
// frame-ancestors directive.
TEST_F(RoutesTest, PageRepliesRefuseFraming) {
  RawReply r = Get(app_.port(), "/");
  EXPECT_EQ(r.Header("X-Frame-Options").value_or(""), "DENY");
  EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""),
            "frame-ancestors 'none'");
  EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
}

// No sign-in comes first, so signing out must succeed without a session too. The body is compared
// whole, which pins its exact bytes.
TEST_F(RoutesTest, SignOutTwiceAnswersOkBothTimes) {
  for (int i = 0; i < 2; ++i) {
    RawReply r = Post(app_.port(), "/api/local/logout", "");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "{\"ok\":true}") << i;
  }
}

TEST_F(RoutesTest, RequestGate) {
  const std::string p = std::to_string(app_.port());
  const std::string refused =
      "yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API này";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;  // besides Host when `host` is empty
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"page, own host", "/", {}, "127.0.0.1:" + p, 200},
      {"page, localhost in capitals", "/", {}, "LOCALHOST:" + p, 200},
      {"page, rebinding host", "/", {}, "127.0.0.1.nip.io:" + p, 403},
      {"status, rebinding host",
       "/api/local/status?demo=1",
       {},
       "127.0.0.1.nip.io:" + p,
       403},
      {"status, foreign host",
       "/api/local/status?demo=1",
       {},
       "evil.example",
       403},
      {"status, other port",
       "/api/local/status?demo=1",
       {},
       "127.0.0.1:1",
       403},
      {"status, same origin",
       "/api/local/status?demo=1",
       {"Origin: http://127.0.0.1:" + p, "Sec-Fetch-Site: same-origin"},
       "127.0.0.1:" + p,
       200},
      {"status, typed address",
       "/api/local/status?demo=1",
       {"Sec-Fetch-Site: none"},
       "localhost:" + p,
       200},
      {"status, foreign origin",
       "/api/local/status?demo=1",
       {"Origin: http://evil.example"},
       "127.0.0.1:" + p,
       403},
      {"status, null origin",
       "/api/local/status?demo=1",
       {"Origin: null"},
       "127.0.0.1:" + p,
       403},
      {"status, cross-site",
       "/api/local/status?demo=1",
       {"Sec-Fetch-Site: cross-site"},
       "127.0.0.1:" + p,
       403},
      {"status, same-site",
       "/api/local/status?demo=1",
       {"Sec-Fetch-Site: same-site"},
       "127.0.0.1:" + p,
       403},
      {"page, foreign origin passes",
       "/",
       {"Origin: http://evil.example"},
       "127.0.0.1:" + p,
       200},
  };
  for (const Case& c : cases) {
    // The request is written by hand so that Host can hold any value, whatever address the socket
    // connects to.
    std::string req = "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                      "\r\nConnection: close\r\n";
    for (const std::string& h : c.headers) req += h + "\r\n";
    req += "\r\n";
    RawReply r = SendRaw(app_.port(), req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A refused page request gets the same JSON error as a refused API call.
    if (c.status == 403) {
      EXPECT_EQ(JsonText(r.body, "error"), refused) << c.name;
      EXPECT_EQ(JsonText(r.body, "ok"), "false") << c.name;
    }
  }
}

TEST_F(RoutesTest, CrossSiteFormPostCannotScan) {
  // A form on another site posts text/plain, which needs no preflight.
  RawReply r = Post(
      app_.port(), "/api/local/scan", "{\"token\":\"stolen\",\"demo\":true}",
      {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"});
  // The same origin rules have to hold for POST, not only for the GET requests of RequestGate.
  EXPECT_EQ(r.status, 403);
}

TEST_F(RoutesTest, OversizedRequestsGetJSONRefusals) {
  // The padding alone is 70 * 1024 = 71680 bytes in a single header.
  RawReply big_header = SendRaw(
      app_.port(),
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) +
          "\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(big_header.status, 431);
  EXPECT_EQ(JsonText(big_header.body, "error"), "tiêu đề yêu cầu quá lớn");
  // Only the length is announced and no body follows, so the refusal has to come from
  // Content-Length alone. A server that first waited for the 2000000 bytes would not answer.
  RawReply big_body = SendRaw(
      app_.port(), "POST /api/local/login HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(app_.port()) +
                       "\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(big_body.status, 413);
  EXPECT_EQ(JsonText(big_body.body, "error"), "dữ liệu gửi lên quá lớn");
}

}  // namespace
}  // namespace velmora::test
