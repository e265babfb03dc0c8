/*
 * Puts a recording step in front of the given handler and runs the server on a background thread.
 * The list of requests is shared by the serving code and the test, so both sides take the mutex.
 */
#include "tests/support/recording_peer.h"

#include <gtest/gtest.h>

namespace velmora::test {

RecordingPeer::RecordingPeer(HttpHandler handler)
    : server_([this, handler](const HttpRequest& r, const Context& ctx) {
        {
          // Released before the handler runs, so a slow handler does not hold up requests().
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(r);
        }
        return handler(r, ctx);
      }) {
  Result<uint16_t> port = server_.Listen("127.0.0.1", 0);
  EXPECT_TRUE(port.ok()) << port.error().message();
  port_ = port.ok() ? *port : 0;
  thread_ = std::thread([this] { (void)server_.Serve(); });
}

RecordingPeer::~RecordingPeer() {
  // Stop comes first because join waits for Serve to return.
  server_.Stop();
  thread_.join();
}

std::string RecordingPeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> RecordingPeer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace velmora::test
