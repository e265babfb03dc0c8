/*
 * Puts load on a server over loopback connections and measures what the server process holds while
 * and after it runs. KeepAliveClient sends requests one after another on a single connection and
 * carries surplus bytes from one reply to the next, while ExchangeUntilClose collects raw bytes
 * for CountReplies. The usage functions sample /proc: SettledUsage gives a steady baseline before
 * the load, and WaitForUsageBack polls afterwards until UsageBack accepts a reading. RunThreads
 * and ErrorLog serve tests that do this from several threads.
 */
#include "tests/support/load_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "tests/support/proc_stat.h"
#include "tests/support/wait.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when the folder cannot be opened, as when the process is gone, which keeps that apart
// from an empty folder.
int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t candidate : ListProcessIds()) {
    // A zombie runs nothing, but one that stays means nobody reaped it; count
    // it too.
    std::optional<ProcStat> stat = ReadProcStat(candidate);
    if (stat && stat->parent == pid) out.push_back(candidate);
  }
  // Sorted so that two samples of the same children compare equal in SettledUsage.
  std::sort(out.begin(), out.end());
  return out;
}

// The port of one side of a connected IPv4 socket; 0 when it has none.
uint16_t portOf(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  int r = peer ? ::getpeername(fd, a, &len) : ::getsockname(fd, a, &len);
  return r == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks after the six-character label and stops at the unit: "VmRSS:   5120
    // kB" gives 5120. A process without this line, such as a zombie, ends in -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

// Lingering switched on with a time of zero makes close drop unsent data and reset the connection
// instead of ending it in the normal way.
void ResetAndClose(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Works only when both ends are IPv4 sockets on this host, since the peer's socket is looked up in
// the local table. Returns -1 when either port is unknown or no line matches.
long UnreadByPeer(int fd) {
  uint16_t ours = portOf(fd, false);
  uint16_t theirs = portOf(fd, true);
  if (ours == 0 || theirs == 0) return -1;
  // Lines "sl: LOCAL_IP:PORT REMOTE_IP:PORT STATE TX_QUEUE:RX_QUEUE ...", all
  // hexadecimal; the peer's socket is the one whose local port is `theirs` and
  // whose remote port is `ours`.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    // Ports are read as hexadecimal, so 1F90 is 8080. The fields marked * are skipped and not
    // counted, which leaves the five results tested for.
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &local_port,
                    &remote_port, &state, &tx, &rx) == 5 &&
        local_port == theirs && remote_port == ours) {
      return static_cast<long>(rx);
    }
  }
  return -1;
}

std::string ExchangeUntilClose(uint16_t port, std::string_view bytes,
                               int timeout_ms, bool* closed) {
  // Set before connecting, so that a failed connect also reports false.
  if (closed != nullptr) *closed = false;
  std::string wire;
  int fd = ConnectLoopback(port);
  if (fd < 0) return wire;
  // The server may refuse before the rest is sent; its reply is still read.
  (void)SendAll(fd, bytes);
  bool ended = ReceiveUntil(fd, wire, timeout_ms);
  if (closed != nullptr) *closed = ended;
  ::close(fd);
  return wire;
}

int CountReplies(std::string_view wire) {
  // "HTTP/1.x NNN " wherever it stands: a reply may follow a body that does
  // not end in a line feed.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int n = 0;
  for (size_t pos = wire.find("HTTP/1."); pos != std::string_view::npos;
       pos = wire.find("HTTP/1.", pos + 7)) {
    // The 13 bytes are "HTTP/1." (7), the minor digit, a space, three status digits and a space,
    // as in "HTTP/1.1 200 ". The length is tested first so that no index passes the end. A request
    // line has no status after its version and is not counted.
    if (pos + 13 <= wire.size() && digit(wire[pos + 7]) &&
        wire[pos + 8] == ' ' && digit(wire[pos + 9]) && digit(wire[pos + 10]) &&
        digit(wire[pos + 11]) && wire[pos + 12] == ' ') {
      ++n;
    }
  }
  return n;
}

KeepAliveClient::KeepAliveClient(uint16_t port, int timeout_ms)
    : port_(port), timeout_ms_(timeout_ms) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) error_ = std::string("connect: ") + std::strerror(errno);
}

KeepAliveClient::~KeepAliveClient() { Close(); }

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a descriptor number
// that may since belong to something else.
void KeepAliveClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void KeepAliveClient::fail(std::string why) {
  // The first failure is kept, because later ones tend to be its consequences.
  if (error_.empty()) error_ = std::move(why);
  Close();
}

RawReply KeepAliveClient::Request(const std::string& method,
                                  const std::string& target,
                                  const std::string& body,
                                  const std::vector<std::string>& headers) {
  RawReply reply;
  if (fd_ < 0) return reply;
  if (!SendAll(fd_, RequestText(method, target, port_, body, headers))) {
    fail(std::string("send: ") + std::strerror(errno));
    return reply;
  }
  // readReply may have filled in the status before failing; clearing it lets status 0 mean failure
  // to the caller.
  if (!readReply(reply)) reply = RawReply();
  return reply;
}

bool KeepAliveClient::readReply(RawReply& reply) {
  // One deadline covers head and body together, so a server that trickles bytes cannot extend the
  // wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  char buf[65536];
  // Reads more into buffered_; false (and the client broken) on close, error
  // or time-out.
  auto more = [&]() {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - Clock::now())
                      .count();
      if (left <= 0) {
        fail("time-out waiting for a reply");
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      // Goes back to the deadline check, which reports the time-out.
      if (r == 0) continue;
      if (r < 0) {
        fail(std::string("poll: ") + std::strerror(errno));
        return false;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n == 0 ? "connection closed by the server"
                    : std::string("recv: ") + std::strerror(errno));
        return false;
      }
      buffered_.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  // Parses before reading, because buffered_ may already hold bytes that arrived with the previous
  // reply.
  while (ParseReplyHead(buffered_, reply) == 0) {
    if (!more()) return false;
  }
  std::string status_line = buffered_.substr(0, buffered_.find("\r\n"));
  // ParseReplyHead takes any first line, so the version is checked here. Surplus body bytes from
  // the previous reply would show up as a bad status line.
  if (status_line.rfind("HTTP/1.", 0) != 0 || reply.status == 0) {
    fail("bad status line: " + status_line);
    return false;
  }
  // Without this check, a reply that ends only at the close would leave the loop below waiting
  // until the connection closed or time ran out.
  if (!reply.Header("Content-Length")) {
    fail("reply without Content-Length");
    return false;
  }
  size_t size;
  while ((size = ParseReply(buffered_, false, reply)) == 0) {
    if (!more()) return false;
  }
  // Removes just this reply; what follows belongs to the next one.
  buffered_.erase(0, size);
  if (auto connection = reply.Header("Connection");
      connection && EqualFold(*connection, "close")) {
    // The reply is whole, but nothing more may follow on this connection.
    fail("the server closed the connection after a reply");
  }
  return true;
}

// The values are read one after another, not at one instant, so a busy process can give a mixed
// picture.
ProcessUsage ReadProcessUsage(pid_t pid) {
  ProcessUsage u;
  std::string base = "/proc/" + std::to_string(pid);
  u.fds = countEntries(base + "/fd");
  u.threads = countEntries(base + "/task");
  u.children = childrenOf(pid);
  u.rss_kb = residentKb(pid);
  return u;
}

std::string DescribeUsage(const ProcessUsage& u) {
  std::string children;
  for (pid_t c : u.children) {
    children += (children.empty() ? "" : " ") + std::to_string(c);
  }
  return "fds " + std::to_string(u.fds) + ", threads " +
         std::to_string(u.threads) + ", children [" + children + "], rss " +
         std::to_string(u.rss_kb) + " kB";
}

ProcessUsage SettledUsage(pid_t pid) {
  auto until = Clock::now() + std::chrono::seconds(5);
  ProcessUsage last = ReadProcessUsage(pid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ProcessUsage now = ReadProcessUsage(pid);
    // Two equal samples 200 ms apart count as settled. Memory is left out, as it can keep moving
    // in an idle process. After five seconds the latest sample is returned even if it still
    // changes.
    if ((now.fds == last.fds && now.threads == last.threads &&
         now.children == last.children) ||
        Clock::now() >= until) {
      return now;
    }
    last = now;
  }
}

bool UsageBack(const ProcessUsage& now, const ProcessUsage& baseline) {
  // A count of -1 would pass the upper bound, hence the tests against 0. With a baseline of 12
  // descriptors, 11 passes while 13 and -1 fail. Children must be gone whatever the baseline had,
  // and memory is not compared.
  return now.fds >= 0 && now.fds <= baseline.fds && now.threads >= 0 &&
         now.threads <= baseline.threads && now.children.empty();
}

ProcessUsage WaitForUsageBack(pid_t pid, const ProcessUsage& baseline,
                              double seconds) {
  ProcessUsage now;
  // The outcome of the wait is not returned; the caller gets the last sample and must apply
  // UsageBack to it.
  WaitUntil(
      [&] {
        now = ReadProcessUsage(pid);
        return UsageBack(now, baseline);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(seconds)),
      std::chrono::milliseconds(20));
  return now;
}

std::vector<std::string> NamesWithPrefix(const std::string& dir,
                                         std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // substr stops at the end of a shorter name, which then simply does not match.
    if (name.substr(0, prefix.size()) == prefix) out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void ErrorLog::Add(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  // Every error is counted, but only the first ten texts are kept, so a mass failure stays
  // readable and small.
  if (samples_.size() < 10) samples_.push_back(std::move(what));
}

int ErrorLog::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

std::string ErrorLog::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const std::string& s : samples_) out += s + "\n";
  return out;
}

void RunThreads(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, i);
  // Joins every thread before returning, so `work` may refer to the caller's local variables. Each
  // thread gets its own index from 0 to threads - 1.
  for (std::thread& t : pool) t.join();
}

}  // namespace velmora::test
