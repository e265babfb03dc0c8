// Feeds arbitrary report addresses and tokens to the report-link resolution, as
// they arrive in the service's upload reply. The input is split at NUL bytes
// into: address, token, result identifier, language (missing pieces are
// empty). Besides crashes and sanitizer reports it checks what the page relies
// on when it opens the report:
//   - a blank token, or an address that is not a URL reference, leaves the
//     address as it was;
//   - a non-empty `token` the address had is never lost: the address comes
//     back unchanged;
//   - when the token was added, the result is a URL reference with exactly one
//     `token`, holding the trimmed token, and every other query parameter of
//     the address is still there, in the same order within its name;
//   - the same holds for the addresses ResolveReportURL builds.

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "uploader/cable_log_upload.h"
#include "uploader/vps_client.h"

namespace {

namespace urls = boost::urls;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The query of a URL reference as decoded name/value pairs ("+" is a space);
// empty pieces ("a&&b") are left out, as they carry nothing.
Params queryParams(const urls::url_view& url) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  Params out;
  // Boost.URL 1.81 reads past the end walking an empty query that a fragment
  // follows ("/r?#top"); an empty query has no parameters anyway.
  if (url.encoded_query().empty()) return out;
  for (auto param : url.encoded_params()) {
    if (param.key.empty() && !param.has_value) continue;
    out.emplace_back(param.key.decode(opts),
                     param.has_value ? param.value.decode(opts) : "");
  }
  return out;
}

bool hasNonEmptyToken(const Params& params) {
  return std::any_of(params.begin(), params.end(), [](const auto& p) {
    return p.first == "token" && !p.second.empty();
  });
}

// The parameters other than `token`, grouped by name in sorted order, each
// name's values in their original order.
Params withoutToken(Params params) {
  std::erase_if(params, [](const auto& p) { return p.first == "token"; });
  std::stable_sort(
      params.begin(), params.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  return params;
}

void checkAppend(std::string_view address, std::string_view token,
                 const std::string& result) {
  std::string_view trimmed = velmora::TrimSpace(token);
  auto parsed = urls::parse_uri_reference(address);
  if (trimmed.empty() || !parsed) {
    check(result == address);
    return;
  }
  Params before = queryParams(*parsed);
  if (hasNonEmptyToken(before)) {
    check(result == address);
    return;
  }
  auto reparsed = urls::parse_uri_reference(result);
  check(static_cast<bool>(reparsed));
  Params after = queryParams(*reparsed);
  size_t tokens = 0;
  for (const auto& [name, value] : after) {
    if (name != "token") continue;
    ++tokens;
    check(value == trimmed);
  }
  check(tokens == 1);
  check(withoutToken(before) == withoutToken(after));
  // Only the query changes.
  check(reparsed->encoded_path() == parsed->encoded_path());
  check(reparsed->encoded_host() == parsed->encoded_host());
  check(reparsed->has_fragment() == parsed->has_fragment());
  check(reparsed->encoded_fragment() == parsed->encoded_fragment());
}

std::vector<std::string_view> splitAtNul(std::string_view bytes, size_t n) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < n) {
    size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(bytes.substr(0, nul));
    bytes.remove_prefix(nul + 1);
  }
  pieces.push_back(bytes);
  pieces.resize(n);
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> piece = splitAtNul(bytes, 4);
  std::string_view address = piece[0], token = piece[1], result_id = piece[2],
                   lang = piece[3];

  std::string appended = velmora::appendTokenQueryIfNeeded(address, token);
  checkAppend(address, token, appended);
  check(velmora::appendTokenQueryIfNeeded(address, token) == appended);

  // Resolution builds an address from the reply and appends the token to it.
  static const velmora::VPSClient client = [] {
    velmora::VPSClient c;
    c.BaseURL = "https://vps.example.test/base";
    return c;
  }();
  std::string resolved =
      client.ResolveReportURL(address, result_id, lang, token);
  std::string_view raw = velmora::TrimSpace(address);
  if (raw.empty() && velmora::TrimSpace(result_id).empty()) {
    check(resolved == client.BaseURL);
    return 0;
  }
  std::string built;
  if (raw.empty()) {
    // Built from the identifier: always a URL with the identifier and
    // language, so a non-blank token is always present in the result.
    auto parsed = urls::parse_uri_reference(resolved);
    check(static_cast<bool>(parsed));
    Params params = queryParams(*parsed);
    check(params.size() >= 2 && params[0].first == "id" &&
          params[0].second == velmora::TrimSpace(result_id));
    if (!velmora::TrimSpace(token).empty()) check(hasNonEmptyToken(params));
    return 0;
  }
  if (raw.rfind("http://", 0) == 0 || raw.rfind("https://", 0) == 0) {
    built = std::string(raw);
  } else {
    built = client.BaseURL + (raw.front() == '/' ? "" : "/") + std::string(raw);
  }
  checkAppend(built, token, resolved);
  return 0;
}
