#ifndef VELMORA_TESTS_SUPPORT_FAKE_USBMUX_H_
#define VELMORA_TESTS_SUPPORT_FAKE_USBMUX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::test {

// Usbmux peers for tests: a scripted fake service on a Unix socket or a
// loopback TCP port, and the system's real usbmuxd daemon. Plain POSIX (and
// Winsock on Windows, where only TCP serves), independent of the program's own
// socket code, so that tests of that code do not test it with itself.

// One entry of a ListDevices reply as the fake writes it.
struct FakeUsbmuxEntry {
  int64_t device_id = 0;
  std::string serial;
  int64_t product_id = 0;
  int64_t location_id = 0;
  std::string connection_type = "USB";  // "Network" for a Wi-Fi entry
  std::string message_type = "Attached";
};

// An XML property list {"DeviceList": [entries...]} in the layout usbmuxd
// writes: each entry {"DeviceID", "MessageType", "Properties":
// {"ConnectionType", "DeviceID", "LocationID", "ProductID", "SerialNumber"}}.
std::string UsbmuxDeviceListXml(const std::vector<FakeUsbmuxEntry>& entries);
// A 16-byte usbmux header with the given fields, little-endian.
std::string UsbmuxHeader(uint32_t length, uint32_t version = 1,
                         uint32_t message_type = 8, uint32_t tag = 1);
// A whole packet: a header announcing payload.size() + 16, then the payload.
std::string UsbmuxFrame(std::string_view payload, uint32_t tag = 1);

// What the fake does on each connection it accepts.
struct FakeUsbmuxScript {
  enum class Mode {
    kReply,   // send `reply` at once, then close
    kSilent,  // send nothing; hold the connection until the client closes it
    kDrip,    // send `reply` one byte every `drip_interval`, then close
    kSteps,   // send each of `steps` after its delay, then hold the connection
              // until the client closes it
  };
  // Bytes sent after a pause, counted from the end of the previous step.
  struct Step {
    std::chrono::milliseconds delay{0};
    std::string bytes;
  };
  Mode mode = Mode::kReply;
  std::string reply;
  std::chrono::milliseconds drip_interval{400};
  std::vector<Step> steps;
  // Wait for one whole request packet before answering (as usbmuxd does).
  bool read_request = true;

  static FakeUsbmuxScript Reply(std::string bytes);
  static FakeUsbmuxScript Silent();
  static FakeUsbmuxScript Drip(std::string bytes,
                               std::chrono::milliseconds interval);
  static FakeUsbmuxScript Steps(std::vector<Step> steps);
};

// A fake usbmux service. Each accepted connection is served on its own thread
// by the current script. The destructor stops serving, ends every connection,
// joins every thread and removes the socket and its temporary folder.
// Thread-safe.
class FakeUsbmuxServer {
 public:
  enum class Transport { kUnix, kTcp };

  FakeUsbmuxServer(Transport transport, FakeUsbmuxScript script);
  ~FakeUsbmuxServer();
  FakeUsbmuxServer(const FakeUsbmuxServer&) = delete;
  FakeUsbmuxServer& operator=(const FakeUsbmuxServer&) = delete;

  // False when the server could not listen; error() says why.
  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }

  // "unix" and the socket path, or "tcp" and "127.0.0.1:PORT".
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

  // Replaces the script for connections accepted from now on.
  void SetScript(FakeUsbmuxScript script);
  // The request packets received in full, in order of arrival.
  std::vector<std::string> Requests() const;
  int Connections() const;

 private:
  void acceptLoop();
  void serve(int fd, FakeUsbmuxScript script);
  // Waits until `fd` is readable or the server stops; false when stopping.
  bool waitReadable(int fd, int timeout_ms, bool& timed_out) const;
  bool stopping() const;

  std::string network_;
  std::string address_;
  std::string folder_;  // temporary folder of the Unix socket
  std::string error_;
  int listen_fd_ = -1;
  int wake_read_ = -1;  // readable once the server stops
  int wake_write_ = -1;

  mutable std::mutex mu_;
  FakeUsbmuxScript script_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// The transport a local usbmux service uses on this host: a Unix socket on
// POSIX hosts, loopback TCP on Windows. Tests whose subject is not the
// transport take this one.
FakeUsbmuxServer::Transport LocalTransport();
// Every transport the program uses on this host (both on POSIX hosts, TCP on
// Windows).
std::vector<FakeUsbmuxServer::Transport> LocalTransports();

// An endpoint of LocalTransport() at which nothing listens, so that a
// connection to it fails at once: a socket path in a folder of its own, or a
// loopback port held bound without listening. Both go when the object does.
class UnusedLocalEndpoint {
 public:
  UnusedLocalEndpoint();
  ~UnusedLocalEndpoint();
  UnusedLocalEndpoint(const UnusedLocalEndpoint&) = delete;
  UnusedLocalEndpoint& operator=(const UnusedLocalEndpoint&) = delete;
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

 private:
  std::string network_;
  std::string address_;
  std::string folder_;
  int fd_ = -1;
};

// A Unix-domain listener at `path` that never accepts, with its one-place
// queue taken: a further connect waits for room that never comes. POSIX
// hosts; on Windows ok() is false.
class FullUnixQueue {
 public:
  explicit FullUnixQueue(const std::string& path);
  ~FullUnixQueue();
  FullUnixQueue(const FullUnixQueue&) = delete;
  FullUnixQueue& operator=(const FullUnixQueue&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int listener_ = -1;
  int queued_ = -1;
  bool ok_ = false;
};

// A Unix-domain listener at `path` with a backlog of 0: it holds one
// connection in its queue; further connects must wait until it accepts. POSIX
// hosts; on Windows ok() is false.
class UnixQueue {
 public:
  explicit UnixQueue(const std::string& path);
  ~UnixQueue();
  UnixQueue(const UnixQueue&) = delete;
  UnixQueue& operator=(const UnixQueue&) = delete;
  bool ok() const { return ok_; }
  // Takes one connection off the queue, making room for the next.
  void AcceptOne();
  void CloseAccepted();

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> accepted_;
};

// The system's usbmuxd at /var/run/usbmuxd for the length of one test. Test
// processes that use it take turns (a lock in the build folder), so that one
// process never stops a daemon that another is talking to. A daemon that
// already answers is used as it is; otherwise `usbmuxd -f -U root` is started,
// and stopped by the destructor, which also removes the socket and pid files it
// left. When no daemon can be had, ready() is false and skip_reason() says why
// (always on Windows, which has no such daemon here).
class RealUsbmuxd {
 public:
  RealUsbmuxd();
  ~RealUsbmuxd();
  RealUsbmuxd(const RealUsbmuxd&) = delete;
  RealUsbmuxd& operator=(const RealUsbmuxd&) = delete;

  bool ready() const { return ready_; }
  const std::string& skip_reason() const { return skip_reason_; }
  // True when this object started the daemon (and will stop it).
  bool started() const { return pid_ > 0; }

  static constexpr const char* kSocketPath = "/var/run/usbmuxd";
  static constexpr const char* kPidPath = "/var/run/usbmuxd.pid";

  // True when something accepts connections at kSocketPath.
  static bool Answers();

 private:
  void start();
  int lock_fd_ = -1;
  int pid_ = -1;
  bool ready_ = false;
  std::string skip_reason_;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_FAKE_USBMUX_H_
