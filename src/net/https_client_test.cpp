#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net/https_transport.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <string.h>

// The client opens libcurl itself on its first exchange. This stand-in for
// dlopen counts those openings and, when asked, fails them the way a machine
// without the library does; every other opening goes to the real dlopen.
namespace {
std::atomic<int> curl_openings{0};
std::atomic<bool> curl_missing{false};
}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && strcmp(file, "libcurl.so.4") == 0) {
    ++curl_openings;
    if (curl_missing) return real("libcurl-missing.so.4", mode);
  }
  return real(file, mode);
}
#endif

namespace velmora {
namespace {

using std::chrono::milliseconds;
using test::CannedReply;
using test::JsonReply;
using test::RecordedRequest;
using test::RefusingPort;
using test::TestHttpServer;
using test::TlsTestServer;

HttpsRequest Post(const std::string& url, std::string body) {
  HttpsRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::move(body);
  return request;
}

TEST(HttpsClientTest, SendsMethodHeadersAndBodyAsGiven) {
  TestHttpServer server;
  server.SetReply(JsonReply(201, R"({"ok":true})"));
  HttpsClient client;
  // Large enough that a client waiting for "100 Continue" would show it.
  std::string body(200 * 1024, 'x');
  HttpsReply reply = client.Do(Context::Background(),
                               Post(server.base_url() + "/a/b?x=1", body));
  ASSERT_EQ(reply.failure, HttpsFailure::kNone) << reply.error.message();
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_FALSE(reply.body_capped);

  std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a/b?x=1");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, body);
}

TEST(HttpsClientTest, GetWithoutBodySendsNoContentType) {
  TestHttpServer server;
  HttpsClient client;
  HttpsRequest request;
  request.method = "GET";
  request.url = server.base_url() + "/status";
  HttpsReply reply = client.Do(Context::Background(), request);
  ASSERT_EQ(reply.failure, HttpsFailure::kNone) << reply.error.message();
  std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
}

// The cap is enforced while reading: a reply larger than the cap yields
// exactly the first `cap` bytes and is marked, one that fits is untouched.
TEST(HttpsClientTest, ReplyBodyIsCutAtTheCap) {
  struct Case {
    const char* name;
    size_t body_size;
    size_t cap;
    size_t kept;
    bool capped;
  };
  const Case cases[] = {
      {"below cap", 1000, 4096, 1000, false},
      {"exactly cap", 4096, 4096, 4096, false},
      {"one over cap", 4097, 4096, 4096, true},
      {"far over cap", 3 * 1024 * 1024, 64 * 1024, 64 * 1024, true},
      {"no cap", 3 * 1024 * 1024, 0, 3 * 1024 * 1024, false},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    std::string body(c.body_size, 'a');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = 'b';
    server.SetReply(JsonReply(200, body));
    HttpsClient client(HttpsClientOptions{.max_body_bytes = c.cap});
    HttpsReply reply =
        client.Do(Context::Background(), Post(server.base_url() + "/", "{}"));
    ASSERT_EQ(reply.failure, HttpsFailure::kNone)
        << c.name << ": " << reply.error.message();
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body.size(), c.kept) << c.name;
    EXPECT_EQ(reply.body, body.substr(0, c.kept)) << c.name;
    EXPECT_EQ(reply.body_capped, c.capped) << c.name;
  }
}

TEST(HttpsClientTest, FailuresAreClassified) {
  TestHttpServer server;
  RefusingPort refusing;
  HttpsClient client;
  Context ctx = Context::Background();

  HttpsReply refused = client.Do(
      ctx,
      Post("http://127.0.0.1:" + std::to_string(refusing.port()) + "/x", "{}"));
  EXPECT_EQ(refused.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error.message().rfind(
                "POST \"http://127.0.0.1:" + std::to_string(refusing.port()) +
                    "/x\": ",
                0),
            0u)
      << refused.error.message();
  ASSERT_NE(refused.error.cause(), nullptr);

  HttpsReply unparsable = client.Do(ctx, Post("http://[::1/x", "{}"));
  EXPECT_EQ(unparsable.failure, HttpsFailure::kBadRequest);
  EXPECT_EQ(unparsable.error.message().rfind("parse \"http://[::1/x\": ", 0),
            0u)
      << unparsable.error.message();

  HttpsReply no_scheme = client.Do(ctx, Post("127.0.0.1/x", "{}"));
  EXPECT_EQ(no_scheme.failure, HttpsFailure::kBadRequest);
  EXPECT_EQ(no_scheme.error.message(), "parse \"127.0.0.1/x\": missing scheme");
  // A server address typed without its scheme is a URL that does not parse,
  // not one with the scheme "localhost" (which would read as no reply).
  HttpsReply host_port = client.Do(ctx, Post("localhost:8080/x", "{}"));
  EXPECT_EQ(host_port.failure, HttpsFailure::kBadRequest);
  EXPECT_EQ(host_port.error.message(),
            "parse \"localhost:8080/x\": missing scheme");

  HttpsReply other_scheme = client.Do(ctx, Post("ftp://127.0.0.1/x", "{}"));
  EXPECT_EQ(other_scheme.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(other_scheme.error.message(),
            "POST \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // The header arrives, then the connection ends before the announced body.
  CannedReply short_body = JsonReply(200, R"({"ok":)");
  short_body.announced_length = 1000;
  server.SetReply(short_body);
  HttpsReply cut = client.Do(ctx, Post(server.base_url() + "/", "{}"));
  EXPECT_EQ(cut.failure, HttpsFailure::kBodyRead) << cut.error.message();
  EXPECT_EQ(cut.status, 200);
  // An encoded body cut short is cut short too, whether or not the transport
  // undoes the encoding (WinHTTP may be unable to).
  CannedReply short_gzip;
  short_gzip.headers = {{"Content-Encoding", "gzip"}};
  short_gzip.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  short_gzip.announced_length = 1000;
  server.SetReply(short_gzip);
  HttpsReply cut_gzip = client.Do(ctx, Post(server.base_url() + "/", "{}"));
  EXPECT_EQ(cut_gzip.failure, HttpsFailure::kBodyRead)
      << cut_gzip.error.message();
  EXPECT_EQ(cut_gzip.status, 200);
  // A reply to HEAD announces the length of a body it never has.
  HttpsRequest head;
  head.method = "HEAD";
  head.url = server.base_url() + "/";
  server.SetReply(short_body);
  HttpsReply headed = client.Do(ctx, head);
  EXPECT_EQ(headed.failure, HttpsFailure::kNone) << headed.error.message();
  EXPECT_EQ(headed.status, 200);
}

// A URL of unsound syntax is refused before either transport sees it, with the
// same reason on every platform, and nothing is sent.
TEST(HttpsClientTest, UnparsableURLsAreRefusedAlike) {
  TestHttpServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"http://[::1:" + port + "/x", "missing ']' in host"},
      {"http://[zz]:" + port + "/x", "invalid IPv6 address \"zz\" in host"},
      {"http://[1::2::3]/x", "invalid IPv6 address \"1::2::3\" in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://127.0.0.1:" + port + "a/x",
       "invalid port \":" + port + "a\" after host"},
      {"http://127.0.0.1:99999/x", "invalid port \":99999\" after host"},
      {"http://127.0.0.1:-1/x", "invalid port \":-1\" after host"},
      {"http:///x", "missing host"},
      {"http://:" + port + "/x", "missing host"},
      {"http://127.0.0.1<:" + port + "/x",
       "invalid character \"<\" in host name"},
      {"http://a@b@127.0.0.1:" + port + "/x", "invalid userinfo"},
      {"http://127.0.0.1:" + port + "/x y", "invalid character \" \" in URL"},
      {"http://127.0.0.1:" + port + "/x\r\nX-Injected: 1",
       "invalid control character in URL"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // RFC 3986's sub-delims, which libcurl refuses in a host name.
  for (char c : std::string("!$&'()*+,;=")) {
    all.push_back(
        {"http://a" + std::string(1, c) + "b:" + port + "/x",
         "invalid character \"" + std::string(1, c) + "\" in host name"});
  }
  HttpsClient client;
  for (const Case& c : all) {
    HttpsReply reply = client.Do(Context::Background(), Post(c.url, "{}"));
    EXPECT_EQ(reply.failure, HttpsFailure::kBadRequest) << c.url;
    EXPECT_EQ(reply.error.message(), "parse \"" + c.url + "\": " + c.reason);
  }
  EXPECT_TRUE(server.Requests().empty());
  // Sound forms next to them still go: no path, user information.
  for (const std::string& url :
       {"http://127.0.0.1:" + port, "http://u:p@127.0.0.1:" + port + "/x"}) {
    HttpsReply reply = client.Do(Context::Background(), Post(url, "{}"));
    EXPECT_EQ(reply.failure, HttpsFailure::kNone)
        << url << ": " << reply.error.message();
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}

// What the shared check lets through, the transport parses too and reads as
// the same origin: IPv6 literals (an IPv4-mapped one, one with a zone), an
// empty port (the scheme's default), the host name bytes libcurl takes. And
// what the shared check refuses in a host name, libcurl refuses as well.
TEST(HttpsClientTest, SoundURLsPassTheSharedCheckAndTheTransport) {
  struct Case {
    const char* url;
    const char* host;  // as the transport reads it
    int port;
    bool ipv6;
  };
  const Case cases[] = {
      {"http://[::1]/x", "[::1]", 80, true},
      {"http://[::1]:8080/x", "[::1]", 8080, true},
      {"http://[::ffff:1.2.3.4]/x", "[::ffff:1.2.3.4]", 80, true},
      {"http://[fe80::1%25eth0]/x", "[fe80::1]", 80, true},
      {"http://[::1]:/x", "[::1]", 80, true},
      {"http://h:/x", "h", 80, false},
      {"https://h:/x", "h", 443, false},
      {"http://a~b_c-d.e:81/", "a~b_c-d.e", 81, false},
  };
  HttpsClientOptions options;
  HttpsTransport transport(options);
  ASSERT_EQ(transport.Unusable(), "");
  for (const Case& c : cases) {
    EXPECT_EQ(UrlSyntaxError(c.url), "") << c.url;
#ifdef _WIN32
    // Wine's WinHttpCrackUrl misreads IPv6 literals (a host "[").
    if (c.ipv6) continue;
#endif
    ASSERT_EQ(transport.Parse(c.url), "") << c.url;
    UrlOrigin origin = transport.Origin();
    EXPECT_EQ(origin.host, c.host) << c.url;
    EXPECT_EQ(origin.port, c.port) << c.url;
  }
  for (char c : std::string("!$&'()*+,;=")) {
    std::string url = "http://a" + std::string(1, c) + "b/";
    EXPECT_EQ(UrlSyntaxError(url),
              "invalid character \"" + std::string(1, c) + "\" in host name");
#ifndef _WIN32
    EXPECT_EQ(transport.Parse(url), "Bad hostname") << url;
#endif
  }
}

// Header fields that would break the request apart are never sent, nor is a
// method that is not a token.
TEST(HttpsClientTest, BadHeaderFieldsAndMethodsAreNeverSent) {
  TestHttpServer server;
  HttpsClient client;
  Context ctx = Context::Background();

  struct BadHeader {
    const char* name;
    std::pair<std::string, std::string> header;
    std::string reason;
  };
  const BadHeader bad_headers[] = {
      {"line feed in a value",
       {"Authorization", "Bearer a\nX-Injected: 1"},
       "invalid header field value for \"Authorization\""},
      {"carriage return in a value",
       {"Authorization", "Bearer a\rb"},
       "invalid header field value for \"Authorization\""},
      {"NUL in a value",
       {"X-Trace", std::string("a\0b", 3)},
       "invalid header field value for \"X-Trace\""},
      {"space in a name",
       {"X Trace", "1"},
       "invalid header field name \"X Trace\""},
      {"colon in a name",
       {"X-Trace: 1\r\nX-Injected", "1"},
       "invalid header field name \"X-Trace: 1\r\nX-Injected\""},
      {"empty name", {"", "1"}, "invalid header field name \"\""},
  };
  for (const BadHeader& c : bad_headers) {
    HttpsRequest request = Post(server.base_url() + "/h", "{}");
    request.headers.push_back(c.header);
    HttpsReply reply = client.Do(ctx, request);
    EXPECT_EQ(reply.failure, HttpsFailure::kNoReply) << c.name;
    EXPECT_EQ(reply.error.message(),
              "POST \"" + server.base_url() + "/h\": " + c.reason)
        << c.name;
  }
  // Nor is a method that is not a token.
  HttpsRequest bad_method = Post(server.base_url() + "/h", "{}");
  bad_method.method = "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nPOST";
  HttpsReply refused_method = client.Do(ctx, bad_method);
  EXPECT_EQ(refused_method.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(refused_method.error.message(),
            bad_method.method + " \"" + server.base_url() +
                "/h\": invalid method \"" + bad_method.method + "\"");
  // A tab inside a value is allowed.
  HttpsRequest tabbed = Post(server.base_url() + "/h", "{}");
  tabbed.headers.emplace_back("X-Trace", "a\tb");
  EXPECT_EQ(client.Do(ctx, tabbed).failure, HttpsFailure::kNone);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("X-Trace"), "a\tb");
}

TEST(HttpsClientTest, PasswordInURLIsMaskedInErrors) {
  RefusingPort refusing;
  HttpsClient client;
  std::string url =
      "http://user:secret@127.0.0.1:" + std::to_string(refusing.port()) + "/";
  HttpsReply reply = client.Do(Context::Background(), Post(url, "{}"));
  EXPECT_EQ(reply.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(reply.error.message().find("secret"), std::string::npos)
      << reply.error.message();
  EXPECT_NE(reply.error.message().find("user:xxxxx@"), std::string::npos)
      << reply.error.message();

  // Also in a URL that does not parse.
  HttpsReply unparsable =
      client.Do(Context::Background(), Post("http://user:secret@[::1/x", "{}"));
  EXPECT_EQ(unparsable.failure, HttpsFailure::kBadRequest);
  EXPECT_EQ(unparsable.error.message().rfind(
                "parse \"http://user:xxxxx@[::1/x\": ", 0),
            0u)
      << unparsable.error.message();
}

TEST(HttpsClientTest, RedirectsAreFollowedUpToTheLimit) {
  TestHttpServer server;
  const std::string base = server.base_url();
  server.SetHandler([base](const RecordedRequest& request) {
    CannedReply reply;
    if (request.target == "/start") {
      reply.status = 302;
      reply.headers = {{"Location", base + "/final"}};
    } else if (request.target == "/loop") {
      reply.status = 302;
      reply.headers = {{"Location", base + "/loop"}};
    } else {
      reply = JsonReply(200, R"({"at":"final"})");
    }
    return reply;
  });
  HttpsClient client(HttpsClientOptions{.max_redirects = 10});
  HttpsRequest get;
  get.method = "GET";

  get.url = base + "/start";
  HttpsReply followed = client.Do(Context::Background(), get);
  ASSERT_EQ(followed.failure, HttpsFailure::kNone) << followed.error.message();
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, R"({"at":"final"})");

  size_t before = server.Requests().size();
  get.url = base + "/loop";
  HttpsReply looping = client.Do(Context::Background(), get);
  EXPECT_EQ(looping.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(looping.status, 0);
  // The first request and ten redirects, then the transport gives up.
  EXPECT_EQ(server.Requests().size() - before, 11u);
}

HttpsRequest Get(const std::string& url) {
  HttpsRequest request;
  request.method = "GET";
  request.url = url;
  return request;
}

// Against a real TLS peer: its self-signed certificate is refused unless the
// client is told to trust it, the host name must match the certificate, and a
// redirect from https to plain http is not followed (the bearer token would
// travel in the clear).
TEST(HttpsClientTest, TlsPeerIsChecked) {
  TlsTestServer tls;
  ASSERT_NE(tls.port(), 0);
  TestHttpServer plain;
  const std::string tls_base =
      "https://localhost:" + std::to_string(tls.port());
  tls.AddReplyFile("ok.json",
                   "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                   "{\"tls\":true}");
  tls.AddReplyFile("to-http", "HTTP/1.0 302 Found\r\nLocation: " +
                                  plain.base_url() + "/leak\r\n\r\n");
  tls.AddReplyFile("to-https", "HTTP/1.0 302 Found\r\nLocation: " + tls_base +
                                   "/ok.json\r\n\r\n");
  Context ctx = Context::Background();
  HttpsClient untrusting;
  HttpsClient trusting(HttpsClientOptions{.ca_file = tls.cert_file()});

  struct Case {
    const char* name;
    const HttpsClient* client;
    std::string url;
    HttpsFailure failure;
    const char* reason;  // a part of the transport's text
  };
  const Case cases[] = {
      {"self-signed, not trusted", &untrusting, tls_base + "/ok.json",
       HttpsFailure::kNoReply, "self-signed certificate"},
      {"trusted", &trusting, tls_base + "/ok.json", HttpsFailure::kNone, ""},
      {"trusted, host name not in certificate", &trusting,
       "https://127.0.0.1:" + std::to_string(tls.port()) + "/ok.json",
       HttpsFailure::kNoReply, "'127.0.0.1'"},
      {"redirect to https", &trusting, tls_base + "/to-https",
       HttpsFailure::kNone, ""},
      {"redirect to plain http", &trusting, tls_base + "/to-http",
       HttpsFailure::kNoReply, "\"http\""},
  };
  for (const Case& c : cases) {
    HttpsReply reply = c.client->Do(ctx, Get(c.url));
    EXPECT_EQ(reply.failure, c.failure)
        << c.name << ": " << reply.error.message();
    if (c.failure == HttpsFailure::kNone) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.body, R"({"tls":true})") << c.name;
    } else {
      EXPECT_EQ(reply.status, 0) << c.name;
      EXPECT_NE(reply.error.message().find(c.reason), std::string::npos)
          << c.name << ": " << reply.error.message();
    }
  }
  EXPECT_TRUE(plain.Requests().empty());
}

// The bearer token must not follow a redirect to another server; nothing of
// the request goes there at all.
TEST(HttpsClientTest, AuthorizationStaysWithTheFirstServer) {
  TestHttpServer first, second;
  CannedReply moved;
  moved.status = 307;
  moved.headers = {{"Location", second.base_url() + "/there"}};
  first.SetReply(moved);
  HttpsRequest request = Post(first.base_url() + "/here", "{}");
  request.headers.emplace_back("Authorization", "Bearer secret");
  HttpsReply reply = HttpsClient().Do(Context::Background(), request);
  EXPECT_EQ(reply.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(reply.refused_redirect, second.base_url() + "/there");
  ASSERT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(first.Requests()[0].Header("Authorization"), "Bearer secret");
  EXPECT_TRUE(second.Requests().empty());
}

TEST(HttpsClientTest, TotalTimeLimitEndsASilentExchange) {
  TestHttpServer server;
  CannedReply silent;
  silent.never_answer = true;
  server.SetReply(silent);
  HttpsClient client(HttpsClientOptions{.total_timeout = milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  HttpsReply reply =
      client.Do(Context::Background(), Post(server.base_url() + "/", "{}"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.failure, HttpsFailure::kNoReply);
  EXPECT_EQ(reply.status, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpsClientTest, CancellingTheContextEndsTheExchange) {
  TestHttpServer server;
  CannedReply silent;
  silent.never_answer = true;
  server.SetReply(silent);
  HttpsClient client(HttpsClientOptions{.total_timeout = milliseconds(30000)});
  Context ctx = Context::Background().WithCancel();
  HttpsReply reply;
  std::chrono::steady_clock::duration took{};
  {
    // Cancelled once the server holds the request, waiting to answer.
    test::CancelWhen cancel(ctx, [&] { return !server.Requests().empty(); });
    reply = client.Do(ctx, Post(server.base_url() + "/", "{}"));
    took = std::chrono::steady_clock::now() - cancel.CanceledAt();
    EXPECT_TRUE(cancel.ReadySeen());
  }
  EXPECT_EQ(reply.failure, HttpsFailure::kNoReply);
  EXPECT_TRUE(reply.error.Is(Context::kCanceled)) << reply.error.message();
  EXPECT_LT(took, std::chrono::seconds(2));

  // A context that has already ended sends nothing.
  size_t before = server.Requests().size();
  HttpsReply late = client.Do(ctx, Post(server.base_url() + "/", "{}"));
  EXPECT_EQ(late.failure, HttpsFailure::kNoReply);
  EXPECT_TRUE(late.error.Is(Context::kCanceled)) << late.error.message();
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(HttpsClientTest, ContextDeadlineEndsTheExchange) {
  TestHttpServer server;
  CannedReply silent;
  silent.never_answer = true;
  server.SetReply(silent);
  HttpsClient client;
  Context ctx = Context::Background().WithTimeout(milliseconds(300));
  HttpsReply reply = client.Do(ctx, Post(server.base_url() + "/", "{}"));
  EXPECT_EQ(reply.failure, HttpsFailure::kNoReply);
  EXPECT_TRUE(reply.error.Is(Context::kDeadlineExceeded))
      << reply.error.message();
}

#ifndef _WIN32
// libcurl is opened on the first exchange, so these run in a fresh process
// each: the test process itself has opened it long before.
class HttpsClientLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpsClientLoadingTest, MissingLibraryIsANoReplyWithItsCause) {
  EXPECT_EXIT(
      {
        curl_missing = true;
        HttpsClient client;
        const std::string want =
            "POST \"http://user:xxxxx@127.0.0.1:9/up\": cannot load "
            "libcurl.so.4: libcurl-missing.so.4: cannot open shared object "
            "file: No such file or directory";
        bool ok = true;
        // The second exchange gets the same answer without a second try.
        for (int i = 0; i < 2; ++i) {
          HttpsReply reply =
              client.Do(Context::Background(),
                        Post("http://user:secret@127.0.0.1:9/up", "{}"));
          if (reply.failure != HttpsFailure::kNoReply ||
              reply.error.message() != want) {
            std::fprintf(stderr, "exchange %d: failure %d, error \"%s\"\n", i,
                         static_cast<int>(reply.failure),
                         reply.error.message().c_str());
            ok = false;
          }
        }
        if (curl_openings != 1) {
          std::fprintf(stderr, "opened %d times\n", curl_openings.load());
          ok = false;
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpsClientLoadingTest, FirstExchangesAtOnceOpenTheLibraryOnce) {
  EXPECT_EXIT(
      {
        TestHttpServer server;
        server.SetReply(JsonReply(200, R"({"ok":true})"));
        HttpsClient client;
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([&] {
            HttpsReply reply = client.Do(Context::Background(),
                                         Post(server.base_url() + "/", "{}"));
            if (reply.failure == HttpsFailure::kNone && reply.status == 200 &&
                reply.body == R"({"ok":true})") {
              ++answered;
            } else {
              std::fprintf(stderr, "exchange failed: %s\n",
                           reply.error.message().c_str());
            }
          });
        }
        for (auto& t : threads) t.join();
        server.Stop();
        if (curl_openings != 1) {
          std::fprintf(stderr, "opened %d times\n", curl_openings.load());
        }
        std::exit(answered == 4 && curl_openings == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace velmora
