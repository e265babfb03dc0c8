#include <windows.h>

#include "base/text_case.h"

namespace velmora {

namespace {

// Maps one code point with LCMapStringEx under the invariant locale and
// linguistic casing (the Unicode mappings, not the file system's table). A
// mapping that is not exactly one code point is not a simple mapping: the code
// point stays as it is.
char32_t mapOne(char32_t c, DWORD flags) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  wchar_t in[2];
  int in_len = 1;
  if (c >= 0x10000) {
    char32_t v = c - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    in_len = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4];
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING,
                        in, in_len, out, 4, nullptr, nullptr, 0);
  if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 &&
      out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return c;
}

}  // namespace

char32_t SimpleUpperCase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  // Sharp s has no simple upper case.
  if (c == 0xDF) return c;
  return mapOne(c, LCMAP_UPPERCASE);
}

char32_t SimpleLowerCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  return mapOne(c, LCMAP_LOWERCASE);
}

}  // namespace velmora
