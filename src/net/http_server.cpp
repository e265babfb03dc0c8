#include "net/http_server.h"

#if defined(_WIN32)
#include "net/posix_sockets_windows.h"
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "net/socket_calls.h"
#include "net/worker_pool.h"
#include "os/system_error.h"

// The connection code: it moves bytes between sockets and the message layer
// (http_message.h), with a deadline on every wait, and runs handlers on the
// worker pool. Each connection has a thread of its own that goes through the
// same steps for every request on it: wait for the first byte, read the header
// block, let the gate decide, read the body, let the handler answer, write the
// reply.
//
// Each connection also tells the accept thread which step it is in and how
// far it has got (Progress), so that when every slot is held the accept
// thread can close one that is going nowhere instead of turning the newcomer
// away, and, while slots are scarce, close those whose header or body
// trickles in or whose reply the client does not take (see max_connections
// and paced_from in the header). A local
// program can open connections faster than any limit runs out; what it cannot
// do is make its connections look busier than the page's.

namespace velmora {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a handler thread waits for the next request before it ends.
constexpr std::chrono::milliseconds kWorkerIdleLimit{1000};

// How often the accept thread checks the pace of headers and bodies while the
// pace rule applies.
constexpr std::chrono::milliseconds kPaceTick{100};

// A reply that has not moved for this long is held up by its client, not by
// the server: on loopback a client that reads takes a reply as fast as it is
// written. Such a writer may make room for a newcomer like a young header
// does, oldest first.
constexpr std::chrono::milliseconds kWriterHeldUp{100};

// The send buffer of every accepted connection (see acceptLoop).
constexpr int kSendBuffer = 128 * 1024;

// How often the accept thread tries again to find a slot for a connection
// that found none, when no connection ends in the meantime.
constexpr std::chrono::milliseconds kRoomRetry{10};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A connection's "handler finished" signal: readable once signal() was called,
// quiet again after clear(). One per connection, reused for every request.
using DoneSignal = WakeSignal;

int pollTimeoutMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll() takes an int; long waits are simply repeated.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Waits until `fd` has something to read (bytes, the end of the stream or an
// error) or `deadline` passes. True in the first case.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0 && Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return true;
  }
}

enum class ReadOutcome { kData, kClosed, kTimeout, kError };

// Appends what the socket has (waiting until `deadline`) to `buf`.
ReadOutcome readMore(int fd, std::string& buf, Clock::time_point deadline) {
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
    char chunk[16 * 1024];
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return ReadOutcome::kData;
    }
    if (n == 0) return ReadOutcome::kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return ReadOutcome::kError;
  }
}

// Sends all of `bytes` unless `deadline` passes first. `sent`, when given, is
// told of every part that went out.
template <typename Sent = void (*)(size_t)>
bool sendAll(
    int fd, std::string_view bytes, Clock::time_point deadline,
    Sent sent = [](size_t) {}) {
  while (!bytes.empty()) {
    ssize_t n =
        send(fd, bytes.data(), bytes.size(), kSendNoSignal | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      sent(static_cast<size_t>(n));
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

struct HttpServer::Impl {
  // Which step a connection is in, since when, how many bytes of the
  // current part have moved and when the last of them did, for the accept
  // thread. The times and counts are written by the connection's own thread
  // only; a reading that mixes two steps only makes one pick slightly worse.
  // The step itself is changed by compare-exchange on both sides: the
  // connection moves it on unless it has been evicted, and the accept thread
  // evicts a connection only from the step it looked at, so that a request
  // that completes while the accept thread decides is never cut while the
  // gate or the handler works on it.
  class Progress {
   public:
    enum Step : int {
      kWaiting,   // for a request's first byte, or lingering after a refusal
      kHeader,    // receiving a header block
      kBody,      // receiving a body
      kHandling,  // with the gate or the handler: never evicted
      kWriting,   // writing a reply
      kEvicted,   // closed by the accept thread; the connection ends
    };
    // Moves to `step` with `bytes` of it already there. False when the
    // connection has been evicted: it must end without doing more.
    bool Enter(Step step, Clock::time_point now, size_t bytes = 0) {
      if (step == kWaiting) pipelined_.store(false, std::memory_order_relaxed);
      if (step == kHeader && bytes > 0) {
        pipelined_.store(true, std::memory_order_relaxed);
      }
      bytes_.store(bytes, std::memory_order_relaxed);
      auto ticks = now.time_since_epoch().count();
      since_.store(ticks, std::memory_order_relaxed);
      last_.store(ticks, std::memory_order_relaxed);
      int current = step_.load(std::memory_order_relaxed);
      do {
        if (current == kEvicted) return false;
      } while (!step_.compare_exchange_weak(
          current, step, std::memory_order_acq_rel, std::memory_order_relaxed));
      return true;
    }
    // Counts bytes received or sent in the current step.
    void Moved(size_t bytes) {
      bytes_.fetch_add(bytes, std::memory_order_relaxed);
      last_.store(Clock::now().time_since_epoch().count(),
                  std::memory_order_relaxed);
    }
    // Marks the connection evicted if it is still in `seen`. False when it
    // has moved on meanwhile.
    bool Evict(Step seen) {
      int expected = seen;
      return step_.compare_exchange_strong(expected, kEvicted,
                                           std::memory_order_acq_rel,
                                           std::memory_order_relaxed);
    }
    Step step() const {
      return static_cast<Step>(step_.load(std::memory_order_acquire));
    }
    Clock::time_point since() const { return at(since_); }
    // When a byte of the current step last moved (its start if none has).
    Clock::time_point last() const { return at(last_); }
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Whether the current request came right behind the one before, without
    // the connection waiting in between: the earlier replies may still be
    // unread.
    bool pipelined() const {
      return pipelined_.load(std::memory_order_relaxed);
    }

   private:
    static Clock::time_point at(const std::atomic<Clock::rep>& ticks) {
      return Clock::time_point(
          Clock::duration(ticks.load(std::memory_order_relaxed)));
    }
    std::atomic<int> step_{kWaiting};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
    std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> pipelined_{false};
  };

  struct Connection {
    std::thread thread;
    int fd = -1;  // guarded by mu; closed only under mu
    bool done = false;
    // Closed to make room (or for its pace): its slot is already given back,
    // its thread is on its way out. Guarded by mu.
    bool evicted = false;
    // Evicted while writing a reply, or while reading a request sent right
    // behind replies that may still be unsent: closed with a reset, so that
    // what is left of the replies is dropped at once instead of being kept
    // by the system for a client that may never take it. Guarded by mu.
    bool reset_on_close = false;
    Progress progress;
  };

  // What one connection keeps from one request to the next.
  struct Peer {
    int fd;
    Progress& progress;
    // Received and not used yet: the rest of the current request, or the
    // start of the next one when the client pipelines.
    std::string buffered;
    DoneSignal done_signal;
  };

  // A handler's reply, and whether the client went away while it ran.
  struct Answer {
    HttpResponse reply;
    bool peer_closed = false;
  };

  Impl(HttpHandler h, HttpServerOptions o);

  // Accepts connections until Stop; an error when accepting fails for good.
  Status acceptLoop(int listen_fd);
  // Gives an accepted socket a thread of its own, making room first when every
  // slot is held. kNoRoom leaves the socket open for another try; kStopping
  // (and running out of threads) closes it.
  enum class Start { kStarted, kNoRoom, kStopping };
  Start startConnection(int fd);
  void serveConnection(Connection* conn);
  // Evicts the connection to close so that a newcomer can have its slot.
  // False when there is none: every held one is with the gate or the
  // handler, writing at a good pace, or about to read a request that has
  // arrived. REQUIRES: mu held.
  bool makeRoom(Clock::time_point now);
  // Whether a connection writing a reply makes too little progress to keep
  // its slot while slots are scarce.
  bool stalledWriter(const Progress& progress, Clock::time_point now) const;
  // Shuts `conn` down if it is still in step `seen`; its thread sees the end
  // of the stream and finishes. False when it has moved on meanwhile.
  // REQUIRES: mu held.
  bool evict(Connection& conn, Progress::Step seen);
  // Whether the pace rule applies now. REQUIRES: mu held.
  bool paced() const;
  // Closes every connection whose header or body has fallen behind its pace.
  void enforcePace();

  // Reads, answers and closes requests on one connection until it ends.
  void connectionLoop(int fd, Progress& progress);
  // Reads and answers one request. True when the connection stays open for
  // the next one.
  bool serveRequest(Peer& peer);
  // The steps of serveRequest. Each returns false when the connection is
  // finished: answered with a refusal, or closed, timed out or broken.
  bool readHeader(Peer& peer, HttpRequestParser& parser);
  bool readBody(Peer& peer, HttpRequestParser& parser);
  // Offers what `peer` has buffered to `put` (the parser's PutHeader or
  // PutBody), reading more until the part is complete or `deadline` passes.
  // Every byte read is counted in the peer's progress.
  template <typename Put>
  bool readPart(Peer& peer, Clock::time_point deadline, Put put);
  bool writeReply(Peer& peer, const Answer& answer, ReplyFraming framing);
  // Writes a reply within the write limit, counting the bytes that go out in
  // the peer's progress. False when it could not, or the connection has been
  // evicted.
  bool sendReply(Peer& peer, std::string_view bytes);

  // The reply that refuses a request read as `outcome`.
  const HttpResponse& refusalFor(ParseOutcome outcome) const;
  // Sends `response` and closes the sending side, then discards what the client
  // still sends for a moment, so that closing with unread input does not reset
  // the connection before the client has read the reply.
  void replyAndLinger(Peer& peer, const HttpResponse& response);
  // Runs the handler on a worker while watching `peer`'s socket.
  Answer runHandler(Peer& peer, const HttpRequest& request);
  // Waits for the handler to signal that it finished. While it runs, the end of
  // the client's stream cancels `ctx`; returns whether that happened.
  bool watchPeer(Peer& peer, bool watch_socket, Context& ctx);

  bool isStopping();
  void wake();
  void reapFinished();
  // Closes the listener and every connection, joins every thread. Called by
  // Serve.
  void shutdownAll();

  HttpHandler handler;
  HttpServerOptions options;
  HttpResponse bad_request = PlainTextError(400, "400 Bad Request");
  HttpResponse not_implemented = PlainTextError(501, "501 Not Implemented");
  HttpResponse header_too_large;
  HttpResponse body_too_large;
  // Never more than a header block, a body and one read beyond them is
  // buffered.
  size_t max_buffered;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;  // guarded by mu
  std::atomic<uint16_t> port{0};
  int wake_fds[2] = {-1, -1};
  Context root = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  // Set under mu; read without it by connection threads (isStopping), which
  // must not queue behind an accept thread that is busy making room.
  std::atomic<bool> stopping{false};
  bool serving = false;
  std::list<std::unique_ptr<Connection>> connections;
  // Connections in `connections` that hold a slot: neither done nor evicted.
  size_t held = 0;
  // Declared last: destroyed (its threads joined) before anything a handler
  // may use.
  WorkerPool workers{kWorkerIdleLimit};
};

HttpServer::Impl::Impl(HttpHandler h, HttpServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      header_too_large(
          options.header_too_large
              ? *options.header_too_large
              : PlainTextError(431, "431 Request Header Fields Too Large")),
      body_too_large(options.body_too_large
                         ? *options.body_too_large
                         : PlainTextError(413, "413 Request Entity Too Large")),
      max_buffered(options.max_header_bytes + options.max_body_bytes +
                   64 * 1024) {
  header_too_large.status = 431;
  body_too_large.status = 413;
}

bool HttpServer::Impl::isStopping() { return stopping.load(); }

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
  workers.StopAll();
}

void HttpServer::Impl::serveConnection(Connection* conn) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu);
    fd = conn->fd;
  }
  try {
    connectionLoop(fd, conn->progress);
  } catch (...) {
    // Out of memory or similar inside the parser: drop this connection only.
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn->reset_on_close && conn->fd >= 0) {
      linger hard{};
      hard.l_onoff = 1;
      hard.l_linger = 0;
      setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    closeFd(conn->fd);
    conn->done = true;
    if (!conn->evicted) --held;
  }
  wake();
}

void HttpServer::Impl::connectionLoop(int fd, Progress& progress) {
  Peer peer{fd, progress, {}, {}};
  while (serveRequest(peer)) {
  }
}

bool HttpServer::Impl::serveRequest(Peer& peer) {
  // Each step is entered only while the connection has not been evicted; an
  // evicted one ends at its next step.
  if (peer.buffered.empty()) {
    if (!peer.progress.Enter(Progress::kWaiting, Clock::now())) return false;
    // The header step begins before its first bytes are taken off the
    // socket, so that the accept thread never sees a connection that has
    // just read a request as one waiting for nothing.
    if (!waitReadable(peer.fd, Clock::now() + options.idle_timeout)) {
      return false;
    }
  }
  if (!peer.progress.Enter(Progress::kHeader, Clock::now(),
                           peer.buffered.size())) {
    return false;
  }
  HttpRequestParser parser(options.max_header_bytes, options.max_body_bytes);
  if (!readHeader(peer, parser)) return false;
  if (!peer.progress.Enter(Progress::kHandling, Clock::now())) return false;
  HttpRequest& request = parser.request();
  if (!ParseRequestTarget(request)) {
    replyAndLinger(peer, bad_request);
    return false;
  }
  ReplyFraming framing = parser.Framing();
  // The gate decides on the header alone, before a "100 Continue" invites the
  // body: a refused client is not asked for a body it would send in vain.
  if (options.gate) {
    if (auto refused = options.gate(request, port.load())) {
      if (!parser.BodyDone()) {
        replyAndLinger(peer, *refused);
        return false;
      }
      if (isStopping()) framing.keep_alive = false;
      return writeReply(peer, Answer{std::move(*refused), false}, framing);
    }
  }
  if (!readBody(peer, parser)) return false;
  if (!peer.progress.Enter(Progress::kHandling, Clock::now())) return false;
  if (isStopping()) framing.keep_alive = false;
  return writeReply(peer, runHandler(peer, request), framing);
}

template <typename Put>
bool HttpServer::Impl::readPart(Peer& peer, Clock::time_point deadline,
                                Put put) {
  for (;;) {
    ParseStep step = peer.buffered.empty() ? ParseStep{} : put(peer.buffered);
    peer.buffered.erase(0, step.used);
    if (step.outcome == ParseOutcome::kDone) return true;
    if (step.outcome != ParseOutcome::kNeedMore) {
      replyAndLinger(peer, refusalFor(step.outcome));
      return false;
    }
    // Only a body can get here (the header parser never leaves more than its
    // limit unused): a chunk header that never ends, say.
    if (peer.buffered.size() > max_buffered) {
      replyAndLinger(peer, bad_request);
      return false;
    }
    size_t before = peer.buffered.size();
    if (readMore(peer.fd, peer.buffered, deadline) != ReadOutcome::kData) {
      return false;
    }
    peer.progress.Moved(peer.buffered.size() - before);
  }
}

bool HttpServer::Impl::readHeader(Peer& peer, HttpRequestParser& parser) {
  // One deadline for the whole header block, counted from its first byte.
  return readPart(
      peer, Clock::now() + options.header_timeout,
      [&](std::string_view bytes) { return parser.PutHeader(bytes); });
}

bool HttpServer::Impl::readBody(Peer& peer, HttpRequestParser& parser) {
  if (parser.BodyDone()) return true;
  if (ExpectsContinue(parser.request()) &&
      !sendAll(peer.fd, "HTTP/1.1 100 Continue\r\n\r\n",
               Clock::now() + options.write_timeout)) {
    return false;
  }
  // What came with the header counts as the body's first bytes.
  if (!peer.progress.Enter(Progress::kBody, Clock::now(),
                           peer.buffered.size())) {
    return false;
  }
  return readPart(
      peer, Clock::now() + options.body_timeout,
      [&](std::string_view bytes) { return parser.PutBody(bytes); });
}

bool HttpServer::Impl::writeReply(Peer& peer, const Answer& answer,
                                  ReplyFraming framing) {
  if (answer.reply.drop_connection) return false;  // asked for no reply at all
  if (answer.peer_closed) framing.keep_alive = false;
  if (!sendReply(peer, SerializeResponse(answer.reply, framing))) return false;
  if (!framing.keep_alive) {
    ::shutdown(peer.fd, SHUT_WR);
    return false;
  }
  return true;
}

bool HttpServer::Impl::sendReply(Peer& peer, std::string_view bytes) {
  auto now = Clock::now();
  if (!peer.progress.Enter(Progress::kWriting, now)) return false;
  return sendAll(peer.fd, bytes, now + options.write_timeout,
                 [&](size_t sent) { peer.progress.Moved(sent); });
}

const HttpResponse& HttpServer::Impl::refusalFor(ParseOutcome outcome) const {
  if (outcome == ParseOutcome::kHeaderTooLarge) return header_too_large;
  if (outcome == ParseOutcome::kBodyTooLarge) return body_too_large;
  if (outcome == ParseOutcome::kNotImplemented) return not_implemented;
  return bad_request;
}

void HttpServer::Impl::replyAndLinger(Peer& peer,
                                      const HttpResponse& response) {
  int fd = peer.fd;
  if (!sendReply(peer, SerializeResponse(response, ReplyFraming{}))) return;
  ::shutdown(fd, SHUT_WR);
  // The reply is out; what is left is housekeeping that may make room.
  if (!peer.progress.Enter(Progress::kWaiting, Clock::now())) return;
  auto until = Clock::now() + std::chrono::seconds(1);
  size_t discarded = 0;
  std::string sink;
  while (discarded < 8 * 1024 * 1024 &&
         readMore(fd, sink, until) == ReadOutcome::kData) {
    discarded += sink.size();
    sink.clear();
  }
}

HttpServer::Impl::Answer HttpServer::Impl::runHandler(
    Peer& peer, const HttpRequest& request) {
  Context ctx = root.WithCancel();
  auto runHere = [&]() -> Answer {
    try {
      return {handler(request, ctx), false};
    } catch (...) {
      return {PlainTextError(500, "500 Internal Server Error"), false};
    }
  };
  // No way to watch the socket: run the handler here, uncancellable by the
  // peer.
  if (!peer.done_signal.ready()) return runHere();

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
    peer.done_signal.signal();
  };
  try {
    workers.Run(work);
  } catch (const std::system_error&) {
    // No thread to spare: answer all the same, without watching the client.
    return runHere();
  }
  // Bytes already buffered are the client's next request: it is still there.
  bool peer_closed = watchPeer(peer, peer.buffered.empty(), ctx);
  std::unique_lock<std::mutex> lock(m);
  finished_cv.wait(lock, [&] { return finished; });
  peer.done_signal.clear();
  return {reply ? std::move(*reply)
                : PlainTextError(500, "500 Internal Server Error"),
          peer_closed};
}

bool HttpServer::Impl::watchPeer(Peer& peer, bool watch_socket, Context& ctx) {
  // End-of-stream (or a reset) means the client went away and the work should
  // stop; bytes mean the client pipelined its next request, which says nothing
  // about this one, so watching ends there.
  for (;;) {
    pollfd p[2] = {{peer.done_signal.readFd(), POLLIN, 0},
                   {watch_socket ? peer.fd : -1, POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;  // cannot watch any more; the caller waits for the handler
    }
    if (p[0].revents != 0) return false;
    if (!watch_socket || p[1].revents == 0) continue;
    char byte;
    ssize_t n = recv(peer.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      watch_socket = false;
    } else if (n == 0 ||
               (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
               (p[1].revents & (POLLHUP | POLLERR)) != 0) {
      ctx.Cancel();
      return true;
    }
  }
}

namespace {

// Accept failures that concern one connection only (it went away before it
// was taken) or nothing at all.
bool isPassingAcceptError(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK ||
         err == ECONNABORTED || err == EPROTO;
}

// Out of descriptors or memory for a moment: finishing connections give theirs
// back.
bool isExhaustedAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Waits before the next accept after running out of descriptors or memory:
// 5 ms at first, twice as long each time after, at most a second.
class AcceptBackoff {
 public:
  void Wait() {
    delay_ = delay_.count() == 0
                 ? std::chrono::milliseconds(5)
                 : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(delay_);
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace

Status HttpServer::Impl::acceptLoop(int listen_fd) {
  AcceptBackoff backoff;
  Clock::time_point paced_at;
  // An accepted connection that found every slot busy with a request waits
  // here, and those behind it in the listen queue, in the order they came,
  // until a slot can be had (or for as long as a connection may wait for a
  // request). Turning it away instead would only make a flood's own
  // connections, which come back at once, take every slot that frees up.
  struct Waiting {
    int fd = -1;
    Clock::time_point since;
    ~Waiting() { closeFd(fd); }
  } waiting;
  for (;;) {
    bool pacing;
    {
      std::lock_guard<std::mutex> lock(mu);
      pacing = paced();
    }
    pollfd p[2] = {{waiting.fd >= 0 ? -1 : listen_fd, POLLIN, 0},
                   {wake_fds[0], POLLIN, 0}};
    // While the pace rule applies, look at the connections a few times a
    // second; a part that fell behind is closed within kPaceTick of it.
    int timeout = waiting.fd >= 0 ? static_cast<int>(kRoomRetry.count())
                  : pacing        ? static_cast<int>(kPaceTick.count())
                                  : -1;
    if (poll(p, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return SystemError("http server: poll", errno);
    }
    if (p[1].revents != 0) {
      DrainWakePipe(wake_fds[0]);
      reapFinished();
      if (isStopping()) return Status::Ok();
    }
    if (pacing && Clock::now() - paced_at >= kPaceTick) {
      paced_at = Clock::now();
      enforcePace();
    }
    if (waiting.fd >= 0) {
      Start start = startConnection(waiting.fd);
      if (start == Start::kStopping) {
        waiting.fd = -1;  // closed
        return Status::Ok();
      }
      if (start == Start::kStarted) {
        waiting.fd = -1;  // the connection's now
      } else if (Clock::now() - waiting.since >= options.idle_timeout) {
        closeFd(waiting.fd);
      }
      continue;
    }
    if (p[0].revents == 0) continue;
    int fd = AcceptConnection(listen_fd);
    if (fd < 0) {
      int err = errno;
      if (isPassingAcceptError(err)) continue;
      if (isExhaustedAcceptError(err)) {
        backoff.Wait();
        continue;
      }
      return SystemError("http server: accept", err);
    }
    backoff.Reset();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A fixed send buffer instead of one the system grows to megabytes: a
    // client that reads takes a loopback reply as fast as it is written
    // either way, while one that does not read holds this much of the
    // system's memory and stalls after a few replies, not after dozens.
    int send_buffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    Start start = startConnection(fd);
    if (start == Start::kStopping) return Status::Ok();
    if (start == Start::kNoRoom) {
      waiting.fd = fd;
      waiting.since = Clock::now();
    }
  }
}

HttpServer::Impl::Start HttpServer::Impl::startConnection(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  if (stopping) {
    close(fd);
    return Start::kStopping;
  }
  if (held >= options.max_connections && !makeRoom(Clock::now())) {
    // Every slot is busy with a request: this is load, not a flood of
    // idlers, and the newcomer waits for nobody's work to be dropped.
    return Start::kNoRoom;
  }
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  Connection* raw = conn.get();
  try {
    raw->thread = std::thread([this, raw] { serveConnection(raw); });
  } catch (const std::system_error&) {
    // Out of threads: refuse this connection, keep serving the others.
    close(fd);
    return Start::kStarted;
  }
  connections.push_back(std::move(conn));
  ++held;
  return Start::kStarted;
}

namespace {

// Whether the client has sent bytes that its connection's thread has not
// read yet: such a connection is about to make progress, not idling.
bool hasUnreadInput(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool HttpServer::Impl::stalledWriter(const Progress& progress,
                                     Clock::time_point now) const {
  if (now - progress.last() >= options.slow_grace) return true;
  auto age = now - progress.since();
  if (age < options.slow_grace) return false;
  double due = static_cast<double>(options.min_send_rate) *
               std::chrono::duration<double>(age).count();
  return static_cast<double>(progress.bytes()) < due;
}

bool HttpServer::Impl::makeRoom(Clock::time_point now) {
  // Candidates in the order they are taken: connections that have waited
  // longer than the grace for a request (idle keep-alive ones, and silent
  // ones), the longest-waiting first; then headers and bodies older than the
  // grace and stalled writers, the slowest first; then everything younger
  // (of the writers, those held up by their client), the oldest first. A
  // newcomer is the youngest of all, so a flood of connections that keep coming
  // back takes its own oldest members before anyone's fresh request.
  struct Candidate {
    int rank;
    double key;  // seconds of age (negated: oldest first) or bytes per second
    Connection* conn;
    Progress::Step step;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(connections.size());
  for (auto& conn : connections) {
    if (conn->done || conn->evicted || conn->fd < 0) continue;
    const Progress& progress = conn->progress;
    Progress::Step step = progress.step();
    if (step == Progress::kHandling || step == Progress::kEvicted) continue;
    auto age = now - progress.since();
    double seconds = std::chrono::duration<double>(age).count();
    bool old = age >= options.slow_grace;
    // Only taken for parts at least `slow_grace` old.
    auto rate = [&] { return static_cast<double>(progress.bytes()) / seconds; };
    if (step == Progress::kWriting) {
      // A writer keeps its slot while its client takes the reply.
      if (stalledWriter(progress, now)) {
        candidates.push_back({1, rate(), conn.get(), step});
      } else if (now - progress.last() >= kWriterHeldUp) {
        candidates.push_back({2, -seconds, conn.get(), step});
      }
    } else if (step == Progress::kWaiting && old) {
      candidates.push_back({0, -seconds, conn.get(), step});
    } else if (old) {
      candidates.push_back({1, rate(), conn.get(), step});
    } else {
      candidates.push_back({2, -seconds, conn.get(), step});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) {
              return a.rank != b.rank ? a.rank < b.rank : a.key < b.key;
            });
  // A waiting connection whose request has arrived but not been read yet is
  // passed over: its thread is about to pick it up. Only a few are looked at
  // that way, so that a crowd of them cannot make every accept slow. One
  // that has moved on since it was looked at is passed over too.
  int looked_at = 0;
  for (const Candidate& c : candidates) {
    if (c.step == Progress::kWaiting &&
        (looked_at++ >= 16 || hasUnreadInput(c.conn->fd))) {
      continue;
    }
    if (evict(*c.conn, c.step)) return true;
  }
  return false;
}

bool HttpServer::Impl::evict(Connection& conn, Progress::Step seen) {
  if (!conn.progress.Evict(seen)) return false;
  conn.evicted = true;
  conn.reset_on_close =
      seen == Progress::kWriting ||
      (seen != Progress::kWaiting && conn.progress.pipelined());
  --held;
  if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  return true;
}

bool HttpServer::Impl::paced() const {
  size_t from =
      options.paced_from ? *options.paced_from : options.max_connections / 2;
  return held >= from;
}

void HttpServer::Impl::enforcePace() {
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu);
  if (!paced()) return;
  for (auto& conn : connections) {
    if (conn->done || conn->evicted) continue;
    const Progress& progress = conn->progress;
    Progress::Step step = progress.step();
    if (step == Progress::kWriting) {
      if (stalledWriter(progress, now)) evict(*conn, step);
      continue;
    }
    if (step != Progress::kHeader && step != Progress::kBody) continue;
    auto age = now - progress.since();
    if (age < options.slow_grace) continue;
    size_t rate = step == Progress::kHeader ? options.min_header_rate
                                            : options.min_body_rate;
    double due =
        static_cast<double>(rate) * std::chrono::duration<double>(age).count();
    if (static_cast<double>(progress.bytes()) < due) evict(*conn, step);
  }
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {
  if (!MakeWakePipe(impl_->wake_fds)) {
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
  SetCloseOnExec(acceptor.native_handle());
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
  Status result = s.acceptLoop(listen_fd);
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
