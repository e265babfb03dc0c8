#include <windows.h>
// After windows.h:
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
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
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = NarrowUtf16(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (!text.empty()) return text;
    return Format("WinHTTP error %d", static_cast<int64_t>(code));
  }
  return WindowsErrorText(code);
}

HttpsReply failed(HttpsFailure failure, Error error, int status = 0) {
  HttpsReply reply;
  reply.failure = failure;
  reply.error = std::move(error);
  reply.status = status;
  return reply;
}

// The URL as shown in error texts, any password in it replaced.
std::string shownURL(const std::string& raw, const URL_COMPONENTSW& parts) {
  if (parts.dwPasswordLength == 0) return raw;
  size_t scheme_end = raw.find("://");
  size_t at = raw.find('@', scheme_end == std::string::npos ? 0 : scheme_end);
  if (scheme_end == std::string::npos || at == std::string::npos) return raw;
  size_t colon = raw.find(':', scheme_end + 3);
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

// What the caller and the thread that runs one exchange share. The caller may
// stop waiting (its context ended, or the time limit passed) and return; the
// exchange thread then finishes on its own, and the last one out frees this.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;            // the thread has put its reply here
  bool abandoned = false;       // the caller has stopped waiting
  HINTERNET request = nullptr;  // open while the thread uses it
  int header_status = 0;        // set once the reply's header has arrived
  HttpsReply reply;
};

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

// Runs one exchange to its end on a thread of its own and leaves the reply in
// `x`. The caller may have stopped waiting by then.
void runExchange(std::shared_ptr<Exchange> x, HttpsRequest request,
                 HttpsClientOptions options, std::wstring host,
                 INTERNET_PORT port, std::wstring path, bool secure,
                 std::string shown) {
  auto finish = [&](HttpsReply reply) {
    std::lock_guard<std::mutex> lock(x->mu);
    if (x->request != nullptr) {
      WinHttpCloseHandle(x->request);
      x->request = nullptr;
    }
    x->reply = std::move(reply);
    x->done = true;
    x->cv.notify_all();
  };
  auto noReply = [&](const Error& cause) {
    finish(
        failed(HttpsFailure::kNoReply,
               Error::Wrap(request.method + " \"" + shown + "\": %w", cause)));
  };

  InternetHandle session(
      WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Windows before 8.1 (and Wine) know only the default proxy settings.
    session.reset(WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                              0));
  }
  if (!session) {
    noReply(Error(winhttpErrorText(GetLastError())));
    return;
  }
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                        &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }

  InternetHandle connection(
      WinHttpConnect(session.get(), host.c_str(), port, 0));
  if (!connection) {
    noReply(Error(winhttpErrorText(GetLastError())));
    return;
  }

  std::wstring method = WidenUtf8(request.method);
  InternetHandle req(WinHttpOpenRequest(
      connection.get(), method.c_str(), path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | (secure ? WINHTTP_FLAG_SECURE : 0)));
  if (!req) {
    noReply(Error(winhttpErrorText(GetLastError())));
    return;
  }

  // A service reached over https is never led to plain http by a redirect
  // (WinHTTP's policy below), and at most max_redirects are followed.
  DWORD policy = options.max_redirects > 0
                     ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                   sizeof policy);
  if (options.max_redirects > 0) {
    DWORD most = static_cast<DWORD>(options.max_redirects);
    WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS,
                     &most, sizeof most);
  }
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies,
                   sizeof no_cookies);
#ifdef WINHTTP_OPTION_DECOMPRESSION
  // Every encoding WinHTTP can undo is offered; the cap counts decoded bytes.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DECOMPRESSION, &decompress,
                   sizeof decompress);
#endif

  std::wstring header_lines;
  for (const auto& [name, value] : request.headers) {
    header_lines += WidenUtf8(name) + L": " + WidenUtf8(value) + L"\r\n";
  }
  if (!header_lines.empty() &&
      !WinHttpAddRequestHeaders(
          req.get(), header_lines.c_str(),
          static_cast<DWORD>(header_lines.size()),
          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    {
      noReply(Error(winhttpErrorText(GetLastError())));
      return;
    }
  }

  // Bounds for each step, so that an exchange whose caller has gone ends by
  // itself as well.
  int step_limit = options.total_timeout.count() > 0
                       ? static_cast<int>(options.total_timeout.count())
                       : 30000;
  WinHttpSetTimeouts(req.get(), step_limit, step_limit, step_limit, step_limit);
  HINTERNET h = nullptr;
  {
    std::lock_guard<std::mutex> lock(x->mu);
    if (x->abandoned) return;  // `req` closes the handle
    h = x->request = req.release();
  }

  const std::string& body = request.body ? *request.body : std::string();
  BOOL sent = WinHttpSendRequest(
      h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
      body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
      static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  if (!sent || !WinHttpReceiveResponse(h, nullptr)) {
    noReply(Error(winhttpErrorText(GetLastError())));
    return;
  }

  DWORD status = 0;
  DWORD status_size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                      WINHTTP_NO_HEADER_INDEX);
  if (status >= 300 && status < 400 && options.max_redirects > 0 &&
      queryHeader(h, WINHTTP_QUERY_LOCATION)) {
    // A redirect WinHTTP did not follow: one from https to http.
    noReply(Error("redirect from https to http refused"));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(x->mu);
    x->header_status = static_cast<int>(status);
  }

  HttpsReply reply;
  reply.status = static_cast<int>(status);
  size_t cap = options.max_body_bytes;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(h, buf, sizeof buf, &n)) {
      finish(failed(HttpsFailure::kBodyRead,
                    Error(winhttpErrorText(GetLastError())), reply.status));
      return;
    }
    if (n == 0) break;
    if (cap != 0 && reply.body.size() + n > cap) {
      // Keep what fits and end the exchange: the rest is neither read nor
      // kept.
      reply.body.append(buf, cap - reply.body.size());
      reply.body_capped = true;
      break;
    }
    reply.body.append(buf, n);
  }
  finish(std::move(reply));
}

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(options) {}

HttpsReply HttpsClient::Do(const Context& ctx,
                           const HttpsRequest& request) const {
  std::wstring wide_url = WidenUtf8(request.url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);

  size_t scheme_end = request.url.find("://");
  std::string scheme_name =
      scheme_end == std::string::npos
          ? ""
          : ToLower(std::string_view(request.url).substr(0, scheme_end));
  bool known_scheme = scheme_name == "http" || scheme_name == "https";
  if (known_scheme &&
      !WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0,
                       &parts)) {
    return failed(HttpsFailure::kBadRequest,
                  Error("parse \"" + request.url +
                        "\": " + winhttpErrorText(GetLastError())));
  }
  if (scheme_end == std::string::npos) {
    return failed(HttpsFailure::kBadRequest,
                  Error("parse \"" + request.url + "\": missing scheme"));
  }
  std::string shown = shownURL(request.url, parts);
  auto noReply = [&](const Error& cause) {
    return failed(
        HttpsFailure::kNoReply,
        Error::Wrap(request.method + " \"" + shown + "\": %w", cause));
  };
  if (!known_scheme) {
    return noReply(
        Error("unsupported protocol scheme \"" + scheme_name + "\""));
  }
  if (!options_.ca_file.empty()) {
    // WinHTTP trusts the system's store only; a private authority belongs
    // there. Refusing is safer than checking less.
    return noReply(Error(
        "a private certificate authority file is not supported on Windows; "
        "add the authority to the Windows certificate store"));
  }
  if (Status alive = ctx.Err(); !alive.ok()) return noReply(alive.error());
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The exchange runs on a thread of its own and this one watches the context
  // and the time limit: WinHTTP's blocking calls end early only when their
  // handle is closed, and Wine's do not even then.
  auto x = std::make_shared<Exchange>();
  std::thread worker;
  try {
    worker = std::thread(runExchange, x, request, options_, host, parts.nPort,
                         path, secure, shown);
  } catch (const std::system_error&) {
    // No thread to spare: run it here, with WinHTTP's own step limits only.
    runExchange(x, request, options_, host, parts.nPort, path, secure, shown);
    return std::move(x->reply);
  }
  std::optional<Context::Clock::time_point> deadline;
  if (options_.total_timeout.count() > 0) {
    deadline = Context::Clock::now() + options_.total_timeout;
  }
  std::unique_lock<std::mutex> lock(x->mu);
  while (!x->done) {
    bool timed_out = deadline && Context::Clock::now() >= *deadline;
    if (timed_out || ctx.Done()) {
      x->abandoned = true;
      if (x->request != nullptr) {
        WinHttpCloseHandle(x->request);
        x->request = nullptr;
      }
      int header_status = x->header_status;
      lock.unlock();
      worker.detach();  // it finishes on its own and frees `x`
      Error cause;
      if (timed_out) {
        cause = Error(Format("no complete reply within the time limit of %d ms",
                             options_.total_timeout.count()));
      } else {
        Status err = ctx.Err();
        cause = err.ok() ? Error(Context::kCanceled) : err.error();
      }
      if (header_status != 0) {
        return failed(HttpsFailure::kBodyRead, cause, header_status);
      }
      return noReply(cause);
    }
    x->cv.wait_for(lock, kWatchInterval);
  }
  lock.unlock();
  worker.join();
  return std::move(x->reply);
}

}  // namespace velmora
