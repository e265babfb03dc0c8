/*
 * Gives the code under test HTTP peers to talk to. The plain server's thread takes one connection
 * after another: it reads a request, records it, runs the current handler and writes the result.
 * Its socket waits go through one poll that also watches a wake pipe, so a single byte written at
 * stop time ends whichever wait is under way. The mutex covers the handler and the recorded
 * requests, which the test and the server thread share. Beside it stand a port that refuses
 * connections and an openssl child that serves files over TLS.
 */
#include "tests/support/test_http_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/context.h"
#include "net/http_message.h"
#include "os/process.h"
#include "os/temp_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/sockets.h"

namespace velmora::test {
namespace {

// Checked before each read while the header is incomplete, so the data may pass it by up to one 16
// KiB buffer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      // Keeps the status line complete for codes not listed: 503 gives "HTTP/1.1 503 Status".
      return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(
    std::string_view name) const {
  return FindHeaderField(headers, name);
}

CannedReply JsonReply(int status, std::string body) {
  CannedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

TestHttpServer::TestHttpServer() {
  // Set before the thread exists, so no lock is needed; it answers until the test sets its own.
  handler_ = [](const RecordedRequest&) { return JsonReply(200, "{}"); };
  int pipe_fds[2];
  if (WakePipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe: " << SocketErrorText();
    return;
  }
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  listen_fd_ = BindLoopback(&port_);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns and waits in the backlog until it is accepted.
  if (listen_fd_ < 0 || listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << SocketErrorText();
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

// Stop joins the thread first, since it polls these descriptors until it ends.
TestHttpServer::~TestHttpServer() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

std::string TestHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::SetReply(CannedReply reply) {
  SetHandler(
      [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestHttpServer::Stop() {
  // Not joinable covers both a thread that never started and one already joined, which is what
  // makes repeated calls harmless.
  if (!thread_.joinable()) return;
  char byte = 1;
  // The pipe is never read, so one byte keeps every later poll awake too.
  (void)!write(wake_write_, &byte, 1);
  thread_.join();
}

// The wake pipe is checked before `fd`, so stopping wins when both are ready. An error or hang-up
// on `fd` counts as ready too, and the caller learns of it from its next recv, send or accept.
bool TestHttpServer::WaitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_read_, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void TestHttpServer::Run() {
  while (WaitFor(listen_fd_, POLLIN)) {
    int fd = AcceptConnection(listen_fd_);
    // A failed accept, as when the client has already gone, only leads back to waiting.
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

// Any early return drops the connection without a further reply, because Run closes `fd`
// afterwards. Until this returns, no other client is served.
void TestHttpServer::ServeConnection(int fd) {
  std::string data;
  size_t header_end = std::string::npos;
  char buf[16 * 1024];
  auto readMore = [&]() -> bool {
    if (!WaitFor(fd, POLLIN)) return false;
    auto n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  // The search covers all data read so far, so a blank line split between two reads is still
  // found.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes || !readMore()) return;
  }

  RecordedRequest request;
  // This view points into data and must not be used once the body loop below appends, which may
  // move the buffer.
  std::string_view head(data.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  // Equal positions mean only one space, as in "GET /a". In "GET /a HTTP/1.1" they are 3 and 6, so
  // the target is the 2 characters from position 4.
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line_end != std::string_view::npos) {
    request.headers = ParseHeaderFields(head.substr(line_end + 2));
  }
  // Without a Content-Length header the body counts as empty.
  size_t content_length = 0;
  if (auto length = request.Header("Content-Length")) {
    content_length = std::stoul(*length);
  }
  size_t body_start = header_end + 4;
  while (data.size() - body_start < content_length) {
    if (!readMore()) return;
  }
  // Bytes beyond the announced length are left out of the record.
  request.body = data.substr(body_start, content_length);

  Handler handler;
  {
    // The request is recorded before the reply goes out, so a client that has its reply can find
    // the request in Requests(). The handler is copied and run outside the lock, so it may itself
    // call SetHandler or Requests without a deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  CannedReply reply = handler(request);

  if (reply.never_answer) {
    // Hold the connection until the client gives up or the server stops.
    while (WaitFor(fd, POLLIN)) {
      if (recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
    return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
  }
  // With body "abc" and announced_length 10 the header says 10, yet only 3 bytes follow before the
  // end of the stream.
  out += "Content-Length: " +
         std::to_string(reply.announced_length.value_or(reply.body.size())) +
         "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  size_t sent = 0;
  while (sent < out.size()) {
    if (!WaitFor(fd, POLLOUT)) return;
    auto n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the client went away (for instance at its cap)
    sent += static_cast<size_t>(n);
  }
  // Closing only the sending side tells the client that the reply is over. A full close with
  // unread input could reset the connection and lose reply bytes still on their way.
  shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes under it.
  while (WaitFor(fd, POLLIN)) {
    if (recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

RefusingPort::RefusingPort() {
  fd_ = BindLoopback(&port_);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << SocketErrorText();
    return;
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

#if defined(_WIN32)

// openssl is a Linux program here; the cases that need a TLS peer are left
// out of the Windows run.
TlsTestServer::TlsTestServer() {
  ADD_FAILURE() << "no TLS test peer on Windows (openssl s_server is a Linux "
                   "program)";
}

#else

// Each failed step reports a test failure and returns with port_ still 0. The key and certificate
// are made first because s_server loads them when it starts.
TlsTestServer::TlsTestServer() {
  Result<TempDir> dir = TempDir::Create("velmora-tls-test-*");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().message();
    return;
  }
  dir_ = std::make_unique<TempDir>(std::move(dir.value()));
  const std::string& path = dir_->path();
  ProcessResult made = RunProcess(
      Context::Background(),
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
       path + "/key.pem", "-out", path + "/cert.pem"},
      ProcessOptions{.timeout = std::chrono::seconds(30)});
  if (!made.ok()) {
    ADD_FAILURE() << "openssl req: " << made.error.message();
    return;
  }
  // Becomes "$2" in the shell line below, where "sh" fills $0 and the folder is "$1".
  std::string openssl = LookPath("openssl");
  if (openssl.empty()) {
    ADD_FAILURE() << "openssl not found on PATH";
    return;
  }
  // -HTTP serves files relative to the working folder, so the server starts in
  // the temporary folder; the shell only changes folder and gives way to it.
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c",
      "cd \"$1\" && exec \"$2\" s_server -accept 127.0.0.1:0 "
      "-cert cert.pem -key key.pem -HTTP",
      "sh", path, openssl});
  std::optional<std::string> port = child_->WaitForLine(
      R"(ACCEPT 127\.0\.0\.1:([0-9]+))", std::chrono::seconds(15));
  if (!port) {
    ADD_FAILURE() << "openssl s_server did not start: " << child_->Output();
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(*port));
}

#endif

TlsTestServer::~TlsTestServer() {
  child_.reset();  // killed and reaped before its folder goes
  dir_.reset();
}

std::string TlsTestServer::cert_file() const {
  // Empty only when there is no folder; after a later failed step the path is still given, though
  // the file may not exist.
  return dir_ ? dir_->path() + "/cert.pem" : "";
}

void TlsTestServer::AddReplyFile(const std::string& name,
                                 const std::string& raw_reply) {
  if (!dir_) return;
  // s_server opens the file when it is requested, so replies can be added while it runs; a name
  // used before is overwritten.
  std::ofstream(dir_->path() + "/" + name, std::ios::binary) << raw_reply;
}

}  // namespace velmora::test
