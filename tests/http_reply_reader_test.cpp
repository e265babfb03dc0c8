// The reply reader every test helper relies on: if it framed a reply wrongly,
// checks of status, header fields and body would look at the wrong bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/http_client.h"

namespace velmora::test {
namespace {

// Hand-written replies go through ParseReply, and the returned size and the filled RawReply are
// checked. The size counts the bytes of the first reply only, so a caller can step to the next
// one; 0 means the reply is not whole. No socket is involved: the closed flag stands in for the
// peer's end of stream.
TEST(HttpReplyReaderTest, FramesOneReplyAtTheFrontOfTheWire) {
  const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    bool closed;
    size_t size;  // 0: not whole
    int status;
    std::string body;
  };
  // The head takes 38 bytes, so the 40-byte cut below keeps just "he" of the body.
  const std::string length_reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // A is hexadecimal for 10 bytes. The 70-byte cut below ends right after that size line, yet the
  // expected body is empty: "abc" must not leak out of an unfinished reply.
  const std::string chunked_reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n";
  const Case cases[] = {
      {"Content-Length, then the next reply", length_reply + next, false,
       length_reply.size(), 200, "hello"},
      {"Content-Length not all there", length_reply.substr(0, 40), false, 0,
       200, ""},
      {"Content-Length cut by the peer", length_reply.substr(0, 40), true, 0,
       200, ""},
      {"chunked, then the next reply", chunked_reply + next, false,
       chunked_reply.size(), 200, "abc0123456789"},
      {"chunked without its last chunk", chunked_reply.substr(0, 70), true, 0,
       200, ""},
      {"until the peer closes", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 28,
       200, "all of it"},
      {"until the peer closes, still open", "HTTP/1.0 200 OK\r\n\r\nall", false,
       0, 200, ""},
      {"head not all there", "HTTP/1.1 200 OK\r\nContent-Le", true, 0, 0, ""},
      {"no status", "garbage\r\n\r\n", true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    RawReply reply;
    EXPECT_EQ(ParseReply(c.wire, c.closed, reply), c.size) << c.name;
    // Once the head is complete the status is set even if the size is 0, so status alone doesn't
    // prove a whole reply.
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

TEST(HttpReplyReaderTest, HeaderFieldsLoseTheSpaceAroundThem) {
  RawReply reply;
  std::string wire =
      "HTTP/1.1 431 Request Header Fields Too Large\r\n"
      "Content-Type:  application/json; charset=utf-8 \r\n"
      "not a field\r\n"
      "X-Empty:\r\n"
      "content-length: 2\r\n\r\n{}";
  ASSERT_EQ(ParseReply(wire, false, reply), wire.size());
  EXPECT_EQ(reply.status, 431);
  // The line without a colon is dropped, while X-Empty counts with an empty value.
  EXPECT_EQ(reply.headers.size(), 3u);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.Header("X-EMPTY"), "");
  EXPECT_EQ(reply.Header("Content-Length"), "2");
  EXPECT_EQ(reply.body, "{}");
  EXPECT_FALSE(reply.Header("not a field"));
}

}  // namespace
}  // namespace velmora::test
