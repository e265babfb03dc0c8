#include "net/http_server.h"

#if defined(_WIN32)
#include "net/posix_sockets_windows.h"
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "net/http_message.h"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

// How long a handler thread waits for the next request before it ends.
constexpr std::chrono::milliseconds kWorkerIdleLimit{1000};

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool startsWithAsciiFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsAsciiFold(text.substr(0, prefix.size()), prefix);
}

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

// Fills path, raw_query and query from the target. Accepts the origin form
// ("/p?q"), the absolute form ("http://host/p?q") and "*"; false otherwise or
// when the path holds a bad percent escape.
bool parseTarget(HttpRequest& req) {
  std::string_view target = req.target;
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!equalsAsciiFold(scheme, "http") && !equalsAsciiFold(scheme, "https")) {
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

// Header fields the server owns: framing and connection management are decided
// here, and cross-origin reading of the local API is never granted.
bool isReservedHeader(std::string_view name) {
  return equalsAsciiFold(name, "Content-Length") ||
         equalsAsciiFold(name, "Transfer-Encoding") ||
         equalsAsciiFold(name, "Connection") ||
         startsWithAsciiFold(name, "Access-Control-");
}

std::string sanitizeHeaderValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return value;
}

// Beast's own request parser files repeated fields together; this one keeps
// every field where it was sent and the method and target exactly as sent.
// Trailer fields of a chunked body are dropped.
class RequestParser : public http::basic_parser<true> {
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
    if (is_header_done()) return;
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

struct ReplyFraming {
  bool keep_alive = false;
  // An HTTP/1.0 client that asked to keep the connection must be told it is
  // kept.
  bool announce_keep_alive = false;
  bool head = false;
};

std::string serializeResponse(const HttpResponse& response,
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

void setCloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setNonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Both ends close-on-exec and non-blocking: one byte written wakes a poll().
bool makeWakePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    setCloexec(fds[i]);
    setNonblocking(fds[i]);
  }
  return true;
}

void drainPipe(int fd) {
  char sink[64];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A connection's "handler finished" signal: readable once signal() was called,
// quiet again after clear(). One per connection, reused for every request.
class DoneSignal {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
  ~DoneSignal() {
    closeFd(fds_[0]);
    closeFd(fds_[1]);
  }

  // Creates the descriptors on first use; false when none can be had.
  bool ready() {
    if (fds_[0] >= 0) return true;
#ifdef __linux__
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    fds_[0] = fd;
    return true;
#else
    if (!makeWakePipe(fds_)) {
      fds_[0] = fds_[1] = -1;
      return false;
    }
    return true;
#endif
  }
  int readFd() const { return fds_[0]; }
  void signal() const {
#ifdef __linux__
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fds_[0], &one, sizeof one);
#else
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(fds_[1], &byte, 1);
#endif
  }
  void clear() const {
#ifdef __linux__
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(fds_[0], &count, sizeof count);
#else
    drainPipe(fds_[0]);
#endif
  }

 private:
  int fds_[2] = {-1, -1};
};

// Threads that run handlers, kept for reuse: starting a thread for every
// request costs more than most handlers. A thread idle for `idle_limit` ends,
// so that after a burst of requests the process goes back to the threads it
// had before.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit)
      : idle_limit_(idle_limit) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stopAll(); }

  // Runs `task` on an idle worker or a new one. Throws std::system_error when
  // no thread can be started.
  void run(std::function<void()> task) {
    std::vector<std::unique_ptr<Worker>> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      collectEnded(ended);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->task = std::move(task);
        w->cv.notify_one();
      } else {
        auto w = std::make_unique<Worker>();
        w->task = std::move(task);
        Worker* raw = w.get();
        raw->thread = std::thread([this, raw] { loop(raw); });
        workers_.push_back(std::move(w));
      }
    }
    for (auto& w : ended) w->thread.join();
  }

  // Ends every worker and waits for them. No task may still be running.
  void stopAll() {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (Worker* w : idle_) w->cv.notify_one();
      all.swap(workers_);
    }
    for (auto& w : all) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu_
    bool ended = false;          // guarded by mu_
  };

  void loop(Worker* w) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (stopping_) break;
      idle_.push_back(w);
      w->cv.wait_for(lock, idle_limit_,
                     [&] { return w->task != nullptr || stopping_; });
      if (w->task != nullptr) continue;  // run() took it off idle_
      // Timed out or stopping: nobody handed this worker a task, so it is
      // still listed as idle.
      std::erase(idle_, w);
      break;
    }
    w->ended = true;
  }

  // Moves the workers whose threads have ended out of the list, to be joined
  // outside the lock.
  void collectEnded(std::vector<std::unique_ptr<Worker>>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->ended) {
        out.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
};

int pollTimeoutMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll() takes an int; long waits are simply repeated.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

enum class ReadOutcome { kData, kClosed, kTimeout, kError };

// Appends what the socket has (waiting until `deadline`) to `buf`.
ReadOutcome readMore(int fd, beast::flat_buffer& buf,
                     Clock::time_point deadline) {
  for (;;) {
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0 && Clock::now() >= deadline) return ReadOutcome::kTimeout;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::kError;
    }
    if (ready == 0) continue;
    auto space = buf.prepare(16 * 1024);
    ssize_t n = recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buf.commit(static_cast<size_t>(n));
      return ReadOutcome::kData;
    }
    if (n == 0) return ReadOutcome::kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return ReadOutcome::kError;
  }
}

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), kSendFlags | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::string endpointText(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsAsciiFold(key, name)) return value;
  }
  return std::nullopt;
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& field : headers) {
    if (equalsAsciiFold(field.first, name)) ++count;
  }
  return count;
}

std::optional<std::string> HttpRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) {
    return equalsAsciiFold(field.first, name);
  });
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsAsciiFold(key, name)) return value;
  }
  return std::nullopt;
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

struct HttpServer::Impl {
  struct Connection {
    std::thread thread;
    int fd = -1;  // guarded by mu; closed only under mu
    bool done = false;
  };

  Impl(HttpHandler h, HttpServerOptions o)
      : handler(std::move(h)), options(std::move(o)) {}

  void serveConnection(Connection* conn);
  // Reads, answers and closes requests on one connection until it ends.
  void connectionLoop(int fd);
  // Sends `response` and closes the sending side, then discards what the client
  // still sends for a moment, so that closing with unread input does not reset
  // the connection before the client has read the reply.
  void replyAndLinger(int fd, const HttpResponse& response);
  HttpResponse runHandler(int fd, DoneSignal& done_signal,
                          const HttpRequest& request, bool watch_peer,
                          bool& peer_closed);
  void wake();
  void reapFinished();
  // Closes the listener and every connection, joins every thread. Called by
  // Serve.
  void shutdownAll();

  HttpHandler handler;
  HttpServerOptions options;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;  // guarded by mu
  std::atomic<uint16_t> port{0};
  int wake_fds[2] = {-1, -1};
  Context root = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  std::list<std::unique_ptr<Connection>> connections;
  // Declared last: destroyed (its threads joined) before anything a handler
  // may use.
  WorkerPool workers{kWorkerIdleLimit};
};

void HttpServer::Impl::wake() {
  if (wake_fds[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_fds[1], &byte, 1);
  }
}

void HttpServer::Impl::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (auto& conn : finished) conn->thread.join();
}

void HttpServer::Impl::shutdownAll() {
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    // Wakes every connection thread out of its poll(); each closes its own
    // socket.
    for (auto& conn : connections) {
      if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
    }
    all.swap(connections);
  }
  root.Cancel();
  for (auto& conn : all) conn->thread.join();
  // Every connection has waited for its handler, so the workers are idle.
  workers.stopAll();
}

void HttpServer::Impl::serveConnection(Connection* conn) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu);
    fd = conn->fd;
  }
  try {
    connectionLoop(fd);
  } catch (...) {
    // Out of memory or similar inside the parser: drop this connection only.
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    closeFd(conn->fd);
    conn->done = true;
  }
  wake();
}

void HttpServer::Impl::replyAndLinger(int fd, const HttpResponse& response) {
  auto now = Clock::now();
  ReplyFraming framing;
  if (!sendAll(fd, serializeResponse(response, framing),
               now + options.write_timeout)) {
    return;
  }
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::seconds(1);
  size_t discarded = 0;
  beast::flat_buffer sink;
  while (discarded < 8 * 1024 * 1024 &&
         readMore(fd, sink, until) == ReadOutcome::kData) {
    discarded += sink.size();
    sink.consume(sink.size());
  }
}

HttpResponse HttpServer::Impl::runHandler(int fd, DoneSignal& done_signal,
                                          const HttpRequest& request,
                                          bool watch_peer, bool& peer_closed) {
  Context ctx = root.WithCancel();
  auto runHere = [&]() -> HttpResponse {
    try {
      return handler(request, ctx);
    } catch (...) {
      return PlainTextError(500, "500 Internal Server Error");
    }
  };
  // No way to watch the socket: run the handler here, uncancellable by the
  // peer.
  if (!done_signal.ready()) return runHere();

  // Handed over under `m`: the reply is read only once `finished` is seen.
  std::mutex m;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<HttpResponse> reply;
  auto work = [&] {
    std::optional<HttpResponse> result;
    try {
      result = handler(request, ctx);
    } catch (...) {
      result = PlainTextError(500, "500 Internal Server Error");
    }
    std::lock_guard<std::mutex> lock(m);
    reply = std::move(result);
    finished = true;
    // Both under the lock: once `finished` is seen the connection thread may
    // leave, and with it everything captured here.
    finished_cv.notify_one();
    done_signal.signal();
  };
  try {
    workers.run(work);
  } catch (const std::system_error&) {
    // No thread to spare: answer all the same, without watching the client.
    return runHere();
  }
  // Watch the socket while the handler runs: end-of-stream (or a reset) means
  // the client went away and the work should stop; bytes mean the client
  // pipelined its next request, which says nothing about this one, so watching
  // ends there.
  for (;;) {
    pollfd p[2] = {{done_signal.readFd(), POLLIN, 0},
                   {watch_peer ? fd : -1, POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot watch any more; wait for the handler below
    }
    if (p[0].revents != 0) break;
    if (!watch_peer || p[1].revents == 0) continue;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      watch_peer = false;
    } else if (n == 0 ||
               (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
               (p[1].revents & (POLLHUP | POLLERR)) != 0) {
      peer_closed = true;
      watch_peer = false;
      ctx.Cancel();
    }
  }
  std::unique_lock<std::mutex> lock(m);
  finished_cv.wait(lock, [&] { return finished; });
  done_signal.clear();
  return reply ? std::move(*reply)
               : PlainTextError(500, "500 Internal Server Error");
}

void HttpServer::Impl::connectionLoop(int fd) {
  const HttpResponse bad_request = PlainTextError(400, "400 Bad Request");
  HttpResponse header_too_large =
      options.header_too_large
          ? *options.header_too_large
          : PlainTextError(431, "431 Request Header Fields Too Large");
  header_too_large.status = 431;
  HttpResponse body_too_large =
      options.body_too_large
          ? *options.body_too_large
          : PlainTextError(413, "413 Request Entity Too Large");
  body_too_large.status = 413;
  // Never more than a header block, a body and one read beyond them is
  // buffered.
  const size_t max_buffered =
      options.max_header_bytes + options.max_body_bytes + 64 * 1024;

  DoneSignal done_signal;
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() == 0 &&
        readMore(fd, buf, Clock::now() + options.idle_timeout) !=
            ReadOutcome::kData) {
      return;
    }
    // One deadline for the whole header block, counted from its first byte.
    const auto header_deadline = Clock::now() + options.header_timeout;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    parser.eager(false);
    while (!parser.is_header_done()) {
      beast::error_code ec;
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (!ec && used == 0) ec = http::error::need_more;
      if (!ec) continue;
      if (ec == http::error::need_more) {
        if (readMore(fd, buf, header_deadline) != ReadOutcome::kData) return;
        continue;
      }
      if (ec == http::error::header_limit) {
        replyAndLinger(fd, header_too_large);
      } else if (ec == http::error::body_limit) {
        replyAndLinger(fd, body_too_large);
      } else {
        replyAndLinger(fd, bad_request);
      }
      return;
    }

    HttpRequest& request = parser.request();
    if (parser.version() != 10 && parser.version() != 11) {
      replyAndLinger(fd, PlainTextError(505, "505 HTTP Version Not Supported"));
      return;
    }
    // A Transfer-Encoding that does not end in chunked leaves the body's end
    // unknown; two Host fields leave the addressee unknown. Either is refused
    // rather than guessed, as a proxy in front might have guessed otherwise.
    if (request.HeaderCount("Host") > 1 ||
        (request.HeaderCount("Transfer-Encoding") > 0 && !parser.chunked())) {
      replyAndLinger(fd, bad_request);
      return;
    }

    if (!parser.is_done()) {
      auto expect = request.Header("Expect");
      if (expect && equalsAsciiFold(*expect, "100-continue") &&
          !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n",
                   Clock::now() + options.write_timeout)) {
        return;
      }
      const auto body_deadline = Clock::now() + options.body_timeout;
      parser.eager(true);
      while (!parser.is_done()) {
        beast::error_code ec = http::error::need_more;
        if (buf.size() > 0) buf.consume(parser.put(buf.data(), ec));
        if (ec && ec != http::error::need_more) {
          replyAndLinger(
              fd, ec == http::error::body_limit ? body_too_large : bad_request);
          return;
        }
        if (parser.is_done()) break;
        if (buf.size() > max_buffered) {
          replyAndLinger(fd, bad_request);
          return;
        }
        if (readMore(fd, buf, body_deadline) != ReadOutcome::kData) return;
      }
    }

    if (!parseTarget(request)) {
      replyAndLinger(fd, bad_request);
      return;
    }

    ReplyFraming framing;
    framing.keep_alive = parser.keep_alive();
    framing.announce_keep_alive = framing.keep_alive && parser.version() == 10;
    framing.head = request.method == "HEAD";
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) framing.keep_alive = false;
    }

    std::optional<HttpResponse> reply;
    if (options.gate) reply = options.gate(request, port.load());
    bool peer_closed = false;
    if (!reply)
      reply =
          runHandler(fd, done_signal, request, buf.size() == 0, peer_closed);
    if (peer_closed) framing.keep_alive = false;
    if (reply->drop_connection) return;  // the caller asked for no reply at all
    if (!sendAll(fd, serializeResponse(*reply, framing),
                 Clock::now() + options.write_timeout)) {
      return;
    }
    if (!framing.keep_alive) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {
  if (!makeWakePipe(impl_->wake_fds)) {
    impl_->wake_fds[0] = impl_->wake_fds[1] = -1;
  }
}

HttpServer::~HttpServer() {
  Stop();
  closeFd(impl_->wake_fds[0]);
  closeFd(impl_->wake_fds[1]);
}

Result<uint16_t> HttpServer::Listen(const std::string& host, uint16_t port) {
  auto fail = [&](const boost::system::error_code& ec) {
    return Error("listen tcp " + endpointText(host, port) + ": " +
                 ec.message());
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, port);
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    if (results.empty()) return fail(asio::error::host_not_found);
    endpoint = results.begin()->endpoint();
  }

  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->wake_fds[0] < 0) {
    return Error("listen tcp " + endpointText(host, port) +
                 ": cannot create the wake-up pipe");
  }
  if (impl_->stopping) {
    return Error("listen tcp " + endpointText(host, port) + ": server stopped");
  }
  if (impl_->acceptor) {
    return Error("listen tcp " + endpointText(host, port) +
                 ": server already listening");
  }
  tcp::acceptor acceptor(impl_->io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  setCloexec(acceptor.native_handle());
  // Lets a restarted program take its port back while old connections linger in
  // TIME_WAIT; a port with a live listener stays refused.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) {
    return fail(ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(ec);
  }
  acceptor.non_blocking(true, ec);
  if (ec) return fail(ec);
  uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->port = bound;
  return bound;
}

uint16_t HttpServer::port() const { return impl_->port.load(); }

Status HttpServer::Serve() {
  Impl& s = *impl_;
  int listen_fd;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return Status::Ok();
    if (!s.acceptor) return Error("http server: not listening");
    if (s.serving) return Error("http server: already serving");
    s.serving = true;
    listen_fd = s.acceptor->native_handle();
  }

  Status result;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {s.wake_fds[0], POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = Error(std::string("http server: poll: ") + std::strerror(errno));
      break;
    }
    if (p[1].revents != 0) {
      drainPipe(s.wake_fds[0]);
      s.reapFinished();
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.stopping) break;
    }
    if (p[0].revents == 0) continue;
#ifdef __linux__
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd >= 0) {
      setCloexec(fd);
      setNonblocking(fd);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
#endif
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK ||
          err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and try again, as
        // finishing connections give theirs back.
        backoff = backoff.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      result = Error(std::string("http server: accept: ") + std::strerror(err));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping || s.connections.size() >= s.options.max_connections) {
      close(fd);
      if (s.stopping) break;
      continue;
    }
    auto conn = std::make_unique<Impl::Connection>();
    conn->fd = fd;
    Impl::Connection* raw = conn.get();
    try {
      raw->thread = std::thread([&s, raw] { s.serveConnection(raw); });
    } catch (const std::system_error&) {
      // Out of threads: refuse this connection, keep serving the others.
      close(fd);
      continue;
    }
    s.connections.push_back(std::move(conn));
  }

  s.shutdownAll();
  // Notified under the lock: Stop may destroy the server as soon as it sees
  // this.
  std::lock_guard<std::mutex> lock(s.mu);
  s.serving = false;
  s.cv.notify_all();
  return result;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.stopping = true;
  s.wake();
  s.cv.wait(lock, [&] { return !s.serving; });
  if (s.acceptor) {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    s.acceptor.reset();
  }
  lock.unlock();
  s.root.Cancel();
}

}  // namespace velmora
