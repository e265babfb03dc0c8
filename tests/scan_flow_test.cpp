// The whole chain on one machine: the real velmora-pc binary, the stand-in
// analysis service, fake device tools on a private PATH, and a recording
// browser opener.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/json_fields.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A reply that must be a JSON object.
AnyMap ObjectReply(const std::string& body) {
  // EXPECT is used because an ASSERT returns no value and so cannot stand in a function that
  // returns a map. The caller goes on with the empty map, and the failure message shows the body
  // that gave it. A reply of `{}` fails here too.
  AnyMap m = Json(body);
  EXPECT_FALSE(m.empty()) << body;
  return m;
}

// The requests the stand-in service recorded, one map per request.
std::vector<AnyMap> Recorded(const std::string& file) {
  // The file is read afresh on each call, so the result holds the requests recorded up to that
  // moment, in file order.
  std::vector<AnyMap> out;
  for (const std::string& line : ReadLines(file))
    out.push_back(ObjectReply(line));
  return out;
}

// Keeps the requests whose path begins with `path`, in the order of the record, so back() is the
// latest one. Query strings need not be spelled out: "/api/cable-log" also finds
// "/api/cable-log?lang=vi", and "/api/" finds a request to any route below it.
std::vector<AnyMap> RecordedAt(const std::string& file,
                               const std::string& path) {
  std::vector<AnyMap> out;
  for (AnyMap& r : Recorded(file)) {
    // A search from the right that starts at index 0 can match only at index 0, which makes this a
    // prefix test. Moving `r` is fine because Recorded built the vector for this loop alone.
    if (Text(r, "path").rfind(path, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

// A scratch folder for the record, a stand-in service, and velmora-pc talking
// to it.
class ScanFlowTest : public ::testing::Test {
 protected:
  // Starts the service first, because its URL is known only once it has printed its start-up line
  // and the program needs that URL as an argument. A port of 0 means that the process printed no
  // such line.
  void Start(std::vector<std::string> service_args,
             std::vector<std::string> app_args,
             std::map<std::string, std::string> env = {},
             bool open_browser = false) {
    service_args.insert(service_args.end(), {"--record", record_});
    service_ = std::make_unique<DevServiceProcess>(service_args);
    ASSERT_NE(service_->port(), 0);
    app_args.insert(app_args.end(), {"--server", service_->base_url()});
    app_ = std::make_unique<AppProcess>(app_args, env, open_browser);
    ASSERT_NE(app_->port(), 0);
  }
  // Valid only after Start, which creates `app_`.
  uint16_t port() const { return app_->port(); }
  AnyMap Status() { return ObjectReply(Get(port(), "/api/local/status").body); }
  // The blanks around the nick are deliberate: the tests expect the session to hold "demo", so
  // every sign-in also exercises the trimming.
  RawReply SignIn() {
    return Post(port(), "/api/local/login",
                R"({"nick":" demo ","password":"demo123"})");
  }

  // The order of these members matters. `record_` is built from `scratch_`, and destruction runs
  // in reverse: the program stops first, then the service it talks to, and the folder with the
  // record goes last.
  ScratchDir scratch_;
  std::string record_ = scratch_.File("record.jsonl");
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<AppProcess> app_;
};

// Signs in by account, then by code without a logout in between, and reads the session back
// through the status route after each step. The second sign-in has to replace the nick, type and
// quota of the first.
TEST_F(ScanFlowTest, AccountThenCodeSignInReplacesTheSession) {
  Start({}, {});
  EXPECT_TRUE(FindKey(Status(), "session")->is_null());

  RawReply account = SignIn();
  ASSERT_EQ(account.status, 200) << account.body;
  // Kept in a named variable because `session` on the next line refers into it.
  const AnyMap account_reply = ObjectReply(account.body);
  const AnyMap& session = MapAt(account_reply, "session");
  EXPECT_EQ(Text(session, "authType"), "account");
  EXPECT_EQ(Text(session, "nick"), "demo");
  EXPECT_EQ(IntAt(session, "quota"), 5);
  EXPECT_FALSE(Text(session, "token").empty());
  EXPECT_EQ(Text(MapAt(Status(), "session"), "authType"), "account");

  // The code is sent in lower case with dots. It has to reach the service as KVT-1234-5678 and
  // show in the session with its middle group masked, as KVT-****-5678.
  RawReply code =
      Post(port(), "/api/local/guest-pass", R"({"code":"kvt.1234.5678"})");
  ASSERT_EQ(code.status, 200) << code.body;
  // Copied, since the map that Status() returns is gone at the end of the statement.
  const AnyMap status_session = MapAt(Status(), "session");
  EXPECT_EQ(Text(status_session, "authType"), "guest_pass");
  EXPECT_EQ(Text(status_session, "nick"), "KVT-****-5678");
  EXPECT_EQ(IntAt(status_session, "quota"), 3);
  // A null pointer means that the key is absent, which differs from the null value that `session`
  // has while nobody is signed in.
  EXPECT_EQ(FindKey(status_session, "role"), nullptr);

  // The service saw the normalised code under both names, and the
  // identification.
  auto redeems = RecordedAt(record_, "/api/guest-pass/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  // The record stores the request body as text, so it is parsed a second time to reach its fields.
  AnyMap body = ObjectReply(Text(redeems[0], "body"));
  EXPECT_EQ(Text(body, "code"), "KVT-1234-5678");
  EXPECT_EQ(Text(body, "passCode"), "KVT-1234-5678");
  EXPECT_EQ(Text(body, "client"), "velmora-pc");
  EXPECT_EQ(Text(body, "appVersion"), "pc-client-1.0.0");
  EXPECT_EQ(Text(body, "deviceId"), "velmora-pc-windows");

  // `code` wins over `passCode` unless it is blank; `passCode` alone counts.
  struct CodeCase {
    const char* name;
    std::string body;
  };
  // The three bodies must end in the same masked nick. In the last one `passCode` holds
  // KVT-9999-9999, which the service refuses as unknown in SignInRefusals, so choosing the wrong
  // field would show in the status as well as in the nick.
  const CodeCase code_cases[] = {
      {"only passCode", R"({"passCode":"KVT 1234 5678"})"},
      {"blank code", R"({"code":" \t","passCode":"KVT-1234-5678"})"},
      {"code wins", R"({"code":"KVT-1234-5678","passCode":"KVT-9999-9999"})"},
  };
  for (const CodeCase& c : code_cases) {
    RawReply r = Post(port(), "/api/local/guest-pass", c.body);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(Text(MapAt(ObjectReply(r.body), "session"), "nick"),
              "KVT-****-5678")
        << c.name;
  }

  EXPECT_EQ(Post(port(), "/api/local/logout", "").status, 200);
  EXPECT_TRUE(FindKey(Status(), "session")->is_null());
}

TEST_F(ScanFlowTest, SignInRefusals) {
  Start({}, {});
  // A good sign-in comes first, so that there is a stored session which the failures below could
  // damage.
  ASSERT_EQ(SignIn().status, 200);
  // One refused request. The table separates two kinds of refusal: 400 for a body that does not
  // decode into the expected fields, such as a list or a number as nick, and 401 for a body that
  // decodes but does not sign anyone in. JSON null belongs to the second kind and gets the same
  // answer as missing fields.
  struct Case {
    const char* name;
    std::string route;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "/api/local/login", "", 400, "dữ liệu JSON không hợp lệ"},
      {"not JSON", "/api/local/login", "nick=demo", 400,
       "dữ liệu JSON không hợp lệ"},
      {"nick is a number", "/api/local/login", R"({"nick":5,"password":"x"})",
       400, "dữ liệu JSON không hợp lệ"},
      {"a list", "/api/local/login", R"(["demo","demo123"])", 400,
       "dữ liệu JSON không hợp lệ"},
      {"code body not JSON", "/api/local/guest-pass", "KVT-1234-5678", 400,
       "dữ liệu JSON không hợp lệ"},
      {"JSON null", "/api/local/login", "null", 401,
       "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu"},
      {"password null", "/api/local/login",
       R"({"nick":"demo","password":null})", 401,
       "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu"},
      {"nick only spaces", "/api/local/login",
       R"({"nick":"   ","password":"demo123"})", 401,
       "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu"},
      {"password missing", "/api/local/login", R"({"NICK":"demo"})", 401,
       "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu"},
      {"wrong password", "/api/local/login",
       R"({"nick":"demo","password":"no"})", 401,
       "Sai tài khoản hoặc mật khẩu"},
      {"code of the wrong form", "/api/local/guest-pass",
       R"({"code":"ABC-1234-5678"})", 401,
       "mã lượt lẻ phải có định dạng KVT-XXXX-XXXX"},
      {"unknown code", "/api/local/guest-pass",
       R"({"passCode":"KVT-9999-9999"})", 401,
       "Mã lượt lẻ không tồn tại hoặc đã hết hạn"},
  };
  for (const Case& c : cases) {
    RawReply r = Post(port(), c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(Text(ObjectReply(r.body), "error"), c.error) << c.name;
  }
  // None of the failures touched the stored session.
  EXPECT_EQ(Text(MapAt(Status(), "session"), "authType"), "account");
  // The local checks never reached the service.
  EXPECT_EQ(RecordedAt(record_, "/api/auth/login").size(), 2u);
  // The one redeem is the unknown code, since ABC-1234-5678 fails the check of its form before
  // anything is sent. The two logins counted above are the SignIn at the start and the wrong
  // password.
  EXPECT_EQ(RecordedAt(record_, "/api/guest-pass/redeem").size(), 1u);
}

// Runs two demo scans in one session, the first without a lock check and the second with one, and
// compares each reply with what the service recorded. The quota must stay at 5 after the first and
// drop to 4 after the second.
TEST_F(ScanFlowTest,
       DemoScansUploadWhatTheyReplyAndTheLockCheckUpdatesTheQuota) {
  Start({}, {"--demo"});
  ASSERT_EQ(SignIn().status, 200);

  RawReply plain = Post(port(), "/api/local/scan",
                        R"({"udid":"","withLockCheck":false,"lang":"vi"})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  AnyMap reply = ObjectReply(plain.body);
  // Pins the shape of the reply: a key added or removed fails here. `lockCheck` is one of the 11
  // and is present as null when no check was asked for.
  EXPECT_EQ(reply.size(), 11u);
  EXPECT_TRUE(FindKey(reply, "lockCheck")->is_null());
  EXPECT_EQ(Text(reply, "imei"), "351243325645662");
  EXPECT_EQ(Text(reply, "serial"), "C39ZN123N70Y");
  EXPECT_EQ(Text(reply, "model"), "iPhone14,3");
  EXPECT_FALSE(Text(reply, "summary").empty());
  std::string report_url = Text(reply, "serverReportUrl");
  // Taken from the stored session, because the report address has to carry that same token.
  std::string token = Text(MapAt(Status(), "session"), "token");
  EXPECT_EQ(report_url.rfind(service_->base_url() + "/report.html?id=", 0), 0u)
      << report_url;
  EXPECT_NE(report_url.find("&lang=vi&token=" + token), std::string::npos)
      << report_url;
  // The reply's payload is exactly the cable log the service received.
  auto uploads = RecordedAt(record_, "/api/cable-log");
  // Must hold before uploads[0] is read.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Text(uploads[0], "path"), "/api/cable-log?lang=vi");
  // Both sides are compared as parsed values, so differences in the spacing of the JSON text do
  // not matter.
  EXPECT_EQ(AnyValue(ObjectReply(Text(uploads[0], "body"))),
            *FindKey(reply, "payload"));
  // A scan without a lock check leaves the quota at its initial 5.
  EXPECT_EQ(IntAt(MapAt(Status(), "session"), "quota"), 5);

  // The report page opens with the token in the address.
  size_t path_at = report_url.find("/report.html");
  // Cuts the scheme, host and port off the address, because Get takes the port and the path
  // separately.
  RawReply page = Get(service_->port(), report_url.substr(path_at));
  EXPECT_EQ(page.status, 200);

  // A body `demo` of false cannot switch off the start-up demo mode.
  RawReply locked =
      Post(port(), "/api/local/scan",
           R"({"demo":false,"withLockCheck":true,"lang":"en-US"})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  AnyMap locked_reply = ObjectReply(locked.body);
  const AnyMap& lock = MapAt(locked_reply, "lockCheck");
  // The check costs one unit, 5 - 1 = 4. The reply and the stored session must both show the new
  // value.
  EXPECT_EQ(IntAt(lock, "quota"), 4);
  EXPECT_EQ(IntAt(MapAt(Status(), "session"), "quota"), 4);
  auto checks = RecordedAt(record_, "/api/check-lock");
  // Two scans have run by now but only this one asked for a lock check, hence a single request.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(Text(ObjectReply(Text(checks[0], "body")), "imei"),
            "351243325645662");
  EXPECT_EQ(Text(locked_reply, "model"), "iPhone14,3");
  // The language `en-US` is shortened to `en` for the service. back() picks the upload of this
  // second scan, as the record also holds the first one.
  EXPECT_EQ(Text(RecordedAt(record_, "/api/cable-log").back(), "path"),
            "/api/cable-log?lang=en");
}

// The lock check's quota goes to whatever session is stored at that moment,
// unless that session is unlimited or the reply's quota is below 0.
TEST_F(ScanFlowTest, LockCheckQuotaGoesToTheStoredSession) {
  // The accounts and the code get different quotas (5, unlimited, 7), so the number found in the
  // stored session tells where it came from.
  Start({"--account", "demo:demo123:5", "--account", "vip:vip123:unlimited",
         "--code", "KVT-1234-5678:7"},
        {"--demo"});
  // Signs in and returns the new token. The sign-in also replaces the stored session, which the
  // cases rely on.
  auto token_of = [&](const std::string& route, const std::string& body) {
    RawReply r = Post(port(), route, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Text(MapAt(ObjectReply(r.body), "session"), "token");
  };
  const std::string demo =
      token_of("/api/local/login", R"({"nick":"demo","password":"demo123"})");
  // Signed in after demo, so vip is the stored session when the first case runs.
  const std::string vip =
      token_of("/api/local/login", R"({"nick":"vip","password":"vip123"})");
  // `scan_token` may belong to a different session than the stored one; that gap between the token
  // that is charged and the session that is updated is what the cases examine.
  struct Case {
    const char* name;
    std::string sign_in_route;  // "" keeps the stored session
    std::string sign_in_body;
    std::string scan_token;
    int64_t lock_quota;    // in the scan's lockCheck
    int64_t stored_quota;  // of the stored session afterwards
  };
  // The cases build on each other and must keep their order. First demo is charged, 5 to 4, while
  // the stored vip session stays at 0. Then the code session with quota 7 is stored and a scan
  // with vip's token answers -1, which leaves the 7. Last, demo's token answers 4 again and the
  // stored 7 becomes 4.
  const Case cases[] = {
      {"unlimited session keeps its quota", "", "", demo, 4, 0},
      {"quota below 0 changes nothing", "/api/local/guest-pass",
       R"({"code":"KVT-1234-5678"})", vip, -1, 7},
      // The demo key is cached by now: answered again without a charge.
      {"another token's quota reaches the stored session", "", "", demo, 4, 4},
  };
  for (const Case& c : cases) {
    if (!c.sign_in_route.empty()) token_of(c.sign_in_route, c.sign_in_body);
    RawReply r =
        Post(port(), "/api/local/scan",
             R"({"withLockCheck":true,"token":")" + c.scan_token + "\"}");
    // ASSERT ends the whole test, because a later case depends on the state this one leaves
    // behind.
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(IntAt(MapAt(ObjectReply(r.body), "lockCheck"), "quota"),
              c.lock_quota)
        << c.name;
    EXPECT_EQ(IntAt(MapAt(Status(), "session"), "quota"), c.stored_quota)
        << c.name;
  }
}

// A device that shows neither IMEI nor serial gets no lock check; the upload
// still happens.
TEST_F(ScanFlowTest, DeviceWithoutIdentifiersGetsNoLockCheck) {
  FakeToolDir tools;
  // The tool prints a valid but empty property list, so the device read succeeds and yields no
  // identifiers.
  tools.AddFakeTool("ideviceinfo",
                    "[default]\nprint <plist><dict/></plist>\\n\n");
  // The private folder comes first in PATH, so the fake tool is found before an installed one of
  // the same name. The two system folders stay reachable for other commands.
  Start({}, {}, {{"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}});
  ASSERT_EQ(SignIn().status, 200);
  RawReply r = Post(port(), "/api/local/scan", R"({"withLockCheck":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  AnyMap reply = ObjectReply(r.body);
  // The lock check was requested, so the null comes from the missing identifiers and not from the
  // request.
  EXPECT_TRUE(FindKey(reply, "lockCheck")->is_null());
  EXPECT_EQ(Text(reply, "imei"), "");
  EXPECT_EQ(Text(reply, "serial"), "");
  EXPECT_TRUE(RecordedAt(record_, "/api/check-lock").empty());
  EXPECT_EQ(RecordedAt(record_, "/api/cable-log").size(), 1u);
}

// Follows the token of a scan through its possible sources: first the body, against a stored
// session and a header, then the header alone after a logout, and at last no token at all.
TEST_F(ScanFlowTest, TokenChoice) {
  Start({}, {"--demo"});
  // A token the service does not know surfaces as the upload's refusal.
  RawReply unknown = Post(port(), "/api/local/scan", R"({"token":" nobody "})");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(Text(ObjectReply(unknown.body), "error"),
            "Phiên đăng nhập không hợp lệ hoặc đã hết hạn");

  std::string token =
      Text(MapAt(ObjectReply(SignIn().body), "session"), "token");
  ASSERT_FALSE(token.empty());
  // The body's token wins over the stored session's, and over the header.
  RawReply stored = Post(port(), "/api/local/scan", R"({"token":"nobody"})",
                         {"Authorization: Bearer " + token});
  EXPECT_EQ(stored.status, 502) << stored.body;
  EXPECT_EQ(Text(ObjectReply(stored.body), "error"),
            "Phiên đăng nhập không hợp lệ hoặc đã hết hạn");
  // A token that would split the service request never reaches the service.
  size_t uploads = RecordedAt(record_, "/api/cable-log").size();
  // In this raw string `\r\n` is a JSON escape, so the program decodes it to a real CR LF. Copied
  // into a request header as it is, the token would end its line and add a second Authorization
  // line holding a valid token.
  RawReply split =
      Post(port(), "/api/local/scan",
           R"({"token":"x\r\nAuthorization: Bearer )" + token + R"("})");
  EXPECT_EQ(split.status, 502) << split.body;
  // Only the start of the message is compared; the detail after the colon is left open.
  EXPECT_EQ(Text(ObjectReply(split.body), "error")
                .rfind("không kết nối được tới máy chủ " +
                           service_->base_url() + ": ",
                       0),
            0u)
      << split.body;
  EXPECT_EQ(RecordedAt(record_, "/api/cable-log").size(), uploads);
  // With the stored session gone, a token can come only from a case's own body or header. The
  // service still accepts the token after this local logout, as the cases expecting 200 show.
  ASSERT_EQ(Post(port(), "/api/local/logout", "").status, 200);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    // The default body names no token, so the header decides.
    std::string body = "{}";
  };
  // A header counts when the word Bearer, in upper or lower case, is followed by one or more
  // spaces and then a token. A tab in place of the space, another scheme or a bare token is
  // treated like no header at all.
  const Case cases[] = {
      {"bearer", {"Authorization: Bearer " + token}, 200},
      {"blank body token gives way to the header",
       {"Authorization: Bearer " + token},
       200,
       R"({"token":" \t "})"},
      {"the word alone", {"Authorization: Bearer "}, 401},
      {"the word and spaces, lower case", {"Authorization: bearer    "}, 401},
      {"bearer in capitals, spaces",
       {"Authorization: BEARER    " + token},
       200},
      {"bare token", {"Authorization: " + token}, 401},
      {"other scheme", {"Authorization: Basic " + token}, 401},
      {"tab after the word", {"Authorization: Bearer\t" + token}, 401},
      {"no header", {}, 401},
  };
  for (const Case& c : cases) {
    RawReply r = Post(port(), "/api/local/scan", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(
          Text(ObjectReply(r.body), "error"),
          "Vui lòng đăng nhập tài khoản hoặc nhập mã lượt lẻ KVT-XXXX-XXXX "
          "trước khi kiểm định.")
          << c.name;
    }
  }
}

TEST_F(ScanFlowTest, NoSessionMeansNoDeviceAccessAndNoUpload) {
  FakeToolDir tools;
  std::string log = tools.File("calls.log");  // where a call would show
  // The tool logs its call before it fails, so even an unsuccessful attempt to read the device
  // would leave a line.
  tools.AddLoggedFakeTool("ideviceinfo", "[default]\nexit 1\n");
  Start({}, {}, {{"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}});
  RawReply r = Post(port(), "/api/local/scan", R"({"withLockCheck":true})");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(ReadLines(log).empty());
  // The prefix covers the API routes as a whole, so a lock check would show here as well as an
  // upload.
  EXPECT_TRUE(RecordedAt(record_, "/api/").empty());
}

// Shows which failures end a scan. A failed upload turns the whole reply into a 502, while a
// refused lock check leaves `lockCheck` null and the scan still answers 200 with a `resultId`.
TEST_F(ScanFlowTest, ServiceRefusals) {
  struct Case {
    const char* name;
    // The kind of fault and the route it applies to, joined by `@`, as passed to the service's
    // --fault option.
    std::string fault;
    int status;
    bool lock_check_null;
  };
  const Case cases[] = {
      {"upload refused", "refuse@/api/cable-log", 502, true},
      {"lock check refused", "refuse@/api/check-lock", 200, true},
      {"upload answered with HTML", "http500@/api/cable-log", 502, true},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised inside Start, SignIn and ObjectReply too, which do not
    // know it.
    SCOPED_TRACE(c.name);
    Start({"--fault", c.fault}, {"--demo"});
    ASSERT_EQ(SignIn().status, 200);
    RawReply r = Post(port(), "/api/local/scan", R"({"withLockCheck":true})");
    EXPECT_EQ(r.status, c.status) << r.body;
    AnyMap reply = ObjectReply(r.body);
    if (c.status == 502) {
      // A refusal in JSON passes the service's own message on. An HTML answer has no such message,
      // so the program words its own and adds the HTTP status.
      std::string want =
          c.fault.rfind("refuse", 0) == 0
              ? "Máy chủ từ chối yêu cầu (lỗi mô phỏng)"
              : "phản hồi từ máy chủ không đúng định dạng JSON (HTTP 500)";
      EXPECT_EQ(Text(reply, "error"), want);
    } else {
      EXPECT_TRUE(FindKey(reply, "lockCheck")->is_null());
      EXPECT_FALSE(Text(reply, "resultId").empty());
      // The refused lock check changed no quota.
      EXPECT_EQ(IntAt(MapAt(Status(), "session"), "quota"), 5);
    }
    // The cases share one fixture object, so each has to clean up after itself. Both processes are
    // stopped before the record is deleted, and the next case starts with an empty one.
    app_.reset();
    service_.reset();
    std::remove(record_.c_str());
  }
}

TEST_F(ScanFlowTest, ReadsTheDeviceThroughTheTools) {
  FakeToolDir tools;
  tools.AddFakeTool("ideviceinfo", FixturePhoneInfoTool());
  Start({}, {}, {{"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}});
  ASSERT_EQ(SignIn().status, 200);
  RawReply r = Post(port(), "/api/local/scan", R"({"udid":"abc"})");
  ASSERT_EQ(r.status, 200) << r.body;
  AnyMap reply = ObjectReply(r.body);
  // The demo scans report iPhone14,3, so this different model shows that the data came from the
  // tool.
  EXPECT_EQ(Text(reply, "model"), "iPhone7,2");
  EXPECT_EQ(Text(MapAt(MapAt(reply, "payload"), "thongSo"), "udid"), "abc");
}

TEST_F(ScanFlowTest, DeviceReadFailureIsAServiceFreeRefusal) {
  FakeToolDir tools;
  // Imitates a missing phone: a message on standard error and a failing exit status.
  tools.AddFakeTool("ideviceinfo",
                    "[default]\nstderr No device found.\\n\nexit 255\n");
  Start({}, {}, {{"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}});
  ASSERT_EQ(SignIn().status, 200);
  RawReply r = Post(port(), "/api/local/scan", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Text(ObjectReply(r.body), "error")
                .rfind("không đọc được thông số Lockdown từ "
                       "iPhone: ",
                       0),
            0u)
      << r.body;
  // The read comes before the upload, so its failure leaves nothing to send.
  EXPECT_TRUE(RecordedAt(record_, "/api/cable-log").empty());
}

// Watches the browser opener through a fake one that logs its arguments. The first run allows a
// browser and must log two calls, one at start-up and one for the successful scan; the second run
// forbids it and must log none.
TEST_F(ScanFlowTest, ReportOpensInTheBrowserOnlyWhenAllowed) {
  FakeToolDir tools;
  std::string opened = tools.File("opened.log");
  // One line per call, each argument in brackets, so that a split URL shows.
  // The system's URL handler and its own arguments, as each host names them.
  std::vector<std::string> opener =
      HostIsWindows()
          ? std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler"}
      : HostOSName() == "darwin" ? std::vector<std::string>{"open"}
                                 : std::vector<std::string>{"xdg-open"};
  // The fake takes the name of the host's own opener, so the program finds it through PATH in
  // place of the real one.
  tools.AddFakeTool(opener[0], "[default]\nargs-line " + opened + "\n");
  // The line of a call that opens `url`: the opener's own arguments first,
  // then the address.
  auto line = [&opener](const std::string& url) {
    std::string out;
    // Starts at 1 because opener[0] is the program name, which is not among its arguments. For a
    // URL u the result is `[u]` with xdg-open and `[url.dll,FileProtocolHandler][u]` with
    // rundll32.
    for (size_t i = 1; i < opener.size(); ++i) out += "[" + opener[i] + "]";
    return out + "[" + url + "]";
  };
  std::map<std::string, std::string> env = {
      {"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}};

  Start({}, {"--demo"}, env, /*open_browser=*/true);
  // The opener's calls once it has made `n` of them (or 5 s have passed).
  auto calls_after = [&](size_t n) {
    // The outcome of the wait is ignored on purpose: after a timeout the lines found so far are
    // returned, and the caller's comparison then shows what is missing.
    WaitUntil([&] { return ReadLines(opened).size() >= n; }, seconds(5));
    return ReadLines(opened);
  };
  // The page opens a moment after start-up.
  ASSERT_EQ(calls_after(1), std::vector<std::string>{line(app_->base_url())});
  ASSERT_EQ(SignIn().status, 200);
  // Neither an unreadable body nor a refused upload opens anything; a later
  // call would show up as the second line below.
  RawReply cut =
      Post(port(), "/api/local/scan",
           R"({"autoOpenReport":true,"withLockCheck":true,"lang":"en")");
  // The body lacks its closing brace. Unlike a sign-in, the scan does not refuse it but runs as if
  // no field had been given: no lock check, language `vi` and no report opened, although the text
  // asks for all three otherwise.
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_TRUE(RecordedAt(record_, "/api/check-lock").empty());
  EXPECT_EQ(Text(RecordedAt(record_, "/api/cable-log").back(), "path"),
            "/api/cable-log?lang=vi");
  RawReply refused = Post(port(), "/api/local/scan",
                          R"({"autoOpenReport":true,"token":"nobody"})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  RawReply r = Post(port(), "/api/local/scan", R"({"autoOpenReport":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string report_url = Text(ObjectReply(r.body), "serverReportUrl");
  std::vector<std::string> calls = calls_after(2);
  // One call from start-up and one from the last scan. A call made by either of the two scans
  // before it would raise the count or take the second place.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], line(report_url));

  // With --no-browser neither the start-up nor the scan opens anything.
  std::remove(opened.c_str());
  app_.reset();
  service_.reset();
  // The environment is the same as before, so the fake opener is still within reach and the
  // changed flag alone decides.
  Start({}, {"--demo"}, env, /*open_browser=*/false);
  ASSERT_EQ(SignIn().status, 200);
  r = Post(port(), "/api/local/scan", R"({"autoOpenReport":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The address is still in the reply; only the opening is suppressed.
  EXPECT_FALSE(Text(ObjectReply(r.body), "serverReportUrl").empty());
  // A pause that proves no opener starts late.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(ReadLines(opened).empty());
}

TEST_F(ScanFlowTest, APageThatGoesAwayCancelsTheScan) {
  FakeToolDir tools;
  std::string pid_file = tools.File("pid");
  // The tool writes its process id, then hangs far beyond any limit.
  tools.AddFakeTool("ideviceinfo",
                    "[default]\npid-file " + pid_file + "\nsleep 30000\n");
  Start({}, {}, {{"PATH", PathList({tools.path(), "/usr/bin", "/bin"})}});
  ASSERT_EQ(SignIn().status, 200);

  // A bare socket is used because the test has to hang up while the request is still being worked
  // on, which a helper that waits for the reply does not allow.
  int fd = ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  std::string req = MakeRequest("POST", "/api/local/scan", port(), "{}");
  ASSERT_TRUE(SendAll(fd, req));
  pid_t tool = 0;
  // Waiting for the process id makes sure that the scan is in the middle of the device read when
  // the connection closes.
  WaitUntil([&] {
    tool = ReadPidFile(pid_file);
    return tool > 0;
  });
  ASSERT_GT(tool, 0) << "the fake tool never ran";
  // Checked before the close, so that the later wait cannot succeed merely because the tool had
  // already ended by itself.
  ASSERT_TRUE(ProcessGroupAlive(tool));
  CloseSocket(fd);  // the page goes away
  auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitGroupGone(tool));
  // The tool would sleep far longer than this, so an end within one second comes from the
  // cancelled scan and not from the tool finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, seconds(1));
  // A pause that proves no upload follows the cancelled read.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(RecordedAt(record_, "/api/cable-log").empty());
  // The program is still there for the next request.
  EXPECT_EQ(Get(port(), "/api/local/status?demo=1").status, 200);
}

}  // namespace
}  // namespace velmora::test
