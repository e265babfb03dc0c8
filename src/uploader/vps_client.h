#ifndef VELMORA_UPLOADER_VPS_CLIENT_H_
#define VELMORA_UPLOADER_VPS_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/any_value.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "net/https_client.h"

namespace velmora {

// Defined in uploader/cable_log_upload.h and reader/cable_log.h.
struct CheckLockResponse;
struct CableLogResponse;
struct CableLogPayload;

// The signed-in state that the sign-in calls produce and the local API keeps in
// memory.
struct AuthSession {
  std::string AuthType;       // "account" or "guest_pass"
  std::string Token;          // bearer token for the service
  std::string Nick;           // account nick, or the masked code
  std::string Role;           // omitted from JSON when empty
  int64_t Quota = 0;          // remaining checks or credits
  bool Unlimited = false;     // omitted from JSON when false
  std::string PairCode;       // omitted from JSON when empty
  std::string GuestPassID;    // omitted from JSON when empty
  std::string GuestCodeMask;  // omitted from JSON when empty
  std::string ExpiresAt;      // as the service sent it; omitted when empty
  bool operator==(const AuthSession&) const = default;
};

// Keys in declared order: authType, token, nick, role, quota, unlimited,
// pairCode, guestPassId, guestCodeMask, expiresAt.
void WriteJson(JsonWriter& w, const AuthSession& session);

// The total time limit of one service exchange.
inline constexpr std::chrono::seconds kServiceExchangeLimit{30};
// The most reply bytes read from the service.
inline constexpr size_t kServiceReplyCap = 4 * 1024 * 1024;

// The outcome of doJSON: the reply's status code (0 when no reply was
// received) and the error, if any.
struct JSONExchange {
  int status = 0;
  Status err;
};

// Produces a request body's JSON text; may fail.
using JSONEncoder = std::function<Result<std::string>()>;
// Fills a record from a reply's parsed JSON value.
using JSONDecoder = std::function<Status(const AnyValue& value)>;

// An encoder for `value` with the project's JSON writer. `value` must outlive
// the call that uses the encoder.
template <typename T>
JSONEncoder jsonBody(const T& value) {
  return [&value]() -> Result<std::string> { return EncodeJson(value); };
}

// A decoder that fills `*out` through its DecodeJson(const AnyValue&, T&).
// `out` must outlive the call that uses the decoder.
template <typename T>
JSONDecoder jsonInto(T* out) {
  return [out](const AnyValue& value) { return DecodeJson(value, *out); };
}

// The client of the remote analysis service: a plain value, built by
// NewVPSClient (tests also fill its members by hand). Its methods only read
// it, so one instance serves several threads at once as long as nobody
// assigns its members meanwhile; the program builds one and never changes it.
struct VPSClient {
  // Normalised base URL: scheme, host, optional path prefix, no trailing "/".
  std::string BaseURL;
  // The transport of every exchange; a client without one uses a transport
  // without a time limit of its own.
  std::shared_ptr<const HttpsClient> HTTPClient;

  // One JSON exchange: `method` on BaseURL followed directly by `path` (which
  // begins with "/" and may carry a query), with these header lines:
  // "Accept: application/json"; "Content-Type: application/json;
  // charset=utf-8" with the body from `in` (no body when `in` is empty); and
  // "Authorization: Bearer T" when `token`, trimmed to T, is not empty.
  //
  // A non-blank reply body is parsed as one JSON value and handed to `out`
  // (ignored when `out` is empty); an empty or blank body leaves `out`'s record
  // as it was. At most 4 MiB of the reply are read. Any status code comes back
  // as it is; judging it is the caller's task.
  //
  // Failures, as status and error:
  // - 0 and "lỗi mã hóa JSON: %w", the encoder's error attached, when the body
  //   cannot be encoded;
  // - 0 and the transport's error unchanged when the request cannot be built;
  // - 0 and "không kết nối được tới máy chủ %s: %w", with BaseURL and the
  //   transport's error, when no reply arrives (network, TLS, time limit,
  //   `ctx`);
  // - 0 and "máy chủ %s chuyển hướng yêu cầu sang địa chỉ ngoài máy chủ dịch
  //   vụ: %s; đã từ chối, không gửi gì tới đó", with BaseURL and the refused
  //   target, when the service redirects out of its own origin (the request is
  //   not sent there; see HttpsClient for the rule);
  // - the status and the transport's read error unchanged when the body
  //   cannot be read;
  // - the status and "phản hồi từ máy chủ không đúng định dạng JSON (HTTP %d)"
  //   when the body is not JSON of the expected shape (also when it was cut at
  //   the cap).
  JSONExchange doJSON(const Context& ctx, std::string_view method,
                      std::string_view path, std::string_view token,
                      const JSONEncoder& in, const JSONDecoder& out) const;

  // Account sign-in (uploader/sign_in.h).
  Result<AuthSession> Login(const Context& ctx, std::string_view nick,
                            std::string_view password) const;
  // Single-check code redemption (uploader/sign_in.h).
  Result<AuthSession> RedeemGuestPass(const Context& ctx,
                                      std::string_view code) const;
  // Online lock check of one IMEI or serial (uploader/cable_log_upload.h).
  Result<CheckLockResponse> CheckLock(const Context& ctx,
                                      std::string_view token,
                                      std::string_view key) const;
  // Cable-log upload (uploader/cable_log_upload.h).
  Result<CableLogResponse> UploadCableLog(const Context& ctx,
                                          std::string_view token,
                                          std::string_view lang,
                                          CableLogPayload payload) const;
  // The report page address (uploader/cable_log_upload.h).
  std::string ResolveReportURL(std::string_view raw_url,
                               std::string_view result_id,
                               std::string_view lang,
                               std::string_view token) const;
};

// Builds the client for the server URL given on the command line: trimmed,
// every trailing "/" removed, the default service URL when nothing is left; a
// transport with the 30-second total limit and the 4 MiB reply cap.
VPSClient NewVPSClient(std::string_view server_url);

// The default service base URL (an https origin), fixed at build time.
std::string_view DefaultServerURL();

// The error of a refused call: the first non-blank of the reply's `messageVi`
// and `error`, trimmed, else `fallback_format` (one "%d") filled with `status`.
Error refusalError(std::string_view message_vi, std::string_view error,
                   std::string_view fallback_format, int status);

// The client identification fields that the sign-in, code and lock-check
// bodies carry: client, appVersion, deviceId.
JsonObject clientIdentification();

}  // namespace velmora

#endif  // VELMORA_UPLOADER_VPS_CLIENT_H_
