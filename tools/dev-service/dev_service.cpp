/*
 * Simulates the inspection service in memory: signing in with an account or a code, a lock check
 * that costs credits, and a cable log upload that becomes a report page. ParseDevServiceArgs
 * builds the configuration; Handle records a request, applies the configured faults to API paths
 * and passes the rest to route, which picks the handler. A client must log in or redeem a code
 * first, because the lock check and the upload look its token up in sessions_. The report page
 * then needs the id and token stored by the upload. Sessions, balances, cached checks and reports
 * are shared between requests and guarded by mu_.
 */
#include "tools/dev-service/dev_service.h"

#include <ctime>
#include <random>
#include <sstream>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "net/http_message.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
// Within this time a repeated check of the same IMEI by the same principal is answered from
// lock_cache_ and costs nothing.
constexpr auto kLockCacheTime = std::chrono::minutes(10);

// Takes one draw per byte and writes the high half first, so 0xAF becomes "af" and 16 bytes give
// 32 digits. Each thread has its own device, so callers need no lock for it.
std::string randomHex(size_t bytes) {
  static thread_local std::random_device device;
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = device() & 0xFF;
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

HttpResponse reply(int status, const JsonObject& body) {
  return JsonResponse(status, body.Encode());
}

// The status is the caller's choice: the simulated "refused" fault sends 200, so a client has to
// read "ok" and not the status alone.
HttpResponse refusal(int status, const std::string& error,
                     const std::string& message_vi) {
  JsonObject body;
  body.Set("ok", false).Set("error", error).Set("messageVi", message_vi);
  return reply(status, body);
}

// The refusal of a call whose bearer token names no session.
HttpResponse unauthorized() {
  return refusal(401, "unauthorized",
                 "Phiên đăng nhập không hợp lệ hoặc đã hết hạn");
}

// A missing header is read as an empty one. principalOf turns an empty token away, so such a call
// ends as unauthorized.
std::string bearer(const HttpRequest& request) {
  return BearerToken(request.Header("Authorization").value_or(""));
}

// Each source character is looked at once, so the '&' of an inserted entity isn't escaped again:
// "<a&b>" becomes "&lt;a&amp;b&gt;". Both quote marks are covered, which makes the result fit for
// attribute values. UTF-8 bytes outside ASCII pass through as they are.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The code the way a user may type it: letters and digits only, upper case,
// grouped.
std::string normaliseCode(std::string_view text) {
  // "kvt 1234 5678" is kept as "KVT12345678", 11 characters, and comes out as "KVT-1234-5678".
  // parseCode and redeem both come through here, so a configured code and a typed one compare
  // equal however they were grouped.
  std::string kept;
  for (char c : ToUpper(TrimSpace(text))) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() == 11 && kept.compare(0, 3, "KVT") == 0) {
    return "KVT-" + kept.substr(3, 4) + "-" + kept.substr(7, 4);
  }
  // Text of another shape keeps its punctuation; parseCode then refuses it by length or prefix,
  // and redeem finds no match.
  return ToUpper(TrimSpace(text));
}

// The result points into m and is valid only as long as m is. A missing key, a null and a value of
// another type all give nullptr, which textAt, numberAt and boolAt accept, so callers need not
// check for an absent section.
const AnyMap* mapAt(const AnyMap& m, std::string_view key) {
  const AnyValue* v = FindNonNull(m, key);
  return v != nullptr && v->is_map() ? &v->as_map() : nullptr;
}

// A value that isn't a string counts as absent, and so does a blank one, because the text is
// trimmed before callers test it for emptiness.
std::string textAt(const AnyMap* m, std::string_view key) {
  if (m == nullptr) return "";
  const AnyValue* v = FindNonNull(*m, key);
  return v != nullptr && v->is_string() ? std::string(TrimSpace(v->as_string()))
                                        : "";
}

// 0 also stands for "not given" or "not a number", which is why callers use a value only when it
// is above 0. A number sent as a string gives 0 as well.
double numberAt(const AnyMap* m, std::string_view key) {
  if (m == nullptr) return 0;
  const AnyValue* v = FindNonNull(*m, key);
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case AnyValue::Kind::kInt:
      return static_cast<double>(v->as_int());
    case AnyValue::Kind::kUint:
      return static_cast<double>(v->as_uint());
    case AnyValue::Kind::kReal:
      return v->as_real();
    default:
      return 0;
  }
}

// Only a real JSON true counts; 1 or "true" reads as false.
bool boolAt(const AnyMap* m, std::string_view key) {
  if (m == nullptr) return false;
  const AnyValue* v = FindNonNull(*m, key);
  return v != nullptr && v->kind() == AnyValue::Kind::kBool && v->as_bool();
}

// The tone is "e" for an error, "w" for a warning and empty for a plain row. reportPage reads the
// same three keys back.
AnyValue row(std::string k, std::string v, std::string tone) {
  AnyMap r;
  r["k"] = std::move(k);
  r["v"] = std::move(v);
  r["tone"] = std::move(tone);
  return AnyValue(std::move(r));
}

std::string formatNumber(double d) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << d;
  return out.str();
}

// The format ends in a literal Z, so the fields must be UTC. gmtime_r fills a local struct, so
// requests on other threads can't overwrite it.
std::string isoTime(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The form is NAME[@PATH]. For "delay:500@/api/auth/login" the path is cut off first, which leaves
// "delay:500" and a wait of 500 ms. Without "@" the path stays empty and the fault applies to
// every API path.
Result<DevFault> parseFault(const std::string& arg) {
  DevFault fault;
  std::string name = arg;
  if (size_t at = name.find('@'); at != std::string::npos) {
    fault.path = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (name == "http500") {
    fault.kind = DevFault::Kind::kHttp500;
  } else if (name == "refuse") {
    fault.kind = DevFault::Kind::kRefuse;
  } else if (name == "no-token") {
    fault.kind = DevFault::Kind::kNoToken;
  } else if (name == "huge") {
    fault.kind = DevFault::Kind::kHuge;
  } else if (name == "close") {
    fault.kind = DevFault::Kind::kClose;
  } else if (name == "delay" || name.rfind("delay:", 0) == 0) {
    fault.kind = DevFault::Kind::kDelay;
    fault.delay = std::chrono::milliseconds(2000);
    // "delay:" is 6 characters long, so only a longer name carries a number. "delay" and "delay:"
    // keep the 2000 ms default.
    if (name.size() > 6) {
      try {
        fault.delay = std::chrono::milliseconds(std::stol(name.substr(6)));
      } catch (const std::exception&) {
        return Error("bad --fault delay: " + arg);
      }
    }
  } else {
    return Error("unknown --fault " + arg);
  }
  return fault;
}

// The nick ends at the first colon and the quota starts after the last one. "tech:a:b:7" gives the
// password "a:b" and a balance of 7, while "tech:a:b" is refused because "b" is read as the quota.
// A password with a colon therefore needs an explicit quota.
Result<DevPrincipal> parseAccount(const std::string& arg) {
  DevPrincipal p;
  size_t first = arg.find(':');
  if (first == std::string::npos || first == 0) {
    return Error("bad --account (NICK:PASSWORD[:QUOTA|unlimited]): " + arg);
  }
  p.nick = arg.substr(0, first);
  std::string rest = arg.substr(first + 1);
  p.balance = 5;
  if (size_t second = rest.rfind(':'); second != std::string::npos) {
    std::string quota = rest.substr(second + 1);
    rest = rest.substr(0, second);
    if (quota == "unlimited") {
      p.unlimited = true;
      // checkLock doesn't look at the balance of an unlimited account.
      p.balance = 0;
    } else {
      try {
        p.balance = std::stoll(quota);
      } catch (const std::exception&) {
        return Error("bad quota in --account " + arg);
      }
    }
  }
  if (rest.empty()) return Error("empty password in --account " + arg);
  p.password = rest;
  return p;
}

// "kvt12345678:9" gives the code KVT-1234-5678 with 9 credits; without the colon part it gets 3.
Result<DevPrincipal> parseCode(const std::string& arg) {
  DevPrincipal p;
  p.is_code = true;
  std::string code = arg;
  p.balance = 3;
  if (size_t colon = arg.find(':'); colon != std::string::npos) {
    code = arg.substr(0, colon);
    try {
      p.balance = std::stoll(arg.substr(colon + 1));
    } catch (const std::exception&) {
      return Error("bad credits in --code " + arg);
    }
  }
  p.code = normaliseCode(code);
  // The full form has 3+1+4+1+4 = 13 characters. redeem depends on this length when it takes the
  // last four for the mask with substr(9).
  if (p.code.size() != 13 || p.code.rfind("KVT-", 0) != 0) {
    return Error("bad --code (KVT-XXXX-XXXX[:CREDITS]): " + arg);
  }
  return p;
}

}  // namespace

// Accepts "--name=value" and "--name value" alike and stops at the first bad argument.
Result<DevServiceConfig> ParseDevServiceArgs(
    const std::vector<std::string>& args) {
  DevServiceConfig config;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so a value may hold more of them: "--account=tech:a=b" gives
    // the value "tech:a=b".
    if (size_t eq = name.find('=');
        eq != std::string::npos && name.rfind("--", 0) == 0) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Taking the next argument moves the loop's own index on, so the value isn't read again as an
    // option. An inline value counts even when it is empty.
    auto take = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return Error("missing value for " + name);
      return args[++i];
    };
    if (name == "--port" || name == "--account" || name == "--code" ||
        name == "--record" || name == "--fault") {
      Result<std::string> v = take();
      if (!v.ok()) return v.error();
      if (name == "--port") {
        try {
          long port = std::stol(*v);
          // The range is checked before the cast, which would turn 65536 into 0. The throw lands
          // in the catch below, so all bad ports share one message.
          if (port < 0 || port > 65535) throw std::out_of_range("port");
          config.port = static_cast<uint16_t>(port);
        } catch (const std::exception&) {
          return Error("bad --port " + *v);
        }
      } else if (name == "--account") {
        Result<DevPrincipal> p = parseAccount(*v);
        if (!p.ok()) return p.error();
        config.principals.push_back(*p);
      } else if (name == "--code") {
        Result<DevPrincipal> p = parseCode(*v);
        if (!p.ok()) return p.error();
        config.principals.push_back(*p);
      } else if (name == "--record") {
        config.record_file = *v;
      } else {
        Result<DevFault> f = parseFault(*v);
        if (!f.ok()) return f.error();
        config.faults.push_back(*f);
      }
    } else {
      return Error("unknown argument " + args[i]);
    }
  }
  // The demo principals come in only when no --account and no --code was given; a single --code
  // leaves the service without any account.
  if (config.principals.empty()) {
    DevPrincipal account;
    account.nick = "demo";
    account.password = "demo123";
    account.balance = 5;
    DevPrincipal code;
    code.is_code = true;
    code.code = "KVT-1234-5678";
    code.balance = 3;
    config.principals = {account, code};
  }
  return config;
}

// Reads each section as optional: most missing values give a dash or no row, but missing part
// serials count as warnings. The tones given to the rows are also what the summary and the
// conclusion are drawn from.
DevReport AnalyseCableLog(const AnyMap& log, bool en) {
  DevReport r;
  const AnyMap* thong_so = mapAt(log, "thongSo");
  const AnyMap* pin = mapAt(log, "pin");
  const AnyMap* linh_kien = mapAt(log, "linhKien");
  const AnyMap* quan_ly = mapAt(log, "quanLy");
  const AnyMap* raw = mapAt(log, "rawForensic");
  auto tr = [en](const char* vi, const char* english) {
    return en ? english : vi;
  };
  int warnings = 0, errors = 0;
  // Rows have to be added through here or the counts go wrong. The tone is compared before it is
  // moved into the row, since its content can't be relied on afterwards.
  auto add = [&](std::string k, std::string v, std::string tone) {
    if (tone == "w") ++warnings;
    if (tone == "e") ++errors;
    r.rows.push_back(row(std::move(k), std::move(v), std::move(tone)));
  };

  r.imei = textAt(thong_so, "imei");
  std::string model = textAt(thong_so, "productType");
  std::string name = textAt(thong_so, "deviceName");
  add(tr("Thiết bị", "Device"),
      firstNonEmptyStr({model + (name.empty() ? "" : " · " + name), "—"}), "");
  add("IMEI", firstNonEmptyStr({r.imei, "—"}), "");
  add("Serial", firstNonEmptyStr({textAt(thong_so, "serial"), "—"}), "");
  add("iOS", firstNonEmptyStr({textAt(thong_so, "productVersion"), "—"}), "");

  double design = numberAt(pin, "designCapacity");
  double nominal = numberAt(pin, "nominalCapacity");
  // Requiring a design capacity above 0 also rules out a division by zero.
  if (design > 0 && nominal > 0) {
    double health = nominal * 100.0 / design;
    // The tone follows the unrounded value: 2400 of 3000 is 80 and plain, while 2399 of 3000 is
    // 79.97, a warning that is still printed as "80.0%".
    std::string tone = health < 60 ? "e" : health < 80 ? "w" : "";
    add(tr("Sức khỏe pin", "Battery health"), formatNumber(health) + "%", tone);
  }
  double cycles = numberAt(pin, "cycleCount");
  if (cycles > 0) {
    // The limits themselves still belong to the milder side: 500 cycles are plain, 501 a warning,
    // 1000 a warning and 1001 an error.
    std::string tone = cycles > 1000 ? "e" : cycles > 500 ? "w" : "";
    add(tr("Số lần sạc", "Charge cycles"),
        std::to_string(static_cast<int64_t>(cycles)), tone);
  }
  double temperature = numberAt(pin, "nhietDoC");
  // A reading of 0 can't be told from a missing one, so neither gets a row.
  if (temperature > 0) {
    add(tr("Nhiệt độ pin", "Battery temperature"),
        formatNumber(temperature) + " °C", temperature > 40 ? "w" : "");
  }
  // Only the presence of the log is reported; its text doesn't enter the report.
  if (!textAt(raw, "panicLogRaw").empty()) {
    add("Panic log",
        tr("Có panic log trên máy", "Panic log present on the device"), "e");
  }
  if (boolAt(quan_ly, "khoaKichHoat")) {
    add(tr("Khóa kích hoạt", "Activation lock"), tr("Đang bật", "On"), "e");
  }
  if (!textAt(quan_ly, "nvramXoa").empty()) {
    add(tr("Xóa máy", "Erase"), tr("Đang xóa dở dang", "Erase in progress"),
        "w");
  }
  std::string activation = textAt(thong_so, "activationState");
  // A state that wasn't sent is no warning, unlike a part serial that is missing.
  if (!activation.empty() && activation != "Activated") {
    add(tr("Trạng thái kích hoạt", "Activation state"), activation, "w");
  }
  struct Part {
    const char* key;
    const char* vi;
    const char* en;
  };
  for (const Part& part :
       {Part{"manHinhSerial", "Serial màn hình", "Display serial"},
        Part{"camUngSerial", "Serial cảm ứng", "Touch serial"},
        Part{"pinSerial", "Serial pin", "Battery serial"}}) {
    // An absent "linhKien" section makes all three serials empty and so adds three warnings.
    if (textAt(linh_kien, part.key).empty()) {
      add(tr(part.vi, part.en), tr("Không đọc được", "Could not be read"), "w");
    }
  }

  std::string counts = en ? std::to_string(errors) + " error(s), " +
                                std::to_string(warnings) + " warning(s)"
                          : std::to_string(errors) + " lỗi, " +
                                std::to_string(warnings) + " cảnh báo";
  r.summary = firstNonEmptyStr({model, "iPhone"}) + " · " + counts;
  // One error outweighs any number of warnings.
  if (errors > 0) {
    r.conclusion = tr("Phát hiện lỗi cần kiểm tra kỹ trước khi giao dịch.",
                      "Faults found: inspect closely before any trade.");
  } else if (warnings > 0) {
    r.conclusion = tr("Máy dùng được, có điểm cần lưu ý.",
                      "Usable device with points to note.");
  } else {
    r.conclusion = tr("Không phát hiện bất thường.", "No anomaly found.");
  }
  return r;
}

// The file is opened for appending, so later runs add to it. If it can't be opened, record_ is
// null and the service runs without a record.
DevService::DevService(DevServiceConfig config) : config_(std::move(config)) {
  if (!config_.record_file.empty()) {
    record_ = std::fopen(config_.record_file.c_str(), "a");
  }
}

DevService::~DevService() {
  if (record_ != nullptr) std::fclose(record_);
}

// The first match in command-line order wins, so of two delays for one path the earlier counts.
// The pointer leads into config_.faults, which no method here changes, so it can be read without
// mu_.
const DevFault* DevService::faultFor(const std::string& path,
                                     DevFault::Kind kind) const {
  for (const DevFault& f : config_.faults) {
    if (f.kind == kind && (f.path.empty() || f.path == path)) return &f;
  }
  return nullptr;
}

// Gives an index into config_.principals. The caller must hold mu_, because login and redeem add
// to sessions_.
std::optional<size_t> DevService::principalOf(const std::string& token) const {
  auto it = sessions_.find(token);
  if (token.empty() || it == sessions_.end()) return std::nullopt;
  return it->second.principal;
}

// The caller must hold mu_ so that the lines of parallel requests don't mix. Each request becomes
// one JSON object on a line of its own.
void DevService::record(const HttpRequest& request) {
  if (record_ == nullptr) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("method");
  w.String(request.method);
  w.Key("path");
  w.String(request.target);
  w.Key("headers");
  w.BeginObject();
  for (const auto& [name, value] : request.headers) {
    w.Key(name);
    // Tokens and passwords never reach the record in the clear.
    w.String(EqualFold(name, "Authorization") ? std::string("Bearer <redacted>")
                                              : value);
  }
  w.EndObject();
  w.Key("body");
  std::string body = request.body;
  if (request.path == "/api/auth/login") {
    Result<AnyValue> parsed = ParseJson(body, JsonParseMode::kWholeBody);
    if (parsed.ok() && parsed->is_map()) {
      AnyMap copy = parsed->as_map();
      if (copy.count("password") > 0) copy["password"] = "<redacted>";
      // The login body is encoded anew after the change, so it need not match the sent bytes
      // exactly.
      body = EncodeJson(AnyValue(std::move(copy)));
    }
  }
  w.String(body);
  w.EndObject();
  std::string line = w.Take() + "\n";
  std::fwrite(line.data(), 1, line.size(), record_);
  // Flushing after each line lets a reader of the file see a request while the service is still
  // running.
  std::fflush(record_);
}

HttpResponse DevService::Handle(const HttpRequest& request,
                                const Context& ctx) {
  {
    // The request is recorded before any fault applies, so a dropped one leaves a line too. The
    // lock ends with this block; held on, it would make a delayed request block all others.
    std::lock_guard<std::mutex> lock(mu_);
    record(request);
  }
  // The report page lies outside "/api/", so no fault reaches it.
  if (request.path.rfind("/api/", 0) == 0) {
    // A delay doesn't end the handling, so it can be combined: with delay:500 and http500 the
    // client waits half a second and then gets the error page. Among the other faults the order of
    // these checks decides.
    if (const DevFault* f = faultFor(request.path, DevFault::Kind::kDelay)) {
      ctx.WaitFor(f->delay);
    }
    if (faultFor(request.path, DevFault::Kind::kClose) != nullptr) {
      HttpResponse dropped;
      dropped.drop_connection = true;
      return dropped;
    }
    if (faultFor(request.path, DevFault::Kind::kHttp500) != nullptr) {
      HttpResponse page = TextResponse(
          500, "<html><body><h1>500 Internal Server Error</h1></body></html>");
      page.SetHeader("Content-Type", "text/html; charset=utf-8");
      return page;
    }
    if (faultFor(request.path, DevFault::Kind::kRefuse) != nullptr) {
      return refusal(200, "refused", "Máy chủ từ chối yêu cầu (lỗi mô phỏng)");
    }
    if (faultFor(request.path, DevFault::Kind::kHuge) != nullptr) {
      // The body is well-formed JSON of a little over 5 MiB, so its size is the only unusual thing
      // about it.
      return JsonResponse(200, "{\"ok\":true,\"pad\":\"" +
                                   std::string(5 * 1024 * 1024, 'x') + "\"}");
    }
  }
  return route(request);
}

HttpResponse DevService::route(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == "/report.html") {
    if (request.method != "GET")
      return PlainTextError(405, "method not allowed");
    return reportPage(request);
  }
  // The path is checked before the method: an unknown path gives 404 for any method, a known one
  // 405 unless it is a POST. A new endpoint needs an entry here and a line in the dispatch below,
  // or it would fall through to uploadCableLog.
  if (path != "/api/auth/login" && path != "/api/guest-pass/redeem" &&
      path != "/api/check-lock" && path != "/api/cable-log") {
    return refusal(404, "not_found", "Không tìm thấy đường dẫn");
  }
  if (request.method != "POST") {
    return refusal(405, "method_not_allowed", "Phương thức không được hỗ trợ");
  }
  if (path == "/api/auth/login") return login(request);
  if (path == "/api/guest-pass/redeem") return redeem(request);
  if (path == "/api/check-lock") return checkLock(request);
  return uploadCableLog(request);
}

HttpResponse DevService::login(const HttpRequest& request) {
  std::string nick, password;
  Status s = DecodeJsonRecord(
      request.body, JsonParseMode::kWholeBody,
      {BindJson("nick", &nick), BindJson("password", &password)});
  if (!s.ok())
    return refusal(400, "bad_request", "Dữ liệu gửi lên không hợp lệ");
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < config_.principals.size(); ++i) {
    const DevPrincipal& p = config_.principals[i];
    // A principal made from a code has an empty nick and password, so without the is_code test an
    // empty login would match it.
    if (p.is_code || p.nick != nick || p.password != password) continue;
    std::string token = "dev-" + randomHex(16);
    bool no_token = faultFor(request.path, DevFault::Kind::kNoToken) != nullptr;
    // The session stores an index, so the order of the principals must not change while the
    // service runs. With the no-token fault nothing is stored, since the client never learns the
    // token.
    if (!no_token) sessions_[token] = Session{i};
    JsonObject body;
    body.Set("ok", true)
        .Set("token", no_token ? std::string() : token)
        .Set("nick", p.nick)
        .Set("role", "technician")
        .Set("quota", p.balance)
        .Set("unlimited", p.unlimited)
        .Set("pairCode", "PAIR-" + std::to_string(1000 + i));
    return reply(200, body);
  }
  return refusal(401, "invalid_credentials", "Sai tài khoản hoặc mật khẩu");
}

HttpResponse DevService::redeem(const HttpRequest& request) {
  std::string code, pass_code;
  Status s = DecodeJsonRecord(
      request.body, JsonParseMode::kWholeBody,
      {BindJson("code", &code), BindJson("passCode", &pass_code)});
  if (!s.ok())
    return refusal(400, "bad_request", "Dữ liệu gửi lên không hợp lệ");
  // "code" wins when both fields are sent; "passCode" is used when it is empty.
  std::string wanted = normaliseCode(firstNonEmptyStr({code, pass_code}));
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < config_.principals.size(); ++i) {
    const DevPrincipal& p = config_.principals[i];
    // Accounts have an empty code, so without the is_code test an empty request would match the
    // first of them.
    if (!p.is_code || p.code != wanted) continue;
    bool no_token = faultFor(request.path, DevFault::Kind::kNoToken) != nullptr;
    // With the no-token fault the code itself becomes the session key, so a client that sends its
    // code as the bearer token is still let in.
    std::string token = no_token ? p.code : "gp-" + randomHex(16);
    // Redeeming leaves the balance alone; only checkLock lowers it. Several sessions of one code
    // draw on the same balance.
    sessions_[token] = Session{i};
    JsonObject body;
    body.Set("ok", true)
        .Set("token", no_token ? std::string() : token)
        .Set("passId", "gp-" + std::to_string(i + 1))
        .Set("codeMask", "KVT-****-" + p.code.substr(9))
        .Set("remainingCredits", p.balance)
        .Set("credits", p.balance)
        .Set("expiresAt", isoTime(std::time(nullptr) + 24 * 3600));
    return reply(200, body);
  }
  return refusal(401, "invalid_code",
                 "Mã lượt lẻ không tồn tại hoặc đã hết hạn");
}

HttpResponse DevService::checkLock(const HttpRequest& request) {
  std::string imei;
  Status s = DecodeJsonRecord(request.body, JsonParseMode::kWholeBody,
                              {BindJson("imei", &imei)});
  if (!s.ok() || IsBlank(imei)) {
    return refusal(400, "bad_request", "Thiếu IMEI hoặc Serial");
  }
  // Held to the end, so that testing the balance, lowering it and filling the cache are one step.
  // Otherwise two parallel checks could both spend the last credit.
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<size_t> who = principalOf(bearer(request));
  if (!who) return unauthorized();
  DevPrincipal& p = config_.principals[*who];
  // The index is part of the key, so a check paid for by one principal isn't free for another.
  // Trimming makes " 123 " and "123" the same entry.
  std::string key = std::to_string(*who) + "|" + std::string(TrimSpace(imei));
  auto now = Clock::now();
  auto cached = lock_cache_.find(key);
  // The cache is asked before the balance, so a principal with no credits left can still repeat a
  // recent check. The steady clock keeps changes of the system time from ageing entries.
  bool from_cache =
      cached != lock_cache_.end() && now - cached->second.at < kLockCacheTime;
  bool charged = false;
  if (!from_cache) {
    if (!p.unlimited) {
      if (p.balance <= 0) {
        return refusal(402, "quota_exhausted",
                       "Đã hết lượt tra khóa trực tuyến");
      }
      --p.balance;
      charged = true;
    }
    AnyMap online;
    online["source"] = "velmora-dev-service";
    online["imei"] = std::string(TrimSpace(imei));
    online["fmiStatus"] = "OFF";
    online["blacklist"] = "CLEAN";
    online["carrier"] = "Unlocked";
    // This replaces an expired entry and starts its time again; a cached answer doesn't extend it.
    lock_cache_[key] = CachedCheck{now, std::move(online)};
  }
  // The entry exists on both paths by now, so the lookup adds nothing.
  const CachedCheck& check = lock_cache_[key];
  AnyList rows = {row("Find My iPhone", "OFF (mô phỏng)", ""),
                  row("Blacklist", "CLEAN (mô phỏng)", ""),
                  row("Carrier", "Unlocked (mô phỏng)", "")};
  JsonObject body;
  // A first check with a balance of 3 reports a quota of 2 and quotaCharged true; repeating it
  // reports 2 again with cached true. An unlimited account shows -1.
  body.Set("ok", true)
      .Set("simulated", true)
      .Set("kind", "imei")
      .Set("cached", from_cache)
      .Set("quotaCharged", charged)
      .Set("quota", p.unlimited ? int64_t{-1} : p.balance)
      .Set("unlimited", p.unlimited)
      .Set("rows", rows)
      .Set("online", check.online);
  return reply(200, body);
}

HttpResponse DevService::uploadCableLog(const HttpRequest& request) {
  std::string token = bearer(request);
  {
    // The token is checked before the body is parsed. The lock is let go for the parsing and the
    // analysis, so a large log doesn't hold up other requests.
    std::lock_guard<std::mutex> lock(mu_);
    if (!principalOf(token)) return unauthorized();
  }
  Result<AnyValue> log = ParseJson(request.body, JsonParseMode::kWholeBody);
  const AnyValue* schema = log.ok() && log->is_map()
                               ? FindNonNull(log->as_map(), "schemaVersion")
                               : nullptr;
  // The order matters: schema is non-null only when the log parsed and is a map, which the later
  // terms rely on. The version must be the integer 2; the string "2" is refused.
  bool shaped = schema != nullptr && schema->kind() == AnyValue::Kind::kInt &&
                schema->as_int() == 2 &&
                mapAt(log->as_map(), "thongSo") != nullptr;
  if (!shaped) {
    return refusal(
        400, "bad_cable_log",
        "Dữ liệu cáp không đúng định dạng (cần schemaVersion 2 và thongSo)");
  }
  // Any language other than "en", in either case, becomes "vi", so only these two values reach the
  // report and the link.
  std::string lang =
      EqualFold(request.Query("lang").value_or(""), "en") ? "en" : "vi";
  DevReport report = AnalyseCableLog(log->as_map(), lang == "en");
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter alone makes the id unique; 4 random bytes add 8 digits, as in "R7-" followed by
    // "1a2b3c4d". The counter is read and raised under mu_.
    id = "R" + std::to_string(next_id_++) + "-" + randomHex(4);
    // The token is kept with the report because reportPage asks for the same one.
    reports_[id] = StoredReport{token, report, lang};
  }
  JsonObject body;
  body.Set("ok", true)
      .Set("resultId", id)
      .Set("imei", report.imei)
      .Set("summary", report.summary)
      .Set("conclusion", report.conclusion)
      .Set("rows", report.rows)
      .Set("serverReportUrl", "/report.html?id=" + id + "&lang=" + lang);
  return reply(200, body);
}

HttpResponse DevService::reportPage(const HttpRequest& request) {
  std::string id = request.Query("id").value_or("");
  // The token comes from the query because a browser that opens a link sends no bearer header.
  std::string token = request.Query("token").value_or("");
  StoredReport stored;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = reports_.find(id);
    // An unknown id and a wrong token get the same answer, so the reply doesn't show whether a
    // report exists.
    if (it == reports_.end() || token.empty() || it->second.token != token) {
      HttpResponse denied = TextResponse(
          401, "<!DOCTYPE html><title>401</title><p>401 Unauthorized</p>");
      denied.SetHeader("Content-Type", "text/html; charset=utf-8");
      return denied;
    }
    // The report is copied so that the page can be built after the lock is released.
    stored = it->second;
  }
  // This switches only the title and the lang attribute. The summary, conclusion and rows keep the
  // language chosen at upload.
  bool en = request.Query("lang").value_or(stored.lang) == "en";
  std::string html = "<!DOCTYPE html><html lang=\"" +
                     std::string(en ? "en" : "vi") +
                     "\"><head><meta charset=\"utf-8\"><title>" +
                     htmlEscape(en ? "Inspection report " : "Phiếu kết quả ") +
                     htmlEscape(id) + "</title></head><body><h1>" +
                     htmlEscape(stored.report.summary) + "</h1><p>" +
                     htmlEscape(stored.report.conclusion) + "</p><table>";
  for (const AnyValue& r : stored.report.rows) {
    const AnyMap& m = r.as_map();
    html += "<tr class=\"tone-" + htmlEscape(textAt(&m, "tone")) + "\"><th>" +
            htmlEscape(textAt(&m, "k")) + "</th><td>" +
            htmlEscape(textAt(&m, "v")) + "</td></tr>";
  }
  html += "</table></body></html>";
  HttpResponse page = TextResponse(200, html);
  page.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Tells the browser and any cache on the way not to keep the page.
  page.SetHeader("Cache-Control", "no-store");
  return page;
}

}  // namespace velmora
