#ifndef VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/raw_socket.h"

namespace velmora::test {

// A reply as read off the wire by the test client.
struct RawReply {
  int status = 0;  // 0 when no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header value by name, ASCII case ignored.
  std::optional<std::string> Header(const std::string& name) const;
};

// The one reader of HTTP/1.x messages for every test helper: the header
// fields of a message head and a reply with its framing. They read what the
// program under test writes, and are not meant to judge it: anything they
// cannot make sense of is passed over or left unread, for the test to see.

// The header fields of `lines`, the lines of a message head after its start
// line (each ending in CRLF; a blank line ends them). Names and values lose the
// spaces and tabs around them; a line without a colon is passed over.
std::vector<std::pair<std::string, std::string>> ParseHeaderFields(
    std::string_view lines);

// Reads the status line and header fields at the front of `wire` into `reply`
// (body left empty). Returns how many bytes they take up to and including the
// blank line, or 0 while the blank line has not arrived. `reply.status` is 0
// when the status line holds no status.
size_t ParseReplyHead(std::string_view wire, RawReply& reply);

// Reads one whole reply at the front of `wire` into `reply` and returns how
// many bytes it takes, or 0 while it is not whole. The body is framed by
// Content-Length, by chunked transfer coding (chunk extensions and trailer
// fields passed over), or else runs until the peer closes: `closed` says that
// `wire` is all there will be. When the reply is not whole, `reply` holds its
// status and header fields as far as they arrived, with an empty body.
size_t ParseReply(std::string_view wire, bool closed, RawReply& reply);

// Sends `request` (a complete HTTP/1.1 request, written as given) to
// 127.0.0.1:port on a fresh connection and reads one reply (see ParseReply).
// Gives up after `timeout_ms`.
RawReply SendRaw(uint16_t port, const std::string& request,
                 int timeout_ms = 30000);

// A request with Host 127.0.0.1:port, the given header lines ("Name: value")
// and, for a body or a POST, Content-Length.
std::string RequestText(const std::string& method, const std::string& target,
                        uint16_t port, const std::string& body,
                        const std::vector<std::string>& header_lines);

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
