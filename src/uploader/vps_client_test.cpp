/*
 * Exercises the service client against local HTTP and TLS test servers, checking both what it
 * sends and what it reports back. A typical test sets a canned reply, makes one doJSON call with
 * the small encoder and decoder helpers below, then compares the status, the error text and the
 * filled record, while the server's request log shows what went out. Error texts are compared in
 * full or by their start, so rewording a message in the client breaks these tests. URL
 * normalisation, refusal texts, the session's JSON form and the identification fields are checked
 * without an exchange.
 */
#include "uploader/vps_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json_reader.h"
#include "base/platform.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using test::CannedReply;
using test::JsonReply;
using test::RecordedRequest;
using test::RefusingPort;
using test::TestHttpServer;
using test::TlsTestServer;

// Stops just before the base URL; the tests append the base and ": " to get the whole start of a
// no-reply message.
constexpr const char* kNoReplyPrefix = "không kết nối được tới máy chủ ";

// The shape most service replies share.
struct Reply {
  // Starts false, so true after a call can only come from the decoder, and false with no error
  // shows that the record was left alone.
  bool ok = false;
  std::string messageVi;
};

// The decoder keeps the raw pointer, so the Reply must stay alive until doJSON has returned.
// Members that are not bound here are ignored rather than refused.
JSONDecoder into(Reply* out) {
  return [out](const AnyValue& v) {
    return DecodeJsonRecord(
        v, {BindJson("ok", &out->ok), BindJson("messageVi", &out->messageVi)});
  };
}

// The text is captured by value, unlike jsonBody, which keeps a reference. That is what lets a
// test pass a temporary such as body("{}"). The text goes out unchecked, so it need not be JSON.
JSONEncoder body(std::string json) {
  return [json]() -> Result<std::string> { return json; };
}

// A client of `base` whose exchanges end after `limit`.
VPSClient clientWithLimit(const std::string& base, milliseconds limit) {
  VPSClient client = NewVPSClient(base);
  // The transport is held through a pointer to const, so its limit cannot be altered in place; a
  // whole new one replaces it. The reply cap is repeated here because the new options start from
  // their own defaults.
  client.HTTPClient = std::make_shared<const HttpsClient>(HttpsClientOptions{
      .total_timeout = limit, .max_body_bytes = kServiceReplyCap});
  return client;
}

TEST(NewVPSClientTest, NormalisesTheServerURL) {
  struct Case {
    const char* name;
    const char* given;
    std::string base;
  };
  const Case cases[] = {
      {"plain", "https://vps.example.com", "https://vps.example.com"},
      {"spaces and slashes", "  https://vps.example.com///  ",
       "https://vps.example.com"},
      {"path prefix kept", "\thttps://vps.example.com/svc/v1/\n",
       "https://vps.example.com/svc/v1"},
      {"empty", "", VELMORA_DEFAULT_SERVER_URL},
      {"only white space", " \t\n", VELMORA_DEFAULT_SERVER_URL},
      {"only slashes", "///", VELMORA_DEFAULT_SERVER_URL},
  };
  for (const Case& c : cases) {
    VPSClient client = NewVPSClient(c.given);
    EXPECT_EQ(client.BaseURL, c.base) << c.name;
    // Must be an ASSERT, since the checks after it dereference the transport.
    ASSERT_NE(client.HTTPClient, nullptr) << c.name;
    EXPECT_EQ(client.HTTPClient->options().total_timeout,
              std::chrono::seconds(30))
        << c.name;
    EXPECT_EQ(client.HTTPClient->options().max_body_bytes, 4u * 1024 * 1024)
        << c.name;
    EXPECT_EQ(client.HTTPClient->options().max_redirects, 10) << c.name;
  }
  // The table compares with the build macro and would follow any change to it; this literal pins
  // the actual value.
  EXPECT_EQ(DefaultServerURL(), "https://vps.velmora.example");
}

TEST(NewVPSClientTest, PathPrefixPrecedesTheServicePath) {
  TestHttpServer server;
  // After trimming and dropping "//", the base ends in "/svc/v1". doJSON joins the path without
  // adding a separator, which gives "/svc/v1/api/auth/login" with no doubled slash.
  VPSClient client = NewVPSClient("  " + server.base_url() + "/svc/v1//  ");
  JSONExchange done = client.doJSON(Context::Background(), "POST",
                                    "/api/auth/login", "", body("{}"), nullptr);
  ASSERT_TRUE(done.err.ok()) << done.err.error().message();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/svc/v1/api/auth/login");
}

TEST(DoJSONTest, RepliesAreJudgedByTheirBody) {
  // Valid JSON that is 20 bytes longer than the cap: 18 before the padding and 2 after it. Reading
  // stops inside the "pad" string, so the text no longer parses. Although "ok":true comes first,
  // the record must stay unfilled, because nothing is decoded until the whole value has parsed.
  std::string big =
      R"({"ok":true,"pad":")" + std::string(kServiceReplyCap, 'a') + R"("})";
  CannedReply html;
  html.status = 500;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<html><body>Internal Server Error</body></html>";
  struct Case {
    const char* name;
    CannedReply reply;
    int status;
    std::string error;  // "" for none
    Reply filled;
  };
  // Status and error are independent: 401 and 200 both come back without an error when the body
  // parses, and both 500 and 200 carry the format error when it does not. " Sai mật khẩu " keeps
  // its spaces because trimming is left to refusalError. The key "OK" fills "ok", so key matching
  // ignores case.
  const Case cases[] = {
      {"500 with HTML",
       html,
       500,
       "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 500)",
       {}},
      {"200 with empty body", JsonReply(200, ""), 200, "", {}},
      {"200 with blank body", JsonReply(200, " \r\n\t"), 200, "", {}},
      {"401 with messageVi",
       JsonReply(401, R"({"messageVi":" Sai mật khẩu "})"),
       401,
       "",
       {false, " Sai mật khẩu "}},
      {"200 accepted",
       JsonReply(200, R"({"OK":true,"extra":[1,2]})"),
       200,
       "",
       {true, ""}},
      {"wrong JSON type",
       JsonReply(200, R"({"ok":"yes"})"),
       200,
       "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 200)",
       {}},
      {"text after the value",
       JsonReply(200, R"({"ok":true} {})"),
       200,
       "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 200)",
       {}},
      {"over 4 MiB of valid JSON",
       JsonReply(200, big),
       200,
       "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 200)",
       {}},
      {"null leaves the record", JsonReply(200, "null"), 200, "", {}},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    // A fresh record for each case, so a value filled by an earlier reply cannot hide a missing
    // one.
    Reply out;
    JSONExchange done = client.doJSON(Context::Background(), "POST", "/x", "",
                                      body("{}"), into(&out));
    EXPECT_EQ(done.status, c.status) << c.name;
    EXPECT_EQ(done.err.ok() ? "" : done.err.error().message(), c.error)
        << c.name;
    EXPECT_EQ(out.ok, c.filled.ok) << c.name;
    EXPECT_EQ(out.messageVi, c.filled.messageVi) << c.name;
  }
}

// A body that ends before its announced length is a read failure: the status
// and the transport's text, not the format message.
TEST(DoJSONTest, BodyCutShortIsAReadFailure) {
  CannedReply cut = JsonReply(200, R"({"ok":true,)");
  // Only 11 bytes follow although 4096 are announced. Those 11 bytes are broken JSON as well, so a
  // client that parsed what it had received would give the format message instead.
  cut.announced_length = 4096;
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  server.SetReply(cut);
  Reply out;
  JSONExchange done = client.doJSON(Context::Background(), "POST", "/x", "",
                                    body("{}"), into(&out));
  EXPECT_EQ(done.status, 200);
  ASSERT_FALSE(done.err.ok());
  // The format message contains the word "JSON", so its absence tells the two failures apart
  // without fixing the transport's wording.
  EXPECT_EQ(done.err.error().message().find("JSON"), std::string::npos)
      << done.err.error().message();
}

TEST(DoJSONTest, ReplyBodyIsIgnoredWithoutARecord) {
  TestHttpServer server;
  // Not JSON on purpose: if the body were parsed despite the empty decoder, the call would return
  // the format error.
  server.SetReply(JsonReply(200, "<not json>"));
  VPSClient client = NewVPSClient(server.base_url());
  JSONExchange done =
      client.doJSON(Context::Background(), "GET", "/x", "", nullptr, nullptr);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.err.ok());
}

TEST(DoJSONTest, HeadersFollowTheBodyAndTheToken) {
  struct Case {
    const char* name;
    bool with_body;
    const char* token;
    // nullopt means the header must be absent, which is not the same as present with an empty
    // value.
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"body and token", true, "tok-123", "Bearer tok-123"},
      {"token trimmed", true, "  tok-123 \t", "Bearer tok-123"},
      {"token of only spaces", true, "   ", std::nullopt},
      {"no token", true, "", std::nullopt},
      {"no body", false, "tok", "Bearer tok"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    // The server's log grows across the cases, so the count is taken before each call. One more
    // entry proves a single request, and the last entry is then the one to inspect.
    size_t before = server.Requests().size();
    // The nullptr branch becomes an empty JSONEncoder, which means no body. Such a request must
    // also go without Content-Type, even though the method is POST.
    JSONExchange done =
        client.doJSON(Context::Background(), "POST", "/api/check-lock", c.token,
                      c.with_body ? body(R"({"imei":"1"})") : nullptr, nullptr);
    ASSERT_TRUE(done.err.ok()) << c.name << ": " << done.err.error().message();
    std::vector<RecordedRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const RecordedRequest& r = seen.back();
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.target, "/api/check-lock") << c.name;
    EXPECT_EQ(r.Header("Accept"), "application/json") << c.name;
    EXPECT_EQ(r.Header("Content-Type"),
              c.with_body ? std::optional<std::string>(
                                "application/json; charset=utf-8")
                          : std::nullopt)
        << c.name;
    EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(r.body, c.with_body ? R"({"imei":"1"})" : "") << c.name;
  }

  // A token with a line break inside would start a header of its own: the
  // request is never sent.
  size_t before = server.Requests().size();
  // Trimming takes off only the outer spaces; the CR LF in the middle survives and reaches the
  // transport, which rejects the header value. The failure is then reported like any other missing
  // reply, with status 0 and the server named.
  JSONExchange split =
      client.doJSON(Context::Background(), "POST", "/api/check-lock",
                    " tok\r\nX-Injected: 1 ", body("{}"), nullptr);
  EXPECT_EQ(split.status, 0);
  ASSERT_FALSE(split.err.ok());
  EXPECT_EQ(split.err.error().message(),
            std::string(kNoReplyPrefix) + server.base_url() + ": POST \"" +
                server.base_url() +
                "/api/check-lock\": invalid header field value for "
                "\"Authorization\"");
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(DoJSONTest, EncodingFailureSendsNothing) {
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  // The encoder's text has its own "json: " start, so the expected message shows both parts: the
  // client's prefix, then the original text unchanged. The original error must also remain
  // reachable as the cause.
  JSONEncoder failing = []() -> Result<std::string> {
    return Error("json: unsupported value: NaN");
  };
  JSONExchange done =
      client.doJSON(Context::Background(), "POST", "/x", "", failing, nullptr);
  EXPECT_EQ(done.status, 0);
  ASSERT_FALSE(done.err.ok());
  EXPECT_EQ(done.err.error().message(),
            "lỗi mã hóa JSON: json: unsupported value: NaN");
  ASSERT_NE(done.err.error().cause(), nullptr);
  EXPECT_EQ(done.err.error().cause()->message(),
            "json: unsupported value: NaN");
  // An empty log shows that the body is encoded before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(DoJSONTest, UnbuildableRequestKeepsTheTransportError) {
  // The bracket opened for the IPv6 host is never closed, so the URL cannot be parsed and no
  // server is needed.
  VPSClient client = NewVPSClient("http://[::1");
  JSONExchange done = client.doJSON(Context::Background(), "POST", "/x", "",
                                    body("{}"), nullptr);
  EXPECT_EQ(done.status, 0);
  ASSERT_FALSE(done.err.ok());
  // rfind with position 0 tests for a start. The message must begin with the transport's own
  // "parse" text, not with kNoReplyPrefix, because no server was ever contacted. The parser's
  // reason after it is left open.
  EXPECT_EQ(done.err.error().message().rfind("parse \"http://[::1/x\": ", 0),
            0u)
      << done.err.error().message();
}

// Every way of getting no reply reads "không kết nối được tới máy chủ BASE: "
// followed by the transport's text, with the transport error attached.
TEST(DoJSONTest, NoReplyNamesTheServer) {
  TestHttpServer silent;
  CannedReply never;
  never.never_answer = true;
  silent.SetReply(never);
  RefusingPort refusing;
  TlsTestServer tls;
  // The certificate case needs a listening port; with 0 the connection would fail before any
  // handshake.
  ASSERT_NE(tls.port(), 0);

  struct Case {
    const char* name;
    std::string base;
    // Kept to a fragment so that the transport may word the rest freely; "onnect" matches both
    // "Connect" and "connect".
    const char* reason;  // a part of the transport's text
    // Only the silent server should ever reach the limit; the others get
    // room for a handshake on a loaded machine.
    milliseconds limit;
  };
  const Case cases[] = {
      {"never answers", silent.base_url(), "timed out", milliseconds(500)},
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(refusing.port()), "onnect",
       milliseconds(8000)},
      {"self-signed certificate",
       "https://localhost:" + std::to_string(tls.port()), "certificate",
       milliseconds(8000)},
  };
  for (const Case& c : cases) {
    VPSClient client = clientWithLimit(c.base, c.limit);
    auto start = std::chrono::steady_clock::now();
    Reply out;
    JSONExchange done =
        client.doJSON(Context::Background(), "POST", "/api/auth/login", "",
                      body("{}"), into(&out));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(done.status, 0) << c.name;
    ASSERT_FALSE(done.err.ok()) << c.name;
    const Error& err = done.err.error();
    std::string prefix = kNoReplyPrefix + c.base + ": ";
    EXPECT_EQ(err.message().rfind(prefix, 0), 0u)
        << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(c.reason), std::string::npos)
        << c.name << ": " << err.message();
    ASSERT_NE(err.cause(), nullptr) << c.name;
    // Equality, not just containment: the message is exactly the prefix plus the cause's text,
    // with nothing added between or after.
    EXPECT_EQ(prefix + err.cause()->message(), err.message()) << c.name;
    // Above the longest limit of 8 seconds, so this fails only when a call overruns its own time
    // limit.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(DoJSONTest, CancellationReturnsPromptly) {
  TestHttpServer server;
  CannedReply never;
  never.never_answer = true;
  server.SetReply(never);
  VPSClient client = NewVPSClient(server.base_url());
  Context ctx = Context::Background().WithCancel();
  JSONExchange done;
  std::chrono::steady_clock::duration took{};
  {
    // Cancelled once the server holds the request, waiting to answer.
    test::CancelWhen cancel(ctx, [&] { return !server.Requests().empty(); });
    done = client.doJSON(ctx, "POST", "/api/cable-log?lang=vi", "tok",
                         body("{}"), nullptr);
    // Measured from the moment of cancellation, so time spent connecting does not count. It has to
    // be read inside the block, while the helper still exists.
    took = std::chrono::steady_clock::now() - cancel.CanceledAt();
    EXPECT_TRUE(cancel.ReadySeen());
  }
  EXPECT_EQ(done.status, 0);
  ASSERT_FALSE(done.err.ok());
  // The cancellation must still be recognisable through the error that names the server, so
  // callers can tell it from a network failure.
  EXPECT_TRUE(done.err.error().Is(Context::kCanceled))
      << done.err.error().message();
  EXPECT_EQ(done.err.error().message().rfind(
                kNoReplyPrefix + server.base_url() + ": ", 0),
            0u);
  // Within a second of the cancellation.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(DoJSONTest, ClientWithoutTransportStillWorks) {
  TestHttpServer server;
  server.SetReply(JsonReply(200, R"({"ok":true})"));
  // Built by hand, so HTTPClient is null and BaseURL skips normalisation. doJSON has to supply a
  // transport itself instead of dereferencing the null pointer.
  VPSClient client;
  client.BaseURL = server.base_url();
  Reply out;
  JSONExchange done = client.doJSON(Context::Background(), "POST", "/x", "",
                                    body("{}"), into(&out));
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.err.ok());
  EXPECT_TRUE(out.ok);
}

TEST(RefusalErrorTest, ServiceMessageWinsThenErrorThenFallback) {
  struct Case {
    const char* name;
    const char* message_vi;
    const char* error;
    int status;
    const char* want;
  };
  // White space counts as empty: " \t" gives way to " quota_exceeded ", which is then trimmed. The
  // fallback prints whatever status it gets, including 200 for a refusal inside a successful reply
  // and 0 when none arrived.
  const Case cases[] = {
      {"messageVi", "  Hết lượt kiểm tra ", "quota_exceeded", 402,
       "Hết lượt kiểm tra"},
      {"blank messageVi", " \t", " quota_exceeded ", 402, "quota_exceeded"},
      {"neither", "", "  ", 200, "đăng nhập thất bại (HTTP 200)"},
      {"no reply status", "", "", 0, "đăng nhập thất bại (HTTP 0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalError(c.message_vi, c.error,
                           "đăng nhập thất bại (HTTP %d)", c.status)
                  .message(),
              c.want)
        << c.name;
  }
}

TEST(AuthSessionTest, JsonFormLeavesOutEmptyOptionalFields) {
  AuthSession account;
  account.AuthType = "account";
  account.Token = "t1";
  account.Nick = "an";
  account.Role = "admin";
  account.Quota = 5;
  account.Unlimited = true;
  account.PairCode = "P-1";
  // Compared as exact text, so both key order and omissions are fixed. The three guest fields are
  // unset here and must not appear, not even as empty strings.
  EXPECT_EQ(EncodeJson(account),
            R"({"authType":"account","token":"t1","nick":"an","role":"admin",)"
            R"("quota":5,"unlimited":true,"pairCode":"P-1"})");
  AuthSession guest;
  guest.AuthType = "guest_pass";
  guest.Token = "t2";
  guest.Nick = "KVT-****-CDEF";
  guest.GuestPassID = "gp-9";
  guest.GuestCodeMask = "KVT-****-CDEF";
  guest.ExpiresAt = "2026-12-31T00:00:00Z";
  // A quota of 0 is still written, whereas the unset role, unlimited and pairCode vanish.
  EXPECT_EQ(EncodeJson(guest),
            R"({"authType":"guest_pass","token":"t2","nick":"KVT-****-CDEF",)"
            R"("quota":0,"guestPassId":"gp-9","guestCodeMask":"KVT-****-CDEF",)"
            R"("expiresAt":"2026-12-31T00:00:00Z"})");
  // The four keys that remain for a default session are the ones a reader can rely on finding.
  EXPECT_EQ(EncodeJson(AuthSession{}),
            R"({"authType":"","token":"","nick":"","quota":0})");
}

TEST(ClientIdentificationTest, NamesClientVersionAndDevice) {
  // The keys come out in alphabetical order, appVersion before client. The device ID ends with the
  // host's platform name, so the expected text is put together at run time.
  EXPECT_EQ(clientIdentification().Encode(),
            R"({"appVersion":"pc-client-1.0.0","client":"velmora-pc",)"
            R"("deviceId":"velmora-pc-)" +
                CurrentClientPlatform() + R"("})");
}

}  // namespace
}  // namespace velmora
