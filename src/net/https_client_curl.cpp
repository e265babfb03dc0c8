#include <curl/curl.h>
#include <dlfcn.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "net/http_message.h"
#include "net/https_client.h"

namespace velmora {
namespace {

// How long one wait for socket activity may last before the context is looked
// at again: bounds how late a cancellation is noticed while nothing moves.
constexpr int kPollIntervalMs = 50;

// libcurl is opened on the first exchange rather than linked: it and the TLS,
// Kerberos, LDAP and SSH libraries it pulls in would otherwise be mapped and
// relocated at start-up and stay resident for the whole run, while the program
// mostly waits for the page with no exchange to make.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions this client calls, resolved once from the library.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_dup) url_dup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_free) free = nullptr;
};

struct CurlLoad {
  CurlApi api;
  std::string error;  // why the library cannot be used; empty once loaded
};

template <typename F>
bool resolve(void* library, const char* name, F& slot, std::string& error) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    error = std::string("cannot load ") + kCurlLibrary + ": " +
            (why ? why : std::string("no symbol ") + name);
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

CurlLoad loadCurl() {
  CurlLoad load;
  dlerror();
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    load.error = std::string("cannot load ") + kCurlLibrary + ": " +
                 (why ? why : "unknown error");
    return load;
  }
  CurlApi& a = load.api;
  std::string& e = load.error;
  bool ok =
      resolve(library, "curl_global_init", a.global_init, e) &&
      resolve(library, "curl_easy_init", a.easy_init, e) &&
      resolve(library, "curl_easy_cleanup", a.easy_cleanup, e) &&
      resolve(library, "curl_easy_setopt", a.easy_setopt, e) &&
      resolve(library, "curl_easy_getinfo", a.easy_getinfo, e) &&
      resolve(library, "curl_easy_strerror", a.easy_strerror, e) &&
      resolve(library, "curl_multi_init", a.multi_init, e) &&
      resolve(library, "curl_multi_cleanup", a.multi_cleanup, e) &&
      resolve(library, "curl_multi_add_handle", a.multi_add_handle, e) &&
      resolve(library, "curl_multi_remove_handle", a.multi_remove_handle, e) &&
      resolve(library, "curl_multi_perform", a.multi_perform, e) &&
      resolve(library, "curl_multi_info_read", a.multi_info_read, e) &&
      resolve(library, "curl_multi_poll", a.multi_poll, e) &&
      resolve(library, "curl_multi_strerror", a.multi_strerror, e) &&
      resolve(library, "curl_url", a.url, e) &&
      resolve(library, "curl_url_cleanup", a.url_cleanup, e) &&
      resolve(library, "curl_url_dup", a.url_dup, e) &&
      resolve(library, "curl_url_get", a.url_get, e) &&
      resolve(library, "curl_url_set", a.url_set, e) &&
      resolve(library, "curl_url_strerror", a.url_strerror, e) &&
      resolve(library, "curl_slist_append", a.slist_append, e) &&
      resolve(library, "curl_slist_free_all", a.slist_free_all, e) &&
      resolve(library, "curl_free", a.free, e);
  if (!ok) {
    // An older libcurl without a function used here: nothing of it is used.
    dlclose(library);
    load.api = CurlApi();
    return load;
  }
  if (CURLcode init = a.global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK) {
    load.error = std::string("cannot initialise ") + kCurlLibrary + ": " +
                 a.easy_strerror(init);
  }
  // The library stays loaded for the rest of the run: libcurl is initialised
  // once per process and its handles may outlive any one exchange.
  return load;
}

// The loaded library, opened and initialised on first use by any thread.
const CurlLoad& loadedCurl() {
  static std::once_flag once;
  static CurlLoad load;
  std::call_once(once, [] { load = loadCurl(); });
  return load;
}

// Only called once loadedCurl() has succeeded.
const CurlApi& Curl() { return loadedCurl().api; }

// The URL as shown when libcurl, which parses it otherwise, is not there: any
// password in it replaced.
std::string shownWithoutCurl(const std::string& raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) return raw;
  boost::urls::url url(*parsed);
  if (url.has_password()) url.set_password("xxxxx");
  return std::string(url.buffer());
}

struct EasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl().multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { Curl().url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { Curl().free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// What the callbacks of one transfer share with the code that drives it.
struct Transfer {
  const Context* ctx = nullptr;
  size_t cap = 0;
  std::string body;
  bool capped = false;
  // The status line and Location header of the reply whose header is being
  // read, and whether the header of a reply that curl does not follow further
  // has been read completely: from then on a failure is a body-read failure.
  bool follow_redirects = true;
  int header_status = 0;
  bool header_has_location = false;
  bool final_header_done = false;
  int final_status = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->cap == 0 || t->body.size() + len <= t->cap) {
    t->body.append(data, len);
    return len;
  }
  // Keep what fits and end the transfer: the rest is neither read nor kept.
  t->body.append(data, t->cap - t->body.size());
  t->capped = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->header_status = 0;
    t->header_has_location = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->header_status = status;
    }
  } else if (HasPrefixFold(line, "location:")) {
    t->header_has_location = !IsBlank(line.substr(9));
  } else if (IsBlank(line) && t->header_status >= 200) {
    bool followed = t->follow_redirects && t->header_status >= 300 &&
                    t->header_status < 400 && t->header_has_location;
    if (!followed) {
      t->final_header_done = true;
      t->final_status = t->header_status;
    }
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// The URL as shown in error texts, any password in it replaced.
std::string shownURL(CURLU* url, const std::string& raw) {
  char* password = nullptr;
  if (Curl().url_get(url, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) {
    return raw;
  }
  Curl().free(password);
  CURLU* copy = Curl().url_dup(url);
  if (copy == nullptr) return raw;
  std::unique_ptr<CURLU, UrlDeleter> owned(copy);
  char* text = nullptr;
  Curl().url_set(copy, CURLUPART_PASSWORD, "xxxxx", 0);
  if (Curl().url_get(copy, CURLUPART_URL, &text, 0) != CURLUE_OK) return raw;
  CurlString shown(text);
  return shown.get();
}

HttpsReply failed(HttpsFailure failure, Error error, int status = 0) {
  HttpsReply reply;
  reply.failure = failure;
  reply.error = std::move(error);
  reply.status = status;
  return reply;
}

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(options) {}

HttpsReply HttpsClient::Do(const Context& ctx,
                           const HttpsRequest& request) const {
  if (const CurlLoad& curl = loadedCurl(); !curl.error.empty()) {
    return failed(HttpsFailure::kNoReply,
                  Error::Wrap(request.method + " \"" +
                                  shownWithoutCurl(request.url) + "\": %w",
                              Error(curl.error)));
  }

  std::unique_ptr<CURLU, UrlDeleter> url(Curl().url());
  if (!url) return failed(HttpsFailure::kBadRequest, Error("out of memory"));
  CURLUcode parsed = Curl().url_set(
      url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    return failed(
        HttpsFailure::kBadRequest,
        Error("parse \"" + request.url + "\": " + Curl().url_strerror(parsed)));
  }
  std::string shown = shownURL(url.get(), request.url);
  auto noReply = [&](const Error& cause) {
    return failed(
        HttpsFailure::kNoReply,
        Error::Wrap(request.method + " \"" + shown + "\": %w", cause));
  };

  char* scheme_text = nullptr;
  Curl().url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0);
  CurlString scheme(scheme_text);
  std::string scheme_name = scheme ? ToLower(scheme.get()) : "";
  if (scheme_name != "http" && scheme_name != "https") {
    return noReply(
        Error("unsupported protocol scheme \"" + scheme_name + "\""));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) {
      return noReply(Error("invalid header field name \"" + name + "\""));
    }
    if (!IsHttpHeaderValue(value)) {
      return noReply(Error("invalid header field value for \"" + name + "\""));
    }
  }
  if (Status alive = ctx.Err(); !alive.ok()) return noReply(alive.error());

  std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!easy || !multi) return noReply(Error("out of memory"));
  CURL* h = easy.get();

  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.cap = options_.max_body_bytes;
  transfer.follow_redirects = options_.max_redirects > 0;
  char error_text[CURL_ERROR_SIZE] = {};

  Curl().easy_setopt(h, CURLOPT_CURLU, url.get());
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A service reached over https must not be led to plain http by a redirect.
  Curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme_name == "https" ? "https" : "http,https");
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION,
                     options_.max_redirects > 0 ? 1L : 0L);
  Curl().easy_setopt(h, CURLOPT_MAXREDIRS,
                     static_cast<long>(options_.max_redirects));
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    Curl().easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  }
  Curl().easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The proxy's own CONNECT reply must not be taken for the service's header.
  Curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Every encoding curl can undo is offered; the cap counts decoded bytes.
  Curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options_.total_timeout.count() > 0) {
    Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(options_.total_timeout.count()));
  }
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  Curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  Curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  Curl().easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  Curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  if (request.method == "POST") {
    Curl().easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const std::string& body = request.body ? *request.body : std::string();
  if (request.body || request.method == "POST") {
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.size()));
  }

  curl_slist* raw_headers = nullptr;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Expect")) has_expect = true;
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = Curl().slist_append(raw_headers, line.c_str());
  }
  // A large body goes out at once instead of waiting for "100 Continue".
  if (!has_expect) raw_headers = Curl().slist_append(raw_headers, "Expect:");
  // curl would call an empty POST a form; a request without a body has no type.
  if (!request.body && !has_content_type) {
    raw_headers = Curl().slist_append(raw_headers, "Content-Type:");
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Curl().multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  while (true) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      Curl().multi_remove_handle(multi.get(), h);
      return noReply(Error(Curl().multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    Curl().multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
  }
  Curl().multi_remove_handle(multi.get(), h);

  if (!cancelled && result == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    cancelled = true;
  }
  if (!cancelled && result == CURLE_WRITE_ERROR && transfer.capped) {
    result = CURLE_OK;
  }
  if (cancelled || result != CURLE_OK) {
    Error cause =
        cancelled ? ctx.Err().error()
                  : Error(error_text[0] != '\0' ? std::string(error_text)
                                                : Curl().easy_strerror(result));
    if (transfer.final_header_done) {
      return failed(HttpsFailure::kBodyRead, cause, transfer.final_status);
    }
    return noReply(cause);
  }

  long status = 0;
  Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpsReply reply;
  reply.status = static_cast<int>(status);
  reply.body = std::move(transfer.body);
  reply.body_capped = transfer.capped;
  return reply;
}

}  // namespace velmora
