/*
 * Signs a user in by nick and password or by a single-check code, and turns the service's JSON
 * reply into an AuthSession. Both paths run in the same order: check the input locally, add the
 * credentials to the client identification, exchange JSON through doJSON, then judge the reply. An
 * exchange error is returned before the status is looked at, and a session is built only from an
 * accepted reply.
 */
#include "uploader/sign_in.h"

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace velmora {
namespace {

constexpr const char* kNeedNickAndPassword =
    "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu";
constexpr const char* kBadCodeForm =
    "mã lượt lẻ phải có định dạng KVT-XXXX-XXXX";
constexpr const char* kLoginRefused = "đăng nhập thất bại (HTTP %d)";
constexpr const char* kCodeRefused = "mã lượt lẻ không hợp lệ (HTTP %d)";

// 3 + 1 + 4 + 1 + 4 bytes; it must stay equal to the length of what NormalizeGuestPassCode builds,
// or reshaped codes would be refused.
constexpr size_t kCodeLength = 13;  // "KVT-XXXX-XXXX"

}  // namespace

Status DecodeJson(const AnyValue& value, LoginResponse& out) {
  return DecodeJsonRecord(
      value,
      {BindJson("ok", &out.OK), BindJson("token", &out.Token),
       BindJson("nick", &out.Nick), BindJson("role", &out.Role),
       BindJson("quota", &out.Quota), BindJson("unlimited", &out.Unlimited),
       BindJson("pairCode", &out.PairCode), BindJson("error", &out.Error),
       BindJson("messageVi", &out.MessageVi)});
}

Status DecodeJson(const AnyValue& value, GuestPassResponse& out) {
  return DecodeJsonRecord(
      value,
      {BindJson("ok", &out.OK), BindJson("token", &out.Token),
       BindJson("sessionToken", &out.SessionToken), BindJson("id", &out.ID),
       BindJson("passId", &out.PassID), BindJson("codeMask", &out.CodeMask),
       BindJson("remainingCredits", &out.RemainingCredits),
       BindJson("credits", &out.Credits), BindJson("quota", &out.Quota),
       BindJson("expiresAt", &out.ExpiresAt), BindJson("error", &out.Error),
       BindJson("messageVi", &out.MessageVi)});
}

std::string NormalizeGuestPassCode(std::string_view text) {
  std::string upper = ToUpper(TrimSpace(text));
  std::string kept;
  // Works byte by byte: the bytes of a non-ASCII UTF-8 character lie outside both ranges, so an en
  // dash or "Á" is dropped whole.
  for (char c : upper) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  // 11 is the prefix plus two groups of four: "KVTABCD1234" gives "ABCD" from offset 3 and "1234"
  // from offset 7.
  if (kept.size() == 11 && kept.compare(0, 3, "KVT") == 0) {
    return "KVT-" + kept.substr(3, 4) + "-" + kept.substr(7, 4);
  }
  return upper;
}

bool isAcceptedGuestPassCode(std::string_view normalized) {
  return normalized.size() == kCodeLength && normalized.substr(0, 4) == "KVT-";
}

int64_t guestPassCredits(const GuestPassResponse& reply) {
  int64_t credits = reply.RemainingCredits;
  if (credits == 0 && reply.Credits > 0) credits = reply.Credits;
  if (credits == 0 && reply.Quota > 0) credits = reply.Quota;
  return credits;
}

Result<AuthSession> VPSClient::Login(const Context& ctx, std::string_view nick,
                                     std::string_view password) const {
  std::string_view trimmed_nick = TrimSpace(nick);
  // The password is tested as entered, so one made only of spaces passes.
  if (trimmed_nick.empty() || password.empty()) {
    return Error(kNeedNickAndPassword);
  }
  JsonObject body = clientIdentification();
  body.Set("nick", trimmed_nick).Set("password", password);

  LoginResponse reply;
  JSONExchange exchange = doJSON(ctx, "POST", "/api/auth/login", "",
                                 jsonBody(body), jsonInto(&reply));
  // Must come before the status test: doJSON can return a real status together with an error, as
  // for an HTML page sent with 502.
  if (!exchange.err.ok()) return exchange.err.error();
  std::string_view token = TrimSpace(reply.Token);
  // An empty body leaves the reply at its defaults, so OK is false and a bare 200 ends here as a
  // refusal.
  if (exchange.status != 200 || !reply.OK || token.empty()) {
    return refusalError(reply.MessageVi, reply.Error, kLoginRefused,
                        exchange.status);
  }

  AuthSession session;
  session.AuthType = "account";
  session.Token = std::string(token);
  session.Nick = firstNonEmptyStr({reply.Nick, trimmed_nick});
  session.Role = reply.Role;
  session.Quota = reply.Quota;
  session.Unlimited = reply.Unlimited;
  session.PairCode = reply.PairCode;
  return session;
}

Result<AuthSession> VPSClient::RedeemGuestPass(const Context& ctx,
                                               std::string_view code) const {
  std::string normalized = NormalizeGuestPassCode(code);
  if (!isAcceptedGuestPassCode(normalized)) return Error(kBadCodeForm);
  JsonObject body = clientIdentification();
  body.Set("code", normalized).Set("passCode", normalized);

  GuestPassResponse reply;
  JSONExchange exchange = doJSON(ctx, "POST", "/api/guest-pass/redeem", "",
                                 jsonBody(body), jsonInto(&reply));
  if (!exchange.err.ok()) return exchange.err.error();
  // Unlike Login, a missing token is no refusal, because the code itself can serve as the token
  // below.
  if (exchange.status != 200 || !reply.OK) {
    return refusalError(reply.MessageVi, reply.Error, kCodeRefused,
                        exchange.status);
  }

  // The length check above guarantees 13 bytes, so the subtraction cannot wrap: "KVT-ABCD-1234" is
  // cut at offset 9 and gives "KVT-****-1234".
  std::string mask = firstNonEmptyStr(
      {reply.CodeMask, "KVT-****-" + normalized.substr(normalized.size() - 4)});
  AuthSession session;
  session.AuthType = "guest_pass";
  session.Token =
      firstNonEmptyStr({reply.Token, reply.SessionToken, normalized});
  session.Nick = mask;
  session.GuestCodeMask = mask;
  session.Quota = guestPassCredits(reply);
  session.GuestPassID = firstNonEmptyStr({reply.PassID, reply.ID});
  session.ExpiresAt = reply.ExpiresAt;
  return session;
}

}  // namespace velmora
