#ifndef VELMORA_XML_XML_CHARS_H_
#define VELMORA_XML_XML_CHARS_H_

// The character classes of XML 1.0 (fifth edition) over UTF-8 bytes, for the
// tokenizer: one table lookup per ASCII byte, a short decode for the rest.
// For src/xml and the fuzz target that compares it with expat.

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

// Bits of kXmlByteClass, one entry per byte value. Bytes from 0x80 up have none
// of them: they start (or continue) a multi-byte sequence and take the slow
// path everywhere.
enum : uint8_t {
  kXmlPlainText = 1,   // character data without anything to look at: not <, &,
                       // CR, ], not a control character
  kXmlPlainCdata = 2,  // CDATA content without anything to look at: not CR, ]
  kXmlPlainAttr = 4,   // an attribute value byte without anything to look at:
                       // not <, &, ", ', CR, LF, TAB, not a control character
  kXmlNameStart = 8,   // [A-Za-z_:]
  kXmlNameChar = 16,   // [A-Za-z0-9_:.-]
  kXmlSpace = 32,      // space, tab, line feed, carriage return
  kXmlChar = 64,       // an XML character (tab, line feed, CR, 0x20 to 0x7F)
  kXmlNameCharNoColon = 128,  // [A-Za-z0-9_.-]
};

constexpr std::array<uint8_t, 256> makeXmlByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x80; ++c) {
    uint8_t v = 0;
    bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (!control) v |= kXmlChar;
    if (!control && c != '<' && c != '&' && c != '\r' && c != ']') {
      v |= kXmlPlainText;
    }
    if (!control && c != '\r' && c != ']') v |= kXmlPlainCdata;
    if (!control && c != '<' && c != '&' && c != '"' && c != '\'' &&
        c != '\r' && c != '\n' && c != '\t') {
      v |= kXmlPlainAttr;
    }
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alpha || c == '_' || c == ':') v |= kXmlNameStart | kXmlNameChar;
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') v |= kXmlNameChar;
    if ((v & kXmlNameChar) != 0 && c != ':') v |= kXmlNameCharNoColon;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kXmlSpace;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kXmlByteClass = makeXmlByteClass();

inline bool xmlByteIs(unsigned char c, uint8_t bits) {
  return (kXmlByteClass[c] & bits) != 0;
}

// The first byte from p on that is not plain character data (kXmlPlainText),
// or end. Sixteen bytes at a time where the processor has SSE2 (every x86-64):
// the runs of text in property lists (base64 data, indentation) are long
// enough to pay for it.
inline const char* skipPlainText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up count as below the space too.
    __m128i special = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, line_feed)),
        _mm_cmplt_epi8(v, below_space));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, bracket));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && xmlByteIs(static_cast<unsigned char>(*p), kXmlPlainText)) {
    ++p;
  }
  return p;
}

// Decodes the multi-byte UTF-8 sequence at p (p < end, *p >= 0x80). Returns its
// length, 0 when it is not well-formed (overlong, a surrogate, above U+10FFFF,
// cut short) or encodes U+FFFE or U+FFFF, which are not XML characters; every
// other code point from U+0080 up is one. The code point goes to `cp`.
inline size_t decodeXmlMultiByte(const char* p, const char* end, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(p[0]);
  auto avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) {
    return i < avail && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(p[i]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0xFFFE) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) |
         (bits(2) << 6) | bits(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// NameStartChar and NameChar of XML 1.0 fifth edition, from U+0080 up.
inline bool isNameStartCodePoint(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
inline bool isNameCodePoint(char32_t c) {
  return isNameStartCodePoint(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Whether a character reference may stand for `c`.
inline bool isXmlCodePoint(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes `c` (an XML character) as UTF-8 to out; returns the length.
inline size_t encodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace velmora

#endif  // VELMORA_XML_XML_CHARS_H_
