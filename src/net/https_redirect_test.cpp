// Redirects of the HTTPS client stay within the origin of the request's URL,
// on whichever transport the platform builds (libcurl, WinHTTP): a target of
// another port, host or scheme ends the exchange before anything is sent
// there. The peers are the program's own HTTP server, which runs on every
// platform.
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"
#include "net/https_client.h"
#include "net/https_transport.h"
#include "tests/support/recording_peer.h"

namespace velmora {
namespace {

using test::RecordingPeer;

HttpResponse redirect(int status, const std::string& to) {
  HttpResponse r = TextResponse(status, "moved");
  r.SetHeader("Location", to);
  return r;
}

// Every target the service may name: within its origin the request is
// repeated there, anywhere else the exchange ends with the target named and
// nothing reaches it.
TEST(HttpsRedirectTest, OnlyTheSameOriginIsFollowed) {
  RecordingPeer elsewhere([](const HttpRequest&, const Context&) {
    return JsonResponse(200, R"({"ok":true,"token":"stolen"})");
  });
  std::string target;  // what /start redirects to, set per case
  std::mutex target_mu;
  RecordingPeer service([&](const HttpRequest& r, const Context&) {
    if (r.path == "/start") {
      std::lock_guard<std::mutex> lock(target_mu);
      return redirect(307, target);
    }
    return JsonResponse(200, R"({"at":"service"})");
  });
  const std::string same_port = std::to_string(service.port());
  const std::string other_port = std::to_string(elsewhere.port());
  struct Case {
    const char* name;
    std::string location;
    std::string refused;       // the refused target; "" when followed
    std::string arrives = "";  // the target the service is asked for
  };
  const Case cases[] = {
      {"relative path", "/final", "", "/final"},
      {"relative to the folder", "final?x=1", "", "/final?x=1"},
      {"same origin written out", "http://127.0.0.1:" + same_port + "/final",
       "", "/final"},
      // Written as escapes, as libcurl writes them, on both transports.
      {"spaces", "/a b?c d", "", "/a%20b?c+d"},
      {"UTF-8", "/caf\xc3\xa9/\xe2\x82\xac", "", "/caf%c3%a9/%e2%82%ac"},
      {"another port", "http://127.0.0.1:" + other_port + "/api/auth/login",
       "http://127.0.0.1:" + other_port + "/api/auth/login"},
      {"another port, no scheme", "//127.0.0.1:" + other_port + "/x",
       "http://127.0.0.1:" + other_port + "/x"},
      {"another host name for the same server",
       "http://localhost:" + same_port + "/final",
       "http://localhost:" + same_port + "/final"},
      {"https to another port", "https://127.0.0.1:" + other_port + "/x",
       "https://127.0.0.1:" + other_port + "/x"},
      {"default port instead of the service's", "http://127.0.0.1/x",
       "http://127.0.0.1/x"},
      {"password in the target",
       "http://u:secret@127.0.0.1:" + other_port + "/",
       "http://u:xxxxx@127.0.0.1:" + other_port + "/"},
  };
  HttpsClient client(HttpsClientOptions{.max_redirects = 10});
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(target_mu);
      target = c.location;
    }
    size_t before = service.requests().size();
    HttpsRequest post{
        "POST",
        service.url("/start"),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}},
        std::string(R"({"password":"p"})")};
    HttpsReply reply = client.Do(Context::Background(), post);
    std::vector<HttpRequest> seen = service.requests();
    if (c.refused.empty()) {
      ASSERT_EQ(reply.failure, HttpsFailure::kNone)
          << c.name << ": " << reply.error.message();
      EXPECT_EQ(reply.body, R"({"at":"service"})") << c.name;
      ASSERT_EQ(seen.size() - before, 2u) << c.name;
      // 307 repeats the request as it was, token included.
      EXPECT_EQ(seen.back().target, c.arrives) << c.name;
      EXPECT_EQ(seen.back().method, "POST") << c.name;
      EXPECT_EQ(seen.back().body, R"({"password":"p"})") << c.name;
      EXPECT_EQ(seen.back().Header("Authorization"), "Bearer tok") << c.name;
    } else {
      EXPECT_EQ(reply.failure, HttpsFailure::kNoReply) << c.name;
      EXPECT_EQ(reply.status, 0) << c.name;
      EXPECT_EQ(reply.refused_redirect, c.refused) << c.name;
      EXPECT_NE(reply.error.message().find("redirect to \"" + c.refused +
                                           "\" refused: "),
                std::string::npos)
          << c.name << ": " << reply.error.message();
      EXPECT_EQ(seen.size() - before, 1u) << c.name;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Targets that are no http or https URL at all are refused just the same.
TEST(HttpsRedirectTest, TargetsOfOtherSchemesAreRefused) {
  std::string target;
  std::mutex target_mu;
  RecordingPeer service([&](const HttpRequest&, const Context&) {
    std::lock_guard<std::mutex> lock(target_mu);
    return redirect(302, target);
  });
  HttpsClient client;
  for (const char* location :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "javascript:alert(1)"}) {
    {
      std::lock_guard<std::mutex> lock(target_mu);
      target = location;
    }
    HttpsReply reply = client.Do(Context::Background(),
                                 HttpsRequest{"GET", service.url("/"), {}, {}});
    EXPECT_EQ(reply.failure, HttpsFailure::kNoReply) << location;
    EXPECT_EQ(reply.refused_redirect, location) << location;
  }
  EXPECT_EQ(service.requests().size(), 3u);
}

// Targets of unsound syntax are refused before anything is sent, named and
// with the reason the same on both transports (libcurl cannot resolve some of
// them at all, WinHTTP has no resolver of its own).
TEST(HttpsRedirectTest, TargetsOfUnsoundSyntaxAreRefusedAlike) {
  std::string target;
  std::mutex target_mu;
  RecordingPeer service([&](const HttpRequest&, const Context&) {
    std::lock_guard<std::mutex> lock(target_mu);
    return redirect(302, target);
  });
  const std::string origin =
      "http://127.0.0.1:" + std::to_string(service.port());
  const struct {
    std::string location;
    std::string refused;
    std::string reason;
  } cases[] = {
      {"/a\tb", origin + "/a\tb", "invalid control character in URL"},
      {"//127.0.0.1 x/", "http://127.0.0.1 x/",
       "invalid character \" \" in URL"},
      {"http://a!b/", "http://a!b/", "invalid character \"!\" in host name"},
      {"http://[::1/x", "http://[::1/x", "missing ']' in host"},
  };
  HttpsClient client;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(target_mu);
      target = c.location;
    }
    HttpsReply reply = client.Do(Context::Background(),
                                 HttpsRequest{"GET", origin + "/", {}, {}});
    EXPECT_EQ(reply.failure, HttpsFailure::kNoReply) << c.location;
    EXPECT_EQ(reply.refused_redirect, c.refused) << c.location;
    EXPECT_EQ(reply.error.message(), "GET \"" + origin + "/\": redirect to \"" +
                                         c.refused + "\" refused: " + c.reason)
        << c.location;
  }
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

// 303, and 301 or 302 after a POST, continue as a GET without the body and
// its type; 308 keeps method and body, like 307.
TEST(HttpsRedirectTest, MethodAfterARedirect) {
  RecordingPeer service([](const HttpRequest& r, const Context&) {
    if (r.path.size() == 4 && r.path[0] == '/' && r.path[1] >= '3') {
      return redirect(std::stoi(r.path.substr(1)), "/final");
    }
    return TextResponse(200, "final");
  });
  struct Case {
    const char* status;
    const char* method;
    bool body_kept;
  };
  const Case cases[] = {
      {"301", "GET", false}, {"302", "GET", false}, {"303", "GET", false},
      {"307", "POST", true}, {"308", "POST", true},
  };
  HttpsClient client;
  for (const Case& c : cases) {
    HttpsRequest post{"POST",
                      service.url(std::string("/") + c.status),
                      {{"Content-Type", "application/json"}},
                      std::string("{}")};
    HttpsReply reply = client.Do(Context::Background(), post);
    ASSERT_EQ(reply.failure, HttpsFailure::kNone)
        << c.status << ": " << reply.error.message();
    EXPECT_EQ(reply.body, "final") << c.status;
    const HttpRequest last = service.requests().back();
    EXPECT_EQ(last.path, "/final") << c.status;
    EXPECT_EQ(last.method, c.method) << c.status;
    EXPECT_EQ(last.body, c.body_kept ? "{}" : "") << c.status;
    EXPECT_EQ(last.Header("Content-Type").has_value(), c.body_kept) << c.status;
  }
}

TEST(HttpsRedirectTest, ResolvesReferencesAgainstTheURL) {
  const std::string base = "http://h:8/a/b/c?q=1#f";
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"/x", "http://h:8/x"},
      {"x", "http://h:8/a/b/x"},
      {"../x?y", "http://h:8/a/x?y"},
      {"../../../../x", "http://h:8/x"},
      {"./", "http://h:8/a/b/"},
      {"?y=2", "http://h:8/a/b/c?y=2"},
      {"#g", "http://h:8/a/b/c?q=1"},
      {"", "http://h:8/a/b/c?q=1"},
      {"//other:9/p", "http://other:9/p"},
      {"https://other/p", "https://other/p"},
      {"https://other/p?q#frag", "https://other/p?q"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"a/b:c", "http://h:8/a/b/a/b:c"},
      // Escaped as libcurl escapes a reference it follows; control bytes
      // stay, for the syntax check to refuse.
      {"/a b", "http://h:8/a%20b"},
      {"x y?q r s", "http://h:8/a/b/x%20y?q+r+s"},
      {"/\xc3\xa9?\xc3\xa9", "http://h:8/%c3%a9?%c3%a9"},
      {"//other:9/a b", "http://other:9/a%20b"},
      {"https://other/a b#c d", "https://other/a%20b"},
      {"/a%20b", "http://h:8/a%20b"},
      {"/a\tb", "http://h:8/a\tb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveReference(base, c.ref), c.want) << c.ref;
  }
  EXPECT_EQ(ResolveReference("http://h", "x"), "http://h/x");
  EXPECT_EQ(ResolveReference("no scheme", "/x"), "");
}

}  // namespace
}  // namespace velmora
