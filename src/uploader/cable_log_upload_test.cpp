/*
 * Checks the language choice, the token and report address rules, the JSON form of the replies and
 * the two service calls. The address and JSON tests work on values alone, with tables that pair an
 * input with the exact text expected. The call tests run a client against a local HTTP server that
 * returns a canned reply and records requests, so they can compare what was sent as well as what
 * came back. The same server shows that locally refused calls send nothing.
 */
#include "uploader/cable_log_upload.h"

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

// Searches again one character after each hit, so overlapping matches count too. The match is
// plain text: "token=" is also found inside a longer name that ends in it.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ReportLanguageTest, EnglishOnlyForTagsBeginningWithEn) {
  struct Case {
    const char* lang;
    const char* want;
  };
  // The cases fix the rule as a prefix test after trimming and lower-casing: "english" passes
  // although it is no language tag, and " e n" fails because the inner space survives the trim.
  const Case cases[] = {
      {"en", "en"},      {"EN", "en"},  {"en-US", "en"}, {"  en  ", "en"},
      {"english", "en"}, {"Eng", "en"}, {"", "vi"},      {"vi", "vi"},
      {"fr", "vi"},      {"e", "vi"},   {"n", "vi"},     {" e n", "vi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportLanguage(c.lang), c.want) << "'" << c.lang << "'";
  }
}

TEST(AppendTokenQueryTest, AddsTheTokenOnceAndKeepsAnExistingOne) {
  struct Case {
    const char* name;
    const char* url;
    const char* token;
    const char* want;
  };
  // Expected addresses are complete strings, so order and escaping count as well. For "z=1&a=2"
  // the token is appended last and the sort gives a, token, z. In "b=2&a=1&b=1" the stable sort
  // keeps b=2 ahead of b=1. Rows with an existing token or an address that does not parse expect
  // the input back unchanged, even where its query is unsorted.
  const Case cases[] = {
      {"added", "https://r.example/report?id=1", "tok",
       "https://r.example/report?id=1&token=tok"},
      {"names sorted", "https://r.example/r?z=1&a=2", "tok",
       "https://r.example/r?a=2&token=tok&z=1"},
      {"no query", "https://r.example/r", "tok",
       "https://r.example/r?token=tok"},
      {"empty query", "https://r.example/r?", "tok",
       "https://r.example/r?token=tok"},
      {"token trimmed", "https://r.example/r", "  tok \n",
       "https://r.example/r?token=tok"},
      {"token escaped form-style", "https://r.example/r", " a b&c=d/é ",
       "https://r.example/r?token=a+b%26c%3Dd%2F%C3%A9"},
      {"existing token kept, query untouched",
       "https://r.example/r?z=1&token=abc&a=2", "tok",
       "https://r.example/r?z=1&token=abc&a=2"},
      {"existing escaped token kept", "https://r.example/r?token=a%20b", "tok",
       "https://r.example/r?token=a%20b"},
      {"first token non-empty", "https://r.example/r?token=old&token=", "tok",
       "https://r.example/r?token=old&token="},
      {"empty token replaced", "https://r.example/r?token=&b=1", "tok",
       "https://r.example/r?b=1&token=tok"},
      {"a non-empty token after an empty one kept",
       "https://r.example/r?token=&token=old", "tok",
       "https://r.example/r?token=&token=old"},
      {"every empty token value replaced",
       "https://r.example/r?token=&a=1&token", "tok",
       "https://r.example/r?a=1&token=tok"},
      {"token without value replaced", "https://r.example/r?token", "tok",
       "https://r.example/r?token=tok"},
      {"values re-escaped", "https://r.example/r?q=a%20b+c&p=%7e", "tok",
       "https://r.example/r?p=~&q=a+b+c&token=tok"},
      {"name without value", "https://r.example/r?flag&id=1", "tok",
       "https://r.example/r?flag=&id=1&token=tok"},
      {"repeated names keep their order", "https://r.example/r?b=2&a=1&b=1",
       "tok", "https://r.example/r?a=1&b=2&b=1&token=tok"},
      {"empty pieces dropped", "https://r.example/r?a=1&&b=2", "tok",
       "https://r.example/r?a=1&b=2&token=tok"},
      {"fragment kept", "https://r.example/r?id=1#top", "tok",
       "https://r.example/r?id=1&token=tok#top"},
      {"empty query before a fragment", "https://r.example/r?#top", "tok",
       "https://r.example/r?token=tok#top"},
      {"relative, empty query before a fragment", "/r?#top", "tok",
       "/r?token=tok#top"},
      {"relative reference", "/report.html?id=7", "tok",
       "/report.html?id=7&token=tok"},
      {"blank token", "https://r.example/r?z=1&a=2", "  ",
       "https://r.example/r?z=1&a=2"},
      {"unparsable: space", "https://r.example/a b?x=1", "tok",
       "https://r.example/a b?x=1"},
      {"unparsable: bad escape", "https://r.example/r?x=%zz", "tok",
       "https://r.example/r?x=%zz"},
      {"unparsable: host", "http://[::1/r", "tok", "http://[::1/r"},
  };
  for (const Case& c : cases) {
    std::string got = appendTokenQueryIfNeeded(c.url, c.token);
    EXPECT_EQ(got, c.want) << c.name;
    // A non-blank token is never lost and never doubled.
    if (!std::string_view(c.token).starts_with("  ") &&
        std::string_view(c.name).find("unparsable") == std::string_view::npos) {
      // Holds for rows that keep an old token as well as for those that gain a new one. The
      // blank-token row and the unparsable addresses are left out, since nothing is added to them.
      EXPECT_GE(countOf(got, "token="), 1u) << c.name;
    }
    // Only addresses that do not mention a token are held to at most one; others may rightly keep
    // two, as "token=old&token=" does.
    if (std::string_view(c.url).find("token") == std::string_view::npos) {
      EXPECT_LE(countOf(got, "token="), 1u) << c.name;
    }
  }
}

// Fuzz finding of report_link_fuzzer (fuzz/corpus/report_link/crash-f3c7c325):
// an address from the service with an empty query before a fragment, "?#",
// crashed the report-link resolution inside Boost.URL.
TEST(AppendTokenQueryTest, FuzzFindingEmptyQueryBeforeAFragment) {
  VPSClient client = NewVPSClient("https://vps.example.test/base");
  // The raw path is joined to the base first, so the parser sees a full address ending in "?#".
  // The token is trimmed to "1", and the empty fragment survives as the final "#".
  EXPECT_EQ(client.ResolveReportURL("/p?#", "", "", " 1 "),
            "https://vps.example.test/base/p?token=1#");
  // The same shape without a host, which takes the relative form through the parser.
  EXPECT_EQ(appendTokenQueryIfNeeded("/p?#", "tok"), "/p?token=tok#");
}

// Fuzz finding of report_link_fuzzer (fuzz/corpus/report_link/crash-7bec7615):
// an address whose first "token" was empty but a later one was not lost that
// later token when the query was written again.
TEST(AppendTokenQueryTest, FuzzFindingNonEmptyTokenAfterAnEmptyOne) {
  VPSClient client = NewVPSClient("https://vps.example.test/base");
  EXPECT_EQ(
      client.ResolveReportURL("report?x=1&token=&token=svc", "", "", "mine"),
      "https://vps.example.test/base/report?x=1&token=&token=svc");
}

TEST(ResolveReportURLTest, BuildsTheReportAddress) {
  // The base is given with a trailing slash, yet the expected addresses hold a single slash before
  // the path. The client therefore has to drop it, because ResolveReportURL joins the two without
  // looking for one.
  VPSClient client = NewVPSClient("https://vps.example.com/svc/");
  struct Case {
    const char* name;
    const char* raw;
    const char* result_id;
    const char* lang;
    const char* token;
    const char* want;
  };
  // The rows follow the order of choice: a raw address wins even when an identifier is present,
  // the identifier is used only when the raw address is blank, and the base alone comes last. That
  // last row passes a token and still expects none in the result.
  const Case cases[] = {
      {"absolute without token", " https://r.example/rep?z=9&id=1 ", "x", "vi",
       "tok", "https://r.example/rep?id=1&token=tok&z=9"},
      {"absolute http", "http://r.example/rep", "", "", "tok",
       "http://r.example/rep?token=tok"},
      {"absolute with token kept", "https://r.example/rep?token=mine&b=1", "",
       "", "tok", "https://r.example/rep?token=mine&b=1"},
      {"relative without slash", "reports/7?x=1", "", "", "tok",
       "https://vps.example.com/svc/reports/7?token=tok&x=1"},
      {"relative with slash", "/reports/7", "", "", "tok",
       "https://vps.example.com/svc/reports/7?token=tok"},
      {"upper-case scheme is relative", "HTTPS://r.example/rep", "", "", "tok",
       "https://vps.example.com/svc/HTTPS://r.example/rep?token=tok"},
      {"from the result id", "  ", " R 1/2 ", "EN-us", "tok",
       "https://vps.example.com/svc/report.html?id=R+1%2F2&lang=en&token=tok"},
      {"from the result id, Vietnamese", "", "77", "fr", " tok ",
       "https://vps.example.com/svc/report.html?id=77&lang=vi&token=tok"},
      {"from the result id, no token", "", "77", "en", "",
       "https://vps.example.com/svc/report.html?id=77&lang=en"},
      {"nothing: base alone", "", "  ", "en", "tok",
       "https://vps.example.com/svc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.ResolveReportURL(c.raw, c.result_id, c.lang, c.token),
              c.want)
        << c.name;
  }
}

TEST(ReportJsonTest, LockCheckReplyWritesItsFieldsInOrder) {
  CheckLockResponse bare;
  // A default record shows which members are always written: online, error and messageVi are
  // missing, while the empty kind and the null rows remain.
  EXPECT_EQ(EncodeJson(bare),
            R"({"ok":false,"simulated":false,"kind":"","cached":false,)"
            R"("quotaCharged":false,"quota":0,"unlimited":false,"rows":null})");
  // Every member gets a value different from its default, so one forgotten in WriteJson or
  // DecodeJson shows up in the comparisons below.
  CheckLockResponse full;
  full.OK = true;
  full.Simulated = true;
  full.Kind = "icloud";
  full.Cached = true;
  full.QuotaCharged = true;
  full.Quota = -1;
  full.Unlimited = true;
  full.Rows = std::vector<ReportRow>{{"FMI", "OFF", "ok"}};
  // Given with "z" first but expected with "a" first, which fixes sorted keys in the written map.
  full.Online = AnyMap{{"z", 1}, {"a", "x"}};
  full.Error = "e";
  full.MessageVi = "m";
  EXPECT_EQ(EncodeJson(full),
            R"({"ok":true,"simulated":true,"kind":"icloud","cached":true,)"
            R"("quotaCharged":true,"quota":-1,"unlimited":true,)"
            R"("rows":[{"k":"FMI","v":"OFF","tone":"ok"}],)"
            R"("online":{"a":"x","z":1},"error":"e","messageVi":"m"})");

  // Reading the written text back into a fresh record ties the two directions together: a key
  // spelled differently in one of them would leave a default value and break the equality.
  CheckLockResponse read;
  Result<AnyValue> parsed =
      ParseJson(EncodeJson(full), JsonParseMode::kWholeBody);
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(DecodeJson(parsed.value(), read).ok());
  EXPECT_EQ(read, full);
  // An empty list must not turn into null, since the two have different meanings in the optional.
  CheckLockResponse empty_rows;
  empty_rows.Rows = std::vector<ReportRow>{};
  EXPECT_NE(EncodeJson(empty_rows).find(R"("rows":[])"), std::string::npos);
}

TEST(ReportJsonTest, UploadReplyWritesItsFieldsInOrder) {
  CableLogResponse bare;
  // serverReportUrl appears as an empty string while reportUrl is left out, although both are
  // empty here.
  EXPECT_EQ(EncodeJson(bare),
            R"({"ok":false,"resultId":"","imei":"","summary":"",)"
            R"("conclusion":"","rows":null,"serverReportUrl":""})");
  CableLogResponse full;
  full.OK = true;
  full.ResultID = "r1";
  full.IMEI = "3569";
  full.Summary = "s";
  full.Conclusion = "c";
  // The second row is empty throughout, showing that a row writes all three members whatever they
  // hold.
  full.Rows = std::vector<ReportRow>{{"Pin", "87%", "warn"}, {"", "", ""}};
  full.ServerReportURL = "https://a/r";
  full.ReportURL = "/r";
  full.ForensicReport = AnyMap{{"x", true}};
  // A list with a number and a string inside a map checks that nested values keep their types on
  // the way out and back.
  full.KetLuanTongHop = AnyMap{{"y", AnyList{1, "2"}}};
  full.Error = "e";
  full.MessageVi = "m";
  EXPECT_EQ(EncodeJson(full),
            R"({"ok":true,"resultId":"r1","imei":"3569","summary":"s",)"
            R"("conclusion":"c","rows":[{"k":"Pin","v":"87%","tone":"warn"},)"
            R"({"k":"","v":"","tone":""}],"serverReportUrl":"https://a/r",)"
            R"("reportUrl":"/r","forensicReport":{"x":true},)"
            R"("ketLuanTongHop":{"y":[1,"2"]},"error":"e","messageVi":"m"})");

  CableLogResponse read;
  Result<AnyValue> parsed =
      ParseJson(EncodeJson(full), JsonParseMode::kWholeBody);
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(DecodeJson(parsed.value(), read).ok());
  // Compares the whole record, so it also covers the members that are left out when empty.
  EXPECT_EQ(read, full);
}

// Uses the lock-check reply to show what decoding accepts and what it rejects. Parsing must
// succeed in each case, so that a failure can only come from the decoding step.
TEST(ReportJsonTest, ReadingIsTolerantOfCaseNullAndUnknownKeys) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    size_t rows;  // with ok: the number of rows read; SIZE_MAX for null
  };
  // A null element still takes its place in the list, so [null,{"k":"x"}] gives two rows, the
  // first with empty members. A number where a row expects text fails the whole reply, not just
  // that row.
  const Case cases[] = {
      {"keys in other case", R"({"OK":true,"ROWS":[{"K":"a","V":"b"}]})", true,
       1},
      {"null rows", R"({"ok":true,"rows":null})", true, SIZE_MAX},
      {"no rows", R"({"ok":true,"other":[1]})", true, SIZE_MAX},
      {"null row", R"({"rows":[null,{"k":"x"}]})", true, 2},
      {"rows not a list", R"({"rows":{"k":"x"}})", false, 0},
      {"row of wrong type", R"({"rows":[{"k":1}]})", false, 0},
      {"online not a map", R"({"online":[1]})", false, 0},
  };
  for (const Case& c : cases) {
    Result<AnyValue> parsed = ParseJson(c.json, JsonParseMode::kWholeBody);
    ASSERT_TRUE(parsed.ok()) << c.name;
    CheckLockResponse read;
    Status decoded = DecodeJson(parsed.value(), read);
    EXPECT_EQ(decoded.ok(), c.ok) << c.name;
    // After a failed decode the record's contents are not examined; the row count of 0 in those
    // cases is only a filler.
    if (!c.ok || !decoded.ok()) continue;
    // SIZE_MAX stands for an absent list, which a count of 0 could not tell from an empty one.
    if (c.rows == SIZE_MAX) {
      EXPECT_FALSE(read.Rows.has_value()) << c.name;
    } else {
      ASSERT_TRUE(read.Rows.has_value()) << c.name;
      EXPECT_EQ(read.Rows->size(), c.rows) << c.name;
    }
  }
}

TEST(CheckLockTest, MissingTokenOrKeyIsRefusedLocally) {
  // The server runs although no call should reach it: an empty request list at the end proves that
  // the refusal was local.
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  Result<CheckLockResponse> no_token =
      client.CheckLock(Context::Background(), "  ", "356938035643809");
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().message(),
            "thiếu Bearer token xác thực khi gọi /api/check-lock");
  // The token is valid here, so only the blank key can be the cause. The spaces and tabs in both
  // calls show that blank means empty after trimming.
  Result<CheckLockResponse> no_key =
      client.CheckLock(Context::Background(), "tok", " \t");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().message(),
            "thiếu số IMEI hoặc Serial để tra khóa trực tuyến");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CheckLockTest, SerialGoesUnderImeiWithTheToken) {
  TestHttpServer server;
  // The row has only "k" and several reply members are missing, so the test also covers a sparse
  // but successful reply.
  server.SetReply(JsonReply(
      200, R"({"ok":true,"kind":"serial","quota":4,"rows":[{"k":"a"}]})"));
  VPSClient client = NewVPSClient(server.base_url());
  // Both arguments are padded with spaces; the header and the body checked below must hold them
  // trimmed.
  Result<CheckLockResponse> got =
      client.CheckLock(Context::Background(), " tok ", " F2LXK0ABHG7F ");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Kind, "serial");
  EXPECT_EQ(got->Quota, 4);
  ASSERT_TRUE(got->Rows.has_value());
  EXPECT_EQ(got->Rows->at(0).K, "a");

  std::vector<RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/check-lock");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  Result<AnyValue> body = ParseJson(seen[0].body, JsonParseMode::kWholeBody);
  ASSERT_TRUE(body.ok());
  // The body is compared as a parsed value, so the order of its members does not matter, but an
  // extra or missing field fails. The serial number is expected under "imei", next to the client
  // identification.
  EXPECT_EQ(body.value(), AnyValue(AnyMap{{"imei", "F2LXK0ABHG7F"},
                                          {"client", "velmora-pc"},
                                          {"appVersion", "pc-client-1.0.0"},
                                          {"deviceId", ClientDeviceID()}}));
}

TEST(CheckLockTest, RefusalsFollowTheRefusalRule) {
  struct Case {
    const char* name;
    CannedReply reply;
    const char* want;
  };
  // The cases go down the order of choice: messageVi, then error, then the fallback text with the
  // status. The last one shows that a 200 without ok is refused too, and that its message then
  // says HTTP 200.
  const Case cases[] = {
      {"402 with messageVi",
       JsonReply(402, R"({"ok":false,"messageVi":"Hết lượt tra khóa"})"),
       "Hết lượt tra khóa"},
      {"error text", JsonReply(429, R"({"error":"rate_limited"})"),
       "rate_limited"},
      {"fallback", JsonReply(500, "{}"), "tra khóa trực tuyến lỗi (HTTP 500)"},
      {"200 not ok", JsonReply(200, R"({"ok":false})"),
       "tra khóa trực tuyến lỗi (HTTP 200)"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    // The reply is replaced before each call, so one server and one client serve all the cases.
    server.SetReply(c.reply);
    Result<CheckLockResponse> got =
        client.CheckLock(Context::Background(), "tok", "356938035643809");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// Builds a small payload with a few members set and the rest at their defaults; the upload tests
// need a valid body, not a realistic one.
CableLogPayload samplePayload() {
  CableLogPayload payload;
  payload.Platform = "windows";
  payload.SchemaVersion = 2;
  payload.Mode = "cable";
  payload.ThongSo.IMEI = "356938035643809";
  return payload;
}

TEST(UploadCableLogTest, MissingTokenIsRefusedLocally) {
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  // The language and payload are usable, so the blank token is the only reason to refuse.
  Result<CableLogResponse> got =
      client.UploadCableLog(Context::Background(), " ", "vi", samplePayload());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "thiếu Bearer token xác thực khi gọi /api/cable-log");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(UploadCableLogTest, PostsThePayloadInTheReportLanguage) {
  struct Case {
    const char* lang;
    const char* target;
  };
  // The target must carry the reduced language, not the caller's tag: " EN-gb " is sent as "en",
  // and an empty or unsupported one as "vi".
  const Case cases[] = {{" EN-gb ", "/api/cable-log?lang=en"},
                        {"", "/api/cable-log?lang=vi"},
                        {"de", "/api/cable-log?lang=vi"}};
  TestHttpServer server;
  server.SetReply(JsonReply(200, R"({"ok":true,"resultId":"r"})"));
  VPSClient client = NewVPSClient(server.base_url());
  // UploadCableLog takes the payload by value, so this one can be sent in each round and still be
  // compared with the body received.
  CableLogPayload payload = samplePayload();
  for (const Case& c : cases) {
    Result<CableLogResponse> got =
        client.UploadCableLog(Context::Background(), "tok", c.lang, payload);
    ASSERT_TRUE(got.ok()) << c.lang << ": " << got.error().message();
    // The server keeps the requests of earlier rounds, so the latest one is taken from the end.
    RecordedRequest sent = server.Requests().back();
    EXPECT_EQ(sent.target, c.target) << c.lang;
    EXPECT_EQ(sent.Header("Authorization"), "Bearer tok") << c.lang;
    EXPECT_EQ(sent.Header("Content-Type"), "application/json; charset=utf-8");
    // The payload alone: no identification fields are added to it.
    EXPECT_EQ(sent.body, EncodeJson(payload)) << c.lang;
  }
}

TEST(UploadCableLogTest, ReportAddressIsResolvedWithTheToken) {
  struct Case {
    const char* name;
    const char* reply;
    const char* lang;
    // A std::string rather than a character pointer, because some expected addresses are put
    // together at run time from the server's base address.
    std::string want;
  };
  TestHttpServer server;
  const std::string base = server.base_url();
  // In the second case serverReportUrl is a single space, which counts as empty, so the relative
  // reportUrl is used and joined to the base. The third has only an identifier with a space,
  // written as "r+1". The last has neither and expects the bare base without a token.
  const Case cases[] = {
      {"absolute server address",
       R"({"ok":true,"resultId":"r1","serverReportUrl":"https://r.example/x?b=1&a=2"})",
       "vi", "https://r.example/x?a=2&b=1&token=tok"},
      {"relative second address",
       R"({"ok":true,"resultId":"r1","serverReportUrl":" ","reportUrl":"rep/r1"})",
       "vi", base + "/rep/r1?token=tok"},
      {"from the result id", R"({"ok":true,"resultId":"r 1"})", "en",
       base + "/report.html?id=r+1&lang=en&token=tok"},
      {"nothing", R"({"ok":true})", "en", base},
  };
  VPSClient client = NewVPSClient(base);
  for (const Case& c : cases) {
    server.SetReply(JsonReply(200, c.reply));
    // The padded token must appear trimmed in the address, which is why the expected texts end in
    // "token=tok" where one is added.
    Result<CableLogResponse> got = client.UploadCableLog(
        Context::Background(), " tok ", c.lang, samplePayload());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ServerReportURL, c.want) << c.name;
  }
}

TEST(UploadCableLogTest, RefusalsFollowTheRefusalRule) {
  struct Case {
    const char* name;
    CannedReply reply;
    const char* want;
  };
  // The padded messageVi is expected without its outer spaces. The 503 case has an empty body and
  // still expects the fallback text, so a body without JSON on a failed status must not surface as
  // a parsing error.
  const Case cases[] = {
      {"messageVi", JsonReply(401, R"({"messageVi":" Phiên đã hết hạn "})"),
       "Phiên đã hết hạn"},
      {"error", JsonReply(413, R"({"error":"too_large"})"), "too_large"},
      {"fallback", JsonReply(503, ""), "gửi dữ liệu cáp thất bại (HTTP 503)"},
      {"200 not ok", JsonReply(200, R"({"resultId":"r"})"),
       "gửi dữ liệu cáp thất bại (HTTP 200)"},
  };
  TestHttpServer server;
  VPSClient client = NewVPSClient(server.base_url());
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    Result<CableLogResponse> got = client.UploadCableLog(
        Context::Background(), "tok", "vi", samplePayload());
    // An accepted reply would have no error to read, so the test stops here before looking at the
    // message.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmora
