#include <windows.h>
// After windows.h:
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/https_client.h"
#include "base/text.h"
#include "base/windows_text.h"

// WinHTTP in its blocking mode, with the system's certificate store and the
// system's proxy settings. Certificate and host-name checks are WinHTTP's
// defaults and are never relaxed. The total time limit and the caller's
// context are watched by a second thread, which closes the request handle
// when either ends: WinHTTP then makes the blocked call on this thread return.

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

// Ends the exchange from outside when the context or the total limit ends.
class Watcher {
 public:
  Watcher(const Context& ctx, std::chrono::milliseconds total,
          HINTERNET request)
      : ctx_(ctx), request_(request) {
    if (total.count() > 0) deadline_ = Context::Clock::now() + total;
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() { Finish(); }

  // Stops watching. Returns true when the watcher had closed the request.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  bool timed_out() const { return timed_out_; }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!finished_) {
      if (ctx_.Done()) break;
      if (deadline_ && Context::Clock::now() >= *deadline_) {
        timed_out_ = true;
        break;
      }
      cv_.wait_for(lock, kWatchInterval);
    }
    if (!finished_) {
      // The blocked WinHTTP call on the other thread fails at once.
      WinHttpCloseHandle(request_);
      closed_ = true;
    }
  }

  const Context& ctx_;
  HINTERNET request_;
  std::optional<Context::Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
  std::thread thread_;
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

  InternetHandle session(
      WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Windows before 8.1 (and Wine) know only the default proxy settings.
    session.reset(WinHttpOpen(L"velmora-pc", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                              0));
  }
  if (!session) return noReply(Error(winhttpErrorText(GetLastError())));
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

  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  InternetHandle connection(
      WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return noReply(Error(winhttpErrorText(GetLastError())));

  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  std::wstring method = WidenUtf8(request.method);
  InternetHandle req(WinHttpOpenRequest(
      connection.get(), method.c_str(), path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | (secure ? WINHTTP_FLAG_SECURE : 0)));
  if (!req) return noReply(Error(winhttpErrorText(GetLastError())));

  // A service reached over https is never led to plain http by a redirect
  // (WinHTTP's policy below), and at most max_redirects are followed.
  DWORD policy = options_.max_redirects > 0
                     ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                   sizeof policy);
  if (options_.max_redirects > 0) {
    DWORD most = static_cast<DWORD>(options_.max_redirects);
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
    return noReply(Error(winhttpErrorText(GetLastError())));
  }

  const std::string& body = request.body ? *request.body : std::string();
  HINTERNET h = req.get();
  Watcher watcher(ctx, options_.total_timeout, h);
  auto endCause = [&](DWORD code) {
    // After the watcher closed the handle, the call fails; say why it did.
    if (watcher.Finish()) {
      if (watcher.timed_out()) {
        return Error(Format("no complete reply within the time limit of %d ms",
                            options_.total_timeout.count()));
      }
      Status err = ctx.Err();
      return err.ok() ? Error(Context::kCanceled) : err.error();
    }
    return Error(winhttpErrorText(code));
  };
  // Once the watcher has closed the handle it is no longer ours to close.
  auto releaseIfClosed = [&] {
    if (watcher.Finish()) req.release();
  };

  BOOL sent = WinHttpSendRequest(
      h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
      body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
      static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  if (!sent || !WinHttpReceiveResponse(h, nullptr)) {
    DWORD code = GetLastError();
    Error cause = endCause(code);
    releaseIfClosed();
    return noReply(cause);
  }

  DWORD status = 0;
  DWORD status_size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                      WINHTTP_NO_HEADER_INDEX);
  if (status >= 300 && status < 400 && options_.max_redirects > 0 &&
      queryHeader(h, WINHTTP_QUERY_LOCATION)) {
    // A redirect WinHTTP did not follow: one from https to http.
    watcher.Finish();
    releaseIfClosed();
    return noReply(Error("redirect from https to http refused"));
  }

  HttpsReply reply;
  reply.status = static_cast<int>(status);
  size_t cap = options_.max_body_bytes;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(h, buf, sizeof buf, &n)) {
      DWORD code = GetLastError();
      Error cause = endCause(code);
      releaseIfClosed();
      return failed(HttpsFailure::kBodyRead, cause, reply.status);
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
  if (watcher.Finish()) {
    // The limit or the context ended just as the body was complete.
    req.release();
  }
  return reply;
}

}  // namespace velmora
