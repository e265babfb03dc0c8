#ifndef VELMORA_TESTS_SUPPORT_RECORDING_PEER_H_
#define VELMORA_TESTS_SUPPORT_RECORDING_PEER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace velmora::test {

// A loopback HTTP peer built on the program's own server: it answers with the
// handler it is given and remembers every request, so a test can show what
// reached it (and what did not). Runs on every platform.
class RecordingPeer {
 public:
  explicit RecordingPeer(HttpHandler handler);
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;
  ~RecordingPeer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", and the same followed by `path`.
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }
  // The requests answered so far, in the order they came.
  std::vector<HttpRequest> requests();

 private:
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
  HttpServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_RECORDING_PEER_H_
