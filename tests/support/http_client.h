#ifndef VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// A reply as read off the wire by the test client.
struct RawReply {
  int status = 0;  // 0 when no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header value by name, ASCII case ignored.
  std::optional<std::string> Header(const std::string& name) const;
};

// Sends `request` (a complete HTTP/1.1 request, written as given) to
// 127.0.0.1:port on a fresh connection and reads one reply (Content-Length
// bodies, or until close). Gives up after `timeout_ms`.
RawReply SendRaw(uint16_t port, const std::string& request,
                 int timeout_ms = 30000);

// A well-formed request with Host 127.0.0.1:port, Connection: close, and the
// given extra header lines ("Name: value").
std::string MakeRequest(const std::string& method, const std::string& target,
                        uint16_t port, const std::string& body = "",
                        const std::vector<std::string>& extra_headers = {});

RawReply Get(uint16_t port, const std::string& target,
             const std::vector<std::string>& extra_headers = {});
RawReply Post(uint16_t port, const std::string& target, const std::string& body,
              const std::vector<std::string>& extra_headers = {});

// Signs the program on `port` in with the stand-in service's default account
// and returns the session's token; a refusal fails the current test and gives
// "".
std::string SignInAsDemo(uint16_t port);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_
