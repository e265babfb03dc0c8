#include <utf8proc.h>

#include "base/text_case.h"

namespace velmora {

// utf8proc maps U+00DF (sharp s) to U+1E9E, which Unicode gives only as the
// lower case of U+1E9E; sharp s itself has no simple upper case and stays as
// it is.
char32_t SimpleUpperCase(char32_t c) {
  if (c == 0xDF) return c;
  return static_cast<char32_t>(
      utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t SimpleLowerCase(char32_t c) {
  return static_cast<char32_t>(
      utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace velmora
