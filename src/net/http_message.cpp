#include "net/http_message.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <limits>
#include <sstream>

#include "base/text.h"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool token_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token_char) return false;
  }
  return true;
}

bool IsHttpHeaderValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string BearerToken(std::string_view authorization) {
  std::string_view h = TrimSpace(authorization);
  constexpr std::string_view kScheme = "Bearer ";
  if (h.size() < kScheme.size() || !HasPrefixFold(h, kScheme)) return "";
  return std::string(TrimSpace(h.substr(kScheme.size())));
}

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text,
                                         bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = unhex(text[i + 1]);
      int lo = unhex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits a query form-style. Like the usual web servers, pairs that cannot be
// decoded, or that hold a ";" (an old separator that proxies read differently),
// are dropped rather than failing the request.
std::vector<std::pair<std::string, std::string>> parseQuery(
    std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto k = percentDecode(key, true);
    auto v = percentDecode(value, true);
    if (!k || !v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

// Header fields the server owns: framing and connection management are decided
// here, and cross-origin reading of the local API is never granted. `name` is a
// token, so ASCII.
bool isReservedHeader(std::string_view name) {
  return EqualFoldAscii(name, "Content-Length") ||
         EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Connection") ||
         HasPrefixFold(name, "Access-Control-");
}

std::string sanitizeHeaderValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return value;
}

}  // namespace

std::optional<std::string> FindHeaderField(
    const std::vector<std::pair<std::string, std::string>>& fields,
    std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  return FindHeaderField(headers, name);
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(),
      [&](const auto& field) { return EqualFoldAscii(field.first, name); }));
}

std::optional<std::string> HttpRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) {
    return EqualFoldAscii(field.first, name);
  });
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  return FindHeaderField(headers, name);
}

HttpResponse JsonResponse(int status, std::string json) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"Cache-Control", "no-store"}};
  response.body = std::move(json);
  return response;
}

HttpResponse TextResponse(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::move(text);
  return response;
}

HttpResponse PlainTextError(int status, std::string_view text) {
  HttpResponse response = TextResponse(status, std::string(text) + "\n");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

bool ParseRequestTarget(HttpRequest& req) {
  std::string_view target = req.target;
  if (target == "*") {
    req.path.assign(1, '*');  // GCC 12 warns falsely (-Wrestrict) on = "*"
    return true;
  }
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!EqualFoldAscii(scheme, "http") && !EqualFoldAscii(scheme, "https")) {
      return false;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view()
                                                  : rest.substr(path_start);
  }
  size_t qmark = target.find('?');
  std::string_view raw_path = target.substr(0, qmark);
  if (qmark != std::string_view::npos) {
    req.raw_query = std::string(target.substr(qmark + 1));
  }
  auto path = percentDecode(raw_path, false);
  if (!path) return false;
  req.path = path->empty() ? "/" : std::move(*path);
  req.query = parseQuery(req.raw_query);
  return true;
}

bool ExpectsContinue(const HttpRequest& request) {
  auto expect = request.Header("Expect");
  return expect && EqualFoldAscii(*expect, "100-continue");
}

std::string SerializeResponse(const HttpResponse& response,
                              const ReplyFraming& framing) {
  int status = response.status;
  if (status < 200 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : response.headers) {
    if (!IsHttpToken(name) || isReservedHeader(name)) continue;
    res.insert(name, sanitizeHeaderValue(value));
  }
  if (!framing.keep_alive) {
    res.set(http::field::connection, "close");
  } else if (framing.announce_keep_alive) {
    res.set(http::field::connection, "keep-alive");
  }
  // These statuses never carry a body, so they get no length either.
  bool bodiless = status == 204 || status == 304;
  if (!bodiless) {
    res.set(http::field::content_length, std::to_string(response.body.size()));
  }
  std::ostringstream out;
  out << res.base();
  std::string bytes = std::move(out).str();
  if (!bodiless && !framing.head) bytes += response.body;
  return bytes;
}

// Beast's own request parser files repeated fields together; this one keeps
// every field where it was sent and the method and target exactly as sent.
class HttpRequestParser::Impl : public http::basic_parser<true> {
 public:
  HttpRequest& request() { return request_; }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method,
                       beast::string_view target, int version,
                       beast::error_code&) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int,
                        beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view name,
                     beast::string_view value, beast::error_code&) override {
    if (is_header_done()) return;  // a trailer field
    request_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  HttpRequest request_;
  int version_ = 0;
};

namespace {

// `text` without the spaces and tabs around it (HTTP's optional white space).
std::string_view trimOws(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// What the Transfer-Encoding fields of `req` leave of the body. Beast takes a
// body as chunked whenever the last coding it sees is chunked and hands over
// the chunks still gzip- or otherwise coded, which a handler would take for
// the body itself; so the fields are read here once more, all of them as one
// list in the order sent. Only exactly "chunked" is read. A list whose last
// coding is not chunked (or that names chunked twice or with parameters, or
// holds an empty element or a bad one) gives no reliable end of the body:
// malformed.
// One that ends in chunked after other codings has a known end but a body
// this server cannot decode: not implemented.
ParseOutcome transferCodingOutcome(const HttpRequest& req) {
  std::vector<std::string_view> codings;
  bool bad = false;
  size_t chunked = 0;
  for (const auto& [name, value] : req.headers) {
    if (!EqualFoldAscii(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    for (size_t start = 0; start <= rest.size();) {
      size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      std::string_view element = trimOws(rest.substr(start, comma - start));
      start = comma + 1;
      if (element.empty()) {  // "chunked," or ", chunked": not exactly it
        bad = true;
        continue;
      }
      size_t semi = element.find(';');
      std::string_view coding = trimOws(element.substr(0, semi));
      if (!IsHttpToken(coding)) bad = true;
      if (EqualFoldAscii(coding, "chunked")) {
        ++chunked;
        if (semi != std::string_view::npos) bad = true;
      }
      codings.push_back(coding);
    }
  }
  if (req.HeaderCount("Transfer-Encoding") == 0) return ParseOutcome::kDone;
  if (bad || codings.empty() || chunked != 1 ||
      !EqualFoldAscii(codings.back(), "chunked")) {
    return ParseOutcome::kMalformed;
  }
  return codings.size() == 1 ? ParseOutcome::kDone
                             : ParseOutcome::kNotImplemented;
}

ParseOutcome outcomeOf(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return ParseOutcome::kHeaderTooLarge;
  if (ec == http::error::body_limit) return ParseOutcome::kBodyTooLarge;
  return ParseOutcome::kMalformed;
}

}  // namespace

HttpRequestParser::HttpRequestParser(size_t max_header_bytes,
                                     size_t max_body_bytes)
    : impl_(std::make_unique<Impl>()), max_header_bytes_(max_header_bytes) {
  // Beast checks its own limit against the bytes of one put() only; PutHeader
  // never offers more than the rest of the limit, which holds it across calls.
  impl_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
      max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  impl_->body_limit(max_body_bytes);
  impl_->eager(false);
}

HttpRequestParser::~HttpRequestParser() = default;

ParseStep HttpRequestParser::PutHeader(std::string_view bytes) {
  // Bytes past the limit cannot belong to a header block that fits, so the
  // parser never sees them.
  const size_t room = max_header_bytes_ - header_used_;
  const std::string_view offered = bytes.substr(0, room);
  beast::error_code ec;
  size_t used = 0;
  do {
    std::string_view rest = offered.substr(used);
    size_t n = impl_->put(asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    if (!ec && n == 0) ec = http::error::need_more;
  } while (!ec && !impl_->is_header_done());
  header_used_ += used;
  if (!ec && impl_->is_header_done()) {
    // Two Host fields leave the addressee unknown: refused rather than
    // guessed, as a proxy in front might have guessed otherwise.
    const HttpRequest& req = impl_->request();
    if (req.HeaderCount("Host") > 1) return {ParseOutcome::kMalformed, used};
    return {transferCodingOutcome(req), used};
  }
  if (ec && ec != http::error::need_more) return {outcomeOf(ec), used};
  // Everything up to the limit was offered and the block has not ended.
  if (offered.size() == room) return {ParseOutcome::kHeaderTooLarge, used};
  return {ParseOutcome::kNeedMore, used};
}

ParseStep HttpRequestParser::PutBody(std::string_view bytes) {
  if (impl_->is_done()) return {ParseOutcome::kDone, 0};
  if (bytes.empty()) return {ParseOutcome::kNeedMore, 0};
  impl_->eager(true);
  beast::error_code ec;
  size_t used = impl_->put(asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != http::error::need_more) return {outcomeOf(ec), used};
  return {impl_->is_done() ? ParseOutcome::kDone : ParseOutcome::kNeedMore,
          used};
}

bool HttpRequestParser::BodyDone() const { return impl_->is_done(); }

ReplyFraming HttpRequestParser::Framing() const {
  ReplyFraming framing;
  framing.keep_alive = impl_->keep_alive();
  framing.announce_keep_alive = framing.keep_alive && impl_->version() == 10;
  framing.head = impl_->request().method == "HEAD";
  return framing;
}

HttpRequest& HttpRequestParser::request() { return impl_->request(); }

}  // namespace velmora
