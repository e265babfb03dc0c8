#ifndef VELMORA_TESTS_SUPPORT_TEST_HTTP_SERVER_H_
#define VELMORA_TESTS_SUPPORT_TEST_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
class TempDir;
}

namespace velmora::test {

class ChildProcess;

// A request as the test server read it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of header `name` (ASCII case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// The reply the test server gives.
struct CannedReply {
  int status = 200;
  // Header lines besides Content-Length and "Connection: close", which the
  // server always writes.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length to announce instead of the body's size (a larger one
  // makes the reply end early: the connection closes after `body`).
  std::optional<size_t> announced_length;
  // Read the request and then send nothing until the client goes away.
  bool never_answer = false;
};

// A reply with "Content-Type: application/json".
CannedReply JsonReply(int status, std::string body);

// A loopback HTTP/1.1 server for tests, on 127.0.0.1 and a port the system
// chooses. One thread serves one connection at a time: it reads one request
// (its header and a Content-Length body), records it, writes the reply of the
// handler and closes the connection. Stops and joins its thread when destroyed.
// The setters and Requests() may be called from the test's thread at any time.
class TestHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Fails the current test when no loopback port can be opened.
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string base_url() const;

  // Every later request gets `reply`.
  void SetReply(CannedReply reply);
  // Every later request gets the reply `handler` makes for it.
  void SetHandler(Handler handler);

  // The requests read so far, in order.
  std::vector<RecordedRequest> Requests() const;

  // Stops serving, ends a connection in progress and joins the thread.
  // Idempotent.
  void Stop();

 private:
  void Run();
  void ServeConnection(int fd);
  // Waits until `fd` is ready for `events` or the server stops; false when
  // stopping.
  bool WaitFor(int fd, short events);

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;                        // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port on which nothing listens, so that a connection to it is
// refused. The port stays bound (without listening) while the object lives, so
// no other program takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A real TLS peer: `openssl s_server` on a loopback port, with a certificate
// for "localhost" made by `openssl req -x509` in a temporary folder of its own
// (self-signed, so nobody trusts it unless told to). In its -HTTP mode it
// answers "GET /NAME" with the file NAME of that folder, which must hold a
// complete HTTP reply (see AddReplyFile); anything else gets no HTTP reply.
// The server is killed and the folder removed when the object goes away.
// Fails the current test when openssl cannot be run.
class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // 0 when the server did not start.
  uint16_t port() const { return port_; }
  // The PEM certificate of the server, for a client that should trust it.
  std::string cert_file() const;
  // Makes "GET /NAME" answer with `raw_reply` (status line, header lines
  // ending in CRLF, a blank line, the body).
  void AddReplyFile(const std::string& name, const std::string& raw_reply);

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_TEST_HTTP_SERVER_H_
