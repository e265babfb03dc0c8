#ifndef VELMORA_UPLOADER_CABLE_LOG_UPLOAD_H_
#define VELMORA_UPLOADER_CABLE_LOG_UPLOAD_H_

// The upload and the lock check are methods of VPSClient
// (uploader/vps_client.h):
//
// CheckLock(ctx, token, key): fails with "thiếu Bearer token xác thực khi gọi
// /api/check-lock" when the token is blank and with "thiếu số IMEI hoặc Serial
// để tra khóa trực tuyến" when the key is blank, without contacting the
// service. Posts the trimmed key under `imei` (a serial when the device showed
// no IMEI) with the client identification to "/api/check-lock" with the token.
// Succeeds on status 200 with `ok` true and returns the reply; a refusal fails
// with the reply's messageVi, else its error, else "tra khóa trực tuyến lỗi
// (HTTP %d)".
//
// UploadCableLog(ctx, token, lang, payload): fails with "thiếu Bearer token xác
// thực khi gọi /api/cable-log" when the token is blank. Posts the payload to
// "/api/cable-log?lang=" with reportLanguage(lang). Succeeds on status 200 with
// `ok` true; the reply's ServerReportURL then holds ResolveReportURL of its
// serverReportUrl (else reportUrl), its resultId, the language and the token. A
// refusal fails with the reply's messageVi, else its error, else "gửi dữ liệu
// cáp thất bại (HTTP %d)". Exchange failures come back as doJSON gave them.
//
// ResolveReportURL(raw, result_id, lang, token): a non-blank raw address that
// begins with "http://" or "https://" (lower case exactly) is used as it is;
// any other non-blank one is taken relative to BaseURL ("/" put in front unless
// present). Without a raw address but with a result identifier:
// BaseURL + "/report.html?id=ID&lang=LANG". Each of these goes through
// appendTokenQueryIfNeeded. With neither: BaseURL alone, no token. Never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_value.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "reader/cable_log.h"
#include "uploader/vps_client.h"

namespace velmora {

// One finding of a report.
struct ReportRow {
  std::string K;     // label
  std::string V;     // value or explanation
  std::string Tone;  // tone code the page turns into a colour
  bool operator==(const ReportRow&) const = default;
};

// The reply of the lock check; also sent to the page inside the scan reply.
struct CheckLockResponse {
  bool OK = false;
  bool Simulated = false;
  std::string Kind;
  bool Cached = false;
  bool QuotaCharged = false;
  int64_t Quota = 0;
  bool Unlimited = false;
  std::optional<std::vector<ReportRow>>
      Rows;               // null when the service sent none
  AnyMap Online;          // omitted when empty
  std::string Error;      // omitted when empty
  std::string MessageVi;  // omitted when empty
  bool operator==(const CheckLockResponse&) const = default;
};

// The reply of the cable-log upload.
struct CableLogResponse {
  bool OK = false;
  std::string ResultID;
  std::string IMEI;
  std::string Summary;
  std::string Conclusion;
  std::optional<std::vector<ReportRow>>
      Rows;  // null when the service sent none
  // After a successful upload: the resolved report page address.
  std::string ServerReportURL;
  std::string ReportURL;  // omitted when empty
  AnyMap ForensicReport;  // omitted when empty
  AnyMap KetLuanTongHop;  // omitted when empty
  std::string Error;      // omitted when empty
  std::string MessageVi;  // omitted when empty
  bool operator==(const CableLogResponse&) const = default;
};

// JSON forms, members in declared order: k, v, tone; ok, simulated, kind,
// cached, quotaCharged, quota, unlimited, rows, online, error, messageVi; ok,
// resultId, imei, summary, conclusion, rows, serverReportUrl, reportUrl,
// forensicReport, ketLuanTongHop, error, messageVi.
void WriteJson(JsonWriter& w, const ReportRow& row);
void WriteJson(JsonWriter& w, const CheckLockResponse& reply);
void WriteJson(JsonWriter& w, const CableLogResponse& reply);

// Fill the records from a parsed JSON object (keys matched without regard to
// letter case, unknown keys ignored, null leaves a member as it was); fail on a
// value of the wrong JSON type.
Status DecodeJson(const AnyValue& value, ReportRow& out);
Status DecodeJson(const AnyValue& value, CheckLockResponse& out);
Status DecodeJson(const AnyValue& value, CableLogResponse& out);

// "en" when `lang`, trimmed and lower-cased, begins with "en"; else "vi".
std::string reportLanguage(std::string_view lang);

// `url` with the query parameter `token` set to the trimmed `token` unless the
// URL already has a non-empty one. When the token is added, the whole query is
// written again with names in sorted order and form-style escaping (space as
// "+"). A blank token, or a `url` that does not parse as a URL reference, gives
// `url` unchanged. Never fails.
std::string appendTokenQueryIfNeeded(std::string_view url,
                                     std::string_view token);

}  // namespace velmora

#endif  // VELMORA_UPLOADER_CABLE_LOG_UPLOAD_H_
