#ifndef VELMORA_UPLOADER_SIGN_IN_H_
#define VELMORA_UPLOADER_SIGN_IN_H_

// The two sign-in calls are methods of VPSClient (uploader/vps_client.h):
//
// Login(ctx, nick, password): trims the nick (not the password); an empty nick
// or password fails with "vui lòng nhập đầy đủ tài khoản (nick) và mật khẩu"
// without contacting the service. Posts nick, password and the client
// identification to "/api/auth/login" without a token. Succeeds on status 200
// with `ok` true and a non-blank `token`: an "account" session with the trimmed
// token, the reply's nick (else the nick sent), and role, quota, unlimited and
// pairCode as they came. A refusal fails with the reply's messageVi, else its
// error, else "đăng nhập thất bại (HTTP %d)"; exchange failures come back as
// doJSON gave them.
//
// RedeemGuestPass(ctx, code): normalises the code (NormalizeGuestPassCode);
// unless the result is 13 bytes long and begins with "KVT-", fails with "mã
// lượt lẻ phải có định dạng KVT-XXXX-XXXX" without contacting the service.
// Posts code and passCode (both the normalised code) and the client
// identification to "/api/guest-pass/redeem" without a token. Succeeds on
// status 200 with `ok` true: a "guest_pass" session whose token is the reply's
// token, else its sessionToken, else the code itself; whose nick and mask are
// the reply's codeMask, else "KVT-****-" and the code's last four characters;
// whose quota is guestPassCredits() of the reply. A refusal fails with the
// reply's messageVi, else its error, else "mã lượt lẻ không hợp lệ (HTTP %d)".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/any_value.h"
#include "base/error.h"
#include "uploader/vps_client.h"

namespace velmora {

// The reply of "/api/auth/login".
struct LoginResponse {
  bool OK = false;
  std::string Token;
  std::string Nick;
  std::string Role;
  int64_t Quota = 0;
  bool Unlimited = false;
  std::string PairCode;
  std::string Error;
  std::string MessageVi;
};

// The reply of "/api/guest-pass/redeem".
struct GuestPassResponse {
  bool OK = false;
  std::string Token;
  std::string SessionToken;
  std::string ID;
  std::string PassID;
  std::string CodeMask;
  int64_t RemainingCredits = 0;
  int64_t Credits = 0;
  int64_t Quota = 0;
  std::string ExpiresAt;
  std::string Error;
  std::string MessageVi;
};

// Fill the records from a reply object, keys matched without regard to letter
// case; fails on a value of the wrong JSON type.
Status DecodeJson(const AnyValue& value, LoginResponse& out);
Status DecodeJson(const AnyValue& value, GuestPassResponse& out);

// The canonical form of a typed single-check code: trimmed and upper-cased;
// when exactly eleven letters A-Z and digits remain after dropping everything
// else and the first three are "KVT", "KVT-XXXX-XXXX" from them; otherwise the
// trimmed, upper-cased text unchanged. Never fails.
std::string NormalizeGuestPassCode(std::string_view text);

// True when a normalised code is of the form the service accepts: exactly 13
// bytes and beginning with "KVT-".
bool isAcceptedGuestPassCode(std::string_view normalized);

// The credits of a redeemed code: remainingCredits, else (when that is 0)
// credits if positive, else quota if positive. A negative remainingCredits is
// kept.
int64_t guestPassCredits(const GuestPassResponse& reply);

}  // namespace velmora

#endif  // VELMORA_UPLOADER_SIGN_IN_H_
