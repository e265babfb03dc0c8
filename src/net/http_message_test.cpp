/*
 * Checks the HTTP message layer without a socket: token and header value rules, target parsing,
 * reply helpers, reply serialization and the incremental request parser. Most tests walk a table
 * of cases and print the failing input. The parser tests feed bytes through Wire, which plays the
 * connection's receive buffer: it offers what is buffered, drops what the parser used and adds the
 * next piece. Header has to reach kDone before Body is called, because both calls draw on the same
 * parser and the same leftover bytes.
 */
#include "net/http_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(HttpTokenTest, NamesAndValues) {
  struct Case {
    std::string text;
    bool token;
    bool value;
  };
  // The two columns differ on purpose. An empty text, spaces, colons, tabs and bytes above 0x7F
  // are fine in a value but not in a token, while CR, LF, NUL and DEL are refused in both. The NUL
  // is appended as a one-character string because a literal converted from a char pointer would
  // end before it.
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x!#$%&'*+-.^_`|~9", true, true},
      {"", false, true},
      {"two words", false, true},
      {"a:b", false, true},
      {"tab\there", false, true},
      {"line\r\nX-Injected: 1", false, false},
      {"nul" + std::string(1, '\0'), false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHttpToken(c.text), c.token) << c.text;
    EXPECT_EQ(IsHttpHeaderValue(c.text), c.value) << c.text;
  }
}

TEST(HttpTokenTest, BearerToken) {
  struct Case {
    std::string header;
    std::string token;
  };
  // The scheme matches in any case and needs a space after it, so "Bearerabc" yields nothing.
  // Blanks around the token go, those inside stay ("a b"). An empty result covers a missing
  // header, another scheme and an empty token alike, so callers cannot tell these apart.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"  BEARER   abc  ", "abc"},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"Basic dXNlcjpwdw==", ""},
      {"Bearerabc", ""},
      {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BearerToken(c.header), c.token) << "[" << c.header << "]";
  }
}

TEST(HttpMessageTest, ResponseHelpersSetTheirHeaders) {
  HttpResponse json = JsonResponse(502, "{\"ok\":false}");
  EXPECT_EQ(json.status, 502);
  EXPECT_EQ(json.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.Header("Cache-Control"), "no-store");
  EXPECT_EQ(json.body, "{\"ok\":false}");

  // Unlike JsonResponse, which leaves the body as given, PlainTextError ends it with a newline.
  HttpResponse text = PlainTextError(404, "404 page not found");
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(text.body, "404 page not found\n");

  // Setting a header under another spelling replaces the existing entry. Had it been appended, the
  // count below would be 3.
  text.SetHeader("content-type", "text/html");
  EXPECT_EQ(text.Header("Content-Type"), "text/html");
  EXPECT_EQ(text.headers.size(), 2u);
}

// Joins the decoded pairs in their stored order. The brackets keep an empty key or value visible,
// as in "[flag=][=v]".
std::string queryText(const HttpRequest& req) {
  std::string text;
  for (const auto& [k, v] : req.query) text += "[" + k + "=" + v + "]";
  return text;
}

TEST(HttpMessageTest, ParsesTargets) {
  struct Case {
    std::string target;
    bool ok;
    std::string path = "";
    std::string raw_query = "";
    std::string query = "";
  };
  // A bad escape in the path fails the whole target, but in the query it costs only its own pair.
  // From "flag&bad=%zz&semi=1;2&&=v" the pairs with "%zz" and ";" are dropped, the empty piece is
  // skipped, and "[flag=][=v]" remains, while raw_query keeps the text untouched. A plus sign
  // means a space in the query and stays a plus in the path. An absolute URL without a path gets
  // "/".
  const Case cases[] = {
      {"/", true, "/"},
      {"/a%20b/%C3%A9?x=1&y=a+b%26c", true, "/a b/\xC3\xA9", "x=1&y=a+b%26c",
       "[x=1][y=a b&c]"},
      {"/a+b%3Fc?", true, "/a+b?c"},
      {"/?flag&bad=%zz&semi=1;2&&=v", true, "/", "flag&bad=%zz&semi=1;2&&=v",
       "[flag=][=v]"},
      {"*", true, "*"},
      {"http://127.0.0.1:9/index.html?q=1", true, "/index.html", "q=1",
       "[q=1]"},
      {"HTTPS://host", true, "/"},
      {"http://host?x", true, "/", "x", "[x=]"},
      {"", false},
      {"index.html", false},
      {"ftp://host/p", false},
      // U+017F (long s) folds to "s" but is no ASCII letter.
      {"http\xC5\xBF://host/p", false},
      {"/%zz", false},
      {"/a%2", false},
      {"/a%", false},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.target = c.target;
    ASSERT_EQ(ParseRequestTarget(req), c.ok) << "[" << c.target << "]";
    // After a failure the other fields are not compared, so callers should not rely on them.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.raw_query, c.raw_query) << c.target;
    EXPECT_EQ(queryText(req), c.query) << c.target;
  }
}

TEST(HttpMessageTest, ExpectsContinueOnlyWhenAskedExactly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool expects;
  };
  // The whole value has to match, ignoring ASCII case only; a list that merely contains
  // 100-continue does not count.
  const Case cases[] = {
      {{{"Expect", "100-continue"}}, true},
      {{{"expect", "100-Continue"}}, true},
      {{}, false},
      {{{"Expect", "100-continue, x"}}, false},
      // U+0131 (dotless i) folds to "i" but is no ASCII letter.
      {{{"Expect", "100-cont\xC4\xB1nue"}}, false},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.headers = c.headers;
    EXPECT_EQ(ExpectsContinue(req), c.expects)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(HttpMessageTest, SerializesRepliesWithTheServersOwnFraming) {
  HttpResponse reply = TextResponse(201, "abc");
  // Replaces what TextResponse set. Length, transfer and connection fields from a handler must not
  // reach the wire, or they could contradict the framing lines the serializer writes itself. The
  // explicit length 17 keeps the NUL in the middle of X-Split and also takes in the literal's
  // closing NUL.
  reply.headers = {{"Content-Type", "text/plain"},
                   {"Content-Length", "999"},
                   {"transfer-encoding", "chunked"},
                   {"CONNECTION", "keep-alive"},
                   {"Access-Control-Allow-Origin", "*"},
                   {"access-control-allow-credentials", "true"},
                   {"Bad Name", "x"},
                   {"X-Split", std::string("a\r\nInjected:\0yes", 17)}};
  // Two of the eight fields survive. In X-Split the CR, LF and inner NUL each become one space, so
  // the value cannot start a new header line, and the closing NUL leaves nothing behind.
  const std::string fields =
      "Content-Type: text/plain\r\nX-Split: a  Injected: yes\r\n";
  // The framing lines and body that follow those fields.
  const std::string length = "Content-Length: 3\r\n\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string keep = "Connection: keep-alive\r\n";
  struct Case {
    int status;
    ReplyFraming framing;  // keep_alive, announce_keep_alive, head
    std::string status_line;
    std::string rest;
  };
  // A HEAD reply still announces length 3 but carries no body, whereas 204 and 304 have neither.
  // Statuses 101 and 1000 cannot be sent as final replies here and turn into 500 with the body
  // kept. Persistence without an announcement writes no Connection line.
  const Case cases[] = {
      {201, {true, false, false}, "201 Created", length + "abc"},
      {201, {false, false, false}, "201 Created", close + length + "abc"},
      {201, {true, true, false}, "201 Created", keep + length + "abc"},
      {201, {true, false, true}, "201 Created", length},
      {204, {true, false, false}, "204 No Content", "\r\n"},
      {304, {false, false, false}, "304 Not Modified", close + "\r\n"},
      {101, {true, false, false}, "500 Internal Server Error", length + "abc"},
      {1000, {true, false, true}, "500 Internal Server Error", length},
  };
  for (const Case& c : cases) {
    reply.status = c.status;
    EXPECT_EQ(SerializeResponse(reply, c.framing),
              "HTTP/1.1 " + c.status_line + "\r\n" + fields + c.rest)
        << c.status << " " << c.framing.keep_alive
        << c.framing.announce_keep_alive << c.framing.head;
  }
}

// Offers bytes to a parser as a connection receives them: `piece` bytes at a
// time, what the parser left unused offered again in front of the next piece.
class Wire {
 public:
  // Keeps a view, so the string behind `bytes` must outlive the Wire. `piece` must be above zero,
  // or the offer loop would never advance.
  Wire(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

  ParseOutcome Header(HttpRequestParser& parser) {
    return offer([&](std::string_view b) { return parser.PutHeader(b); });
  }
  ParseOutcome Body(HttpRequestParser& parser) {
    return offer([&](std::string_view b) { return parser.PutBody(b); });
  }
  // How many bytes the parser has used, and what it has not.
  size_t used() const { return used_; }
  // Buffered bytes come before those not yet offered, which restores wire order. At this point
  // used() plus the size of this text equals the full input.
  std::string unused() const {
    return buffered_ + std::string(bytes_.substr(given_));
  }

 private:
  template <typename Put>
  ParseOutcome offer(Put put) {
    for (;;) {
      // The buffer is offered before anything is added, so Body starts with what Header left over.
      // The very first offer is empty, which the parser has to answer with kNeedMore.
      ParseStep step = put(buffered_);
      buffered_.erase(0, step.used);
      used_ += step.used;
      // Running out of input returns kNeedMore to the test, so a parser that waits for too much
      // shows up as a wrong outcome and not as a hang.
      if (step.outcome != ParseOutcome::kNeedMore || given_ == bytes_.size()) {
        return step.outcome;
      }
      // The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and 3.
      size_t n = std::min(piece_, bytes_.size() - given_);
      buffered_.append(bytes_.substr(given_, n));
      given_ += n;
    }
  }

  std::string_view bytes_;
  size_t piece_;
  size_t given_ = 0;
  size_t used_ = 0;
  std::string buffered_;
};

// Keeps order, spelling and repeated names, so "X-A=1;x-a=2;" shows that the parser does not merge
// fields.
std::string headersText(const HttpRequest& req) {
  std::string text;
  for (const auto& [name, value] : req.headers)
    text += name + "=" + value + ";";
  return text;
}

TEST(HttpRequestParserTest, ReadsARequestHoweverItIsSplit) {
  struct Case {
    std::string wire;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
  };
  // Method case is preserved and blanks around values are trimmed. In the chunked case "abc" and
  // "de" join to "abcde"; the chunk extension is ignored and the trailer is consumed without being
  // added to the headers.
  const Case cases[] = {
      {"post /up?x=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a:  2 \r\n"
       "Content-Length: 5\r\n\r\nhello",
       "post", "/up?x=1", "Host=h;X-A=1;x-a=2;Content-Length=5;", "hello"},
      {"PATCH http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       "PATCH", "http://h/p", "Transfer-Encoding=chunked;", "abcde"},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", ""},
  };
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    const std::string wire = c.wire + next;
    // One byte at a time puts a split at every position, including between CR and LF; the full
    // size delivers everything in one offer.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, wire.size()}) {
      std::string name = c.method + " in pieces of " + std::to_string(piece);
      HttpRequestParser parser(1024, 1024);
      Wire w(wire, piece);
      ASSERT_EQ(w.Header(parser), ParseOutcome::kDone) << name;
      ASSERT_EQ(w.Body(parser), ParseOutcome::kDone) << name;
      EXPECT_TRUE(parser.BodyDone()) << name;
      const HttpRequest& req = parser.request();
      EXPECT_EQ(req.method, c.method) << name;
      EXPECT_EQ(req.target, c.target) << name;
      EXPECT_EQ(headersText(req), c.headers) << name;
      EXPECT_EQ(req.body, c.body) << name;
      EXPECT_EQ(w.unused(), next) << name << ": the next request is left";
    }
  }
}

TEST(HttpRequestParserTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string wire;
    ParseOutcome header;
    // Looked at only when the header is expected to succeed.
    ParseOutcome body = ParseOutcome::kDone;
  };
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An announced length of 1025 is refused from the header alone, before any body byte. A chunked
  // body has no announced total: hex 400 is 1024 and just fits, and the next chunk of one byte
  // exceeds the limit, so that refusal comes from the body step.
  const Case cases[] = {
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
       ParseOutcome::kMalformed},
      {"Transfer-Encoding not ending in chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       ParseOutcome::kMalformed},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       ParseOutcome::kMalformed},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", ParseOutcome::kMalformed},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", ParseOutcome::kMalformed},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", ParseOutcome::kMalformed},
      {"a status line", "HTTP/1.1 200 OK\r\n\r\n", ParseOutcome::kMalformed},
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", ParseOutcome::kMalformed},
      {"space in a field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
       ParseOutcome::kMalformed},
      {"body announced over the limit",
       "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n",
       ParseOutcome::kBodyTooLarge},
      {"body at the limit",
       "POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" +
           std::string(1024, 'b'),
       ParseOutcome::kDone, ParseOutcome::kDone},
      {"chunked body growing over the limit",
       chunked + "400\r\n" + std::string(1024, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
       ParseOutcome::kDone, ParseOutcome::kBodyTooLarge},
      {"bad chunk size", chunked + "zz\r\nb\r\n0\r\n\r\n", ParseOutcome::kDone,
       ParseOutcome::kMalformed},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, c.wire.size()}) {
      // The parentheses are needed: `c.name` and the literal are both char pointers, which cannot
      // be added, so the string has to be formed first.
      std::string name = c.name + (" in pieces of " + std::to_string(piece));
      HttpRequestParser parser(256, 1024);
      Wire w(c.wire, piece);
      ASSERT_EQ(w.Header(parser), c.header) << name;
      if (c.header == ParseOutcome::kDone) {
        EXPECT_EQ(w.Body(parser), c.body) << name;
      }
    }
  }
}

// A GET whose header block (request line, field lines, the empty line) is
// exactly `size` bytes, in field lines of at most 24 bytes.
std::string headerBlockOf(size_t size) {
  std::string block = "GET / HTTP/1.1\r\n";
  for (size_t left = size - 2 - block.size(); left > 0;) {
    // A field line costs 5 bytes besides its value. Taking 20 only when more than 24 are left
    // leaves at least 5 for the next line, so `line - 5` cannot wrap around. For size 128, 110
    // bytes are left after the request line and the empty line: five lines of 20 and one of 10.
    // `size` must be 18, or at least 23.
    size_t line = left > 24 ? 20 : left;
    block += "X: " + std::string(line - 5, 'v') + "\r\n";
    left -= line;
  }
  return block + "\r\n";
}

// Regression: the parser's own limit held for one offer of bytes only, and
// field lines it had used no longer counted.
TEST(HttpRequestParserTest, HeaderBlockLimitCountsEveryPiece) {
  constexpr size_t kLimit = 128;
  struct Case {
    const char* name;
    std::string block;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {"exactly the limit", headerBlockOf(kLimit), ParseOutcome::kDone},
      {"one byte more", headerBlockOf(kLimit + 1),
       ParseOutcome::kHeaderTooLarge},
      {"ten times the limit", headerBlockOf(10 * kLimit),
       ParseOutcome::kHeaderTooLarge},
      {"one long field",
       "GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'v') + "\r\n\r\n",
       ParseOutcome::kHeaderTooLarge},
      {"a request line over the limit",
       "GET /" + std::string(kLimit, 'p') + " HTTP/1.1\r\n\r\n",
       ParseOutcome::kHeaderTooLarge},
  };
  // The body and the next request that follow must not count.
  const std::string after = "GET / HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    const std::string wire = c.block + after;
    // The request line of the generated blocks is 16 bytes, so pieces of 16 end exactly on its
    // boundary.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{16}, wire.size()}) {
      std::string name = c.name + (" in pieces of " + std::to_string(piece));
      HttpRequestParser parser(kLimit, 1024);
      Wire w(wire, piece);
      EXPECT_EQ(w.Header(parser), c.outcome) << name;
      // Holds for refused blocks too: the parser must give up before it has consumed more than the
      // limit, however the bytes arrive.
      EXPECT_LE(w.used(), kLimit) << name;
      if (c.outcome == ParseOutcome::kDone) {
        EXPECT_EQ(w.used(), c.block.size()) << name;
        EXPECT_EQ(w.unused(), after) << name;
      }
    }
  }
}

TEST(HttpRequestParserTest, FramesTheReplyAsTheRequestAsks) {
  struct Case {
    std::string wire;
    bool keep_alive;
    bool announce_keep_alive;
    bool head;
  };
  // HTTP/1.1 stays open unless told to close and needs no announcement. HTTP/1.0 closes unless the
  // client asks for keep-alive, and then the reply has to say so. Methods are case-sensitive, so
  // "head" is not HEAD and its reply keeps its body.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, true, false},
      {"HEAD / HTTP/1.1\r\n\r\n", true, false, true},
      {"head / HTTP/1.1\r\n\r\n", true, false, false},
  };
  for (const Case& c : cases) {
    HttpRequestParser parser(1024, 1024);
    ASSERT_EQ(parser.PutHeader(c.wire).outcome, ParseOutcome::kDone) << c.wire;
    // Framing is available as soon as the header is done, which lets a reply be framed before any
    // body is read.
    ReplyFraming framing = parser.Framing();
    EXPECT_EQ(framing.keep_alive, c.keep_alive) << c.wire;
    EXPECT_EQ(framing.announce_keep_alive, c.announce_keep_alive) << c.wire;
    EXPECT_EQ(framing.head, c.head) << c.wire;
  }
}

}  // namespace
}  // namespace velmora
