/*
 * Writes HTTP/1.1 requests as text, sends each over its own loopback connection and parses what
 * comes back. Get and Post build the text through MakeRequest and RequestText, then hand it to
 * SendRaw. SendRaw runs ParseReply over the whole buffer as bytes accumulate, so parsing restarts
 * from the first byte each time and keeps no state between calls. Throughout the parsers a return
 * of 0 means "not usable yet", and otherwise the return is the number of bytes consumed.
 */
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "net/http_message.h"
#include "tests/support/json_fields.h"

namespace velmora::test {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view trimmedField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the last transfer coding of a Transfer-Encoding value is chunked.
bool endsChunked(std::string_view codings) {
  // Only the last coding counts: "gzip, chunked" gives " chunked", which is trimmed and matches,
  // while "chunked, gzip" does not.
  size_t comma = codings.rfind(',');
  return EqualFold(
      trimmedField(comma == std::string_view::npos ? codings
                                                   : codings.substr(comma + 1)),
      "chunked");
}

// Decodes the chunked body at the front of `wire` into `body`; returns the
// bytes it takes through the blank line after the trailer, or 0 while it is not
// whole (or a chunk size cannot be read).
size_t readChunked(std::string_view wire, std::string& body) {
  // For "4;x=1\r\nWiki\r\n0\r\n\r\n" the first size line ends at 5, so data starts at 7 and the
  // next size line at 13. The zero chunk moves pos to 16, the blank line to 18, and 18 is returned
  // with body "Wiki".
  body.clear();
  size_t pos = 0;
  for (;;) {
    size_t line_end = wire.find(kCrlf, pos);
    if (line_end == std::string_view::npos) return 0;
    std::string_view size_text = wire.substr(pos, line_end - pos);
    // Without a ';' find gives npos, and substr then keeps the whole line.
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    auto [at, err] = std::from_chars(
        size_text.data(), size_text.data() + size_text.size(), size, 16);
    // A size too large for size_t also lands here, as from_chars reports it as an error.
    if (err != std::errc() || at == size_text.data()) return 0;
    pos = line_end + 2;
    if (size == 0) break;
    if (wire.size() - pos < size + 2) return 0;
    body.append(wire.substr(pos, size));
    pos += size + 2;
  }
  for (;;) {  // trailer fields, then the blank line
    size_t line_end = wire.find(kCrlf, pos);
    if (line_end == std::string_view::npos) return 0;
    bool blank = line_end == pos;
    pos = line_end + 2;
    if (blank) return pos;
  }
}

}  // namespace

std::optional<std::string> RawReply::Header(const std::string& name) const {
  return FindHeaderField(headers, name);
}

std::vector<std::pair<std::string, std::string>> ParseHeaderFields(
    std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!lines.empty()) {
    size_t end = lines.find(kCrlf);
    // A last line without CRLF is still taken: end is npos, so substr yields all that is left.
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(trimmedField(line.substr(0, colon)),
                        trimmedField(line.substr(colon + 1)));
  }
  return fields;
}

size_t ParseReplyHead(std::string_view wire, RawReply& reply) {
  // Callers pass the same reply again as more bytes arrive, so whatever an earlier attempt left
  // must go first.
  reply = RawReply();
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  size_t line_end = wire.find(kCrlf);
  std::string_view status_line = wire.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the space is at 8, and atoi reads 200 and stops at the next space. With
  // no space at all, status stays 0 and the header fields are not parsed, yet the head's length is
  // still returned.
  size_t sp = status_line.find(' ');
  if (sp != std::string_view::npos) {
    reply.status = std::atoi(std::string(status_line.substr(sp + 1)).c_str());
    // The count reaches to end + 2, which keeps the CRLF of the last field and leaves out the
    // blank line. With no fields line_end equals end, and the range is empty.
    reply.headers =
        ParseHeaderFields(wire.substr(line_end + 2, end - line_end));
  }
  return end + 4;
}

size_t ParseReply(std::string_view wire, bool closed, RawReply& reply) {
  size_t head = ParseReplyHead(wire, reply);
  if (head == 0 || reply.status == 0) return 0;
  std::string_view rest = wire.substr(head);
  // Chunked framing is tested first, so it wins when Content-Length is present too.
  if (auto codings = reply.Header("Transfer-Encoding");
      codings && endsChunked(*codings)) {
    size_t used = readChunked(rest, reply.body);
    // readChunked appends chunks as it meets them, so an unfinished body must be dropped here.
    if (used == 0) reply.body.clear();
    return used == 0 ? 0 : head + used;
  }
  if (auto length = reply.Header("Content-Length")) {
    size_t want = std::strtoul(length->c_str(), nullptr, 10);
    if (rest.size() < want) return 0;
    reply.body = rest.substr(0, want);
    // Bytes after the body are not counted, which lets a caller keep them as the start of the next
    // reply.
    return head + want;
  }
  if (!closed) return 0;
  reply.body = rest;
  return wire.size();
}

RawReply SendRaw(uint16_t port, const std::string& request, int timeout_ms) {
  RawReply reply;
  int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  // The server may refuse before it has read everything; its reply is still
  // read.
  (void)SendAll(fd, request);
  std::string data;
  if (ReceiveUntil(fd, data, timeout_ms, [&](const std::string& wire) {
        return ParseReply(wire, false, reply) != 0;
      })) {
    // The callback passes closed as false, so a body framed only by the end of the connection
    // never counts as whole there. This second parse accepts it.
    ParseReply(data, true, reply);
  }
  ::close(fd);
  return reply;
}

std::string RequestText(const std::string& method, const std::string& target,
                        uint16_t port, const std::string& body,
                        const std::vector<std::string>& header_lines) {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n";
  for (const std::string& h : header_lines) req += h + "\r\n";
  // A POST with an empty body still announces "Content-Length: 0".
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return req;
}

std::string MakeRequest(const std::string& method, const std::string& target,
                        uint16_t port, const std::string& body,
                        const std::vector<std::string>& extra_headers) {
  std::vector<std::string> lines = {"Connection: close"};
  lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
  return RequestText(method, target, port, body, lines);
}

RawReply Get(uint16_t port, const std::string& target,
             const std::vector<std::string>& extra_headers) {
  return SendRaw(port, MakeRequest("GET", target, port, "", extra_headers));
}

RawReply Post(uint16_t port, const std::string& target, const std::string& body,
              const std::vector<std::string>& extra_headers) {
  std::vector<std::string> headers = extra_headers;
  headers.push_back("Content-Type: application/json");
  return SendRaw(port, MakeRequest("POST", target, port, body, headers));
}

std::string SignInAsDemo(uint16_t port) {
  RawReply r =
      Post(port, "/api/local/login", R"({"nick":"demo","password":"demo123"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // EXPECT_EQ does not stop the function, so a refused sign-in also gets here. MapAt may return a
  // reference into the temporary map from Json, which lives until the end of this statement, and
  // Text returns its own string before then.
  return Text(MapAt(Json(r.body), "session"), "token");
}

}  // namespace velmora::test
