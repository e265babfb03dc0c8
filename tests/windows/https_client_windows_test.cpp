// The WinHTTP transport against a real loopback peer (the program's own HTTP
// server, which runs on Windows too): what is sent, what comes back, the body
// cap, redirects, the time limit, cancellation and the failure texts. TLS is
// not exercised here: the TLS test peer of the Linux suite is openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"
#include "net/https_client.h"
#include "tests/support/recording_peer.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

using test::RecordingPeer;

HttpResponse redirect(const std::string& to) {
  HttpResponse r;
  r.status = 302;
  r.SetHeader("Location", to);
  return r;
}

TEST(HttpsClientWindowsTest, SendsTheRequestAndReadsTheReply) {
  RecordingPeer peer([](const HttpRequest& r, const Context&) {
    HttpResponse reply = JsonResponse(201, "{\"echo\":\"" + r.body + "\"}");
    reply.SetHeader("X-Seen-Method", r.method);
    return reply;
  });
  HttpsClient client;
  HttpsRequest post{
      "POST",
      peer.url("/api/login?x=1"),
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}},
      std::string("nick")};
  HttpsReply reply = client.Do(Context::Background(), post);
  ASSERT_EQ(reply.failure, HttpsFailure::kNone) << reply.error.message();
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "{\"echo\":\"nick\"}");
  EXPECT_FALSE(reply.body_capped);
  std::vector<HttpRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/login?x=1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Length"), "4");
  EXPECT_EQ(seen[0].body, "nick");

  HttpsReply get = client.Do(Context::Background(),
                             HttpsRequest{"GET", peer.url("/x"), {}, {}});
  ASSERT_EQ(get.failure, HttpsFailure::kNone) << get.error.message();
  seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST(HttpsClientWindowsTest, CapsTheBody) {
  RecordingPeer peer([](const HttpRequest&, const Context&) {
    return TextResponse(200, std::string(100000, 'b'));
  });
  HttpsClientOptions options;
  options.max_body_bytes = 1000;
  HttpsReply reply = HttpsClient(options).Do(
      Context::Background(), HttpsRequest{"GET", peer.url("/big"), {}, {}});
  ASSERT_EQ(reply.failure, HttpsFailure::kNone) << reply.error.message();
  EXPECT_EQ(reply.body.size(), 1000u);
  EXPECT_TRUE(reply.body_capped);
}

TEST(HttpsClientWindowsTest, FollowsRedirectsWithinTheLimit) {
  RecordingPeer peer([](const HttpRequest& r, const Context&) {
    if (r.path == "/start") return redirect("/final");
    if (r.path == "/loop") return redirect("/loop");
    return TextResponse(200, "final");
  });
  HttpsReply followed = HttpsClient().Do(
      Context::Background(), HttpsRequest{"GET", peer.url("/start"), {}, {}});
  ASSERT_EQ(followed.failure, HttpsFailure::kNone) << followed.error.message();
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "final");

  HttpsClientOptions none;
  none.max_redirects = 0;
  HttpsReply kept = HttpsClient(none).Do(
      Context::Background(), HttpsRequest{"GET", peer.url("/start"), {}, {}});
  ASSERT_EQ(kept.failure, HttpsFailure::kNone) << kept.error.message();
  EXPECT_EQ(kept.status, 302);

  HttpsClientOptions three;
  three.max_redirects = 3;
  HttpsReply loop = HttpsClient(three).Do(
      Context::Background(), HttpsRequest{"GET", peer.url("/loop"), {}, {}});
  EXPECT_EQ(loop.failure, HttpsFailure::kNoReply);
  EXPECT_LE(peer.requests().size(), 2u + 1u + 3u + 1u);
}

TEST(HttpsClientWindowsTest, TimeLimitAndCancellationEndTheExchange) {
  RecordingPeer peer([](const HttpRequest&, const Context& ctx) {
    ctx.WaitFor(std::chrono::seconds(20));
    return TextResponse(200, "late");
  });
  HttpsClientOptions limited;
  limited.total_timeout = milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  HttpsReply timed = HttpsClient(limited).Do(
      Context::Background(), HttpsRequest{"GET", peer.url("/slow"), {}, {}});
  EXPECT_EQ(timed.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(timed.error.message(),
            "GET \"" + peer.url("/slow") +
                "\": no complete reply within the time limit of 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Cancelled once the peer holds the request, waiting to answer.
  Context ctx = Context::Background().WithCancel();
  size_t before = peer.requests().size();
  start = std::chrono::steady_clock::now();
  HttpsReply cancelled;
  {
    test::CancelWhen cancel(ctx,
                            [&] { return peer.requests().size() > before; });
    cancelled =
        HttpsClient().Do(ctx, HttpsRequest{"POST", peer.url("/slow"), {}, "x"});
    EXPECT_TRUE(cancel.ReadySeen());
  }
  EXPECT_EQ(cancelled.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(cancelled.error.message(),
            "POST \"" + peer.url("/slow") + "\": context canceled");
  EXPECT_TRUE(cancelled.error.Is("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Header fields and methods that would break the request apart are refused
// before anything is sent: the peer sees no request, while a clean request
// that follows does arrive, alone.
TEST(HttpsClientWindowsTest, RefusesBadHeadersBeforeSending) {
  RecordingPeer peer([](const HttpRequest&, const Context&) {
    return TextResponse(200, "ok");
  });
  struct Case {
    const char* name;
    std::pair<std::string, std::string> header;
    std::string reason;
  };
  const Case cases[] = {
      {"CR LF in a value",
       {"Authorization", "Bearer a\r\nX-Injected: 1"},
       "invalid header field value for \"Authorization\""},
      {"line feed in a value",
       {"Authorization", "Bearer a\nX-Injected: 1"},
       "invalid header field value for \"Authorization\""},
      {"CR LF in a name",
       {"X-Trace: 1\r\nX-Injected", "1"},
       "invalid header field name \"X-Trace: 1\r\nX-Injected\""},
      {"space in a name",
       {"X Trace", "1"},
       "invalid header field name \"X Trace\""},
  };
  for (const Case& c : cases) {
    HttpsRequest request{"POST", peer.url("/h"), {c.header}, std::string("x")};
    HttpsReply reply = HttpsClient().Do(Context::Background(), request);
    EXPECT_EQ(reply.failure, HttpsFailure::kNoReply) << c.name;
    EXPECT_EQ(reply.error.message(),
              "POST \"" + peer.url("/h") + "\": " + c.reason)
        << c.name;
  }
  HttpsReply bad_method = HttpsClient().Do(
      Context::Background(),
      HttpsRequest{"GET /x HTTP/1.1\r\nX-Injected: 1\r\n\r\nPOST",
                   peer.url("/h"),
                   {},
                   {}});
  EXPECT_EQ(bad_method.failure, HttpsFailure::kNoReply);
  EXPECT_NE(bad_method.error.message().find("invalid method"),
            std::string::npos)
      << bad_method.error.message();
  EXPECT_TRUE(peer.requests().empty());
  // "Connection: close" lets the peer stop at once afterwards.
  HttpsReply clean = HttpsClient().Do(
      Context::Background(),
      HttpsRequest{"GET",
                   peer.url("/clean"),
                   {{"X-Trace", "a\tb"}, {"Connection", "close"}},
                   {}});
  ASSERT_EQ(clean.failure, HttpsFailure::kNone) << clean.error.message();
  std::vector<HttpRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/clean");
  EXPECT_EQ(seen[0].Header("X-Trace"), "a\tb");
  EXPECT_EQ(seen[0].Header("X-Injected"), std::nullopt);
}

TEST(HttpsClientWindowsTest, FailsWithClearTexts) {
  struct Case {
    const char* name;
    bool private_ca;
    std::string url;
    HttpsFailure failure;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"no scheme",
       {},
       "127.0.0.1/x",
       HttpsFailure::kBadRequest,
       "parse \"127.0.0.1/x\": "},
      {"other scheme",
       {},
       "ftp://127.0.0.1/x",
       HttpsFailure::kNoReply,
       "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"nobody listening",
       {},
       "http://127.0.0.1:1/x",
       HttpsFailure::kNoReply,
       "GET \"http://127.0.0.1:1/x\": "},
      {"password masked",
       {},
       "http://user:secret@127.0.0.1:1/x",
       HttpsFailure::kNoReply,
       "GET \"http://user:xxxxx@127.0.0.1:1/x\": "},
      {"private authority refused", true, "https://127.0.0.1:1/x",
       HttpsFailure::kNoReply,
       "GET \"https://127.0.0.1:1/x\": a private certificate authority file "
       "is not supported on Windows"},
  };
  for (const Case& c : cases) {
    HttpsClientOptions options;
    if (c.private_ca) options.ca_file = "C:\\ca.pem";
    HttpsReply reply = HttpsClient(options).Do(
        Context::Background(), HttpsRequest{"GET", c.url, {}, {}});
    EXPECT_EQ(reply.failure, c.failure) << c.name;
    EXPECT_EQ(reply.error.message().rfind(c.message_prefix, 0), 0u)
        << c.name << ": " << reply.error.message();
    EXPECT_EQ(reply.error.message().find("secret"), std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace velmora
