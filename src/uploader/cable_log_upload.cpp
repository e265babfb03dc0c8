/*
 * Sends the lock check and the cable-log upload to the service and turns the upload's answer into
 * a report address that can be opened. Both calls refuse blank input first, then let doJSON post
 * the body and fill a reply record through the DecodeJson overloads, and accept the reply only on
 * status 200 with ok true. An accepted upload goes on to ResolveReportURL, which picks the address
 * and hands it to appendTokenQueryIfNeeded for the token. The WriteJson overloads give the same
 * records their JSON form.
 */
#include "uploader/cable_log_upload.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"

namespace velmora {
namespace {

namespace urls = boost::urls;

constexpr const char* kLockNeedsToken =
    "thiếu Bearer token xác thực khi gọi /api/check-lock";
constexpr const char* kLockNeedsKey =
    "thiếu số IMEI hoặc Serial để tra khóa trực tuyến";
constexpr const char* kUploadNeedsToken =
    "thiếu Bearer token xác thực khi gọi /api/cable-log";
// The %d in this and the next text receives the HTTP status; they are used only when the reply
// brings no message of its own.
constexpr const char* kLockRefused = "tra khóa trực tuyến lỗi (HTTP %d)";
constexpr const char* kUploadRefused = "gửi dữ liệu cáp thất bại (HTTP %d)";

// Form-style escaping of a query component: letters, digits and "-._~" stay,
// a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text) {
  // A literal "+" is not in the unreserved set and becomes "%2B", so it cannot be confused with
  // the "+" that stands for a space. For example "a b&c" becomes "a+b%26c".
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, urls::unreserved_chars, opts);
}

// Reverses queryEscape, and also accepts "%20" for a space: "a%20b+c" gives "a b c".
std::string queryUnescape(urls::pct_string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return text.decode(opts);
}

// Binds a list whose absence matters: the optional stays empty for a missing or null list, while
// "[]" gives an empty vector. Each element goes through the ReportRow overload of DecodeJson, so
// one bad row fails the whole record.
JsonField bindRows(std::string_view name,
                   std::optional<std::vector<ReportRow>>* rows) {
  return BindJsonList<ReportRow>(
      name, rows,
      [](const AnyValue& v, ReportRow& row) { return DecodeJson(v, row); });
}

}  // namespace

void WriteJson(JsonWriter& w, const ReportRow& row) {
  w.BeginObject();
  writeMember(w, "k", row.K);
  writeMember(w, "v", row.V);
  writeMember(w, "tone", row.Tone);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CheckLockResponse& reply) {
  w.BeginObject();
  writeMember(w, "ok", reply.OK);
  writeMember(w, "simulated", reply.Simulated);
  writeMember(w, "kind", reply.Kind);
  writeMember(w, "cached", reply.Cached);
  writeMember(w, "quotaCharged", reply.QuotaCharged);
  writeMember(w, "quota", reply.Quota);
  writeMember(w, "unlimited", reply.Unlimited);
  // Written even without a value, so the reader sees "rows":null when there was no list and
  // "rows":[] when it was empty.
  writeMember(w, "rows", reply.Rows);
  writeMemberIfSet(w, "online", reply.Online);
  writeMemberIfSet(w, "error", reply.Error);
  writeMemberIfSet(w, "messageVi", reply.MessageVi);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CableLogResponse& reply) {
  w.BeginObject();
  writeMember(w, "ok", reply.OK);
  writeMember(w, "resultId", reply.ResultID);
  writeMember(w, "imei", reply.IMEI);
  writeMember(w, "summary", reply.Summary);
  writeMember(w, "conclusion", reply.Conclusion);
  writeMember(w, "rows", reply.Rows);
  // Unlike reportUrl below, this member is written even when it is an empty string.
  writeMember(w, "serverReportUrl", reply.ServerReportURL);
  writeMemberIfSet(w, "reportUrl", reply.ReportURL);
  writeMemberIfSet(w, "forensicReport", reply.ForensicReport);
  writeMemberIfSet(w, "ketLuanTongHop", reply.KetLuanTongHop);
  writeMemberIfSet(w, "error", reply.Error);
  writeMemberIfSet(w, "messageVi", reply.MessageVi);
  w.EndObject();
}

Status DecodeJson(const AnyValue& value, ReportRow& out) {
  return DecodeJsonRecord(value, {BindJson("k", &out.K), BindJson("v", &out.V),
                                  BindJson("tone", &out.Tone)});
}

Status DecodeJson(const AnyValue& value, CheckLockResponse& out) {
  return DecodeJsonRecord(
      value,
      {BindJson("ok", &out.OK), BindJson("simulated", &out.Simulated),
       BindJson("kind", &out.Kind), BindJson("cached", &out.Cached),
       BindJson("quotaCharged", &out.QuotaCharged),
       BindJson("quota", &out.Quota), BindJson("unlimited", &out.Unlimited),
       bindRows("rows", &out.Rows), BindJson("online", &out.Online),
       BindJson("error", &out.Error), BindJson("messageVi", &out.MessageVi)});
}

Status DecodeJson(const AnyValue& value, CableLogResponse& out) {
  return DecodeJsonRecord(
      value,
      {BindJson("ok", &out.OK), BindJson("resultId", &out.ResultID),
       BindJson("imei", &out.IMEI), BindJson("summary", &out.Summary),
       BindJson("conclusion", &out.Conclusion), bindRows("rows", &out.Rows),
       BindJson("serverReportUrl", &out.ServerReportURL),
       BindJson("reportUrl", &out.ReportURL),
       BindJson("forensicReport", &out.ForensicReport),
       BindJson("ketLuanTongHop", &out.KetLuanTongHop),
       BindJson("error", &out.Error), BindJson("messageVi", &out.MessageVi)});
}

std::string reportLanguage(std::string_view lang) {
  std::string lower = ToLower(TrimSpace(lang));
  // rfind with position 0 tests only the beginning, so "english" and "en-US" count as English
  // while "e" and " e n" fall to "vi".
  return lower.rfind("en", 0) == 0 ? "en" : "vi";
}

std::string appendTokenQueryIfNeeded(std::string_view url,
                                     std::string_view token) {
  std::string_view trimmed = TrimSpace(token);
  // Leaves before parsing, so without a token the address comes back byte for byte, with its query
  // neither sorted nor escaped again.
  if (trimmed.empty()) return std::string(url);
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  // The parse result only refers to the caller's characters; this copy owns its text and can be
  // changed.
  urls::url out(*parsed);

  // The query as name/value pairs, decoded the form way ("+" is a space).
  // Empty pieces ("a&&b", a lone "?") carry nothing and are dropped.
  std::vector<std::pair<std::string, std::string>> params;
  // Boost.URL 1.81 reads past the end walking an empty query that a fragment
  // follows ("/r?#top"); an empty query has no parameters anyway.
  if (!out.encoded_query().empty()) {
    for (auto param : out.encoded_params()) {
      // A piece such as "=x" has an empty name but does have a value, so it is kept.
      if (param.key.empty() && !param.has_value) continue;
      // The decoded strings are copies, so they stay valid when the query they came from is
      // replaced below. A name without "=" gets an empty value, and "flag" is later written as
      // "flag=".
      params.emplace_back(queryUnescape(param.key),
                          param.has_value ? queryUnescape(param.value) : "");
    }
  }
  // A token the address already carries is never replaced or lost: not only
  // when it is the first "token" value, but also when it follows an empty one,
  // which a rewrite of the query would otherwise drop.
  for (const auto& [name, value] : params) {
    // Names are compared after decoding and with regard to letter case. Nothing in the address has
    // been changed yet, so its query keeps its order and escapes.
    if (name == "token" && !value.empty()) return std::string(out.buffer());
  }

  // The loop above has returned for any non-empty token, so only empty ones are removed here. With
  // "token=&b=1" and "tok" the list becomes b=1, token=tok.
  std::erase_if(params, [](const auto& p) { return p.first == "token"; });
  params.emplace_back("token", std::string(trimmed));
  // Names in sorted order; the values of one name keep their order.
  std::stable_sort(
      params.begin(), params.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    // Name and value are escaped separately before being joined, so an "&" or "=" inside them
    // cannot split the pair.
    query += queryEscape(name);
    query += '=';
    query += queryEscape(value);
  }
  // Replaces the query alone, so a fragment stays behind it: "/r?id=1#top" becomes
  // "/r?id=1&token=tok#top".
  out.set_encoded_query(query);
  return std::string(out.buffer());
}

std::string VPSClient::ResolveReportURL(std::string_view raw_url,
                                        std::string_view result_id,
                                        std::string_view lang,
                                        std::string_view token) const {
  std::string_view raw = TrimSpace(raw_url);
  if (!raw.empty()) {
    if (raw.rfind("http://", 0) == 0 || raw.rfind("https://", 0) == 0) {
      return appendTokenQueryIfNeeded(raw, token);
    }
    std::string joined = BaseURL;
    // Adds a slash only when the path lacks one; BaseURL must not end in a slash, or the joined
    // address would hold two.
    if (raw.front() != '/') joined += '/';
    joined += raw;
    return appendTokenQueryIfNeeded(joined, token);
  }
  std::string_view id = TrimSpace(result_id);
  if (id.empty()) return BaseURL;
  // The identifier is escaped because it may hold separators: "R 1/2" becomes "R+1%2F2". The names
  // id, lang and token are already in sorted order, so adding the token does not rearrange them.
  std::string report = BaseURL + "/report.html?id=" + queryEscape(id) +
                       "&lang=" + queryEscape(reportLanguage(lang));
  return appendTokenQueryIfNeeded(report, token);
}

Result<CheckLockResponse> VPSClient::CheckLock(const Context& ctx,
                                               std::string_view token,
                                               std::string_view key) const {
  std::string_view bearer = TrimSpace(token);
  if (bearer.empty()) return Error(kLockNeedsToken);
  std::string_view imei = TrimSpace(key);
  if (imei.empty()) return Error(kLockNeedsKey);
  JsonObject body = clientIdentification();
  body.Set("imei", imei);

  // doJSON fills this record through the pointer given to jsonInto, so it must outlive the call.
  CheckLockResponse reply;
  JSONExchange exchange = doJSON(ctx, "POST", "/api/check-lock", bearer,
                                 jsonBody(body), jsonInto(&reply));
  if (!exchange.err.ok()) return exchange.err.error();
  // Both conditions are needed: a 200 may still carry a refusal, and since OK starts as false, a
  // reply without "ok" counts as one.
  if (exchange.status != 200 || !reply.OK) {
    return refusalError(reply.MessageVi, reply.Error, kLockRefused,
                        exchange.status);
  }
  return reply;
}

Result<CableLogResponse> VPSClient::UploadCableLog(
    const Context& ctx, std::string_view token, std::string_view lang,
    CableLogPayload payload) const {
  std::string_view bearer = TrimSpace(token);
  if (bearer.empty()) return Error(kUploadNeedsToken);
  // Normalised once, so the request and the report address built from the reply use the same
  // language.
  std::string language = reportLanguage(lang);
  std::string path = "/api/cable-log?lang=" + queryEscape(language);

  CableLogResponse reply;
  JSONExchange exchange =
      doJSON(ctx, "POST", path, bearer, jsonBody(payload), jsonInto(&reply));
  if (!exchange.err.ok()) return exchange.err.error();
  if (exchange.status != 200 || !reply.OK) {
    return refusalError(reply.MessageVi, reply.Error, kUploadRefused,
                        exchange.status);
  }
  // A blank serverReportUrl is passed over in favour of reportUrl. When neither has text,
  // ResolveReportURL falls back to the result identifier.
  std::string raw = firstNonEmptyStr({reply.ServerReportURL, reply.ReportURL});
  reply.ServerReportURL =
      ResolveReportURL(raw, reply.ResultID, language, bearer);
  return reply;
}

}  // namespace velmora
