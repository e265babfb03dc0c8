/*
 * Handles text held as bytes, mostly by code point. Trimming, case mapping and the Unicode
 * comparisons step through their input with DecodeUtf8, which consumes either one whole
 * well-formed sequence or a single bad byte. It thus always advances, so the loops end on any
 * input, and each function decides what a bad byte means to it. The ASCII comparison and the
 * base64 functions work on plain bytes instead.
 */
#include "base/text.h"

#include "base/text_case.h"

namespace velmora {

// Strict UTF-8 (Unicode's table of well-formed byte sequences): no overlong
// forms, no surrogates, nothing above U+10FFFF, no cut sequences.
std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t left = text.size() - pos;
  // Read before any length check, so `pos` must be less than text.size().
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  // Narrowed below for four lead bytes. After E0 or F0 a low second byte would be an overlong
  // form, after ED a high one would be a surrogate, and after F4 a high one would exceed U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards cannot begin a sequence.
    ++pos;
    return std::nullopt;
  }
  if (left < len) {
    // Only the lead byte is skipped, so the bytes after it are examined again on their own.
    ++pos;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C2 A0 starts as 2, and 2 * 64 + 0x20 gives U+00A0.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits give 3, the lower six give 0x29. Values from 0x110000
    // up match no branch and append nothing.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space code point that ends at `end` (exclusive), or 0.
size_t spaceBefore(std::string_view text, size_t end) {
  // Three bytes are enough, since no white-space code point takes more in UTF-8.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t pos = end - len;
    auto lead = static_cast<unsigned char>(text[pos]);
    if ((lead & 0xC0) == 0x80)
      continue;  // continuation byte: look further back
    size_t p = pos;
    auto cp = DecodeUtf8(text, p);
    // The sequence must end exactly at `end`. For a space followed by a stray 0x80, the space
    // decodes but stops one byte short, so nothing is trimmed.
    return cp && p == end && IsUnicodeSpace(*cp) ? len : 0;
  }
  return 0;
}

template <typename Map>
std::string mapCase(std::string_view text, Map map) {
  std::string out;
  // Only an estimate, as a mapping can change the encoded length: U+212A takes three bytes and its
  // lower case "k" one.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto cp = DecodeUtf8(text, pos);
    if (!cp) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    AppendUtf8(out, map(*cp));
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t p = begin;
    auto cp = DecodeUtf8(text, p);
    if (!cp || !IsUnicodeSpace(*cp)) break;
    begin = p;
  }
  size_t end = text.size();
  // For all-blank text the first loop has already reached the end, so this one does not run.
  while (end > begin) {
    size_t len = spaceBefore(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string ToUpper(std::string_view text) {
  return mapCase(text, SimpleUpperCase);
}

std::string ToLower(std::string_view text) {
  return mapCase(text, SimpleLowerCase);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions are needed because matching letters can differ in length: "k" is one byte
  // and U+212A three. For the same reason sizes are not compared first.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si = i, sj = j;
    auto ca = DecodeUtf8(a, i);
    auto cb = DecodeUtf8(b, j);
    if (!ca || !cb) {
      // Ill-formed bytes match only themselves.
      if (ca || cb || a.substr(si, i - si) != b.substr(sj, j - sj))
        return false;
      continue;
    }
    if (*ca != *cb && SimpleCaseFold(*ca) != SimpleCaseFold(*cb)) return false;
  }
  // Both must be used up; "ab" against "abc" leaves the second unfinished.
  return i == a.size() && j == b.size();
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    // Text that ends before the prefix does is no match, while an empty prefix matches everything.
    if (i >= text.size()) return false;
    size_t si = i, sj = j;
    auto ct = DecodeUtf8(text, i);
    auto cp = DecodeUtf8(prefix, j);
    if (!ct || !cp) {
      if (ct || cp || text.substr(si, i - si) != prefix.substr(sj, j - sj)) {
        return false;
      }
      continue;
    }
    if (*ct != *cp && SimpleCaseFold(*ct) != SimpleCaseFold(*cp)) return false;
  }
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII case changes never alter the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string firstNonEmptyStr(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. Everything outside it gives -1, "=" included.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view octets) {
  std::string out;
  // Each started group of three octets takes four characters: 4 octets give (4 + 2) / 3 * 4 = 8.
  out.reserve((octets.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= octets.size(); i += 3) {
    // The uint8_t casts keep octets from 0x80 up from being sign-extended over the neighbouring
    // bits.
    uint32_t n = (uint32_t(uint8_t(octets[i])) << 16) |
                 (uint32_t(uint8_t(octets[i + 1])) << 8) |
                 uint8_t(octets[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = octets.size() - i;
  if (rest > 0) {
    // Missing octets count as zero bits. "M" (0x4D) gives the values 19 and 16, hence "TQ==".
    uint32_t n = uint32_t(uint8_t(octets[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(octets[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      // Padding is accepted only in the last two places of the final group; elsewhere "=" reaches
      // sextet and is rejected.
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) |
                 (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Each padding character drops one octet, so "TQ==" yields just "M".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes are valid by themselves and skip the decoder.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!DecodeUtf8(text, pos)) return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += text[pos++];
      continue;
    }
    if (DecodeUtf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // The bytes of U+FFFD. DecodeUtf8 has moved on by one byte, so a cut-off E2 82 produces two
      // of them.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace velmora
