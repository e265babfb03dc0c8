#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/https_client.h"
#include "net/https_transport.h"

// The libcurl transport: the library's calls only. What a request must be, the
// redirect rules and the error texts are the shared part's
// (https_client.cpp).

namespace velmora {
namespace {

// How long one wait for socket activity may last before the context is looked
// at again: bounds how late a cancellation is noticed while nothing moves.
constexpr int kPollIntervalMs = 50;

// libcurl is opened on the first exchange rather than linked: it and the TLS,
// Kerberos, LDAP and SSH libraries it pulls in would otherwise be mapped and
// relocated at start-up and stay resident for the whole run, while the program
// mostly waits for the page with no exchange to make.
#if defined(__APPLE__)
// The system's own by its full path: dyld's fallback search would try
// /usr/local/lib (where Homebrew's curl may be) before /usr/lib.
constexpr const char* kCurlLibrary = "/usr/lib/libcurl.4.dylib";
#else
constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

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
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_url_dup) url_dup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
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
      resolve(library, "curl_url_set", a.url_set, e) &&
      resolve(library, "curl_url_strerror", a.url_strerror, e) &&
      resolve(library, "curl_url_dup", a.url_dup, e) &&
      resolve(library, "curl_url_get", a.url_get, e) &&
      resolve(library, "curl_free", a.free, e) &&
      resolve(library, "curl_slist_append", a.slist_append, e) &&
      resolve(library, "curl_slist_free_all", a.slist_free_all, e);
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

// What the callbacks of one transfer share with the code that drives it.
struct Callbacks {
  const Context* ctx = nullptr;
  const HttpsClientOptions* options = nullptr;
  TransferOutcome* outcome = nullptr;
  // The status line and Location header of the reply whose header is being
  // read.
  int header_status = 0;
  std::string header_location;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Callbacks*>(user);
  size_t len = size * count;
  // Past the cap the transfer ends: the rest is neither read nor kept.
  return c->outcome->body.Add(std::string_view(data, len)) ? len : 0;
}

int statusOfLine(std::string_view line) {
  int status = 0;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
       ++i) {
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Callbacks*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    c->header_status = statusOfLine(line);
    c->header_location.clear();
  } else if (HasPrefixFold(line, "location:")) {
    c->header_location = std::string(TrimSpace(line.substr(9)));
  } else if (IsBlank(line) && c->header_status >= 200) {
    c->outcome->status = c->header_status;
    c->outcome->location = c->header_location;
    // The header of a reply that is not a redirect is complete: from here on
    // a failure is a body-read failure.
    c->outcome->final_header = !FollowsRedirect(*c->options, c->header_status,
                                                !c->header_location.empty());
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Callbacks*>(user);
  return c->ctx->Done() ? 1 : 0;
}

// The options of every transfer: checks always on, no redirect followed by
// curl, the time left and the callbacks.
void configure(CURL* h, CURLU* url, const HttpsClientOptions& options,
               std::chrono::milliseconds time_left, Callbacks& callbacks,
               char* error_text) {
  const CurlApi& c = Curl();
  c.easy_setopt(h, CURLOPT_CURLU, url);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the shared part, which checks each target
  // before anything goes there; curl itself never follows one.
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    c.easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  c.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The proxy's own CONNECT reply must not be taken for the service's header.
  c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Every encoding curl can undo is offered; the cap counts decoded bytes.
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (time_left.count() > 0) {
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  }
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &callbacks);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &callbacks);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  c.easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// The method and the body, which must outlive the transfer.
void setMethodAndBody(CURL* h, const HttpsRequest& request) {
  if (request.method == "POST") {
    Curl().easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  if (request.body || request.method == "POST") {
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.size()));
  }
}

// The request's header lines, with curl's own "Expect" and form type left out
// unless the request gives them.
curl_slist* headerLines(const HttpsRequest& request) {
  curl_slist* lines = nullptr;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Expect")) has_expect = true;
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    lines = Curl().slist_append(lines, line.c_str());
  }
  // A large body goes out at once instead of waiting for "100 Continue".
  if (!has_expect) lines = Curl().slist_append(lines, "Expect:");
  // curl would call an empty POST a form; a request without a body has no type.
  if (!request.body && !has_content_type) {
    lines = Curl().slist_append(lines, "Content-Type:");
  }
  return lines;
}

// How the multi loop ended.
struct MultiRun {
  CURLcode result = CURLE_OK;
  bool canceled = false;      // the context ended while curl waited
  std::string multi_failure;  // the multi interface itself failed
};

// Drives the transfer until it ends or `ctx` does, looking at the context at
// least every kPollIntervalMs.
MultiRun runTransfer(CURLM* multi, CURL* h, const Context& ctx) {
  MultiRun run;
  Curl().multi_add_handle(multi, h);
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      run.multi_failure = Curl().multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        run.result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      run.canceled = true;
      break;
    }
    Curl().multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  Curl().multi_remove_handle(multi, h);
  return run;
}

// Fills in how the transfer ended from curl's result.
void settle(TransferOutcome& outcome, const MultiRun& run, CURL* h,
            const Context& ctx, const char* error_text) {
  using End = TransferOutcome::End;
  if (!run.multi_failure.empty()) {
    outcome.end = End::kFailed;
    outcome.reason = run.multi_failure;
    outcome.final_header = false;
  } else if (run.canceled ||
             (run.result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    outcome.end = End::kCanceled;
  } else if (run.result != CURLE_OK &&
             !(run.result == CURLE_WRITE_ERROR && outcome.body.capped())) {
    outcome.end = End::kFailed;
    outcome.reason = error_text[0] != '\0' ? std::string(error_text)
                                           : Curl().easy_strerror(run.result);
  } else {
    outcome.end = End::kComplete;
    long status = 0;
    Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    outcome.status = static_cast<int>(status);
  }
}

}  // namespace

struct HttpsTransport::Parsed {
  std::unique_ptr<CURLU, UrlDeleter> url;
};

HttpsTransport::HttpsTransport(const HttpsClientOptions& options)
    : options_(options) {}

HttpsTransport::~HttpsTransport() = default;

std::string HttpsTransport::Unusable() const { return loadedCurl().error; }

std::string HttpsTransport::Parse(const std::string& url) {
  parsed_ = std::make_unique<Parsed>();
  parsed_->url.reset(Curl().url());
  if (!parsed_->url) return "out of memory";
  CURLUcode parsed = Curl().url_set(parsed_->url.get(), CURLUPART_URL,
                                    url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  return parsed == CURLUE_OK ? "" : Curl().url_strerror(parsed);
}

UrlOrigin HttpsTransport::Origin() const {
  UrlOrigin origin;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (Curl().url_get(parsed_->url.get(), which, &text, flags) == CURLUE_OK &&
        text != nullptr) {
      value = text;
    }
    Curl().free(text);
    return value;
  };
  origin.scheme = ToLower(part(CURLUPART_SCHEME, 0));
  origin.host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.port = port.empty() ? -1 : std::atoi(port.c_str());
  return origin;
}

std::string HttpsTransport::Resolve(const std::string& location) const {
  // curl's own reading of the reference against the URL it was sent to.
  std::unique_ptr<CURLU, UrlDeleter> target(Curl().url_dup(parsed_->url.get()));
  if (!target || Curl().url_set(target.get(), CURLUPART_URL, location.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE |
                                    CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  std::string url;
  if (Curl().url_get(target.get(), CURLUPART_URL, &text, 0) == CURLUE_OK &&
      text != nullptr) {
    url = text;
  }
  Curl().free(text);
  return url;
}

TransferOutcome HttpsTransport::Transfer(const Context& ctx,
                                         const HttpsRequest& request,
                                         std::chrono::milliseconds time_left) {
  TransferOutcome outcome(options_.max_body_bytes);
  std::unique_ptr<CURL, EasyDeleter> easy(Curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().multi_init());
  if (!easy || !multi) {
    outcome.reason = "out of memory";
    return outcome;
  }
  Callbacks callbacks{&ctx, &options_, &outcome, 0, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  configure(easy.get(), parsed_->url.get(), options_, time_left, callbacks,
            error_text);
  setMethodAndBody(easy.get(), request);
  std::unique_ptr<curl_slist, SlistDeleter> headers(headerLines(request));
  Curl().easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());

  MultiRun run = runTransfer(multi.get(), easy.get(), ctx);
  settle(outcome, run, easy.get(), ctx, error_text);
  return outcome;
}

}  // namespace velmora
