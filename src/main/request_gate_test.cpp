/*
 * Checks the verdicts of CheckLocalRequest twice: called directly on requests built by hand, then
 * installed as the gate of a running HttpServer and reached over a socket. The direct table covers
 * the rules for Host, Origin, Sec-Fetch-Site, path variants and absolute-form targets, and
 * compares the refusal's status, body and headers. The server test repeats a few of these to show
 * that the gate is consulted with the port really bound and that its refusal reaches the client as
 * the reply. Both tests compare refusals with the same literal body.
 */
#include "main/request_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "tests/support/http_client.h"

namespace velmora {
namespace {

// Nothing has to listen here in the direct test: the gate only compares the number's decimal text
// with the headers and the target.
constexpr uint16_t kPort = 17466;
// Written out instead of built from kRequestRefused, so a change to the message or the encoding
// shows up. "error" comes before "ok" in the encoded body although refusal() sets "ok" first.
const std::string kRefusalJson =
    "{\"error\":\"yêu cầu bị từ chối: chỉ trang cục bộ mới được gọi API "
    "này\",\"ok\":false}";

// A request as the server would hand it to the gate. An empty `target` stands for the usual origin
// form, where the target equals the path; the gate reads both fields, the target for its authority
// and the path for the "/api/" rules.
HttpRequest makeRequest(
    std::string path, std::vector<std::pair<std::string, std::string>> headers,
    std::string target = "") {
  HttpRequest req;
  req.method = "POST";
  // Set before `path` is moved from on the next line; in the other order the default target would
  // be taken from a moved-from string.
  req.target = target.empty() ? path : std::move(target);
  req.path = std::move(path);
  req.headers = std::move(headers);
  return req;
}

TEST(RequestGateTest, RefusesForeignHostsOriginsAndFetchSites) {
  const std::string p = std::to_string(kPort);
  // A neighbouring port, 17467, for addresses that are right except for the port.
  const std::string other = std::to_string(kPort + 1);
  const std::string host = "127.0.0.1:" + p;
  struct Case {
    std::string name;
    std::string path;
    // A list of pairs, not a map, so that a row can send the same field twice.
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    std::string target = "";  // as sent, when it is not the path
  };
  const Case cases[] = {
      // Host, on every path.
      {"loopback address", "/", {{"Host", host}}, false},
      {"localhost", "/api/local/status", {{"Host", "localhost:" + p}}, false},
      {"upper-case LOCALHOST",
       "/api/local/status",
       {{"Host", "LOCALHOST:" + p}},
       false},
      {"host name lower-case field", "/", {{"host", "LocalHost:" + p}}, false},
      {"no Host", "/", {}, true},
      {"empty Host", "/", {{"Host", ""}}, true},
      {"no port", "/", {{"Host", "127.0.0.1"}}, true},
      {"localhost without port", "/index.html", {{"Host", "localhost"}}, true},
      {"other port", "/", {{"Host", "127.0.0.1:" + other}}, true},
      {"port with leading zero", "/", {{"Host", "127.0.0.1:0" + p}}, true},
      {"rebinding name", "/", {{"Host", "127.0.0.1.nip.io:" + p}}, true},
      {"rebinding name on API",
       "/api/local/scan",
       {{"Host", "127.0.0.1.nip.io:" + p}},
       true},
      {"foreign name", "/", {{"Host", "evil.example:" + p}}, true},
      {"trailing dot", "/", {{"Host", "localhost.:" + p}}, true},
      {"IPv6 loopback", "/", {{"Host", "[::1]:" + p}}, true},
      {"sub-domain of localhost", "/", {{"Host", "a.localhost:" + p}}, true},

      // Origin, on API paths.
      {"own origin",
       "/api/local/scan",
       {{"Host", host}, {"Origin", "http://127.0.0.1:" + p}},
       false},
      {"own origin by name",
       "/api/local/scan",
       {{"Host", host}, {"Origin", "http://localhost:" + p}},
       false},
      {"null origin",
       "/api/local/scan",
       {{"Host", host}, {"Origin", "null"}},
       true},
      {"empty origin",
       "/api/local/scan",
       {{"Host", host}, {"Origin", ""}},
       true},
      {"https origin",
       "/api/local/scan",
       {{"Host", host}, {"Origin", "https://127.0.0.1:" + p}},
       true},
      {"origin on other port",
       "/api/local/login",
       {{"Host", host}, {"Origin", "http://127.0.0.1:" + other}},
       true},
      {"origin without port",
       "/api/local/login",
       {{"Host", host}, {"Origin", "http://localhost"}},
       true},
      {"foreign origin",
       "/api/local/logout",
       {{"Host", host}, {"Origin", "https://evil.example"}},
       true},
      {"origin with a path",
       "/api/local/scan",
       {{"Host", host}, {"Origin", "http://127.0.0.1:" + p + "/"}},
       true},
      {"foreign second origin",
       "/api/local/scan",
       {{"Host", host},
        {"Origin", "http://127.0.0.1:" + p},
        {"Origin", "http://evil.example"}},
       true},

      // Sec-Fetch-Site, on API paths.
      {"cross-site",
       "/api/local/scan",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"same-site",
       "/api/local/scan",
       {{"Host", host}, {"Sec-Fetch-Site", "same-site"}},
       true},
      {"same-origin",
       "/api/local/scan",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}},
       false},
      {"none (typed address)",
       "/api/local/status",
       {{"Host", host}, {"sec-fetch-site", "none"}},
       false},
      {"page's own fetch",
       "/api/local/scan",
       {{"Host", host},
        {"Origin", "http://localhost:" + p},
        {"Sec-Fetch-Site", "same-origin"}},
       false},
      {"own origin but cross-site",
       "/api/local/scan",
       {{"Host", host},
        {"Origin", "http://127.0.0.1:" + p},
        {"Sec-Fetch-Site", "cross-site"}},
       true},

      // Outside "/api/" only Host counts.
      {"page with foreign origin",
       "/",
       {{"Host", host}, {"Origin", "http://evil.example"}},
       false},
      {"page fetched cross-site",
       "/index.html",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"/api alone is not under /api/",
       "/api",
       {{"Host", host}, {"Origin", "null"}},
       false},
      {"/apix is not under /api/",
       "/apix/local/scan",
       {{"Host", host}, {"Origin", "null"}},
       false},

      // Paths a tidying router would send to the API are checked as API paths.
      {"doubled slash",
       "//api/local/scan",
       {{"Host", host}, {"Origin", "null"}},
       true},
      {"dot segment",
       "/./api/local/scan",
       {{"Host", host}, {"Origin", "null"}},
       true},
      {"dot-dot segment",
       "/x/../api/local/scan",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}},
       true},

      // An absolute-form target names the host in place of the Host field.
      {"absolute target, own address",
       "/api/local/status",
       {{"Host", host}},
       false,
       "http://127.0.0.1:" + p + "/api/local/status?demo=1"},
      {"absolute target, localhost in capitals",
       "/",
       {{"Host", host}},
       false,
       "HTTP://LOCALHOST:" + p},
      {"absolute target, foreign host",
       "/api/local/logout",
       {{"Host", host}},
       true,
       "http://evil.example/api/local/logout"},
      {"absolute target, foreign host on the page",
       "/",
       {{"Host", host}},
       true,
       "http://evil.example:" + p + "/"},
      {"absolute target, rebinding name",
       "/api/local/status",
       {{"Host", host}},
       true,
       "http://127.0.0.1.nip.io:" + p + "/api/local/status"},
      {"absolute target, user part",
       "/api/local/status",
       {{"Host", host}},
       true,
       "http://127.0.0.1:" + p + "@evil.example/api/local/status"},
      {"absolute target, own address, foreign Host",
       "/",
       {{"Host", "evil.example"}},
       true,
       "http://127.0.0.1:" + p + "/"},
  };
  for (const Case& c : cases) {
    auto reply =
        CheckLocalRequest(makeRequest(c.path, c.headers, c.target), kPort);
    // A wrong verdict ends the test here, so the lines below see a reply exactly when a refusal
    // was expected.
    ASSERT_EQ(reply.has_value(), c.refused) << c.name;
    // nullopt means the request goes through, and there is no reply to examine.
    if (!reply) continue;
    EXPECT_EQ(reply->status, 403) << c.name;
    EXPECT_EQ(reply->body, kRefusalJson) << c.name;
    EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=utf-8")
        << c.name;
    EXPECT_EQ(reply->Header("Cache-Control"), "no-store") << c.name;
  }
}

// The gate on a real server, which must hand it the port it actually bound.
TEST(RequestGateTest, GuardsRealServerOnItsListeningPort) {
  HttpServerOptions options;
  // The gate's signature fits the option directly; the server supplies the port argument, which is
  // what this test is about.
  options.gate = CheckLocalRequest;
  HttpServer server(
      [](const HttpRequest&, const Context&) {
        // Answers 200 to any path, even "/", so the status alone tells whether the gate let a
        // request through.
        return JsonResponse(200, "{\"ok\":true}");
      },
      options);
  // Port 0 lets the system choose a free one. It must be known before the table is built, since
  // the Host and Origin values contain it, and a gate given the requested 0 instead would refuse
  // the rows that expect 200.
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  // Serve occupies its thread until Stop, so it runs beside the client calls. The future's
  // destructor waits for it, so an early return from here on, such as a failed ASSERT, would hang;
  // the checks below therefore use EXPECT and always go on to Stop.
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  const std::string p = std::to_string(*port);

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Raw text, so that the header fields arrive exactly as written, including combinations a client
  // library would not send. The row without Host uses HTTP/1.0, because HTTP/1.1 requires the
  // field and a server may reject its absence by itself; here the 403 has to come from the gate.
  const Case cases[] = {
      {"command-line client",
       "GET /api/local/status HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nConnection: close\r\n\r\n",
       200},
      {"page's own post",
       "POST /api/local/logout HTTP/1.1\r\nHost: localhost:" + p +
           "\r\nOrigin: http://localhost:" + p +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n",
       200},
      {"rebinding name",
       "GET /api/local/status HTTP/1.1\r\nHost: 127.0.0.1.nip.io:" + p +
           "\r\nConnection: close\r\n\r\n",
       403},
      {"cross-site form post",
       "POST /api/local/scan HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\n"
           "Content-Type: text/plain\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\n{}",
       403},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    auto reply = test::SendRaw(*port, c.request, 5000);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // The body and the caching header show that the 403 is the gate's own refusal and not some
    // other error reply of the server.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, kRefusalJson) << c.name;
      EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << c.name;
    }
    // Checked on accepted and refused replies alike: with this header present, a browser could let
    // a page of another origin read the answer.
    EXPECT_FALSE(reply.Header("Access-Control-Allow-Origin")) << c.name;
  }
  // Has to come before get(), which would otherwise wait for a Serve that nobody ends.
  server.Stop();
  // Being stopped counts as a normal end of Serve, not as an error.
  EXPECT_TRUE(serving.get().ok());
}

}  // namespace
}  // namespace velmora
