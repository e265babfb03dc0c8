#ifndef VELMORA_TESTS_SUPPORT_LOAD_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_LOAD_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

namespace velmora::test {

// Helpers for driving the real binary under load and watching what it holds:
// a keep-alive client, raw loopback connections, and the process's descriptor,
// thread, child and memory counts read from /proc. Linux only. (The loopback
// connection is that of raw_socket.h, the reply reader that of
// http_client.h.)

// Closes `fd` with a reset instead of an orderly end (SO_LINGER 0), as a
// browser tab that is killed may.
void ResetAndClose(int fd);

// How many of the bytes sent on the loopback TCP connection `fd` its peer has
// not read yet: the receive queue of the peer's socket in /proc/net/tcp, which
// a test watches to learn that the program has read a request (even one it
// cannot answer yet). -1 when the peer's socket is not listed.
long UnreadByPeer(int fd);

// Sends `bytes` on a fresh connection and returns everything the server sends
// back until it closes the connection (or `timeout_ms` passes), so that a test
// can count the replies. `closed` (when given) says whether the server closed.
std::string ExchangeUntilClose(uint16_t port, std::string_view bytes,
                               int timeout_ms = 10000, bool* closed = nullptr);

// How many replies (status lines "HTTP/1.x NNN ") `wire` holds; bodies are
// assumed not to hold such text.
int CountReplies(std::string_view wire);

// One persistent HTTP/1.1 connection to 127.0.0.1:port. Requests go out one at
// a time without "Connection: close"; each reply is read by its Content-Length.
// After any failure (the server closed, a reply that cannot be read) the
// client is broken and every later request fails at once. Not thread-safe:
// one client per thread.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(uint16_t port, int timeout_ms = 30000);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why the client broke ("" while it works).
  const std::string& error() const { return error_; }
  // Sends one request with Host 127.0.0.1:port, the extra header lines given
  // ("Name: value") and, for a body or a POST, Content-Length; reads one reply.
  // status is 0 when the request failed.
  RawReply Request(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::vector<std::string>& headers = {});
  // Closes the connection; later requests fail.
  void Close();

 private:
  bool readReply(RawReply& reply);
  void fail(std::string why);

  uint16_t port_;
  int timeout_ms_;
  int fd_ = -1;
  std::string buffered_;  // bytes read beyond the last reply
  std::string error_;
};

// What a process holds at one moment, from /proc/PID.
struct ProcessUsage {
  int fds = -1;                 // entries of /proc/PID/fd
  int threads = -1;             // entries of /proc/PID/task
  std::vector<pid_t> children;  // live processes whose parent is PID
  long rss_kb = -1;             // VmRSS of /proc/PID/status
};
ProcessUsage ReadProcessUsage(pid_t pid);
// "fds 9, threads 2, children [], rss 5123 kB".
std::string DescribeUsage(const ProcessUsage& usage);

// A reading taken once the process has settled: two readings 200 ms apart
// agree on descriptors, threads and children (or 5 s have passed).
ProcessUsage SettledUsage(pid_t pid);

// Waits up to `seconds` until `pid` holds no more descriptors and threads than
// `baseline` and no children; returns the last reading. Descriptors and
// threads of finished connections are given back a moment after the reply, so
// a reading straight after the last request may still count them.
ProcessUsage WaitForUsageBack(pid_t pid, const ProcessUsage& baseline,
                              double seconds = 10.0);
bool UsageBack(const ProcessUsage& now, const ProcessUsage& baseline);

// The names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> NamesWithPrefix(const std::string& dir,
                                         std::string_view prefix);

// Failures seen by several threads: counted, with the first few kept for the
// report.
class ErrorLog {
 public:
  void Add(std::string what);
  int count() const;
  // The first kept messages, one per line.
  std::string Samples() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> samples_;
};

// Runs `work(i)` for i in [0, threads) on that many threads at once and joins
// them all.
void RunThreads(int threads, const std::function<void(int)>& work);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_LOAD_CLIENT_H_
