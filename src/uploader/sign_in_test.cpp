/*
 * Checks code normalisation and credit selection directly, and both sign-in calls against a local
 * HTTP server that returns canned replies. Each network test sets a reply, makes the call through
 * a VPSClient pointed at the server, then looks at the returned session or error, the recorded
 * requests, or both. Tables of cases share one server, so the reply is replaced before each call
 * wherever it differs between cases.
 */
#include "uploader/sign_in.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "tests/support/test_http_server.h"

namespace velmora {
namespace {

using test::CannedReply;
using test::JsonReply;
using test::RecordedRequest;
using test::TestHttpServer;

// The string members of a recorded JSON body.
AnyMap bodyOf(const RecordedRequest& request) {
  // A body that is not a JSON object gives an empty map, so the caller's size and member checks
  // fail with a readable message.
  Result<AnyValue> parsed = ParseJson(request.body, JsonParseMode::kWholeBody);
  if (!parsed.ok() || !parsed->is_map()) return {};
  return parsed->as_map();
}

// The marker keeps an absent or non-string member distinct from one sent as an empty string.
std::string member(const AnyMap& body, std::string_view key) {
  const AnyValue* v = FindKey(body, key);
  return v != nullptr && v->is_string() ? v->as_string() : "<missing>";
}

// These three members come from clientIdentification() and must be in both sign-in bodies. The
// device id is built from the running platform, so the expectation holds wherever the test runs.
void expectIdentification(const AnyMap& body, const std::string& name) {
  EXPECT_EQ(member(body, "client"), "velmora-pc") << name;
  EXPECT_EQ(member(body, "appVersion"), "pc-client-1.0.0") << name;
  EXPECT_EQ(member(body, "deviceId"), "velmora-pc-" + CurrentClientPlatform())
      << name;
}

TEST(NormalizeGuestPassCodeTest, ReshapesTypedCodes) {
  struct Case {
    const char* typed;
    const char* want;
  };
  // The unreshaped cases each miss one condition. "abc-abcd-1234" keeps eleven characters but has
  // the wrong prefix; "12!4" loses its "!" and leaves ten; "ábcd" loses the whole "á" and also
  // leaves ten. Because the text comes back whole, the "!" and the "Á" are still there in the
  // result.
  const Case cases[] = {
      {"KVT-ABCD-1234", "KVT-ABCD-1234"},
      {"kvt-abcd-1234", "KVT-ABCD-1234"},
      {"  kvt abcd 1234 \t", "KVT-ABCD-1234"},
      {"kvt.abcd.1234", "KVT-ABCD-1234"},
      {"kvtabcd1234", "KVT-ABCD-1234"},
      {"KVT–ABCD—1234", "KVT-ABCD-1234"},  // en and em dashes
      {"k v t a b c d 1 2 3 4", "KVT-ABCD-1234"},
      // Not reshaped: the trimmed, upper-cased text comes back whole.
      {"abc-abcd-1234", "ABC-ABCD-1234"},
      {"kvt-abcd-123", "KVT-ABCD-123"},
      {"kvt-abcd-12345", "KVT-ABCD-12345"},
      {"kvt-abcd-12!4", "KVT-ABCD-12!4"},
      {" kvt-ábcd-1234 ", "KVT-ÁBCD-1234"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeGuestPassCode(c.typed), c.want) << c.typed;
  }
}

TEST(NormalizeGuestPassCodeTest, LocalCheckTestsLengthAndPrefixOnly) {
  struct Case {
    const char* typed;
    bool accepted;
  };
  // Each refused code fails on length or prefix. "kvt-abcd-123" has 12 bytes and "kvt-abcd-12345"
  // has 14, while "kvt_abcd_12!4" has the right 13 but begins with "KVT_". "kvt-ábc-1234" reaches
  // 13 as 4 + 2 + 2 + 1 + 4.
  const Case cases[] = {
      {"kvt abcd 1234", true},
      {"kvt-abcd-12!4", true},  // 13 bytes and "KVT-": goes as typed
      {"kvt-ábc-1234", true},   // "Á" is two bytes: 13 bytes in all
      {"abc-abcd-1234", false},
      {"kvt-abcd-123", false},
      {"kvt-abcd-12345", false},
      {"kvt_abcd_12!4", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAcceptedGuestPassCode(NormalizeGuestPassCode(c.typed)),
              c.accepted)
        << c.typed;
  }
}

TEST(GuestPassCreditsTest, FallsBackFromRemainingToCreditsToQuota) {
  struct Case {
    int64_t remaining, credits, quota, want;
  };
  // Only a remaining count of exactly 0 opens the fallback, so -1 stays -1 although credits is 3.
  // A negative credits is passed over in favour of a positive quota (0, -2, 4 gives 4), and when
  // neither is positive the result stays 0.
  const Case cases[] = {
      {0, 3, 0, 3}, {0, 0, 2, 2},   {0, 0, 0, 0},  {5, 3, 2, 5},
      {0, 3, 2, 3}, {-1, 3, 2, -1}, {0, -2, 4, 4}, {0, -2, -4, 0},
  };
  for (const Case& c : cases) {
    GuestPassResponse reply;
    reply.RemainingCredits = c.remaining;
    reply.Credits = c.credits;
    reply.Quota = c.quota;
    EXPECT_EQ(guestPassCredits(reply), c.want)
        << c.remaining << "/" << c.credits << "/" << c.quota;
  }
}

TEST(LoginTest, MissingNickOrPasswordIsRefusedLocally) {
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  struct Case {
    const char* nick;
    const char* password;
  };
  // The second case shows that the nick is trimmed before it is tested; the third fails on the
  // password alone.
  const Case cases[] = {{"", "pw"}, {"  \t", "pw"}, {"an", ""}, {"", ""}};
  for (const Case& c : cases) {
    Result<AuthSession> got =
        client.Login(Context::Background(), c.nick, c.password);
    ASSERT_FALSE(got.ok()) << "'" << c.nick << "'/'" << c.password << "'";
    EXPECT_EQ(got.error().message(),
              "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu");
  }
  // Proves that the check runs before the exchange: a call that reached doJSON would have left a
  // recorded request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(LoginTest, SendsTrimmedNickAndPasswordAsEntered) {
  TestHttpServer server;
  // The smallest reply Login accepts: status 200, ok true and a token that is not blank.
  server.SetReply(JsonReply(200, R"({"ok":true,"token":"t"})"));
  VPSClient client = NewVPSClient(server.base_url());
  // The password is three spaces, which must be neither refused as empty nor trimmed on the way
  // out.
  Result<AuthSession> got =
      client.Login(Context::Background(), "  an.nguyen \n", "   ");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<RecordedRequest> seen = server.Requests();
  // Fatal on failure, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  // nullopt means the header is absent altogether, not sent empty: Login passes an empty token,
  // for which doJSON adds no header.
  EXPECT_EQ(seen[0].Header("Authorization"), std::nullopt);
  AnyMap body = bodyOf(seen[0]);
  // Nick and password plus the three identification members; the count would expose any extra
  // member being sent.
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(member(body, "nick"), "an.nguyen");
  EXPECT_EQ(member(body, "password"), "   ");
  expectIdentification(body, "login");
}

TEST(LoginTest, RefusalsFollowTheRefusalRule) {
  // Built by hand because the body must not be JSON. This case fails inside doJSON, so its message
  // is the format error and not the login fallback.
  CannedReply html;
  html.status = 502;
  html.body = "<html>Bad Gateway</html>";
  struct Case {
    const char* name;
    CannedReply reply;
    const char* want;
  };
  // Blank text counts as missing, so "  " in messageVi lets error through, and the chosen text is
  // trimmed. The 200 cases fail for lack of ok or of a usable token, and the fallback then quotes
  // 200. The 500 case shows that ok and a token do not make up for another status.
  const Case cases[] = {
      {"messageVi first",
       JsonReply(401, R"({"messageVi":" Sai mật khẩu ","error":"bad_pw"})"),
       "Sai mật khẩu"},
      {"then error", JsonReply(401, R"({"messageVi":"  ","error":" bad_pw "})"),
       "bad_pw"},
      {"then fallback", JsonReply(401, R"({"ok":false})"),
       "đăng nhập thất bại (HTTP 401)"},
      {"ok without token", JsonReply(200, R"({"ok":true})"),
       "đăng nhập thất bại (HTTP 200)"},
      {"ok with blank token", JsonReply(200, R"({"ok":true,"token":" \t"})"),
       "đăng nhập thất bại (HTTP 200)"},
      {"blank token with message",
       JsonReply(200,
                 R"({"ok":true,"token":"","messageVi":"Tài khoản hết hạn"})"),
       "Tài khoản hết hạn"},
      {"empty body", JsonReply(200, ""), "đăng nhập thất bại (HTTP 200)"},
      {"token but not 200", JsonReply(500, R"({"ok":true,"token":"t"})"),
       "đăng nhập thất bại (HTTP 500)"},
      {"not JSON", html,
       "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 502)"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    Result<AuthSession> got = client.Login(Context::Background(), "an", "pw");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(LoginTest, SessionComesFromTheReply) {
  struct Case {
    const char* name;
    const char* reply;
    AuthSession want;
  };
  // Token and nick are expected trimmed, while role keeps its surrounding spaces because Login
  // copies it as it came.
  AuthSession full;
  full.AuthType = "account";
  full.Token = "tok-1";
  full.Nick = "An Nguyễn";
  full.Role = " admin ";
  full.Quota = 12;
  full.Unlimited = true;
  full.PairCode = "PAIR-7";
  // Expected when the reply's nick is blank: the nick sent is used, already trimmed from " an " to
  // "an". The reply for this case also writes its keys as "OK" and "Token", which must still be
  // matched.
  AuthSession bare;
  bare.AuthType = "account";
  bare.Token = "tok-2";
  bare.Nick = "an";
  const Case cases[] = {
      {"every field",
       R"({"ok":true,"token":" tok-1 ","nick":" An Nguyễn ","role":" admin ",)"
       R"("quota":12,"unlimited":true,"pairCode":"PAIR-7"})",
       full},
      {"no nick in the reply", R"({"OK":true,"Token":"tok-2","nick":"  "})",
       bare},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(JsonReply(200, c.reply));
    Result<AuthSession> got = client.Login(Context::Background(), " an ", "pw");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Comparing the encoded text covers the whole session at once: an optional field set by
    // mistake would show up as an extra member.
    EXPECT_EQ(EncodeJson(got.value()), EncodeJson(c.want)) << c.name;
  }
}

TEST(RedeemGuestPassTest, MalformedCodesAreRefusedLocally) {
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  // "KVT" alone is shorter than the four-byte prefix "KVT-", and the empty code checks that the
  // length test copes with no text at all.
  for (const char* code :
       {"", "ABC-ABCD-1234", "kvt-abcd-123", "kvt-abcd-12345", "KVT"}) {
    Result<AuthSession> got =
        client.RedeemGuestPass(Context::Background(), code);
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.error().message(),
              "mã lượt lẻ phải có định dạng KVT-XXXX-XXXX")
        << code;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(RedeemGuestPassTest, SendsTheNormalisedCodeTwice) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  // The second code is not reshaped, since only ten letters and digits remain, but it has 13 bytes
  // and the right prefix, so it is sent with its "!".
  const Case cases[] = {
      {" kvt abcd.1234 ", "KVT-ABCD-1234"},
      {"kvt-abcd-12!4", "KVT-ABCD-12!4"},
  };
  TestHttpServer server;
  // Enough for success here, as redeeming does not need a token in the reply.
  server.SetReply(JsonReply(200, R"({"ok":true})"));
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    Result<AuthSession> got =
        client.RedeemGuestPass(Context::Background(), c.typed);
    ASSERT_TRUE(got.ok()) << c.typed << ": " << got.error().message();
    // The server keeps requests from earlier turns of the loop, so the newest is the one to check.
    RecordedRequest sent = server.Requests().back();
    EXPECT_EQ(sent.method, "POST") << c.typed;
    EXPECT_EQ(sent.target, "/api/guest-pass/redeem") << c.typed;
    EXPECT_EQ(sent.Header("Authorization"), std::nullopt) << c.typed;
    AnyMap body = bodyOf(sent);
    // The code under its two names plus the three identification members.
    EXPECT_EQ(body.size(), 5u) << c.typed;
    EXPECT_EQ(member(body, "code"), c.sent) << c.typed;
    EXPECT_EQ(member(body, "passCode"), c.sent) << c.typed;
    expectIdentification(body, c.typed);
  }
}

TEST(RedeemGuestPassTest, RefusalsFollowTheRefusalRule) {
  struct Case {
    const char* name;
    CannedReply reply;
    const char* want;
  };
  // The "200 without ok" case carries a token, which must not turn the reply into a success.
  const Case cases[] = {
      {"messageVi first",
       JsonReply(404, R"({"messageVi":"Mã đã dùng","error":"used"})"),
       "Mã đã dùng"},
      {"then error", JsonReply(404, R"({"error":" used "})"), "used"},
      {"then fallback", JsonReply(404, "{}"),
       "mã lượt lẻ không hợp lệ (HTTP 404)"},
      {"200 without ok", JsonReply(200, R"({"token":"t"})"),
       "mã lượt lẻ không hợp lệ (HTTP 200)"},
      {"empty body", JsonReply(200, ""), "mã lượt lẻ không hợp lệ (HTTP 200)"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    Result<AuthSession> got =
        client.RedeemGuestPass(Context::Background(), "KVT-ABCD-1234");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(RedeemGuestPassTest, SessionComesFromTheReply) {
  struct Case {
    const char* name;
    const char* reply;
    const char* want_json;
  };
  // The first case gives every source a different value to show precedence: token over
  // sessionToken, passId over id, and 2 remaining over the 9 in credits and quota. Its role,
  // unlimited and pairCode must not reach the session. In the second, a blank token falls through
  // to "s1" and the mask is built from the code. In the third there is no id, so guestPassId is
  // left out of the JSON.
  const Case cases[] = {
      {"every field",
       R"({"ok":true,"token":" t1 ","sessionToken":"s1","id":"id1",)"
       R"("passId":"p1","codeMask":"KVT-AB**-**34","remainingCredits":2,)"
       R"("credits":9,"quota":9,"expiresAt":"2026-12-31","role":"x",)"
       R"("unlimited":true,"pairCode":"y"})",
       R"({"authType":"guest_pass","token":"t1","nick":"KVT-AB**-**34",)"
       R"("quota":2,"guestPassId":"p1","guestCodeMask":"KVT-AB**-**34",)"
       R"("expiresAt":"2026-12-31"})"},
      {"session token, id, credits",
       R"({"ok":true,"token":" ","sessionToken":"s1","id":"id1",)"
       R"("remainingCredits":0,"credits":3})",
       R"({"authType":"guest_pass","token":"s1","nick":"KVT-****-1234",)"
       R"("quota":3,"guestPassId":"id1","guestCodeMask":"KVT-****-1234"})"},
      {"nothing but ok: the code is the token", R"({"ok":true,"quota":2})",
       R"({"authType":"guest_pass","token":"KVT-ABCD-1234",)"
       R"("nick":"KVT-****-1234","quota":2,"guestCodeMask":"KVT-****-1234"})"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(JsonReply(200, c.reply));
    Result<AuthSession> got =
        client.RedeemGuestPass(Context::Background(), "kvt abcd 1234");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // An exact text match, so it also depends on the order in which WriteJson writes the members.
    EXPECT_EQ(EncodeJson(got.value()), c.want_json) << c.name;
    EXPECT_EQ(got->Role, "") << c.name;
    EXPECT_FALSE(got->Unlimited) << c.name;
  }
}

// With "KVT-ABCD-12!4" the mask takes the four bytes from offset 9, punctuation included, and the
// token falls back to the whole code as sent.
TEST(RedeemGuestPassTest, MaskUsesTheLastFourBytesOfAnUnreshapedCode) {
  TestHttpServer server;
  server.SetReply(JsonReply(200, R"({"ok":true})"));
  VPSClient client = NewVPSClient(server.base_url());
  Result<AuthSession> got =
      client.RedeemGuestPass(Context::Background(), "kvt-abcd-12!4");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Nick, "KVT-****-12!4");
  EXPECT_EQ(got->Token, "KVT-ABCD-12!4");
}

}  // namespace
}  // namespace velmora
