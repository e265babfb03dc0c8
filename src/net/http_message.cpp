#include "net/http_message.h"

#include "base/text.h"

namespace velmora {

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool token_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token_char) return false;
  }
  return true;
}

bool IsHttpHeaderValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string BearerToken(std::string_view authorization) {
  std::string_view h = TrimSpace(authorization);
  constexpr std::string_view kScheme = "Bearer ";
  if (h.size() < kScheme.size() || !HasPrefixFold(h, kScheme)) return "";
  return std::string(TrimSpace(h.substr(kScheme.size())));
}

}  // namespace velmora
