/*
 * Exchanges JSON with the service and reports each exchange as a status and an error. NewVPSClient
 * settles the base URL and the transport limits; doJSON then encodes the body, sends it, sorts out
 * transport failures and decodes the reply. It leaves the meaning of the HTTP status to its
 * callers, which can word a refusal with refusalError and start their bodies from
 * clientIdentification. A session can be written out as JSON by WriteJson.
 */
#include "uploader/vps_client.h"

#include <string>

#include "base/json_reader.h"
#include "base/platform.h"
#include "base/text.h"

#ifndef VELMORA_DEFAULT_SERVER_URL
#error "VELMORA_DEFAULT_SERVER_URL must be set by the build"
#endif

namespace velmora {
namespace {

constexpr const char* kEncodeFailed = "lỗi mã hóa JSON: %w";
// Filled in two steps: Format puts in the base URL, then Error::Wrap the cause.
constexpr const char* kNoReply = "không kết nối được tới máy chủ %s: %w";
// A redirect out of the service's origin would carry the request (a password,
// the cable log) to whoever the reply names; the exchange ends instead.
constexpr const char* kRedirectRefused =
    "máy chủ %s chuyển hướng yêu cầu sang địa chỉ ngoài máy chủ dịch vụ: %s; "
    "đã từ chối, không gửi gì tới đó";
constexpr const char* kNotJSON =
    "phản hồi từ máy chủ không đúng định dạng JSON (HTTP %d)";

}  // namespace

// The type, token, nick and quota are written even when empty or 0; the other members appear only
// when set, and unlimited only when true.
void WriteJson(JsonWriter& w, const AuthSession& session) {
  w.BeginObject();
  writeMember(w, "authType", session.AuthType);
  writeMember(w, "token", session.Token);
  writeMember(w, "nick", session.Nick);
  writeMemberIfSet(w, "role", session.Role);
  writeMember(w, "quota", session.Quota);
  if (session.Unlimited) writeMember(w, "unlimited", true);
  writeMemberIfSet(w, "pairCode", session.PairCode);
  writeMemberIfSet(w, "guestPassId", session.GuestPassID);
  writeMemberIfSet(w, "guestCodeMask", session.GuestCodeMask);
  writeMemberIfSet(w, "expiresAt", session.ExpiresAt);
  w.EndObject();
}

std::string_view DefaultServerURL() { return VELMORA_DEFAULT_SERVER_URL; }

VPSClient NewVPSClient(std::string_view server_url) {
  std::string_view base = TrimSpace(server_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Tested after the slashes are stripped, so an input of just "/" also gets the default.
  // Stripping matters because request paths begin with "/" and are appended directly.
  if (base.empty()) base = DefaultServerURL();

  HttpsClientOptions options;
  options.total_timeout = kServiceExchangeLimit;
  options.max_body_bytes = kServiceReplyCap;
  VPSClient client;
  client.BaseURL = std::string(base);
  client.HTTPClient = std::make_shared<const HttpsClient>(options);
  return client;
}

// Status 0 means that no usable reply arrived. An error may also come with a real status, when
// reading or decoding the body failed, so callers must test err first. A status such as 401 with a
// decodable or blank body is not an error here.
JSONExchange VPSClient::doJSON(const Context& ctx, std::string_view method,
                               std::string_view path, std::string_view token,
                               const JSONEncoder& in,
                               const JSONDecoder& out) const {
  HttpsRequest request;
  if (in) {
    Result<std::string> encoded = in();
    if (!encoded.ok()) return {0, Error::Wrap(kEncodeFailed, encoded.error())};
    request.body = std::move(encoded.value());
  }
  request.method = std::string(method);
  request.url = BaseURL + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  if (request.body) {
    request.headers.emplace_back("Content-Type",
                                 "application/json; charset=utf-8");
  }
  std::string_view bearer = TrimSpace(token);
  if (!bearer.empty()) {
    request.headers.emplace_back("Authorization",
                                 "Bearer " + std::string(bearer));
  }

  // Without a transport of its own the client still works, only without a
  // time limit beyond the caller's context.
  static const HttpsClient kUnlimitedClient{
      HttpsClientOptions{.total_timeout = std::chrono::milliseconds(0),
                         .max_body_bytes = 0,
                         .max_redirects = 10}};
  const HttpsClient& client = HTTPClient ? *HTTPClient : kUnlimitedClient;
  HttpsReply reply = client.Do(ctx, request);
  switch (reply.failure) {
    case HttpsFailure::kNone:
      break;
    case HttpsFailure::kBadRequest:
      return {0, reply.error};
    case HttpsFailure::kNoReply:
      // A refused redirect arrives as kNoReply too; without this test first it would be reported
      // as a failure to connect.
      if (!reply.refused_redirect.empty()) {
        // Not through Error::Wrap: the target is the service's text and may
        // hold "%w" itself.
        return {0, Error(Format(kRedirectRefused, BaseURL,
                                reply.refused_redirect))};
      }
      return {0, Error::Wrap(Format(kNoReply, BaseURL), reply.error)};
    case HttpsFailure::kBodyRead:
      return {reply.status, reply.error};
  }

  // The cap holds whatever transport is used: what lies beyond it is dropped.
  std::string_view body = reply.body;
  // A JSON object cut off by the cap no longer parses, so with a decoder it ends as the format
  // error below.
  if (body.size() > kServiceReplyCap) body = body.substr(0, kServiceReplyCap);
  // A blank body skips the decoder and counts as a successful exchange; the caller's record keeps
  // its defaults.
  if (out && !IsBlank(body)) {
    Result<AnyValue> parsed = ParseJson(body, JsonParseMode::kWholeBody);
    // Broken JSON and a value the decoder rejects end in the same message, which gives the status
    // but not the cause.
    Status decoded = parsed.ok() ? out(parsed.value()) : Status(parsed.error());
    if (!decoded.ok())
      return {reply.status, Error(Format(kNotJSON, reply.status))};
  }
  return {reply.status, Status::Ok()};
}

// Only the fallback goes through Format; the service's own texts do not, so a "%" in them is not
// read as a format mark.
Error refusalError(std::string_view message_vi, std::string_view error,
                   std::string_view fallback_format, int status) {
  std::string fallback = Format(fallback_format, status);
  return Error(firstNonEmptyStr({message_vi, error, fallback}));
}

// Builds a new object on each call, so callers can add their own members without affecting another
// request.
JsonObject clientIdentification() {
  JsonObject body;
  body.Set("client", kClientName)
      .Set("appVersion", kAppVersion)
      .Set("deviceId", ClientDeviceID());
  return body;
}

}  // namespace velmora
