/*
 * Plays the usbmux service for tests, so that a client can be driven against scripted answers. An
 * acceptor thread hands each connection, with a copy of the script in force at that moment, to a
 * handler thread, which may read and record one request before it answers. One mutex guards the
 * script, the records and the handler list; a byte left unread in a wake pipe tells the threads to
 * stop. The remaining classes supply endpoints where nobody listens, listeners whose queue fills
 * up, and a real usbmuxd that is borrowed or started under a lock file.
 */
#include "tests/support/fake_usbmux.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tests/support/raw_socket.h"
#include "tests/support/sockets.h"

namespace velmora::test {

namespace {

// Lowest byte first, whatever the host's own order: 116 is written as 74 00 00 00 in hex.
void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getLE32(const unsigned char* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Covers element text only; quotes pass through, so the result does not suit attribute values. The
// input is read once, so the ampersands added here are not escaped again.
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

#if !defined(_WIN32)
// Reads errno at the time of the call, so build the text before a cleanup call such as close() can
// change it.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}
#endif

std::string socketErrorText(const char* what) {
  return std::string(what) + ": " + SocketErrorText();
}

}  // namespace

// Each entry carries its device ID twice, beside the message type and again inside Properties,
// both from the same field. Strings are escaped, so a test may put markup characters in them. No
// entries gives a well-formed list with an empty array.
std::string UsbmuxDeviceListXml(const std::vector<FakeUsbmuxEntry>& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>DeviceList</key>\n\t<array>\n";
  for (const FakeUsbmuxEntry& e : entries) {
    std::string id = std::to_string(e.device_id);
    xml += "\t\t<dict>\n\t\t\t<key>DeviceID</key>\n\t\t\t<integer>" + id +
           "</integer>\n\t\t\t<key>MessageType</key>\n\t\t\t<string>" +
           xmlEscape(e.message_type) +
           "</string>\n\t\t\t<key>Properties</key>\n\t\t\t<dict>\n"
           "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>" +
           xmlEscape(e.connection_type) +
           "</string>\n\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>" + id +
           "</integer>\n\t\t\t\t<key>LocationID</key>\n\t\t\t\t<integer>" +
           std::to_string(e.location_id) +
           "</integer>\n\t\t\t\t<key>ProductID</key>\n\t\t\t\t<integer>" +
           std::to_string(e.product_id) +
           "</integer>\n\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>" +
           xmlEscape(e.serial) + "</string>\n\t\t\t</dict>\n\t\t</dict>\n";
  }
  xml += "\t</array>\n</dict>\n</plist>\n";
  return xml;
}

// Four little-endian words, 16 bytes in all. The length is written as given, so a caller can
// announce a size that does not match what follows.
std::string UsbmuxHeader(uint32_t length, uint32_t version,
                         uint32_t message_type, uint32_t tag) {
  std::string out;
  putLE32(out, length);
  putLE32(out, version);
  putLE32(out, message_type);
  putLE32(out, tag);
  return out;
}

std::string UsbmuxFrame(std::string_view payload, uint32_t tag) {
  // The length counts the header too: a payload of 100 bytes is announced as 116.
  return UsbmuxHeader(static_cast<uint32_t>(payload.size() + 16), 1, 8, tag) +
         std::string(payload);
}

FakeUsbmuxScript FakeUsbmuxScript::Reply(std::string bytes) {
  FakeUsbmuxScript s;
  s.mode = Mode::kReply;
  s.reply = std::move(bytes);
  return s;
}

FakeUsbmuxScript FakeUsbmuxScript::Silent() {
  FakeUsbmuxScript s;
  s.mode = Mode::kSilent;
  return s;
}

// Shares the `reply` field with Reply(), but the handler pauses before each byte, the first
// included: 10 bytes at 50 ms take at least half a second.
FakeUsbmuxScript FakeUsbmuxScript::Drip(std::string bytes,
                                        std::chrono::milliseconds interval) {
  FakeUsbmuxScript s;
  s.mode = Mode::kDrip;
  s.reply = std::move(bytes);
  s.drip_interval = interval;
  return s;
}

FakeUsbmuxScript FakeUsbmuxScript::Steps(std::vector<Step> steps) {
  FakeUsbmuxScript s;
  s.mode = Mode::kSteps;
  s.steps = std::move(steps);
  return s;
}

// A failure sets error_ and returns with no thread started; the destructor copes with whatever had
// been set up by then.
FakeUsbmuxServer::FakeUsbmuxServer(Transport transport, FakeUsbmuxScript script)
    : script_(std::move(script)) {
  int wake[2];
  if (WakePipe(wake) != 0) {
    error_ = socketErrorText("pipe2");
    return;
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];

  int fd = -1;
  if (transport == Transport::kUnix) {
#if defined(_WIN32)
    // The program reaches usbmux over TCP on Windows and refuses Unix-domain
    // addresses; tests pick their transport with LocalTransport().
    error_ = "Unix-domain sockets are not used on Windows";
    return;
#else
    const char* env = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(env != nullptr && env[0] != '\0' ? env : "/tmp") +
        "/velmora-fake-usbmux-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = errnoText("mkdtemp");
      return;
    }
    folder_ = tmpl;
    network_ = "unix";
    address_ = folder_ + "/usbmuxd";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit, hence >= here and size + 1 in the copy
    // below; a long TMPDIR can end up here. The socket's own result is checked only later, so fd
    // may still be negative.
    if (address_.size() >= sizeof addr.sun_path) {
      error_ = "socket path too long: " + address_;
      if (fd >= 0) ::close(fd);
      return;
    }
    std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
    if (fd < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = errnoText("bind unix");
      if (fd >= 0) ::close(fd);
      return;
    }
#endif
  } else {
    network_ = "tcp";
    uint16_t port = 0;
    fd = BindLoopback(&port);
    if (fd < 0) {
      error_ = socketErrorText("bind tcp");
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  if (::listen(fd, 64) != 0) {
    error_ = socketErrorText("listen");
    // The destructor knows only listen_fd_, which is not set yet, so the socket has to be closed
    // here.
    close(fd);
    return;
  }
  // Set before the thread starts, because acceptLoop() reads it without the lock.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: signal the stop, join the acceptor so that no handler can be added any more,
// join the handlers, and only then close the descriptors that those threads poll.
FakeUsbmuxServer::~FakeUsbmuxServer() {
  if (wake_write_ >= 0) {
    char c = 1;
    (void)!write(wake_write_, &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    // The list is taken out under the lock but joined without it: a handler may still need mu_ to
    // record its request, and joining it with the lock held would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
#if !defined(_WIN32)
  // The socket file goes first, since rmdir removes only an empty folder.
  if (!folder_.empty()) {
    ::unlink(address_.c_str());
    ::rmdir(folder_.c_str());
  }
#endif
}

// Applies to connections accepted from now on; a handler already running keeps its own copy.
void FakeUsbmuxServer::SetScript(FakeUsbmuxScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

// Holds only requests that arrived as far as the handler meant to read them, so there can be fewer
// of them than Connections().
std::vector<std::string> FakeUsbmuxServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FakeUsbmuxServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool FakeUsbmuxServer::stopping() const {
  pollfd p{wake_read_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// False means stop (or a failed poll). True means either that `fd` has something to read or that
// the time ran out, which `timed_out` tells apart. A timeout of -1 waits without limit.
bool FakeUsbmuxServer::waitReadable(int fd, int timeout_ms,
                                    bool& timed_out) const {
  timed_out = false;
  // Without a connection to watch (a pause), only the stop signal is polled.
  pollfd fds[2] = {{wake_read_, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    // Starts the full timeout again, so an interrupted pause can last longer than asked.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      return true;
    }
    // The stop signal wins even when the connection has data waiting as well.
    if (n < 0 || fds[0].revents != 0) return false;
    return true;
  }
}

void FakeUsbmuxServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int conn = AcceptConnection(listen_fd_);
    // The client may have gone again before it was accepted; that must not end the server.
    if (conn < 0) continue;
    // Held while the script is copied into the lambda, so SetScript() cannot change it halfway.
    // Finished threads stay in the list until the destructor joins them.
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    handlers_.emplace_back(
        [this, conn, script = script_] { serve(conn, script); });
  }
}

// Runs on the connection's own thread and owns `fd`: each path ends at the close at the bottom.
void FakeUsbmuxServer::serve(int fd, FakeUsbmuxScript script) {
  // Reads exactly `n` bytes unless the client goes away or the server stops.
  auto readExact = [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      bool timed_out = false;
      if (!waitReadable(fd, -1, timed_out)) return false;
      auto r = recv(fd, buf + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      // Zero is the client closing its side; a partial request is then dropped unrecorded and
      // unanswered.
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };

  bool alive = true;
  if (script.read_request) {
    unsigned char header[16];
    alive = readExact(reinterpret_cast<char*>(header), sizeof header);
    if (alive) {
      uint32_t length = getLE32(header);
      std::string request(reinterpret_cast<char*>(header), sizeof header);
      // An announced 116 means 100 more bytes to read. With 16 or less there is no payload, and
      // the subtraction below could wrap around; above 4 MiB nothing more is read. In both cases
      // the header alone is recorded and the script still runs.
      if (length > 16 && length <= 4 * 1024 * 1024) {
        std::string payload(length - 16, '\0');
        alive = readExact(payload.data(), payload.size());
        request += payload;
      }
      if (alive) {
        // Recorded before anything is sent, so a test that has received an answer already finds
        // its request in Requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(request));
      }
    }
  }

  if (alive) {
    // Drains whatever the client sends until it closes or the server stops.
    auto hold = [&] {
      char sink[256];
      for (;;) {
        bool timed_out = false;
        if (!waitReadable(fd, -1, timed_out)) break;
        auto r = recv(fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EINTR)) break;
      }
    };
    switch (script.mode) {
      case FakeUsbmuxScript::Mode::kReply:
        // The connection closes right after the bytes, so the client sees the end of the stream.
        SendAll(fd, script.reply);
        break;
      case FakeUsbmuxScript::Mode::kSilent:
        hold();
        break;
      case FakeUsbmuxScript::Mode::kSteps: {
        bool sent = true;
        for (const FakeUsbmuxScript::Step& step : script.steps) {
          bool timed_out = false;
          // Sleeps the step's delay, waking early only to stop.
          sent = waitReadable(-1, static_cast<int>(step.delay.count()),
                              timed_out) &&
                 SendAll(fd, step.bytes);
          if (!sent) break;
        }
        // Unlike kReply, the connection stays open after the last step, until the client closes it
        // or the server stops.
        if (sent) hold();
        break;
      }
      case FakeUsbmuxScript::Mode::kDrip:
        for (char c : script.reply) {
          bool timed_out = false;
          // Sleeps one interval, waking early only to stop.
          if (!waitReadable(-1, static_cast<int>(script.drip_interval.count()),
                            timed_out)) {
            // Leaves the loop over the bytes, not just the switch, so nothing more is sent once
            // the server is stopping.
            break;
          }
          if (!SendAll(fd, std::string_view(&c, 1))) break;
        }
        break;
    }
  }
  close(fd);
}

FakeUsbmuxServer::Transport LocalTransport() {
#if defined(_WIN32)
  return FakeUsbmuxServer::Transport::kTcp;
#else
  return FakeUsbmuxServer::Transport::kUnix;
#endif
}

std::vector<FakeUsbmuxServer::Transport> LocalTransports() {
#if defined(_WIN32)
  return {FakeUsbmuxServer::Transport::kTcp};
#else
  return {FakeUsbmuxServer::Transport::kUnix,
          FakeUsbmuxServer::Transport::kTcp};
#endif
}

// On Windows the port stays bound without listening, so connections are refused and nobody else is
// given the port. Elsewhere the address is a socket path in a fresh folder where no socket is
// made; it stays empty if the folder cannot be made.
UnusedLocalEndpoint::UnusedLocalEndpoint() {
#if defined(_WIN32)
  network_ = "tcp";
  uint16_t port = 0;
  fd_ = BindLoopback(&port);
  if (fd_ >= 0) address_ = "127.0.0.1:" + std::to_string(port);
#else
  network_ = "unix";
  const char* env = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(env != nullptr && env[0] != '\0' ? env : "/tmp") +
      "/velmora-no-usbmux-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) {
    folder_ = tmpl;
    address_ = folder_ + "/usbmuxd";
  }
#endif
}

UnusedLocalEndpoint::~UnusedLocalEndpoint() {
  if (fd_ >= 0) close(fd_);
#if !defined(_WIN32)
  if (!folder_.empty()) ::rmdir(folder_.c_str());
#endif
}

#if defined(_WIN32)

FullUnixQueue::FullUnixQueue(const std::string& path) : path_(path) {}

FullUnixQueue::~FullUnixQueue() = default;

UnixQueue::UnixQueue(const std::string& path) : path_(path) {}

UnixQueue::~UnixQueue() = default;

void UnixQueue::AcceptOne() {}

void UnixQueue::CloseAccepted() {}

#else

// With a backlog of 0, Linux still lets one connection wait on a Unix-domain listener; a further
// blocking connect waits until AcceptOne() frees the place.
UnixQueue::UnixQueue(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 0) == 0;
}

UnixQueue::~UnixQueue() {
  CloseAccepted();
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Blocks until a client is queued. The connection is kept open but never read, so the client sees
// neither an answer nor a close before CloseAccepted().
void UnixQueue::AcceptOne() {
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) accepted_.push_back(conn);
}

void UnixQueue::CloseAccepted() {
  for (int fd : accepted_) ::close(fd);
  // The destructor calls this again; without the clear it would close the same numbers twice,
  // perhaps after they were reused.
  accepted_.clear();
}

// Takes the one waiting place with its own connection, which succeeds without an accept, so the
// next client finds the queue full.
FullUnixQueue::FullUnixQueue(const std::string& path) : path_(path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ok_ =
      listener_ >= 0 && queued_ >= 0 &&
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener_, 0) == 0 &&
      ::connect(queued_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

FullUnixQueue::~FullUnixQueue() {
  if (queued_ >= 0) ::close(queued_);
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

#endif

#if defined(_WIN32)

// No usbmuxd runs beside a Windows program here: Apple's service is not part
// of Wine.
bool RealUsbmuxd::Answers() { return false; }

RealUsbmuxd::RealUsbmuxd()
    : skip_reason_(
          "the real usbmuxd is a Linux daemon; the Windows build has "
          "no local usbmux service to test against") {}

void RealUsbmuxd::start() {}

RealUsbmuxd::~RealUsbmuxd() = default;

#else

// Only a connect that succeeds counts. A socket file left by a daemon that has ended refuses the
// connection and gives false.
bool RealUsbmuxd::Answers() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

RealUsbmuxd::RealUsbmuxd() {
  // Test processes run in parallel; only one of them at a time may own the
  // daemon.
  std::string lock_path =
      std::string(VELMORA_BINARY_DIR) + "/usbmuxd-test.lock";
  // Close-on-exec matters here: a forked daemon shares the lock through this descriptor and would
  // otherwise hold it for as long as it ran.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    skip_reason_ = errnoText(("cannot open " + lock_path).c_str());
    return;
  }
  while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Asked only once the lock is held, when a daemon started by another test process has been
  // stopped. One that answers now was not started here: pid_ stays unset and the destructor leaves
  // it running.
  if (Answers()) {
    ready_ = true;
    return;
  }
  start();
}

void RealUsbmuxd::start() {
  const char* candidates[] = {"/usr/sbin/usbmuxd", "/usr/local/sbin/usbmuxd",
                              "/usr/bin/usbmuxd", "/sbin/usbmuxd"};
  const char* binary = nullptr;
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) {
      binary = c;
      break;
    }
  }
  if (binary == nullptr) {
    skip_reason_ =
        "usbmuxd is not installed (Debian package usbmuxd) and nothing answers "
        "at "
        "/var/run/usbmuxd";
    return;
  }
  if (::geteuid() != 0) {
    skip_reason_ =
        "nothing answers at /var/run/usbmuxd and starting usbmuxd needs root; "
        "start the daemon or run the tests as root";
    return;
  }
  // Taken before the fork for the child's check below: if the parent died before prctl took
  // effect, no signal would come, but getppid() would already name another process.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    skip_reason_ = errnoText("fork");
    return;
  }
  if (pid == 0) {
    // The daemon must not outlive a test process that dies before stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // -f keeps usbmuxd in the foreground, so the forked process ID remains the daemon's own and
    // can be waited for and signalled.
    char* const argv[] = {const_cast<char*>(binary), const_cast<char*>("-f"),
                          const_cast<char*>("-U"), const_cast<char*>("root"),
                          nullptr};
    ::execv(binary, argv);
    ::_exit(127);
  }
  pid_ = pid;
  // 100 tries 50 ms apart make the 5 s named in the message below.
  for (int i = 0; i < 100; ++i) {
    if (Answers()) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been collected and its ID may be reused, so the destructor must not signal
      // it.
      pid_ = -1;
      skip_reason_ =
          "usbmuxd -f -U root exited at start (status " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
      return;
    }
    ::usleep(50 * 1000);
  }
  // pid_ stays set, so the destructor still stops the silent daemon.
  skip_reason_ =
      "usbmuxd started but did not answer at /var/run/usbmuxd within 5 s";
}

RealUsbmuxd::~RealUsbmuxd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Allows about 5 s for an orderly exit before SIGKILL; the wait after that one blocks, so no
    // zombie is left.
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) ::usleep(50 * 1000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // usbmuxd leaves its socket and pid files behind when it exits.
    ::unlink(kSocketPath);
    ::unlink(kPidPath);
  }
  // Closing releases the lock, and comes last so that the next test process meets neither this
  // daemon nor its leftover files.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

#endif

}  // namespace velmora::test
