#include <utf8proc.h>

#include "base/text_case.h"

// ASCII is answered here without utf8proc: nearly every text the program
// compares is ASCII (header names, flags, codes), and leaving utf8proc's tables
// untouched keeps them out of the program's resident memory.

namespace velmora {

// utf8proc maps U+00DF (sharp s) to U+1E9E, which Unicode gives only as the
// lower case of U+1E9E; sharp s itself has no simple upper case and stays as
// it is.
char32_t SimpleUpperCase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  if (c == 0xDF) return c;
  return static_cast<char32_t>(
      utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t SimpleLowerCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return static_cast<char32_t>(
      utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace velmora
