// The page's status requests while a local program floods the server with
// connections that hold a slot and make no progress, measured from outside
// against the real velmora-pc binary in demo mode. For each kind of attack a
// fresh program is started, ATTACKERS connections of that kind are opened
// (each opened again at once whenever the server closes it), and after a
// warm-up a status request on a fresh connection is made every 100 ms for
// SECONDS seconds:
//   none         no attack (the baseline);
//   silent       connections that send nothing;
//   slow-header  a header sent one byte every 2 s, never finished;
//   slow-body    a whole header announcing a 1000-byte body, then one body
//                byte every 2 s;
//   never-reads  400 pipelined GET / (the page, tens of kilobytes each) on a
//                socket with a 4 KiB receive buffer that is never read, so
//                that the replies fill the socket buffers and stall.
// A status request counts as answered when its 200 reply arrives in full
// within 5 s; latency runs from the start of connecting to the last byte.
// Prints one JSON object: per kind, the requests made and answered and the
// p50, p99 and largest latency of the answered ones (milliseconds). KINDS, a
// comma-separated list of the names above, runs only those.
//   flood_bench APP [SECONDS] [ATTACKERS] [KINDS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "bench_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& what) { throw BenchFailure(what); }

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int freePort() {
  int port = velmora::FreeLoopbackPort();
  if (port < 0) die("no free port");
  return port;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A non-blocking socket whose connect to 127.0.0.1:port has been started; -1
// when no socket can be had. A `receive_buffer` other than 0 is set before
// connecting, so that it also bounds the window the peer is offered.
int startConnect(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                 sizeof receive_buffer);
  }
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Why a status request went unanswered.
enum Failure {
  kNoConnection = -1,  // connecting failed or did not finish in time
  kReset = -2,         // the server closed or reset the connection
  kTimeout = -3,       // no whole reply in time
  kNotOk = -4,         // a reply other than 200
};

// One GET /api/local/status on a fresh connection; its latency, or a Failure
// when no whole 200 reply came within `limit`.
double probe(int port, std::chrono::milliseconds limit) {
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  int fd = startConnect(port);
  if (fd < 0) return kNoConnection;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left()) <= 0) return kNoConnection;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return kNoConnection;
  std::string request = "GET /api/local/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return kReset;
  }
  std::string reply;
  for (;;) {
    size_t end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = reply.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        size_t length = std::strtoul(reply.c_str() + cl + 16, nullptr, 10);
        if (reply.size() >= end + 4 + length) {
          if (reply.rfind("HTTP/1.1 200 ", 0) != 0) return kNotOk;
          return millis(Clock::now() - start);
        }
      }
    }
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, left()) <= 0) return kTimeout;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return kReset;
    reply.append(chunk, static_cast<size_t>(n));
  }
}

enum class Kind { kNone, kSilent, kSlowHeader, kSlowBody, kNeverReads };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kSilent:
      return "silent";
    case Kind::kSlowHeader:
      return "slow-header";
    case Kind::kSlowBody:
      return "slow-body";
    case Kind::kNeverReads:
      return "never-reads";
  }
  return "?";
}

// `count` attacking connections of one kind, each opened again at once when
// the server closes it, driven by one thread until Stop.
class Attack {
 public:
  Attack(Kind kind, int port, size_t count) : kind_(kind), port_(port) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (kind == Kind::kSlowHeader) {
      header_ = "GET /api/local/status HTTP/1.1\r\n" + host +
                "X-Pad: " + std::string(4096, 'z');
    } else if (kind == Kind::kSlowBody) {
      header_ =
          "POST /api/local/login HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    } else if (kind == Kind::kNeverReads) {
      for (int i = 0; i < 400; ++i)
        header_ += "GET / HTTP/1.1\r\n" + host + "\r\n";
    }
    slots_.resize(count);
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t open() const { return open_.load(); }
  size_t closedByServer() const { return closed_by_server_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;
    Clock::time_point next_send;
  };

  void reopen(Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot = Slot{};
    slot.fd = startConnect(port_, kind_ == Kind::kNeverReads ? 4096 : 0);
  }

  // Whether the connection still has bytes of its opening to send (only the
  // pipelined requests of never-reads are larger than one send).
  bool sending(const Slot& slot) const {
    return kind_ == Kind::kNeverReads && slot.sent < header_.size();
  }

  // The bytes one connection sends when it is open (all at once) and then
  // one at a time every 2 s.
  void sendNext(Slot& slot, Clock::time_point now, bool first) {
    if (kind_ == Kind::kSilent) return;
    std::string bytes;
    if (kind_ == Kind::kNeverReads) {
      bytes = header_.substr(slot.sent);
    } else if (kind_ == Kind::kSlowBody) {
      bytes = first ? header_ : std::string("{");
    } else if (slot.sent < header_.size()) {
      bytes = header_.substr(slot.sent, 1);
    }
    ssize_t n = bytes.empty() ? 0
                              : ::send(slot.fd, bytes.data(), bytes.size(),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) slot.sent += static_cast<size_t>(n);
    slot.next_send = now + 2s;
  }

  void run() {
    for (Slot& slot : slots_) reopen(slot);
    std::vector<pollfd> fds(slots_.size());
    while (!stop_) {
      Clock::time_point now = Clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.fd < 0) reopen(slot);
        // A never-reads connection watches only for the server closing it
        // (its replies keep it readable), and for room to send the rest.
        short events = !slot.connected              ? POLLOUT
                       : kind_ != Kind::kNeverReads ? POLLIN
                       : sending(slot)              ? POLLOUT | POLLRDHUP
                                                    : POLLRDHUP;
        fds[i] = {slot.fd, events, 0};
      }
      ::poll(fds.data(), fds.size(), 50);
      now = Clock::now();
      size_t open = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        short ev = fds[i].revents;
        if (!slot.connected) {
          if (ev == 0) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || (ev & (POLLERR | POLLHUP)) != 0) {
            reopen(slot);
            continue;
          }
          slot.connected = true;
          sendNext(slot, now, true);
        } else if (kind_ == Kind::kNeverReads && ev != 0) {
          if ((ev & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            ++closed_by_server_;
            reopen(slot);
            continue;
          }
          sendNext(slot, now, false);
        } else if (ev != 0) {
          char sink[4096];
          ssize_t n = ::recv(slot.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closed_by_server_;
            reopen(slot);
            continue;
          }
        } else if (kind_ != Kind::kNeverReads && now >= slot.next_send) {
          sendNext(slot, now, false);
        }
        ++open;
      }
      open_ = open;
    }
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }

  Kind kind_;
  int port_;
  std::string header_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> closed_by_server_{0};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void spawnApp(velmora::BenchChild& child, const std::string& app, int port) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(app.c_str(), app.c_str(), "--port", std::to_string(port).c_str(),
            "--no-browser", "--demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  child.pid = pid;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: flood_bench APP [SECONDS] [ATTACKERS]\n");
    return 2;
  }
  std::string app = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  size_t attackers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 600;
  std::string only = argc > 4 ? "," + std::string(argv[4]) + "," : "";

  // The attack needs a descriptor per connection; the program started below
  // inherits the raised limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < attackers + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, attackers + 1024);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  velmora::JsonObject out;
  out.Set("attackers", static_cast<int64_t>(attackers)).Set("seconds", seconds);
  velmora::JsonObject kinds;
  for (Kind kind : {Kind::kNone, Kind::kSilent, Kind::kSlowHeader,
                    Kind::kSlowBody, Kind::kNeverReads}) {
    if (!only.empty() && only.find("," + std::string(kindName(kind)) + ",") ==
                             std::string::npos) {
      continue;
    }
    int port = freePort();
    velmora::BenchChild child;
    spawnApp(child, app, port);
    bool up = false;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if ((up = probe(port, 1000ms) >= 0)) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!up) die("velmora-pc did not answer its status");

    std::unique_ptr<Attack> attack;
    if (kind != Kind::kNone) {
      attack = std::make_unique<Attack>(kind, port, attackers);
      // Let the attack fill the slots: every connection opened once and the
      // first rounds of closing and reopening behind it.
      std::this_thread::sleep_for(3s);
    }
    std::vector<double> answered;
    int asked = 0;
    int failures[4] = {0, 0, 0, 0};
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      Clock::time_point next = Clock::now() + 100ms;
      ++asked;
      double ms = probe(port, 5000ms);
      if (ms >= 0) {
        answered.push_back(ms);
      } else {
        ++failures[static_cast<int>(-ms) - 1];
      }
      std::this_thread::sleep_until(next);
    }
    velmora::JsonObject figures;
    figures.Set("asked", asked)
        .Set("answered", static_cast<int64_t>(answered.size()))
        .Set("p50Ms", percentile(answered, 0.5))
        .Set("p99Ms", percentile(answered, 0.99))
        .Set("maxMs", percentile(answered, 1.0))
        .Set("noConnection", failures[0])
        .Set("reset", failures[1])
        .Set("timedOut", failures[2])
        .Set("notOk", failures[3]);
    if (attack) {
      figures.Set("attackOpenAtEnd", static_cast<int64_t>(attack->open()))
          .Set("attackClosedByServer",
               static_cast<int64_t>(attack->closedByServer()));
      attack->Stop();
    }
    child.Stop();
    kinds.Set(kindName(kind), figures);
    std::fprintf(stderr, "%s: %d asked, %zu answered\n", kindName(kind), asked,
                 answered.size());
  }
  out.Set("kinds", kinds);
  std::printf("%s\n", out.Encode().c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "flood_bench: %s\n", failure.what());
    return 1;
  }
}
