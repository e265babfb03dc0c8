#include <windows.h>
// After windows.h:
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/windows_text.h"
#include "net/https_client.h"
#include "net/https_transport.h"

// The WinHTTP transport: the system's calls only. What a request must be, the
// redirect rules and the error texts are the shared part's (https_client.cpp).
//
// WinHTTP in its blocking mode, with the system's certificate store and the
// system's proxy settings. Certificate and host-name checks are WinHTTP's
// defaults and are never relaxed. Each exchange runs on a thread of its own
// while the caller's thread watches the context and the total time limit; when
// either ends, the caller closes the request handle (which ends the blocked
// call on Windows) and returns at once, and the exchange thread finishes by
// itself within WinHTTP's per-step limits (Wine's blocking calls ignore the
// closed handle).

namespace velmora {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(50);

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() { reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = h;
  }
  HINTERNET release() { return std::exchange(h_, nullptr); }

 private:
  HINTERNET h_ = nullptr;
};

// WinHTTP's own codes have their texts in winhttp.dll; the common ones are
// spelled out here for systems (and Wine) that lack them.
std::string winhttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or ended";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure: the server's certificate is not valid for this "
             "name or not trusted";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS failure: the server's certificate is signed by an "
             "untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS failure: the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS failure: the server's certificate has expired or is not "
             "yet valid";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "too many redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply could not be read";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported URL scheme";
    case ERROR_WINHTTP_INVALID_URL:
      return "invalid URL";
    default:
      break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    std::string text = WindowsModuleErrorText(L"winhttp.dll", code);
    if (!text.empty()) return text;
    return Format("WinHTTP error %d", static_cast<int64_t>(code));
  }
  return WindowsErrorText(code);
}

std::string lastErrorText() { return winhttpErrorText(GetLastError()); }

// Where one exchange goes, as WinHTTP takes it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
  bool secure = false;
};

// What the thread that runs one exchange is given: copies, since it may
// outlive the caller.
struct ExchangeInput {
  HttpsRequest request;
  HttpsClientOptions options;
  Target target;
};

// What the caller and the thread that runs one exchange share. The caller may
// stop waiting (its context ended, or the time limit passed) and return; the
// exchange thread then finishes on its own, and the last one out frees this.
struct Exchange {
  explicit Exchange(size_t cap) : outcome(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;            // the thread has put its outcome here
  bool abandoned = false;       // the caller has stopped waiting
  HINTERNET request = nullptr;  // open while the thread uses it
  int header_status = 0;        // set once the reply's header has arrived
  TransferOutcome outcome;
};

void finish(Exchange& x, TransferOutcome outcome) {
  std::lock_guard<std::mutex> lock(x.mu);
  if (x.request != nullptr) {
    WinHttpCloseHandle(x.request);
    x.request = nullptr;
  }
  x.outcome = std::move(outcome);
  x.done = true;
  x.cv.notify_all();
}

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX,
                           value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The bytes of a header value as they came: WinHTTP gives it widened from
// the system's ANSI code page, so a Location holding UTF-8 bytes would
// otherwise be taken as other characters (and escaped as such).
std::string headerBytes(const std::wstring& value) {
  if (value.empty()) return "";
  int size = WideCharToMultiByte(CP_ACP, 0, value.data(),
                                 static_cast<int>(value.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return NarrowUtf16(value);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, value.data(), static_cast<int>(value.size()),
                      bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// The body size the reply's header announces, when the bytes read must come
// to it: WinHTTP (Wine's, at least) ends the read without an error when the
// connection closes early, so a body cut short would pass for a whole one.
// None for a reply that has no body (to HEAD; 1xx, 204, 304), a chunked one,
// one with a Content-Encoding when WinHTTP was asked to undo encodings
// (`decodes`: what is read are then decoded bytes) or one without a plain
// number for its Content-Length. Without decoding, an encoded body is read as
// it came and must come to its length like any other.
std::optional<uint64_t> announcedBodyBytes(HINTERNET request,
                                           const std::string& method,
                                           int status, bool decodes) {
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) {
    return std::nullopt;
  }
  if (queryHeader(request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
    return std::nullopt;
  }
  if (std::optional<std::wstring> coding =
          queryHeader(request, WINHTTP_QUERY_CONTENT_ENCODING);
      decodes && coding &&
      !EqualFoldAscii(TrimSpace(NarrowUtf16(*coding)), "identity")) {
    return std::nullopt;
  }
  std::optional<std::wstring> length =
      queryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length) return std::nullopt;
  std::string digits(TrimSpace(NarrowUtf16(*length)));
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  uint64_t bytes = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bytes = bytes * 10 + static_cast<uint64_t>(c - '0');
  }
  return bytes;
}

// A session with the system's proxy settings and TLS 1.2 or later.
HINTERNET openSession() {
  HINTERNET session =
      WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    // Windows before 8.1 (and Wine) know only the default proxy settings.
    session = WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return nullptr;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
  return session;
}

// No redirect followed by WinHTTP, no cookies, every encoding WinHTTP can
// undo, and a bound for each step, so that an exchange whose caller has gone
// ends by itself as well. `decodes` tells whether WinHTTP took the option to
// undo encodings (a system without it reads bodies as they come).
bool configure(HINTERNET req, std::chrono::milliseconds time_left,
               bool& decodes) {
  // Redirects are followed by the shared part, which checks each target before
  // anything goes there. Without this policy nothing may be sent at all.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                        sizeof policy)) {
    return false;
  }
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies,
                   sizeof no_cookies);
#ifdef WINHTTP_OPTION_DECOMPRESSION
  // The cap counts decoded bytes.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  decodes = WinHttpSetOption(req, WINHTTP_OPTION_DECOMPRESSION, &decompress,
                             sizeof decompress) != FALSE;
#else
  decodes = false;
#endif
  int step_limit =
      time_left.count() > 0 ? static_cast<int>(time_left.count()) : 30000;
  WinHttpSetTimeouts(req, step_limit, step_limit, step_limit, step_limit);
  return true;
}

// Adds the request's header lines, whose names and values the shared checks
// have passed (no line can be split or added through them).
bool addHeaders(HINTERNET req, const HttpsRequest& request) {
  std::wstring lines;
  for (const auto& [name, value] : request.headers) {
    lines += WidenUtf8(name) + L": " + WidenUtf8(value) + L"\r\n";
  }
  return lines.empty() ||
         WinHttpAddRequestHeaders(
             req, lines.c_str(), static_cast<DWORD>(lines.size()),
             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

// Sends the request and reads the reply into `out`, telling `x` when the
// header has arrived.
void sendAndRead(HINTERNET h, const ExchangeInput& in, bool decodes,
                 Exchange& x, TransferOutcome& out) {
  using End = TransferOutcome::End;
  static const std::string kNoBody;
  const std::string& body = in.request.body ? *in.request.body : kNoBody;
  BOOL sent = WinHttpSendRequest(
      h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
      body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
      static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  if (!sent || !WinHttpReceiveResponse(h, nullptr)) {
    out.reason = lastErrorText();
    return;
  }
  DWORD status = 0;
  DWORD status_size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                      WINHTTP_NO_HEADER_INDEX);
  std::optional<std::wstring> location = queryHeader(h, WINHTTP_QUERY_LOCATION);
  out.status = static_cast<int>(status);
  if (location) out.location = std::string(TrimSpace(headerBytes(*location)));
  if (FollowsRedirect(in.options, out.status, !out.location.empty())) {
    // A redirect: the shared part decides whether it is followed, and its
    // body is of no use.
    out.end = End::kComplete;
    return;
  }
  out.final_header = true;
  {
    std::lock_guard<std::mutex> lock(x.mu);
    x.header_status = out.status;
  }
  std::optional<uint64_t> announced =
      announcedBodyBytes(h, in.request.method, out.status, decodes);
  uint64_t read = 0;
  char buf[65536];
  for (DWORD n = 0;; n = 0) {
    if (!WinHttpReadData(h, buf, sizeof buf, &n)) {
      out.reason = lastErrorText();
      return;
    }
    read += n;
    if (n == 0 || !out.body.Add(std::string_view(buf, n))) break;
  }
  if (!out.body.capped() && announced && read < *announced) {
    out.reason = Format("transfer closed with %d bytes remaining to read",
                        static_cast<int64_t>(*announced - read));
    return;
  }
  out.end = End::kComplete;
}

// Runs one exchange to its end on a thread of its own and leaves the outcome
// in `x`. The caller may have stopped waiting by then.
void runExchange(std::shared_ptr<Exchange> x, ExchangeInput in,
                 std::chrono::milliseconds time_left) {
  TransferOutcome out(in.options.max_body_bytes);
  auto fail = [&] {
    out.reason = lastErrorText();
    finish(*x, std::move(out));
  };
  InternetHandle session(openSession());
  InternetHandle connection;
  InternetHandle req;
  if (session) {
    connection.reset(WinHttpConnect(session.get(), in.target.host.c_str(),
                                    in.target.port, 0));
  }
  if (connection) {
    std::wstring method = WidenUtf8(in.request.method);
    req.reset(WinHttpOpenRequest(
        connection.get(), method.c_str(), in.target.path.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE |
            (in.target.secure ? WINHTTP_FLAG_SECURE : 0)));
  }
  if (!req) return fail();
  bool decodes = false;
  if (!configure(req.get(), time_left, decodes)) return fail();
  if (!addHeaders(req.get(), in.request)) return fail();
  HINTERNET h = nullptr;
  {
    std::lock_guard<std::mutex> lock(x->mu);
    if (x->abandoned) return;  // `req` closes the handle
    h = x->request = req.release();
  }
  sendAndRead(h, in, decodes, *x, out);
  finish(*x, std::move(out));
}

// Waits for the exchange thread while watching the context and the total time
// limit; when either ends first, closes the request handle and returns without
// the thread, which finishes on its own and frees `x`.
TransferOutcome watch(const Context& ctx, std::chrono::milliseconds time_left,
                      const std::shared_ptr<Exchange>& x, std::thread& worker) {
  std::optional<Context::Clock::time_point> deadline;
  if (time_left.count() > 0) deadline = Context::Clock::now() + time_left;
  std::unique_lock<std::mutex> lock(x->mu);
  while (!x->done) {
    bool timed_out = deadline && Context::Clock::now() >= *deadline;
    if (timed_out || ctx.Done()) {
      x->abandoned = true;
      if (x->request != nullptr) {
        WinHttpCloseHandle(x->request);
        x->request = nullptr;
      }
      TransferOutcome out(0);
      out.end = timed_out ? TransferOutcome::End::kTimedOut
                          : TransferOutcome::End::kCanceled;
      out.final_header = x->header_status != 0;
      out.status = x->header_status;
      lock.unlock();
      worker.detach();
      return out;
    }
    x->cv.wait_for(lock, kWatchInterval);
  }
  lock.unlock();
  worker.join();
  return std::move(x->outcome);
}

}  // namespace

struct HttpsTransport::Parsed {
  std::string url;
  Target target;
};

HttpsTransport::HttpsTransport(const HttpsClientOptions& options)
    : options_(options) {}

HttpsTransport::~HttpsTransport() = default;

std::string HttpsTransport::Unusable() const {
  if (options_.ca_file.empty()) return "";
  // WinHTTP trusts the system's store only; a private authority belongs
  // there. Refusing is safer than checking less.
  return "a private certificate authority file is not supported on Windows; "
         "add the authority to the Windows certificate store";
}

std::string HttpsTransport::Parse(const std::string& url) {
  std::wstring wide_url = WidenUtf8(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0,
                       &parts)) {
    return lastErrorText();
  }
  parsed_ = std::make_unique<Parsed>();
  parsed_->url = url;
  Target& t = parsed_->target;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return "";
}

UrlOrigin HttpsTransport::Origin() const {
  const Target& t = parsed_->target;
  return UrlOrigin{t.secure ? "https" : "http", NarrowUtf16(t.host), t.port};
}

std::string HttpsTransport::Resolve(const std::string& location) const {
  // WinHTTP has no reading of relative references; WinHttpCrackUrl of the
  // result (Parse) then decides where it actually leads.
  return ResolveReference(parsed_->url, location);
}

TransferOutcome HttpsTransport::Transfer(const Context& ctx,
                                         const HttpsRequest& request,
                                         std::chrono::milliseconds time_left) {
  auto x = std::make_shared<Exchange>(options_.max_body_bytes);
  ExchangeInput in{request, options_, parsed_->target};
  // The exchange runs on a thread of its own and this one watches the context
  // and the time limit: WinHTTP's blocking calls end early only when their
  // handle is closed, and Wine's do not even then.
  std::thread worker;
  try {
    worker = std::thread(runExchange, x, in, time_left);
  } catch (const std::system_error&) {
    // No thread to spare: run it here, with WinHTTP's own step limits only.
    runExchange(x, std::move(in), time_left);
    return std::move(x->outcome);
  }
  return watch(ctx, time_left, x, worker);
}

}  // namespace velmora
